#!/usr/bin/env bash
# Sets up, builds and runs every test: native with warnings as errors, again under ASan and
# UBSan, and the key store under ThreadSanitizer; the C interface for a Cortex-M4, its tests on
# an emulated board; the Windows builds, with the dialog tests under wine in a virtual display; the WebAssembly build, its npm package
# under Node's test runner and its page in Chromium; and every fuzz target for a short while.
# Usage: test.sh [native]   (native: only what needs no cross-compiler, wine, emulator or
# benchmark: the formatting, and the native builds with their tests)
set -euo pipefail
cd "$(dirname "$0")/.."

scope=${1:-all}
case "$scope" in
  all | native) ;;
  *) echo "usage: scripts/test.sh [native]" >&2; exit 2 ;;
esac
bash scripts/setup.sh "$scope"
jobs=$(nproc)

echo "== format" >&2
git ls-files -co --exclude-standard '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
# What a build or an interpreter makes is never part of the tree.
built=$(git ls-files | grep -E '(^|/)(__pycache__|build|node_modules)/|\.(pyc|o|a|so|obj|exe|dll|wasm)$' || true)
if [ -n "$built" ]; then
  echo "format: build products are tracked; git rm --cached them:" >&2
  echo "$built" >&2
  exit 1
fi

presets=(ci sanitize tsan)
if [ "$scope" = all ]; then
  echo "== mingw-i686 (the product)" >&2
  cmake --preset mingw-i686 >/dev/null
  cmake --build --preset mingw-i686 -j "$jobs"
  bash tests/ui/check-resources.sh build/mingw-i686/bin/MiravelToken.exe PE32
  presets+=(cortex-m4 mingw-x86_64 wasm)
fi

for preset in "${presets[@]}"; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if [ "$scope" = all ]; then
  echo "== benchmarks (a smoke run; the figures: bash scripts/bench.sh)" >&2
  bash scripts/bench.sh --smoke
  echo "== the Windows zip" >&2
  bash tests/package/check-windows-zip.sh
fi

if [ "$scope" = all ]; then
  echo "== fuzz (20 s a target; a long run: bash scripts/fuzz.sh 600)" >&2
  bash scripts/fuzz.sh 20
fi
