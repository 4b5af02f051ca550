#!/usr/bin/env bash
# Fetches the source of Debian's libcsv package, batch's CSV reader, into build/third_party/libcsv
# for the Windows builds, which have no libcsv package to link against. apt needs deb-src
# entries for that; they are added from the machine's Debian sources when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=build/third_party/libcsv
[ -f "$dest/libcsv.c" ] && exit 0

if ! apt-get source --print-uris libcsv >/dev/null 2>&1; then
  sources=/etc/apt/sources.list.d/miraveltoken-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources.sources"
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$sources.list"
  fi
  apt-get update -qq
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-source unpacks the upstream source with Debian's patches applied.
(cd "$work" && apt-get source -qq libcsv >/dev/null 2>&1)
unpacked=$(find "$work" -maxdepth 1 -type d -name 'libcsv-*' | head -1)
mkdir -p "$dest"
cp "$unpacked/libcsv.c" "$unpacked/csv.h" "$unpacked/COPYING" "$dest/"
echo "fetch-libcsv: $(basename "$unpacked") in $dest" >&2
