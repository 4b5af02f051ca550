#!/usr/bin/env bash
# Sets up and builds the release program, then computes a sample token with a placeholder key.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

program=build/release/cli/miraveltoken
echo "Built $program. A token for the sample device, valid until 2030-01-01 (placeholder key):" >&2
# The placeholder is base64("placeholder-key-not-a-real-key!!"); it is no one's real key.
MIRAVELTOKEN_KEY=cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE= \
  "$program" compute --product-id TQ5378xxxx --device-name xxx-0001 --expires 2030-01-01
