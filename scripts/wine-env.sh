# Sourced: sets up 64-bit wine for MiravelToken.exe in a prefix beside the program (given as $1
# to the sourcing script), booting the prefix on first use, with the locale MIRAVEL_WINE_LANG
# names (default zh_CN.UTF-8, the program's first language; en_US.UTF-8 for an English system).
# Defines $wine and $wineserver.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wineprefix}"
export MIRAVEL_WINE_LANG="${MIRAVEL_WINE_LANG:-zh_CN.UTF-8}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=$MIRAVEL_WINE_LANG LC_ALL=$MIRAVEL_WINE_LANG
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
  "$wineserver" -w
fi
