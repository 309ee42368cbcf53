#!/usr/bin/env bash
# The fuzz driver's promises, checked against a target with a planted fault: a failing input is
# saved to the file the message names, the same mutation seed finds the same input again, another
# seed searches elsewhere, the saved file replays the failure on its own, and bad arguments are
# refused with a message.
# Usage: fuzz_driver_test.sh <failing target double> <scratch folder>
set -uo pipefail
target=$1
scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

printf 'seed' >"$scratch/seed"
run() {  # run <name> <args...>: output in $scratch/<name>.out, status in $status
  local name=$1
  shift
  "$target" "$@" >"$scratch/$name.out" 2>&1
  status=$?
}
saved_file() {  # the file named by a run's message
  sed -n 's/^fuzz: .* failed; the input is saved in \(.*\) (replay it.*$/\1/p' "$scratch/$1.out"
}

run first --seed=7 --runs=100000 --artifact-prefix="$scratch/a-" "$scratch/seed"
[ $status -ne 0 ] || fail "the planted fault was not found: $(cat "$scratch/first.out")"
grep -q '^fuzz: mutation [0-9]* failed; the input is saved in ' "$scratch/first.out" ||
  fail "no message naming the saved input: $(cat "$scratch/first.out")"
file=$(saved_file first)
case "$file" in "$scratch"/a-crash-*) ;; *) fail "the input is not saved under the prefix: '$file'" ;; esac
[ -f "$file" ] || fail "the named file $file does not exist"
od -An -tx1 "$file" | grep -q ff || fail "the saved input does not hold the planted byte"

run again --seed=7 --runs=100000 --artifact-prefix="$scratch/b-" "$scratch/seed"
[ "$(grep '^fuzz:' "$scratch/first.out" | sed 's/saved in .*//')" = \
  "$(grep '^fuzz:' "$scratch/again.out" | sed 's/saved in .*//')" ] ||
  fail "the same seed did not fail at the same mutation"
cmp -s "$file" "$(saved_file again)" || fail "the same seed saved a different input"

run other --seed=8 --runs=100000 --artifact-prefix="$scratch/c-" "$scratch/seed"
[ $status -ne 0 ] || fail "seed 8 found no fault"
# The runs are deterministic, so this holds or fails the same way every time.
[ "$(grep '^fuzz:' "$scratch/first.out" | sed 's/saved in .*//')" != \
  "$(grep '^fuzz:' "$scratch/other.out" | sed 's/saved in .*//')" ] ||
  ! cmp -s "$file" "$(saved_file other)" || fail "seed 8 found the very input of seed 7 at the same step"

run replay --runs=0 --artifact-prefix="$scratch/d-" "$file"
[ $status -ne 0 ] || fail "replaying the saved input did not fail"
grep -q '^fuzz: a seed file failed' "$scratch/replay.out" || fail "replay: $(cat "$scratch/replay.out")"

run clean --runs=0 "$scratch/seed"
[ $status -eq 0 ] || fail "a harmless seed failed: $(cat "$scratch/clean.out")"

for bad in --sede=7 "$scratch/no-such-file"; do
  run bad "$bad"
  [ $status -eq 2 ] && grep -q '^fuzz: ' "$scratch/bad.out" || fail "$bad was not refused: $(cat "$scratch/bad.out")"
done

[ $failures -eq 0 ] && echo "fuzz driver: all checks passed"
exit $((failures > 0))
