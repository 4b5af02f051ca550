%% Closes a device's MQTT connection when its token expires, as the Mosquitto plugin does, so that
%% a token's expiry means the same on every broker. RabbitMQ 3.10 has no hook for this: the login
%% runs in a short-lived worker of the node's internal AMQP connection, to which the MQTT reader
%% links once the login is done; at the token's expiry the reader among the connection's links
%% is asked to close, as rabbit_mqtt_reader:close_connection/2 does for the node's own reasons
%% (a plain TCP close, the session kept or cleaned as at any disconnect). These are internals of
%% the one series that the plugin's broker_version_requirements admit.
-module(rabbit_auth_backend_miraveltoken_expiry).

-behaviour(gen_server).

-export([start_link/0, watch/2]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

%% Erlang's timers reach about 49 days; a later expiry is looked at again after a day.
-define(LONGEST_WAIT_MS, 86400000).
%% The reader links to the connection just after the login: looked for again this often, this
%% many times, when a token expires within that moment.
-define(READER_RETRY_MS, 200).
-define(READER_TRIES, 10).

start_link() ->
    gen_server:start_link({local, ?MODULE}, ?MODULE, [], []).

%% Called in the login's worker, whose parent is the connection the device's reader will use.
watch(Username, Expiry) ->
    case process_info(self(), parent) of
        {parent, Connection} when is_pid(Connection) ->
            gen_server:cast(?MODULE, {watch, Connection, Username, Expiry});
        _ ->
            ok
    end.

init([]) ->
    {ok, #{}}.

handle_call(_Request, _From, Watched) ->
    {reply, ok, Watched}.

handle_cast({watch, Connection, Username, Expiry}, Watched) ->
    Monitor = erlang:monitor(process, Connection),
    arm(Connection, Expiry, ?READER_TRIES),
    {noreply, Watched#{Connection => {Username, Expiry, Monitor}}};
handle_cast(_Message, Watched) ->
    {noreply, Watched}.

handle_info({expire, Connection, Expiry, Tries}, Watched) ->
    case Watched of
        #{Connection := {Username, Expiry, Monitor}} ->
            case os:system_time(second) > Expiry of
                false ->
                    arm(Connection, Expiry, Tries),
                    {noreply, Watched};
                true ->
                    case reader_of(Connection) of
                        {ok, Reader} ->
                            rabbit_log_connection:info(
                              "miraveltoken: the token of user '~s' has expired: closing its "
                              "MQTT connection", [Username]),
                            rabbit_mqtt_reader:close_connection(Reader, "the token has expired"),
                            erlang:demonitor(Monitor, [flush]),
                            {noreply, maps:remove(Connection, Watched)};
                        none when Tries > 1 ->
                            erlang:send_after(?READER_RETRY_MS, self(),
                                              {expire, Connection, Expiry, Tries - 1}),
                            {noreply, Watched};
                        none ->
                            %% Not an MQTT connection: its protocol checks the token again
                            %% at its next login, and this watcher has nothing to close.
                            erlang:demonitor(Monitor, [flush]),
                            {noreply, maps:remove(Connection, Watched)}
                    end
            end;
        _ ->
            {noreply, Watched}
    end;
handle_info({'DOWN', _Monitor, process, Connection, _Why}, Watched) ->
    {noreply, maps:remove(Connection, Watched)};
handle_info(_Message, Watched) ->
    {noreply, Watched}.

%% Internal

%% A token expires once its second has passed, as the verifier decides: from then its next connect
%% is refused.
arm(Connection, Expiry, Tries) ->
    Wait = min(max(0, (Expiry + 1) * 1000 - os:system_time(millisecond)), ?LONGEST_WAIT_MS),
    erlang:send_after(Wait, self(), {expire, Connection, Expiry, Tries}).

reader_of(Connection) ->
    Links = case process_info(Connection, links) of
                {links, Pids} -> Pids;
                undefined -> []
            end,
    Readers = [Pid || Pid <- Links, is_pid(Pid), node(Pid) =:= node(),
                      proc_lib:translate_initial_call(Pid) =:= {rabbit_mqtt_reader, init, 1}],
    case Readers of
        [Reader | _] -> {ok, Reader};
        [] -> none
    end.
