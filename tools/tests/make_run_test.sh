#!/usr/bin/env bash
# `make run` builds the programs it runs and what they need, nothing else: the command it gives
# the build names its targets, and building those targets compiles no test program, fuzz target
# or benchmark.
# Usage: make_run_test.sh <source folder> <build folder>
set -uo pipefail
source=$1
build=$2
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

plan=$(make -s -n -C "$source" run JOBS=8 ARGS=)
build_line=$(grep -m1 'cmake --build' <<<"$plan")
targets=$(sed -n 's/.*--target \(.*\)$/\1/p' <<<"$build_line")
[ -n "$targets" ] || fail "make run builds the whole tree: $build_line"
for program in tolvan-sim tolvan-panel; do
  grep -qw -- "$program" <<<"$targets" || fail "make run does not build $program: $build_line"
done
grep -q 'tolvan-sim/tolvan-sim' <<<"$plan" || fail "make run does not run tolvan-sim"

# What building the targets runs, in this build's graph (the release build's has the same).
# shellcheck disable=SC2086
commands=$(ninja -C "$build" -t commands $targets 2>&1) || fail "ninja cannot list $targets: $commands"
grep -q -- '-o tools/tolvan-sim/tolvan-sim ' <<<"$commands" || fail "tolvan-sim is not linked"
grep -q 'QziFltr.dll' <<<"$commands" || fail "the driver's package file is not made"
extra=$(grep -oE -- '-o [^ ]*(_tests|_fuzz|bench_[a-z_]*)( |$)' <<<"$commands" | sort -u)
[ -z "$extra" ] || fail "make run would also build: $extra"

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "make run builds: $targets"
