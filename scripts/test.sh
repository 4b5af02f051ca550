#!/usr/bin/env bash
# Sets up, builds and runs every test: native with warnings as errors and again under ASan and
# UBSan; the C interface for a Cortex-M4, its tests on an emulated board; the Windows builds,
# with the dialog tests under wine in a virtual display; and every fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all
jobs=$(nproc)

echo "== format" >&2
git ls-files -co --exclude-standard '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror

echo "== mingw-i686 (the product)" >&2
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 -j "$jobs"
bash tests/ui/check-resources.sh build/mingw-i686/bin/MiravelToken.exe PE32

for preset in ci sanitize cortex-m4 mingw-x86_64; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz (20 s a target; a long run: bash scripts/fuzz.sh 600)" >&2
bash scripts/fuzz.sh 20
