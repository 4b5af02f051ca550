%% The plugin's application: a supervisor of the keys holder and the expiry watcher.
-module(rabbit_auth_backend_miraveltoken_app).

-behaviour(application).
-behaviour(supervisor).

-export([start/2, stop/1, init/1]).

start(_Type, _Args) ->
    supervisor:start_link({local, rabbitmq_auth_backend_miraveltoken_sup}, ?MODULE, []).

stop(_State) ->
    ok.

init([]) ->
    Worker = fun(Module) ->
                     #{id => Module, start => {Module, start_link, []},
                       restart => permanent, type => worker, modules => [Module]}
             end,
    {ok, {#{strategy => one_for_one, intensity => 5, period => 10},
          [Worker(rabbit_auth_backend_miraveltoken_keys),
           Worker(rabbit_auth_backend_miraveltoken_expiry)]}}.
