#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for SECONDS from its seed corpus, printing its executions; exits non-zero on any finding,
# whose input is left in build/fuzz/findings/.
# Usage: fuzz.sh [SECONDS]   (default 20; a long run: fuzz.sh 600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

bash scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

findings=build/fuzz/findings
mkdir -p "$findings"
failed=0
for corpus in tests/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  work=$(mktemp -d)
  cp -r "$corpus". "$work"
  log=build/fuzz/$target.log
  # Pinned to one core, as the figures are per core; new inputs go to a scratch corpus.
  if taskset -c 0 "build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/$target-" "$work" >"$log" 2>&1; then
    status=ok
  else
    status=FINDING
    failed=1
    tail -n 30 "$log" >&2
  fi
  executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "fuzz: $target: $status, ${executions:-0} executions in $seconds s"
  rm -rf "$work"
done
exit "$failed"
