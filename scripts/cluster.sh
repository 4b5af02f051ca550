#!/usr/bin/env bash
# Runs devices on a RabbitMQ cluster on this machine: NODES nodes (2 unless told) with their MQTT
# listeners on 127.0.0.1, joined into one cluster, each verifying tokens inside itself with the
# plugin rabbitmq_auth_backend_miraveltoken; or, with MIRAVEL_VERIFIER=authd, each asking a
# miraveltoken-authd of its own beside it over HTTP (the sidecar deployment). Every node reads the
# same keys file. Everything it starts listens on 127.0.0.1 only, on free ports, and is stopped by
# its process ID. Installs what it lacks, and builds the plugin or authd when there is none.
#
# Usage: scripts/cluster.sh start [NODES]   start the nodes and their authds, and join them
#        scripts/cluster.sh stop            stop everything start started
#        scripts/cluster.sh reload          every node reads the keys file again, now
#        scripts/cluster.sh start-authd N   start node N's authd again, as it was (authd)
#        scripts/cluster.sh status          what runs, and the cluster as RabbitMQ sees it
#        scripts/cluster.sh ctl N ARGS...   rabbitmqctl ARGS on node N (add_vhost, list_queues…)
# Settings, from the environment:
#   MIRAVEL_CLUSTER_DIR  the cluster's folder: data, logs, process IDs and cluster.env, which
#                        names the ports (default /tmp/miraveltoken-cluster)
#   MIRAVEL_CLUSTER_PORT_BASE  the same ports at every start: epmd on BASE, node N's MQTT, AMQP,
#                        Erlang distribution and authd on BASE+10N+1 to BASE+10N+4 (default:
#                        free ports, new at each start)
#   MIRAVEL_VERIFIER     plugin (the default) or authd; or both, for comparing them: the authds
#                        answer, and the plugin is loaded beside them with the same keys
#   MIRAVEL_KEYS         the keys file every node reads (default: one made at the first start in
#                        the cluster's folder, with a new random key for the product P1)
#   MIRAVEL_TOPICS       the topic patterns, as authd --topics takes them (default: authd's own)
#   MIRAVEL_PLAIN_CLIENT_IDS  whose devices may connect by their plain device name, as authd
#                        --plain-client-ids takes it (default: authd's own, auto)
#   MIRAVEL_AUTHD_TLS    a folder with ca.pem, authd.pem, authd.key, client.pem and client.key:
#                        each authd serves HTTPS and requires the nodes' client certificate
#   MIRAVEL_AUTHD        the authd program (default: a build's, else the installed one)
#   MIRAVEL_PLUGINS_DIR  the folder that holds the plugin's folder (default: a build's, else
#                        the installed one, /usr/lib/rabbitmq/plugins)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${MIRAVEL_CLUSTER_DIR:-/tmp/miraveltoken-cluster}
rabbitmq=/usr/lib/rabbitmq/bin
patience=180 # seconds for a node to start: about a minute on a busy machine

