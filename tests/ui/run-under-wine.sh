#!/usr/bin/env bash
# Runs a Windows program under 64-bit wine on a virtual X display of its own.
set -euo pipefail
if [ -z "${MIRAVEL_UNDER_XVFB:-}" ]; then
  export MIRAVEL_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
source "$(dirname "$0")/../../scripts/wine-env.sh" "$1"
status=0
"$wine" "$@" || status=$?
"$wineserver" -k 2>/dev/null || true
exit "$status"
