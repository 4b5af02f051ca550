%% Holds the plugin's settings and keys: configures the NIF at the plugin's start (a wrong setting
%% stops the node's boot, naming it), looks at the keys file every few seconds and reads it again
%% when it changed, and reads it at once on reload/0. A file that cannot be put in force keeps
%% the keys in force; the node's log says why, and never quotes a key.
-module(rabbit_auth_backend_miraveltoken_keys).

-behaviour(gen_server).

-export([start_link/0, reload/0]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

-define(APP, rabbitmq_auth_backend_miraveltoken).
-define(SETTINGS, [keys_file, topics, methods, plain_client_ids]).

start_link() ->
    gen_server:start_link({local, ?MODULE}, ?MODULE, [], []).

reload() ->
    gen_server:call(?MODULE, reload, infinity).

init([]) ->
    configure().

handle_call(reload, _From, State) ->
    {reply, read_again(), State}.

handle_cast(_Message, State) ->
    {noreply, State}.

handle_info(look, Interval) ->
    case rabbit_auth_backend_miraveltoken_nif:keys_changed() of
        true -> read_again();
        _ -> ok
    end,
    look_after(Interval),
    {noreply, Interval};
handle_info(_Message, State) ->
    {noreply, State}.

%% Internal

configure() ->
    Settings = [{atom_to_binary(Name), setting_text(Value)}
                || Name <- ?SETTINGS, {ok, Value} <- [application:get_env(?APP, Name)]]
        ++ [{<<"vhosts.", (integer_to_binary(N))/binary>>, setting_text(VHost)}
            || {N, VHost} <- numbered(application:get_env(?APP, vhosts, []))],
    case rabbit_auth_backend_miraveltoken_nif:configure(Settings) of
        {ok, Lines} ->
            log(info, Lines),
            Interval = application:get_env(?APP, reload_interval, 5),
            look_after(Interval),
            {ok, Interval};
        {error, Setting, Problem} ->
            rabbit_log:error("miraveltoken: auth_miraveltoken.~ts: ~ts", [Setting, Problem]),
            {stop, {invalid_setting, <<"auth_miraveltoken.", Setting/binary>>, Problem}};
        {error, Why} ->
            rabbit_log:error("miraveltoken: the settings cannot be read: ~p", [Why]),
            {stop, {invalid_settings, Why}}
    end.

read_again() ->
    case rabbit_auth_backend_miraveltoken_nif:reload() of
        {ok, Lines} ->
            log(info, Lines),
            {ok, iolist_to_binary(lists:join(<<"\n">>, Lines))};
        {error, Lines} when is_list(Lines) ->
            log(error, Lines),
            {error, iolist_to_binary(lists:join(<<"\n">>, Lines))};
        {error, _} = Error ->
            rabbit_log:error("miraveltoken: the keys file cannot be read again: ~p", [Error]),
            Error
    end.

look_after(0) -> ok;
look_after(Seconds) -> erlang:send_after(Seconds * 1000, self(), look).

log(Level, Lines) ->
    [rabbit_log:log(default, Level, "miraveltoken: ~ts", [Line]) || Line <- Lines],
    ok.

numbered(List) when is_list(List) -> lists:zip(lists:seq(1, length(List)), List);
numbered(Other) -> [{1, Other}].

setting_text(Value) -> rabbit_auth_backend_miraveltoken:text(Value).
