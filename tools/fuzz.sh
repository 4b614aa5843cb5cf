#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one for
# a bounded time, starting from its seeds in fuzz/corpus/. Fails on the first
# finding (crash, leak, sanitizer report, hang); the input that caused it is
# left in build-fuzz/findings/.
#   tools/fuzz.sh [SECONDS] [TARGET...]   default 60 s each, every target
# A finding replays with: build-fuzz/fuzz/fuzz_TARGET build-fuzz/findings/FILE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
seconds=${1:-60}
shift || true

"$top/tools/setup.sh" "$build" -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON \
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

mkdir -p "$build/findings" "$build/logs"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  # New inputs go to the working corpus in the build folder, never into the
  # seeds of the repository.
  work=$build/corpus/$t
  log=$build/logs/$t.log
  mkdir -p "$work"
  echo "-- fuzz_$t for ${seconds} s"
  # One worker on purpose: CI has two cores, and the other suites share them.
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$work" "$top/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+[[:space:]]+DONE' "$log" || true
  else
    echo "fuzz_$t found a problem; its output ends with:"
    tail -n 60 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Findings in: ${failed[*]} (inputs in $build/findings/)"
  exit 1
fi
