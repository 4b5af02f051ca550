#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and the machine lacks.
# Usage: setup.sh [native|fuzz|web|all]  (native: the command line and its tests; fuzz: also clang
# and libFuzzer; web: also emscripten, chromium and the page tests' npm packages; all: also the Windows, Cortex-M4 and WebAssembly cross-builds and what the
# dialog, firmware, page, fuzzing and screenshot runs need)
set -euo pipefail

native=(
  cmake ninja-build g++ pkg-config tzdata git clang-format file
  libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libssl-dev libcsv-dev
  scdoc dpkg-dev lintian python3-cryptography-vectors libbenchmark-dev python3 util-linux
  time mosquitto mosquitto-dev libmosquitto-dev mosquitto-clients python3-paho-mqtt abigail-tools
  libmicrohttpd-dev libgnutls28-dev nginx-light curl wrk rabbitmq-server erlang-dev haproxy iproute2
  python3-dev pybind11-dev python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
)
windows=(
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 googletest
  wine64 xvfb xauth x11-utils imagemagick fonts-wqy-microhei locales icoutils
)
firmware=(
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm python3
)
# emscripten builds offline with the system libraries it ships; Node.js it needs is the machine's.
web=(emscripten chromium)
fuzz=(clang libclang-rt-14-dev util-linux)
packages=("${native[@]}")
case "${1:-all}" in
  native) ;;
  fuzz) packages+=("${fuzz[@]}") ;;
  web) packages+=("${web[@]}") ;;
  *) packages+=("${windows[@]}" "${firmware[@]}" "${web[@]}" "${fuzz[@]}") ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The dialog runs under wine in a Chinese locale, for its Chinese texts, and in an English one.
if [ "${1:-all}" = all ]; then
  for locale in zh_CN en_US; do
    if ! grep -qi "^$locale\.utf8\$" <<<"$(locale -a)"; then
      echo "setup: generating the $locale.UTF-8 locale" >&2
      sed -i "s/^# *$locale.UTF-8 UTF-8/$locale.UTF-8 UTF-8/" /etc/locale.gen
      grep -q "^$locale.UTF-8 UTF-8" /etc/locale.gen || echo "$locale.UTF-8 UTF-8" >>/etc/locale.gen
      locale-gen >/dev/null
    fi
  done
fi

# The page's tests drive Debian's chromium with playwright-core, from the npm registry at the
# version its lock file names.
if [ "${1:-all}" = all ] || [ "${1:-all}" = web ]; then
  web_tests="$(dirname "$0")/../tests/web"
  installed="$web_tests/node_modules/.package-lock.json"
  if [ ! -e "$installed" ] || [ "$web_tests/package-lock.json" -nt "$installed" ]; then
    echo "setup: installing the page tests' npm packages" >&2
    (cd "$web_tests" && npm ci --no-audit --no-fund --silent)
  fi
fi
