# Sourced: sets up 64-bit wine for MiravelToken.exe with the Chinese locale, in a prefix beside
# the program (given as $1 to the sourcing script), booting the prefix on first use.
# Defines $wine and $wineserver.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
  "$wineserver" -w
fi