usage() {
  sed -n '9,14s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

# The rabbitmq.conf lines that hand a node's logins, vhosts, resources and topics to the plugin,
# as docs/brokers.md shows them, with the cluster's keys, topics and plain client IDs.
plugin_lines() {
  cat <<CONF
auth_backends.1 = rabbit_auth_backend_miraveltoken
auth_miraveltoken.keys_file = $1
mqtt.allow_anonymous = false
CONF
  # rabbitmq.conf starts a comment at "#": such patterns are in advanced.config.
  [ -z "$TOPICS" ] || [[ "$TOPICS" == *"#"* ]] || echo "auth_miraveltoken.topics = $TOPICS"
  [ -z "$PLAIN_CLIENT_IDS" ] || echo "auth_miraveltoken.plain_client_ids = $PLAIN_CLIENT_IDS"
}

# The advanced.config of a node, as docs/brokers.md shows its parts: topic patterns that hold a "#"
# (which rabbitmq.conf would read as a comment), and the TLS client settings of the HTTP backend.
advanced_config() {
  local terms=()
  if [ -n "$PLUGINS" ] && [[ "$TOPICS" == *"#"* ]]; then
    terms+=("{rabbitmq_auth_backend_miraveltoken, [{topics, \"$TOPICS\"}]}")
  fi
  if [ -n "$AUTHD" ] && [ -n "$TLS" ]; then
    terms+=("{rabbitmq_auth_backend_http,
  [{ssl_options, [{cacertfile, \"$TLS/ca.pem\"},
                  {certfile, \"$TLS/client.pem\"},
                  {keyfile, \"$TLS/client.key\"},
                  {verify, verify_peer}]}]}")
  fi
  local IFS=,
  echo "[${terms[*]}]."
}

# authd's address as the nodes ask it: over HTTPS by a name its certificate holds (Erlang's TLS
# client checks it), or over plain HTTP on loopback.
authd_url() { # N
  if [ -n "$TLS" ]; then
    echo "https://localhost:$(port "$1" AUTHD)"
  else
    echo "http://127.0.0.1:$(port "$1" AUTHD)"
  fi
}

# The rabbitmq.conf lines that hand them to authd instead, as docs/authd.md shows them; the argument
# is authd's URL.
authd_lines() {
  cat <<CONF
auth_backends.1 = http
auth_http.http_method = post
auth_http.user_path = $1/auth/user
auth_http.vhost_path = $1/auth/vhost
auth_http.resource_path = $1/auth/resource
auth_http.topic_path = $1/auth/topic
mqtt.allow_anonymous = false
CONF
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A port on 127.0.0.1: the next of MIRAVEL_CLUSTER_PORT_BASE's, checked free, or any free one.
# OFFSET: its place after the base.
cluster_port() {
  if [ -z "${MIRAVEL_CLUSTER_PORT_BASE:-}" ]; then
    free_port
    return
  fi
  local port=$((MIRAVEL_CLUSTER_PORT_BASE + $1))
  if ! python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' \
    "$port" 2>/dev/null; then
    echo "cluster: port $port (MIRAVEL_CLUSTER_PORT_BASE + $1) is in use on 127.0.0.1" >&2
    return 1
  fi
  echo "$port"
}

say() { echo "cluster: $*" >&2; }

alive() { # PID_FILE PROGRAM: whether the process the file names runs and is that program
  local pid command
  pid=$(cat "$1" 2>/dev/null) && [ -n "$pid" ] || return 1
  # Read whole before grep: grep -q leaves at the first match, and the SIGPIPE that a long
  # command line's next write would then meet counts, under pipefail, as not alive.
  [ -r "/proc/$pid/cmdline" ] && command=$(tr '\0' ' ' <"/proc/$pid/cmdline") &&
    grep -q -- "$2" <<<"$command"
}

stop_pid() { # PID_FILE PROGRAM: SIGTERM, then SIGKILL past a minute; never a PID reused since
  local pid waited=0
  if alive "$1" "$2"; then
    pid=$(cat "$1" 2>/dev/null)
    kill -TERM "$pid" 2>/dev/null || true
    while alive "$1" "$2" && [ $waited -lt 600 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if alive "$1" "$2"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$1"
}

node_env() { # N: sets node_vars to the environment of node N and of rabbitmqctl speaking to it
  local folder=$dir/n$1 loopback="-kernel inet_dist_use_interface {127,0,0,1}"
  node_vars=(HOME="$dir" ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$EPMD_PORT"
    RABBITMQ_NODENAME="n$1@localhost" RABBITMQ_NODE_PORT="$(port "$1" AMQP)"
    RABBITMQ_DIST_PORT="$(port "$1" DIST)" RABBITMQ_MNESIA_BASE="$folder/mnesia"
    RABBITMQ_LOG_BASE="$folder/log" RABBITMQ_CONFIG_FILE="$folder/rabbitmq"
    RABBITMQ_ADVANCED_CONFIG_FILE="$folder/advanced.config"
    RABBITMQ_ENABLED_PLUGINS_FILE="$folder/enabled_plugins" RABBITMQ_PID_FILE="$folder/node.pid"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="$loopback" RABBITMQ_CTL_ERL_ARGS="$loopback")
  if [ -n "${PLUGINS:-}" ]; then
    # The plugin's folder first, then where Debian's RabbitMQ finds its own and others'.
    node_vars+=(RABBITMQ_PLUGINS_DIR="$PLUGINS:/usr/lib/rabbitmq/plugins:$(echo \
      /usr/lib/rabbitmq/lib/rabbitmq_server-*/plugins)")
  fi
}

port() { # N KIND: a port of node N from cluster.env
  local name="NODE$1_$2"
  echo "${!name}"
}

ctl() { # N ARGS...: rabbitmqctl on node N
  local n=$1
  shift
  node_env "$n"
  env "${node_vars[@]}" "$rabbitmq/rabbitmqctl" -n "n$n@localhost" "$@"
}

start_authd() { # N
  local folder=$dir/n$1
  if alive "$folder/authd.pid" miraveltoken-authd; then
    echo "cluster: node $1's authd runs already" >&2
    return 0
  fi
  local tls=()
  [ -z "$TLS" ] || tls=(--tls-cert "$TLS/authd.pem" --tls-key "$TLS/authd.key"
    --tls-client-ca "$TLS/ca.pem")
  nohup "$AUTHD" --keys "$KEYS" --listen "127.0.0.1:$(port "$1" AUTHD)" "${tls[@]}" \
    ${TOPICS:+--topics "$TOPICS"} ${PLAIN_CLIENT_IDS:+--plain-client-ids "$PLAIN_CLIENT_IDS"} \
    >>"$folder/authd.log" 2>&1 </dev/null &
  echo $! >"$folder/authd.pid"
  for _ in $(seq 100); do
    if (echo >"/dev/tcp/127.0.0.1/$(port "$1" AUTHD)") 2>/dev/null; then
      return 0
    fi
    alive "$folder/authd.pid" miraveltoken-authd || break
    sleep 0.1
  done
  echo "cluster: node $1's authd did not start; see $folder/authd.log:" >&2
  tail -5 "$folder/authd.log" >&2
  return 1
}

# The build that is there: the release build, else the inner loop's (ci), else none.
built() { # PATH in a build
  local build
  for build in release ci; do
    if [ -e "$root/build/$build/$1" ]; then
      echo "$root/build/$build/$1"
      return 0
    fi
  done
  return 1
}

build_release() { # TARGETS...
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j "$(nproc)" --target "$@" >&2)
}

find_authd() {
  if [ -n "${MIRAVEL_AUTHD:-}" ]; then
    realpath "$MIRAVEL_AUTHD"
  elif built authd/miraveltoken-authd; then
    :
  elif command -v miraveltoken-authd >/dev/null; then
    command -v miraveltoken-authd
  else
    build_release miraveltoken-authd miraveltoken
    echo "$root/build/release/authd/miraveltoken-authd"
  fi
}

# The folder that holds the plugin's folder rabbitmq_auth_backend_miraveltoken-VERSION.
find_plugins() {
  local installed
  if [ -n "${MIRAVEL_PLUGINS_DIR:-}" ]; then
    realpath "$MIRAVEL_PLUGINS_DIR"
  elif built rabbitmq/plugins; then
    :
  elif installed=$(compgen -G "/usr/lib/rabbitmq/plugins/rabbitmq_auth_backend_miraveltoken-*"); then
    dirname "$(echo "$installed" | head -1)"
  else
    build_release rabbitmq_plugin
    echo "$root/build/release/rabbitmq/plugins"
  fi
}

start() {
  local nodes=${1:-2}
  [[ "$nodes" =~ ^[1-9][0-9]?$ ]] || usage
  if [ -f "$dir/cluster.env" ]; then
    echo "cluster: $dir holds a cluster already; scripts/cluster.sh stop first" >&2
    exit 1
  fi
  if [ -n "${MIRAVEL_CLUSTER_PORT_BASE:-}" ] &&
    ! [[ "$MIRAVEL_CLUSTER_PORT_BASE" =~ ^[1-9][0-9]{3,4}$ &&
      $((MIRAVEL_CLUSTER_PORT_BASE + 10 * nodes + 4)) -le 65535 ]]; then
    echo "cluster: MIRAVEL_CLUSTER_PORT_BASE must be a port number from 1000 that leaves room" \
      "for 10 ports a node below 65536" >&2
    exit 2
  fi
  say "checking what is installed"
  bash "$root/scripts/setup.sh" native
  VERIFIER=${MIRAVEL_VERIFIER:-plugin}
  if [ "$VERIFIER" != plugin ] && [ "$VERIFIER" != authd ] && [ "$VERIFIER" != both ]; then
    echo "cluster: MIRAVEL_VERIFIER is plugin, authd or both, not $VERIFIER" >&2
    exit 2
  fi
  mkdir -p "$dir"
  chmod 700 "$dir"
  AUTHD= PLUGINS=
  [ "$VERIFIER" = plugin ] || AUTHD=$(find_authd)
  [ "$VERIFIER" = authd ] || PLUGINS=$(find_plugins)
  TLS=
  [ -z "${MIRAVEL_AUTHD_TLS:-}" ] || TLS=$(realpath "$MIRAVEL_AUTHD_TLS")
  KEYS=${MIRAVEL_KEYS:-$dir/keys}
  if [ -z "${MIRAVEL_KEYS:-}" ] && [ ! -f "$KEYS" ]; then
    (umask 077 && echo "products/P1 $(head -c 32 /dev/urandom | base64)" >"$KEYS")
  fi
  KEYS=$(realpath "$KEYS")
  TOPICS=${MIRAVEL_TOPICS:-}
  PLAIN_CLIENT_IDS=${MIRAVEL_PLAIN_CLIENT_IDS:-}
  EPMD_PORT=$(cluster_port 0) || exit 1
  {
    printf 'NODES=%q\nVERIFIER=%q\nAUTHD=%q\nPLUGINS=%q\nKEYS=%q\nTOPICS=%q\n' \
      "$nodes" "$VERIFIER" "$AUTHD" "$PLUGINS" "$KEYS" "$TOPICS"
    printf 'PLAIN_CLIENT_IDS=%q\nTLS=%q\nEPMD_PORT=%q\n' "$PLAIN_CLIENT_IDS" "$TLS" "$EPMD_PORT"
    for n in $(seq "$nodes"); do
      local offset=1 number
      for kind in MQTT AMQP DIST AUTHD; do
        number=$(cluster_port $((10 * n + offset))) || exit 1
        echo "NODE${n}_$kind=$number"
        offset=$((offset + 1))
      done
    done
  } >"$dir/cluster.env.new"
  mv "$dir/cluster.env.new" "$dir/cluster.env"
  # shellcheck source=/dev/null
  . "$dir/cluster.env"
  # One Erlang cookie for every node and for rabbitmqctl, made before any node can race to.
  if [ ! -f "$dir/.erlang.cookie" ]; then
    (umask 077 && head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/.erlang.cookie")
    chmod 400 "$dir/.erlang.cookie"
  fi
  # An epmd of the cluster's own, on loopback, in the foreground so that it stops by its PID.
  nohup epmd -port "$EPMD_PORT" -address 127.0.0.1 >"$dir/epmd.log" 2>&1 </dev/null &
  echo $! >"$dir/epmd.pid"
  for n in $(seq "$nodes"); do
    local folder=$dir/n$n
    mkdir -p "$folder"
    {
      echo "listeners.tcp.1 = 127.0.0.1:$(port "$n" AMQP)"
      echo "mqtt.listeners.tcp.1 = 127.0.0.1:$(port "$n" MQTT)"
      if [ -n "$AUTHD" ]; then
        authd_lines "$(authd_url "$n")"
      fi
      if [ "$VERIFIER" = plugin ]; then
        plugin_lines "$KEYS"
      elif [ -n "$PLUGINS" ]; then
        plugin_lines "$KEYS" | grep -v '^auth_backends\.\|^mqtt\.'
      fi
    } >"$folder/rabbitmq.conf"
    advanced_config >"$folder/advanced.config"
    local enabled=rabbitmq_mqtt
    [ -z "$AUTHD" ] || enabled+=,rabbitmq_auth_backend_http,rabbitmq_auth_backend_cache
    [ -z "$PLUGINS" ] || enabled+=,rabbitmq_auth_backend_miraveltoken
    echo "[$enabled]." >"$folder/enabled_plugins"
    if [ -n "$AUTHD" ]; then
      start_authd "$n"
      say "node n$n's authd answers on 127.0.0.1:$(port "$n" AUTHD)"
    fi
    node_env "$n"
    env "${node_vars[@]}" nohup "$rabbitmq/rabbitmq-server" >"$folder/server.log" 2>&1 </dev/null &
    echo $! >"$folder/server.pid"
    say "node n$n starting (MQTT 127.0.0.1:$(port "$n" MQTT)); a node takes up to a minute"
  done
  for n in $(seq "$nodes"); do
    # A node that ends before it writes its process ID (a configuration it refuses) has failed;
    # rabbitmqctl wait would wait out its patience for the file.
    local waited=0
    while [ ! -s "$dir/n$n/node.pid" ] && alive "$dir/n$n/server.pid" rabbitmq-server &&
      [ $waited -lt $((patience * 10)) ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if [ ! -s "$dir/n$n/node.pid" ] || ! ctl "$n" wait "$dir/n$n/node.pid" -t "$patience" >/dev/null; then
      echo "cluster: node n$n did not start; see $dir/n$n/server.log and $dir/n$n/log" >&2
      exit 1
    fi
    say "node n$n is up"
  done
  for n in $(seq 2 "$nodes"); do
    ctl "$n" stop_app >/dev/null
    ctl "$n" join_cluster n1@localhost >/dev/null
    ctl "$n" start_app >/dev/null
    say "node n$n joined n1's cluster"
  done
  for n in $(seq "$nodes"); do
    ctl "$n" await_startup -t "$patience" >/dev/null
  done
  say "ready"
  local verifying="each verifying tokens itself"
  [ "$VERIFIER" = plugin ] || verifying="each asking its own authd"
  cat <<TEXT
A cluster of $nodes RabbitMQ nodes, $verifying (keys: $KEYS):
$(for n in $(seq "$nodes"); do
    echo "  n$n@localhost  MQTT 127.0.0.1:$(port "$n" MQTT)${AUTHD:+  authd 127.0.0.1:$(port "$n" AUTHD)}"
  done)
A device connects to any node with its product ID as the username, PRODUCT/DEVICE as the
client ID and its token as the password, and uses its topics (devices/PRODUCT/DEVICE/# unless
MIRAVEL_TOPICS says otherwise), for example:
  mosquitto_pub -h 127.0.0.1 -p $NODE1_MQTT -u P1 -i P1/d-01 -t devices/P1/d-01/hello -m hi \\
    -P "\$(miraveltoken compute --product-id P1 --device-name d-01 --expires-in 1d \\
      --key-file p1.key)"
where p1.key holds P1's key (the keys file's line products/P1 KEY), readable by you alone.
The client ID is P1/d-01, or the plain d-01 while P1 owns the plain names.
The nodes read an edited keys file within seconds, or now on scripts/cluster.sh reload.
To end: scripts/cluster.sh stop.
TEXT
}

load_env() {
  if [ ! -f "$dir/cluster.env" ]; then
    echo "cluster: no cluster in $dir" >&2
    exit 1
  fi
  # shellcheck source=/dev/null
  . "$dir/cluster.env"
}

stop() {
  load_env
  for n in $(seq "$NODES"); do
    stop_pid "$dir/n$n/node.pid" beam
    stop_pid "$dir/n$n/server.pid" rabbitmq-server
    stop_pid "$dir/n$n/authd.pid" miraveltoken-authd
  done
  stop_pid "$dir/epmd.pid" epmd
  rm -f "$dir/cluster.env"
  rm -rf "${dir:?}"/n*/mnesia
  echo "cluster: stopped"
}

# A counter of authd's /metrics on node N; empty when authd does not answer.
authd_counter() { # N NAME
  local tls=()
  [ -z "$TLS" ] || tls=(--cacert "$TLS/ca.pem" --cert "$TLS/client.pem" --key "$TLS/client.key")
  curl -s --max-time 5 "${tls[@]}" "$(authd_url "$1")/metrics" |
    awk -v name="$2" '$1 == name {print $2}'
}

# Every node's plugin reads the keys file now, and says what it read or why it kept its keys.
# Exits non-zero when any node kept its old keys.
reload_plugins() {
  local failed=0 n answer log read_lines kept_lines
  local read_pattern='miraveltoken: [0-9]+ keys? read from ' kept_pattern='keys read before stay in force'
  for n in $(seq "$NODES"); do
    log="$dir/n$n/log/n$n@localhost.log"
    read_lines=$(grep -cE "$read_pattern" "$log" || true)
    kept_lines=$(grep -c "$kept_pattern" "$log" || true)
    answer=$(ctl "$n" eval 'element(1, rabbit_auth_backend_miraveltoken:reload()).' 2>&1) || true
    if [ "$answer" = ok ]; then
      say "node n$n: $(new_log_line "$log" "$read_pattern" "$read_lines" | sed 's/;.*//')"
    elif [ "$answer" = error ]; then
      say "node n$n kept its old keys: $(new_log_line "$log" "$kept_pattern" "$kept_lines")"
      failed=1
    else
      say "node n$n did not answer the reload: $answer"
      failed=1
    fi
  done
  return $failed
}

# The node's log line that matches PATTERN past the first COUNT such lines, from after
# "miraveltoken: ", once the node's logger has written it (it writes a moment after the event).
new_log_line() { # LOG PATTERN COUNT
  local waited=0
  while [ "$(grep -cE "$2" "$1" || true)" -le "$3" ] && [ $waited -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  grep -E "$2" "$1" | tail -1 | sed 's/.*miraveltoken: //'
}

# SIGHUP to every authd, then each one's answer: its reload counters say whether it read the file
# or kept its old keys, and its log says why. Exits non-zero when any node kept its old keys.
reload() {
  load_env
  if [ "$VERIFIER" = plugin ]; then
    reload_plugins
    return
  elif [ "$VERIFIER" = both ]; then
    reload_plugins || return
  fi
  local failed=0 n
  declare -A reloads failures
  for n in $(seq "$NODES"); do
    if ! alive "$dir/n$n/authd.pid" miraveltoken-authd; then
      say "node n$n's authd is not running: start it with scripts/cluster.sh start-authd $n"
      failed=1
      continue
    fi
    reloads[$n]=$(authd_counter "$n" miraveltoken_authd_reloads_total)
    failures[$n]=$(authd_counter "$n" miraveltoken_authd_reload_failures_total)
    kill -HUP "$(cat "$dir/n$n/authd.pid")"
  done
  for n in "${!reloads[@]}"; do
    local waited=0 now_reloads now_failures
    while :; do
      now_reloads=$(authd_counter "$n" miraveltoken_authd_reloads_total)
      now_failures=$(authd_counter "$n" miraveltoken_authd_reload_failures_total)
      if [ "${now_reloads:-0}" -gt "${reloads[$n]:-0}" ]; then
        say "node n$n's authd: $(grep -E ' keys? read from ' "$dir/n$n/authd.log" | tail -1 |
          sed 's/^miraveltoken-authd: //; s/;.*//')"
        break
      fi
      if [ "${now_failures:-0}" -gt "${failures[$n]:-0}" ]; then
        say "node n$n's authd kept its old keys: $(grep 'the keys read before stay in force' \
          "$dir/n$n/authd.log" | tail -1 | sed 's/^miraveltoken-authd: //')"
        failed=1
        break
      fi
      if [ $waited -ge 600 ]; then
        say "node n$n's authd did not answer the reload within a minute; see $dir/n$n/authd.log"
        failed=1
        break
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
  done
  return $failed
}

status() {
  load_env
  for n in $(seq "$NODES"); do
    local node=down authd=down
    alive "$dir/n$n/node.pid" beam && node=up
    if [ "$VERIFIER" = plugin ]; then
      echo "n$n@localhost: node $node, MQTT 127.0.0.1:$(port "$n" MQTT); verifying with the plugin"
      continue
    fi
    alive "$dir/n$n/authd.pid" miraveltoken-authd && authd=up
    echo "n$n@localhost: node $node, MQTT 127.0.0.1:$(port "$n" MQTT); authd $authd," \
      "127.0.0.1:$(port "$n" AUTHD)"
  done
  ctl 1 cluster_status --formatter json 2>/dev/null | python3 -c \
    'import json, sys; print("running:", *json.load(sys.stdin)["running_nodes"])' ||
    echo "running: (n1 does not answer)"
}

case "${1:-}" in
  start) start "${2:-2}" ;;
  stop) stop ;;
  reload) reload ;;
  status) status ;;
  start-authd)
    [[ "${2:-}" =~ ^[1-9][0-9]?$ ]] || usage
    load_env
    start_authd "$2"
    ;;
  ctl)
    [[ "${2:-}" =~ ^[1-9][0-9]?$ ]] || usage
    load_env
    shift
    ctl "$@"
    ;;
  *) usage ;;
esac
