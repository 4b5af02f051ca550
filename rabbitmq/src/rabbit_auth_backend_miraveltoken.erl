%% RabbitMQ's authentication and authorisation backend for MiravelToken's device tokens: each
%% question of the node is answered inside it by the NIF, which decides as miraveltoken-authd
%% does: the same parameters as the HTTP backend sends, the same C++ code. A device's connection
%% is closed when its token expires.
-module(rabbit_auth_backend_miraveltoken).

-include_lib("rabbit_common/include/rabbit.hrl").

-behaviour(rabbit_authn_backend).
-behaviour(rabbit_authz_backend).

-export([description/0]).
-export([user_login_authentication/2, user_login_authorization/2,
         check_vhost_access/3, check_resource_access/4, check_topic_access/4,
         state_can_expire/0, update_state/2]).
-export([reload/0]).
%% For the plugin's own modules.
-export([text/1]).

description() ->
    [{name, <<"MiravelToken">>},
     {description, <<"Device tokens verified inside the node">>}].

%% Reads the keys file now: {ok, What} with what the log says of it, or {error, Why} with the
%% keys in force kept.
reload() ->
    rabbit_auth_backend_miraveltoken_keys:reload().

user_login_authentication(Username, AuthProps) ->
    Params = [{<<"username">>, text(Username)}
              | [{atom_to_binary(Name), text(Value)}
                 || {Name, Value} <- AuthProps, lists:member(Name, [password, client_id]),
                    is_text(Value)]],
    case decide(user, Params) of
        {allow, Expiry} ->
            rabbit_auth_backend_miraveltoken_expiry:watch(Username, Expiry),
            {ok, #auth_user{username = Username, tags = [], impl = none}};
        {deny, Reason} ->
            {refused, "MiravelToken refused user '~s': ~s", [Username, Reason]};
        {error, _} = Error ->
            Error
    end.

user_login_authorization(Username, AuthProps) ->
    case user_login_authentication(Username, AuthProps) of
        {ok, #auth_user{impl = Impl}} -> {ok, Impl};
        Else -> Else
    end.

check_vhost_access(#auth_user{username = Username}, VHost, _AuthzData) ->
    allowed(vhost, [{<<"username">>, text(Username)}, {<<"vhost">>, text(VHost)}]).

check_resource_access(#auth_user{username = Username},
                      #resource{virtual_host = VHost, kind = Kind, name = Name},
                      Permission, AuthzContext) ->
    allowed(resource, [{<<"username">>, text(Username)}, {<<"vhost">>, text(VHost)},
                       {<<"resource">>, text(Kind)}, {<<"name">>, text(Name)},
                       {<<"permission">>, text(Permission)}
                       | client_id(AuthzContext)]).

check_topic_access(#auth_user{username = Username},
                   #resource{virtual_host = VHost, kind = topic, name = Name},
                   Permission, Context) ->
    RoutingKey = case Context of
                     #{routing_key := Key} -> [{<<"routing_key">>, text(Key)}];
                     _ -> []
                 end,
    Variables = case Context of
                    #{variable_map := #{<<"client_id">> := ClientId}} ->
                        [{<<"variable_map.client_id">>, text(ClientId)}];
                    _ -> []
                end,
    allowed(topic, [{<<"username">>, text(Username)}, {<<"vhost">>, text(VHost)},
                    {<<"resource">>, <<"topic">>}, {<<"name">>, text(Name)},
                    {<<"permission">>, text(Permission)}]
                   ++ RoutingKey ++ Variables).

%% A token's expiry closes the connection itself (see the expiry watcher): the state that
%% authorises a connection does not expire on its own.
state_can_expire() -> false.

update_state(AuthUser, _NewState) -> {ok, AuthUser}.

%% Internal

decide(Question, Params) ->
    rabbit_auth_backend_miraveltoken_nif:decide(Question, Params, os:system_time(second)).

allowed(Question, Params) ->
    case decide(Question, Params) of
        allow -> true;
        {deny, _} -> false;
        {error, _} = Error -> Error
    end.

client_id(#{client_id := ClientId}) -> [{<<"client_id">>, text(ClientId)}];
client_id(_) -> [].

is_text(Value) -> is_binary(Value) orelse is_atom(Value) orelse io_lib:char_list(Value).

%% Binaries as they are; atoms and strings as UTF-8; anything else as no text at all, which the
%% NIF refuses as it refuses every argument it does not take.
text(Value) when is_binary(Value) -> Value;
text(Value) when is_atom(Value) -> atom_to_binary(Value, utf8);
text(Value) when is_list(Value) ->
    case unicode:characters_to_binary(Value) of
        Binary when is_binary(Binary) -> Binary;
        _ -> Value
    end;
text(Value) -> Value.
