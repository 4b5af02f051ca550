#!/usr/bin/env bash
# Starts Mosquitto on 127.0.0.1 with the MiravelToken plugin, for trying a device's firmware or
# provisioning against a broker of one's own: a device gets in only with a valid token of its
# own. Builds the plugin first when it is not built. Stops with Ctrl-C.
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
plugin=build/release/broker/mosquitto_miraveltoken.so
if [ ! -f "$plugin" ]; then
  bash scripts/setup.sh native
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)"
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
chmod 755 "$folder"
if [ "$(id -u)" = 0 ]; then
  # Mosquitto started as root drops to its own user before it loads the plugin and reads the
  # keys: copies it may read, wherever the build and the keys are.
  cp "$keys" "$folder/keys"
  chown root:mosquitto "$folder/keys"
  chmod 640 "$folder/keys"
  keys=$folder/keys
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
A broker on 127.0.0.1:$port that lets a device in with its token. A device connects with its
product ID as the username, its device name as the client ID and its token as the password:

  token=\$(build/release/cli/miraveltoken compute --key-file device.key \\
    --product-id PRODUCT --device-name DEVICE --expires-in 1d)
  mosquitto_pub -h 127.0.0.1 -p $port -u PRODUCT -i DEVICE -P "\$token" -t devices/PRODUCT/DEVICE/up -m hello

Refusals are logged below with the client ID and the reason. Ctrl-C stops the broker.
TEXT
mosquitto -c "$folder/mosquitto.conf"
