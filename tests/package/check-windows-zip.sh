#!/usr/bin/env bash
# Makes the Windows zip and checks what it holds: both dialog builds, the command line for both,
# the page, README, LICENSE and the run-time libraries' notices; and that the programs are the
# right kind.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "check-windows-zip: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

zip=$(bash scripts/package-windows.sh "$scratch")
listing=$(unzip -Z1 "$zip")
name=$(basename "$zip" .zip)
for path in MiravelToken.exe miraveltoken.exe x64/MiravelToken.exe x64/miraveltoken.exe \
  miraveltoken.html README.md LICENSE MINGW-W64-COPYRIGHT.txt; do
  grep -qx "$name/$path" <<<"$listing" || fail "$(basename "$zip") lacks $path"
done
unzip -q "$zip" -d "$scratch/unpacked"
file -b "$scratch/unpacked/$name/MiravelToken.exe" | grep -q '^PE32 executable (GUI)' ||
  fail "MiravelToken.exe is not the 32-bit GUI program"
file -b "$scratch/unpacked/$name/x64/miraveltoken.exe" | grep -q '^PE32+ executable (console)' ||
  fail "x64/miraveltoken.exe is not the 64-bit console program"
# The notices follow what the programs contain: no library's notice for one they do not link.
[ "$(grep -c 'COPYING\|COPYRIGHT' <<<"$listing")" = 1 ] || fail "notices of what is not inside"
[[ "$name" =~ ^MiravelToken-[0-9]+\.[0-9]+\.[0-9]+-windows$ ]] || fail "no version in $name"
echo "check-windows-zip: $(basename "$zip"): $(wc -l <<<"$listing") entries: ok"
