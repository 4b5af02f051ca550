#!/usr/bin/env bash
# Makes the Windows zip from the two cross-builds: the dialog program for 32-bit Windows (the
# product) and for 64-bit Windows, the command line for both, the page miraveltoken.html (from
# the WebAssembly build), the README, the licence and the notices of the libraries the programs
# link statically.
# Usage: package-windows.sh OUTPUT_DIR   (after the mingw-i686, mingw-x86_64 and wasm builds)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath "$1")
# The version, from the C interface's header, as the build reads it.
version=$(for part in MAJOR MINOR PATCH; do
  sed -n "s/^#define MT_VERSION_$part \([0-9]*\)$/\1/p" engine/include/miraveltoken/miraveltoken.h
done | paste -sd.)
name=MiravelToken-$version-windows
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/x64" "$output"

cp build/mingw-i686/bin/MiravelToken.exe build/mingw-i686/cli/miraveltoken.exe "$stage/$name/"
cp build/mingw-x86_64/bin/MiravelToken.exe build/mingw-x86_64/cli/miraveltoken.exe \
  "$stage/$name/x64/"
cp build/wasm/web/miraveltoken.html README.md LICENSE "$stage/$name/"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/$name/MINGW-W64-COPYRIGHT.txt"
rm -f "$output/$name.zip"
(cd "$stage" && zip -q -r -X "$output/$name.zip" "$name")
echo "$output/$name.zip"
