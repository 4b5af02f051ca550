#!/usr/bin/env bash
# Installs a build into a scratch prefix and uses what it installed: the program, the man page,
# the static library from C++ and C through CMake and pkg-config and inside a shared object, the
# shared library from C the same two ways and what it exports; then makes the .deb packages.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }
# What a command prints is held in a variable before head or grep -q reads it: a reader that
# leaves early may kill the writer with SIGPIPE (dpkg-deb writes line by line), which pipefail
# counts as a failure and set -e then ends the script on, without a word.

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/miraveltoken
if conf=$(find "$prefix" -name miraveltoken.conf | grep .); then
  grep -qx "plugin $prefix/.*/miraveltoken/mosquitto_miraveltoken.so" "$conf" ||
    fail "the example broker configuration does not name the plugin where it was installed"
fi
export MIRAVELTOKEN_KEY=cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=
expected='version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D'

sample=(--product-id TQ5378xxxx --device-name xxx-0001)
[ "$("$program" compute "${sample[@]}" --et 1697990400)" = "$expected" ] || fail "installed compute gives another token"
"$program" inspect "$expected" >/dev/null || fail "installed inspect refuses the token"
status=0
"$program" verify "$expected" >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "installed verify exits $status for an expired token, not 3"
batch=$(printf 'et\n1697990400\n' | "$program" batch "${sample[@]}")
[ "$batch" = "$(printf 'et,token\n1697990400,%s' "$expected")" ] || fail "installed batch: $batch"
page=$(zcat "$prefix/share/man/man1/miraveltoken.1.gz")
for section in SUBCOMMANDS 'EXIT STATUS' ENVIRONMENT EXAMPLES; do
  grep -q "^\.SH $section" <<<"$page" || fail "the man page lacks $section"
done
[ -f "$prefix/share/bash-completion/completions/miraveltoken" ] || fail "bash completion not installed"
[ -f "$prefix/include/miraveltoken/token.h" ] || fail "headers not installed"
[ ! -e "$prefix/include/miraveltoken/digest.h" ] || fail "a private header was installed"
reference=$("$program" compute "${sample[@]}" --method sha256 --expires 2023-10-23)

# The C++ example, built against the static library with CMake and with pkg-config.
cmake -S "$source/examples" -B "$scratch/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/example" >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name miraveltoken.pc)")
# shellcheck disable=SC2046
c++ -std=c++17 -o "$scratch/pkgconfig-example" "$source/examples/device_password.cpp" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs miraveltoken)
for built in "$scratch/example/device_password" "$scratch/pkgconfig-example"; do
  [ "$("$built" TQ5378xxxx xxx-0001 2023-10-23)" = "$reference" ] ||
    fail "$built and the program disagree"
done

# The C example, as plain C: from the static library (pkg-config miraveltoken, and a CMake
# project that enables no C++) and from the shared one (pkg-config miraveltoken-c, and
# MiravelToken::miraveltoken_shared).
c_example=$source/examples/firmware/mqtt_credentials.c
# shellcheck disable=SC2046
cc -std=c99 -o "$scratch/credentials-static" "$c_example" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs miraveltoken) ||
  fail "a C program does not link the static library through pkg-config"
# shellcheck disable=SC2046
cc -std=c99 -o "$scratch/credentials-shared" "$c_example" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs miraveltoken-c) ||
  fail "a C program does not link the shared library through pkg-config"
for target in miraveltoken miraveltoken_shared; do
  mkdir -p "$scratch/c-$target"
  cat >"$scratch/c-$target/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(credentials LANGUAGES C)
find_package(MiravelToken REQUIRED)
add_executable(credentials $c_example)
target_link_libraries(credentials PRIVATE MiravelToken::$target)
CMAKE
  cmake -S "$scratch/c-$target" -B "$scratch/c-$target/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null && cmake --build "$scratch/c-$target/build" >/dev/null ||
    fail "a C-only CMake project does not link MiravelToken::$target"
