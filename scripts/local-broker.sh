#!/usr/bin/env bash
# Starts Mosquitto on 127.0.0.1 with the MiravelToken plugin, for trying a device's firmware or
# provisioning against a broker of one's own: a device gets in only with a valid token of its
# own, each device on its own topics. Uses a build that is there (the release build, else the
# inner loop's ci build), and builds the release build only when there is none. Stops with
# Ctrl-C.
# Usage: scripts/local-broker.sh KEYS_FILE [PORT]   (PORT: 1883)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -f "$1" ]; then
  echo "usage: scripts/local-broker.sh KEYS_FILE [PORT]  (a keys file: see" \
    "packaging/mosquitto/keys.example)" >&2
  exit 2
fi
keys=$(realpath "$1")
port=${2:-1883}
build=
for preset in release ci; do
  if [ -f "build/$preset/broker/mosquitto_miraveltoken.so" ]; then
    build=build/$preset
    break
  fi
done
if [ -z "$build" ]; then
  bash scripts/setup.sh native
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)"
  build=build/release
fi
plugin=$build/broker/mosquitto_miraveltoken.so
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
chmod 755 "$folder"
if [ "$(id -u)" = 0 ]; then
  # Mosquitto started as root drops to its own user before it loads the plugin and reads the
  # keys. The keys file is used in place, so that an edit and a SIGHUP change the keys: that
  # user must be able to read it where it is.
  if ! runuser -u mosquitto -- test -r "$keys"; then
    cat >&2 <<TEXT
The broker runs as the user mosquitto, which cannot read $keys. Put the file where that user
can reach it and let it read it, for example:
  install -m 640 -g mosquitto "$1" /etc/mosquitto/miraveltoken.keys
  scripts/local-broker.sh /etc/mosquitto/miraveltoken.keys${2:+ $2}
TEXT
    exit 2
  fi
  # A plugin in a folder the broker's user can enter, wherever the build is.
  install -m 644 "$plugin" "$folder/mosquitto_miraveltoken.so"
  plugin=$folder/mosquitto_miraveltoken.so
fi
cat >"$folder/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous false
plugin $(realpath "$plugin")
plugin_opt_keys $keys
CONF
cat >&2 <<TEXT
A broker on 127.0.0.1:$port that lets a device in with its token, on its own topics
devices/PRODUCT/DEVICE/#. A device connects with its product ID as the username, PRODUCT/DEVICE
as the client ID (or its plain device name, while the keys file names one product) and its token
as the password:

  token=\$($build/cli/miraveltoken compute --key-file device.key \\
    --product-id PRODUCT --device-name DEVICE --expires-in 1d)
  mosquitto_pub -h 127.0.0.1 -p $port -u PRODUCT -i PRODUCT/DEVICE -P "\$token" -t devices/PRODUCT/DEVICE/up -m hello

Refusals are logged below with the client ID, the product, the address and the reason. The
keys are read from $keys in place: after an edit, send the broker SIGHUP to read them again
(its process ID follows). Ctrl-C stops the broker.
TEXT
mosquitto -c "$folder/mosquitto.conf" &
broker=$!
trap 'kill "$broker" 2>/dev/null; wait "$broker"; rm -rf "$folder"' EXIT
trap 'exit 0' INT TERM
echo "The broker's process ID: $broker  (kill -HUP $broker reads the keys again)" >&2
wait "$broker"
