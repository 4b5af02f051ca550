#!/usr/bin/env bash
# batch's output file and pipes, through a real shell: an output that is the input is refused and
# left whole, an interrupted run leaves the old output whole and no temporary file behind, a
# complete run replaces the file with its permissions, and a reader that closes the pipe early
# ends the run quietly with exit code 4, as a plain shell pipeline runs it.
# Usage: files-and-pipes.sh MIRAVELTOKEN
set -uo pipefail
program=$1
key=cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

printf 'device_name,et\n' >devices.csv
for i in $(seq 1 2000); do printf 'd-%d,1893427200\n' "$i"; done >>devices.csv
cp devices.csv before.csv
ln -s devices.csv link.csv

# The output is the input: by name, through a link, and as standard input.
for run in "batch devices.csv -o devices.csv" "batch link.csv -o devices.csv" \
  "batch devices.csv -o link.csv"; do
  message=$("$program" $run --key "$key" --product-id P1 2>&1 >/dev/null)
  code=$?
  check "$run: exit 2" test "$code" = 2
  check "$run: says why" grep -q 'is the input file' <<<"$message"
done
"$program" batch -o devices.csv --key "$key" --product-id P1 <devices.csv 2>/dev/null
check "stdin is the output: exit 2" test $? = 2
check "the input is whole" cmp -s devices.csv before.csv

# A complete run replaces the file, keeping its permissions; the token column is new.
printf 'old\n' >tokens.csv
chmod 640 tokens.csv
"$program" batch devices.csv -o tokens.csv --key "$key" --product-id P1
check "a complete run: exit 0" test $? = 0
check "every row written" test "$(wc -l <tokens.csv)" = 2001
check "the permissions kept" test "$(stat -c %a tokens.csv)" = 640
check "lines end in LF" test "$(grep -c $'\r' tokens.csv)" = 0

# An interrupted run: the old output stays, and so does no temporary file. The rows come through
# a pipe that stays open, more than the program reads at once, so that it is writing when the
# signal comes.
cp tokens.csv previous.csv
mkfifo rows
"$program" batch -o tokens.csv --key "$key" --product-id P1 <rows &
pid=$!
exec 3>rows
{ echo device_name; seq -f 'd-%.0f' 1 150000; } >&3
temporary_exists() { compgen -G '.tokens.csv.miraveltoken-*' >/dev/null; }
for _ in $(seq 1 100); do
  temporary_exists && break
  sleep 0.1
done
check "a temporary file while running" temporary_exists
kill -TERM "$pid"
wait "$pid"
check "interrupted: killed by the signal" test $? = $((128 + 15))
exec 3>&-
check "interrupted: the old output whole" cmp -s tokens.csv previous.csv
check "interrupted: no temporary file left" test -z "$(temporary_exists && echo left)"

# A reader that stops early: quiet, exit code 4, in an ordinary shell where SIGPIPE kills.
for i in $(seq 2001 200000); do printf 'd-%d,1893427200\n' "$i"; done >>devices.csv
first=$("$program" batch devices.csv --key "$key" --product-id P1 2>stderr.txt | head -1; echo "${PIPESTATUS[0]}")
check "closed pipe: the first line came" grep -q '^device_name,et,token$' <<<"$first"
check "closed pipe: exit code 4" test "$(tail -1 <<<"$first")" = 4
check "closed pipe: nothing on stderr" test ! -s stderr.txt

echo "$passes passed, $failures failed"
exit $((failures > 0))
