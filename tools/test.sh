#!/usr/bin/env bash
# Builds everything and runs every test.
#   tools/test.sh                     the normal build, in build/
#   tools/test.sh --sanitize address  ASan with UBSan, in build-asan/
#   tools/test.sh --sanitize thread   TSan, in build-tsan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize=${2:?address or thread}; fi

if [ -z "$sanitize" ]; then
  build=$top/build
  "$top/tools/setup.sh" "$build"
else
  build=$top/build-$( [ "$sanitize" = address ] && echo asan || echo tsan )
  "$top/tools/setup.sh" "$build" -DSANITIZE="$sanitize" -DBUILD_BENCHMARKS=OFF
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}
fi
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300
