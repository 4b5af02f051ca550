#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for SECONDS from its seed corpus, printing its executions; exits non-zero on any finding,
# whose input is left in build/fuzz/findings/. The engine's targets run once more against its
# small forms (the fuzz-small preset).
# Usage: fuzz.sh [SECONDS]   (default 20; a long run: fuzz.sh 600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

# The engine's routines have a small form for firmware beside the hosted one: the targets of the
# engine run against both, each held to the same oracles (OpenSSL, the writer, the full reader).
small_form_targets=(token_reader_fuzz token_builder_fuzz base64_fuzz expiry_fuzz)

bash scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
cmake --preset fuzz-small >/dev/null
cmake --build --preset fuzz-small -j "$(nproc)" --target "${small_form_targets[@]}"

findings=build/fuzz/findings
mkdir -p "$findings"
failed=0
# Runs one target of a build from its seed corpus.
run() {
  local build=$1 target=$2 corpus=tests/fuzz/corpus/$2/
  local work name=${1#build/}-$2
  work=$(mktemp -d)
  cp -r "$corpus". "$work"
  local log=build/fuzz/$name.log
  # Pinned to one core, as the figures are per core; new inputs go to a scratch corpus.
  if taskset -c 0 "$build/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/$name-" "$work" >"$log" 2>&1; then
    status=ok
  else
    status=FINDING
    failed=1
    tail -n 30 "$log" >&2
  fi
  local executions
  executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "fuzz: $name: $status, ${executions:-0} executions in $seconds s"
  rm -rf "$work"
}
for corpus in tests/fuzz/corpus/*/; do
  run build/fuzz "$(basename "$corpus")"
done
for target in "${small_form_targets[@]}"; do
  run build/fuzz-small "$target"
done
exit "$failed"
