#!/usr/bin/env bash
# Installs a build into a scratch prefix, uses the installed program and builds the example
# against the installed CMake package, then makes the .deb and looks inside it.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/miraveltoken
export MIRAVELTOKEN_KEY=cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=
expected='version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D'

[ "$("$program" compute --et 1697990400)" = "$expected" ] || fail "installed compute gives another token"
"$program" inspect "$expected" >/dev/null || fail "installed inspect refuses the token"
status=0
"$program" verify "$expected" >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "installed verify exits $status for an expired token, not 3"
batch=$(printf 'et\n1697990400\n' | "$program" batch)
[ "$batch" = "$(printf 'et,token\r\n1697990400,%s\r' "$expected")" ] || fail "installed batch: $batch"
grep -q '^\.SH SUBCOMMANDS' "$prefix/share/man/man1/miraveltoken.1" || fail "man page lacks its subcommands"
[ -f "$prefix/include/miraveltoken/token_params.h" ] || fail "headers not installed"

cmake -S "$source/examples" -B "$scratch/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/example" >/dev/null
password=$("$scratch/example/device_password" TQ5378xxxx xxx-0001 2023-10-23)
[ "$password" = "$("$program" compute --method sha256 --expires 2023-10-23)" ] ||
  fail "the example and the program disagree: $password"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/miraveltoken ./usr/share/man/man1/miraveltoken.1 \
  ./usr/include/miraveltoken/token_params.h ./usr/lib/cmake/MiravelToken/MiravelTokenConfig.cmake; do
  grep -q " $path\$" <<<"$contents" || fail "$(basename "$deb") lacks $path"
done
echo "check-install: installed program, example, man page and $(basename "$deb"): ok"
