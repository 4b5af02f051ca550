#!/usr/bin/env bash
# Compares the shared library's ABI with the baseline kept in the repository (libabigail): any
# change to what a program built against the baseline uses fails; added functions and enumerators
# pass. The baseline changes only on purpose, with the SONAME when a change is incompatible:
#   abidw --no-corpus-path --no-comp-dir-path --no-show-locs --exported-interfaces-only \
#     build/ci/engine/libmiraveltoken.so.1.* > engine/abi/libmiraveltoken.so.1.abi
# Usage: check-abi.sh LIBRARY BASELINE
set -euo pipefail
library=$1 baseline=$2
status=0
report=$(abidiff --no-added-syms "$baseline" "$library") || status=$?
if [ "$status" -ne 0 ]; then
  echo "check-abi: $library breaks the ABI of $baseline (abidiff status $status):" >&2
  echo "$report" >&2
  exit 1
fi
echo "check-abi: $library keeps the ABI of $(basename "$baseline"): ok"
