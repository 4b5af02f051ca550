#!/usr/bin/env bash
# Sets up and builds the product, MiravelToken.exe for 32-bit Windows, and the command line, then
# computes a sample token with a placeholder key. Needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all
jobs=$(nproc)
for preset in mingw-i686 release; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

echo "Built build/mingw-i686/bin/MiravelToken.exe (start it with scripts/start-dialog.sh) and" \
  "build/release/cli/miraveltoken." >&2
echo "A token for the sample device, valid until 2030-01-01 (placeholder key):" >&2
# The placeholder is base64("placeholder-key-not-a-real-key!!"); it is no one's real key.
MIRAVELTOKEN_KEY=cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE= \
  build/release/cli/miraveltoken compute --product-id TQ5378xxxx --device-name xxx-0001 \
  --expires 2030-01-01