done
installed_libdir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir miraveltoken)
needed=$(ldd "$scratch/credentials-static")
grep -q libmiraveltoken <<<"$needed" && fail "the static link used the shared library"
needed=$(ldd "$scratch/credentials-shared")
grep -q libmiraveltoken.so.1 <<<"$needed" || fail "no shared link"
for built in "$scratch/credentials-static" "$scratch/credentials-shared" \
  "$scratch/c-miraveltoken/build/credentials" "$scratch/c-miraveltoken_shared/build/credentials"; do
  grep -q '^password: version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&' \
    <<<"$(LD_LIBRARY_PATH=$installed_libdir "$built")" || fail "$built makes no password"
done

# The shared library exports the C interface, each function in the version node that brought it,
# and nothing else.
libraries=$(find "$prefix" -name 'libmiraveltoken.so.*' -type f)
library=${libraries%%$'\n'*}
[ -n "$library" ] || fail "no shared library installed"
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}')
grep -q '^mt_token@@MIRAVELTOKEN_1$' <<<"$exported" || fail "the shared library does not export mt_token"
grep -q '^mt_res@@MIRAVELTOKEN_1.3$' <<<"$exported" || fail "mt_res is not in the 1.3 node"
others=$(grep -Ev '^mt_[a-z_]*@@MIRAVELTOKEN_1(\.[0-9]+)?$' <<<"$exported" || true)
[ -z "$others" ] || fail "the shared library exports more than the C interface: $(head -5 <<<"$others")"

# The static library is position-independent: it links into a shared object.
cat >"$scratch/plugin.cpp" <<'CPP'
#include <miraveltoken/token.h>
extern "C" int plugin_refuses_empty_key() {
    return !miraveltoken::CheckKeyText("").ok();
}
CPP
c++ -std=c++17 -shared -fPIC -o "$scratch/plugin.so" "$scratch/plugin.cpp" -I"$prefix/include" \
  "$(find "$prefix" -name libmiraveltoken.a)" || fail "the static library does not link into a shared object"

# The packages, each clean to lintian: not one error or warning.
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
packages=(miraveltoken libmiraveltoken1 libmiraveltoken-dev miraveltoken-mosquitto-plugin
  miraveltoken-authd python3-miraveltoken miraveltoken-rabbitmq-plugin)
summaries=()
for package in "${packages[@]}"; do
  deb=$(ls "$scratch"/package/${package}_*.deb)
  findings=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$findings" ] || fail "lintian on $(basename "$deb"): $findings"
  description=$(dpkg-deb -f "$deb" Description)
  ! grep -q '^  ' <<<"$description" || fail "$package: its description shows verbatim"
  summaries+=("${description%%$'\n'*}")
