%% The plugin's NIF: the project's C++ verifier, loaded from the plugin's priv/lib. Each function
%% answers {error, Why} for arguments it does not take; none of them raises.
-module(rabbit_auth_backend_miraveltoken_nif).

-export([configure/1, reload/0, keys_changed/0, decide/3]).
-on_load(load/0).

load() ->
    Priv = case code:priv_dir(rabbitmq_auth_backend_miraveltoken) of
               {error, bad_name} ->
                   filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "priv");
               Dir ->
                   Dir
           end,
    erlang:load_nif(filename:join([Priv, "lib", atom_to_list(?MODULE)]), 0).

%% Settings: [{Name, Value}] binaries, as rabbitmq.conf names them after auth_miraveltoken.
%% Reads the keys file. {ok, LogLines} | {error, Setting, Problem}
configure(_Settings) -> erlang:nif_error(not_loaded).

%% {ok, LogLines} | {error, LogLines}: the keys in force stay.
reload() -> erlang:nif_error(not_loaded).

%% Whether the keys file is another version than at the last reading.
keys_changed() -> erlang:nif_error(not_loaded).

%% Question: user | vhost | resource | topic; Params: [{Name, Value}] binaries, as the HTTP
%% backend sends them; Now: seconds since 1970.
%% allow | {allow, Expiry} (a user) | {deny, Reason} | {error, Why}
decide(_Question, _Params, _Now) -> erlang:nif_error(not_loaded).
