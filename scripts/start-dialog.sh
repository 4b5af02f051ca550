#!/usr/bin/env bash
# Starts the dialog under wine on this desktop (needs $DISPLAY).
# Usage: scripts/start-dialog.sh [EXE]  (default: the x86_64 build; the 32-bit product
# build/mingw-i686/bin/MiravelToken.exe needs a wine with 32-bit support)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/mingw-x86_64/bin/MiravelToken.exe}")
source scripts/wine-env.sh "$exe"
exec "$wine" "$exe"
