#!/usr/bin/env bash
# Takes a PNG screenshot of the dialog under wine on a virtual display, in the language of
# MIRAVEL_WINE_LANG (default zh_CN.UTF-8; en_US.UTF-8 for the English dialog).
# Usage: scripts/screenshot.sh [EXE] [PNG]  (defaults: the x86_64 build, docs/dialog.png)
#        MIRAVEL_WINE_LANG=en_US.UTF-8 scripts/screenshot.sh "" docs/dialog-en.png
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/mingw-x86_64/bin/MiravelToken.exe}")
png=$(realpath -m "${2:-docs/dialog.png}")
if [ -z "${MIRAVEL_UNDER_XVFB:-}" ]; then
  export MIRAVEL_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$exe" "$png"
fi
source scripts/wine-env.sh "$exe"
mkdir -p "$(dirname "$png")"
# With no window manager to draw frames, wine draws the caption itself on undecorated windows.
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
"$wine" "$exe" &
window=
for _ in $(seq 1 150); do
  window=$(xwininfo -root -tree | awk '/"Miravel ?Token (计算器|Calculator)/ {print $1; exit}')
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { echo "screenshot: the dialog did not appear" >&2; exit 1; }
sleep 2  # let it paint
import -window "$window" "$png"
"$wineserver" -k 2>/dev/null || true
echo "screenshot: $png" >&2
