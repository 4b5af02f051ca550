#!/usr/bin/env bash
# Builds the benchmarks and prints MiravelToken's figures beside its peers' (OpenSSL, a plain C++
# loop over OpenSSL, a plain Python script) as ratios against the performance goals; then the
# broker plugin's connect rate against the broker without it, and its keys file's load; authd
# under wrk against nginx, and its reload of a million keys; ten million device keys read by
# authd and the plugin against a plain Python script, with their memory and reload; devices
# connecting through a RabbitMQ cluster with authd against RabbitMQ's own user database and its
# auth cache; the Python package against plain Python; then the web build's tokens per second in
# Chromium against WebCrypto and in Node.js against its crypto.
# Usage: bench.sh [--smoke]   (--smoke: tiny sizes, to check that every part runs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh web
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
python3 bench/run_benchmarks.py build/bench "$@"
echo
python3 bench/broker_bench.py build/bench "$@"
echo
python3 bench/authd_bench.py build/bench "$@"
echo
python3 bench/keys_scale_bench.py build/bench "$@"
echo
python3 bench/cluster_bench.py build/bench "$@"
echo
python3 bench/python_package_bench.py build/bench "$@"
echo
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$(nproc)"
node bench/web/page_bench.mjs build/wasm/web/miraveltoken.html "$@"
echo
taskset -c 0 node bench/web/package_bench.mjs build/wasm/web/package "$@"
