# Sourced: sets up 64-bit wine for MiravelToken.exe in a prefix beside the program (given as $1
# to the sourcing script), booting the prefix on first use, with the locale MIRAVEL_WINE_LANG
# names (default zh_CN.UTF-8, the program's first language; en_US.UTF-8 for an English system).
# Defines $wine and $wineserver.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wineprefix}"
export MIRAVEL_WINE_LANG="${MIRAVEL_WINE_LANG:-zh_CN.UTF-8}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=$MIRAVEL_WINE_LANG LC_ALL=$MIRAVEL_WINE_LANG
# A first boot on a fresh machine may end in error (64-bit wine finds no 32-bit rundll32) and
# leave the update half done, which the next program's run would finish, saying so in its
# output: the prefix counts as booted only once a second start of wine has nothing left to do.
if [ ! -f "$WINEPREFIX/.miravel-booted" ]; then
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$wineserver" -w
  "$wine" wineboot -u >/dev/null 2>&1 || true
  "$wineserver" -w
  touch "$WINEPREFIX/.miravel-booted"
fi