done
[ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" = "${#packages[@]}" ] ||
  fail "the packages share a summary: ${summaries[*]}"
# The Python package, installed where Debian's python3 finds packages, makes a token there.
site=$(find "$prefix" -path '*/dist-packages/miraveltoken' -type d)
[ -n "$site" ] || fail "the Python package is not installed"
made=$(cd "$scratch" && PYTHONPATH=$(dirname "$site") /usr/bin/python3 -c 'import miraveltoken
print(miraveltoken.token(product_id="TQ5378xxxx", device_name="xxx-0001", et=1697990400,
      key="cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="))') || fail "the installed Python package fails"
[ "$made" = "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D" ] ||
  fail "the installed Python package makes $made"
# Installed to /usr/local (under a DESTDIR) with another python3 first on the PATH, the Python
# package lands where Debian's python3 looks for that prefix's packages, and imports from there.
if [ -n "$site" ]; then
  mkdir -p "$scratch/other-python"
  printf '#!/bin/sh\necho "not the python3 the build is for" >&2\nexit 1\n' >"$scratch/other-python/python3"
  chmod +x "$scratch/other-python/python3"
  PATH=$scratch/other-python:$PATH DESTDIR=$scratch/root \
    cmake --install "$build" --prefix /usr/local --component python >/dev/null
  local_site=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
  [ -f "$scratch/root$local_site/miraveltoken/__init__.py" ] ||
    fail "cmake --install --prefix /usr/local puts the Python package elsewhere than $local_site"
  (cd "$scratch" && PYTHONPATH=$scratch/root$local_site /usr/bin/python3 -c 'import miraveltoken') ||
    fail "the Python package installed for /usr/local does not import"
fi
python_package=$(dpkg-deb -c "$scratch"/package/python3-miraveltoken_*.deb)
grep -q "/usr/lib/python3/dist-packages/miraveltoken/_engine.cpython-" <<<"$python_package" ||
  fail "the Python package's .deb lacks its extension"

# authd's package: the program, its man page and a systemd unit that runs it as its own user and
# names it where it is installed.
authd_package=$(dpkg-deb -c "$scratch"/package/miraveltoken-authd_*.deb)
for path in ./usr/bin/miraveltoken-authd ./usr/share/man/man8/miraveltoken-authd.8.gz \
  ./usr/lib/systemd/system/miraveltoken-authd.service; do
  grep -qF " $path" <<<"$authd_package" || fail "authd's package lacks $path"
done
unit=$(find "$prefix" -name miraveltoken-authd.service)
grep -qx "ExecStart=$prefix/bin/miraveltoken-authd --keys .*" "$unit" &&
  grep -qx "User=miraveltoken-authd" "$unit" && grep -qx "ExecReload=/bin/kill -HUP \$MAINPID" "$unit" ||
  fail "the systemd unit does not run the installed authd as its user, reloading with SIGHUP"
if command -v systemd-analyze >/dev/null; then
  verdict=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze: $verdict"
  [ -z "$verdict" ] || fail "systemd-analyze: $verdict"
fi
# The plugin's package: the plugin and an example configuration, nothing under /etc, so that
# installing it changes no running broker.
plugin_package=$(dpkg-deb -c "$scratch"/package/miraveltoken-mosquitto-plugin_*.deb)
for path in "./usr/lib/$(gcc -print-multiarch)/miraveltoken/mosquitto_miraveltoken.so" \
  ./usr/share/doc/miraveltoken-mosquitto-plugin/examples/miraveltoken.conf \
  ./usr/share/doc/miraveltoken-mosquitto-plugin/examples/keys.example; do
  grep -qF " $path" <<<"$plugin_package" || fail "the plugin's package lacks $path"
done
grep -q " \./etc/" <<<"$plugin_package" && fail "the plugin's package installs configuration"
# RabbitMQ's plugin: a plugin folder where Debian's RabbitMQ finds plugins, with its NIF.
rabbitmq_package=$(dpkg-deb -c "$scratch"/package/miraveltoken-rabbitmq-plugin_*.deb)
folder=./usr/lib/rabbitmq/plugins/rabbitmq_auth_backend_miraveltoken-$(dpkg-deb -f \
  "$scratch"/package/miraveltoken-rabbitmq-plugin_*.deb Version)
for path in "$folder/ebin/rabbitmq_auth_backend_miraveltoken.app" \
  "$folder/ebin/rabbit_auth_backend_miraveltoken.beam" \
  "$folder/priv/lib/rabbit_auth_backend_miraveltoken_nif.so" \
  "$folder/priv/schema/rabbitmq_auth_backend_miraveltoken.schema"; do
  grep -qF " $path" <<<"$rabbitmq_package" || fail "RabbitMQ's plugin package lacks $path"
done
program=$(dpkg-deb -c "$scratch"/package/miraveltoken_*.deb)
runtime=$(dpkg-deb -c "$scratch"/package/libmiraveltoken1_*.deb)
development=$(dpkg-deb -c "$scratch"/package/libmiraveltoken-dev_*.deb)
libdir=./usr/lib/$(gcc -print-multiarch)
grep -q " $libdir/libmiraveltoken.so.1 -> " <<<"$runtime" || fail "the runtime package lacks the soname link"
grep -q "libmiraveltoken-dev\|\.so -> \|\.a\$\|/include/" <<<"$runtime" &&
  fail "the runtime package carries development files"
[ "$(dpkg-deb -f "$scratch"/package/libmiraveltoken-dev_*.deb Depends)" = "libmiraveltoken1 (= $(dpkg-deb -f "$scratch"/package/libmiraveltoken1_*.deb Version))" ] ||
  fail "the development package does not depend on its shared library's version"
for path in ./usr/bin/miraveltoken ./usr/share/man/man1/miraveltoken.1.gz \
  ./usr/share/bash-completion/completions/miraveltoken ./usr/share/doc/miraveltoken/copyright; do
  grep -q " $path\$" <<<"$program" || fail "the program's package lacks $path"
done
for path in ./usr/include/miraveltoken/token.h ./usr/include/miraveltoken/miraveltoken.h \
  "./usr/lib/$(gcc -print-multiarch)/libmiraveltoken.a" \
  "./usr/lib/$(gcc -print-multiarch)/libmiraveltoken.so -> libmiraveltoken.so.1" \
  "./usr/lib/$(gcc -print-multiarch)/cmake/MiravelToken/MiravelTokenConfig.cmake" \
  "./usr/lib/$(gcc -print-multiarch)/pkgconfig/miraveltoken.pc" \
  "./usr/lib/$(gcc -print-multiarch)/pkgconfig/miraveltoken-c.pc"; do
  grep -qF " $path" <<<"$development" || fail "the development package lacks $path"
done
grep -q "/usr/include" <<<"$program" && fail "the program's package carries headers"
grep -qF " ./etc/default/miraveltoken-authd" <<<"$authd_package" &&
  [ "$(dpkg-deb -I "$scratch"/package/miraveltoken-authd_*.deb conffiles)" = /etc/default/miraveltoken-authd ] ||
  fail "authd's package does not ship /etc/default/miraveltoken-authd as a configuration file"
[ -f "$prefix/../etc/default/miraveltoken-authd" ] || fail "a trial install did not put /etc/default beside its prefix"

# Installed on this machine, reinstalled and purged, as an operator would: each package's files
# in place, authd's unit enabled and its options file there, an edit of which a reinstall keeps;
# after the purge, not one file, link or record of theirs left, the system user aside.
if [ "$(id -u)" = 0 ]; then
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep ' installed$' || true)
  [ -z "$installed" ] || fail "the packages are installed on this machine already: $installed"
  debs=()
  for package in "${packages[@]}"; do debs+=("$(ls "$scratch"/package/${package}_*.deb)"); done
  files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}'; }
  wants=/etc/systemd/system/multi-user.target.wants/miraveltoken-authd.service
  purge() { dpkg --purge "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || fail "purge: $(cat "$scratch/dpkg.log")"; }
  trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  dpkg -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
  for deb in "${debs[@]}"; do
    while read -r path; do
      [ -e "$path" ] || [ -L "$path" ] || fail "$(basename "$deb") did not install $path"
    done < <(files_of "$deb")
  done
  [ -L "$wants" ] || fail "installing authd did not enable its unit"
  getent passwd miraveltoken-authd >/dev/null || fail "installing authd made no system user"
  [ "$(miraveltoken-authd --version)" = "$(dpkg-query -W -f='${Version}' miraveltoken-authd)" ] ||
    fail "the installed authd does not run"
  (cd / && /usr/bin/python3 -c 'import miraveltoken') || fail "the installed Python package does not import"
  echo 'MIRAVELTOKEN_AUTHD_OPTIONS="--plain-client-ids P1"' >>/etc/default/miraveltoken-authd
  dpkg -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 || fail "reinstalling: $(cat "$scratch/dpkg.log")"
  grep -q -- '--plain-client-ids P1' /etc/default/miraveltoken-authd || fail "a reinstall lost the operator's options"
  [ -L "$wants" ] || fail "a reinstall disabled authd's unit"
  purge
  grep -q "warning" "$scratch/dpkg.log" && fail "purge warned: $(cat "$scratch/dpkg.log")"
  for deb in "${debs[@]}"; do
    while read -r path; do
      [ ! -e "$path" ] && [ ! -L "$path" ] || fail "purging left $path"
    done < <(files_of "$deb")
  done
  for left in "$wants" /etc/default/miraveltoken-authd /usr/lib/python3/dist-packages/miraveltoken \
    /var/lib/systemd/deb-systemd-helper-enabled/miraveltoken-authd.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-masked/miraveltoken-authd.service; do
    [ ! -e "$left" ] && [ ! -L "$left" ] || fail "purging left $left"
  done
  getent passwd miraveltoken-authd >/dev/null || fail "purging removed the system user, which Debian keeps"
  trap 'rm -rf "$scratch"' EXIT
  echo "check-install: the packages install, reinstall and purge clean on this machine"
fi
echo "check-install: program, man page, static and shared library through CMake and pkg-config, C programs, ${#packages[@]} lintian-clean packages: ok"
