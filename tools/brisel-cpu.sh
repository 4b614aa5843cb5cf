#!/usr/bin/env bash
# CPU time of the whole brisel process (the virtual radio's thread included)
# during a real-time run with the defaults on a virtual FM signal.
#   tools/brisel-cpu.sh [BUILD_DIR] [SECONDS] [VRADIO_SOURCE] [BRISEL_OPTIONS]
# (silence as the source shows how much of the time the radio's synthesis takes;
# BRISEL_OPTIONS, for example "-B -S", go before -f 100M).
# Prints user and system seconds and the share of one core.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
seconds=${2:-10}
source=${3:-scene:fm:freq=100M,tone=1k,dev=3k}
read -r -a options <<<"${4:-}"
if [ ! -x "$build/brisel/brisel" ] || [ ! -f "$build/vradio/libvradio.so" ]; then
  echo "Build first: tools/setup.sh $build" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# bash's times reports the CPU time of finished children: timeout and the brisel
# it waited for. Ctrl+C ends the run as a user would.
usage=$(
  (
    LD_PRELOAD="$build/vradio/libvradio.so" VRADIO_SOURCE="$source" \
      timeout -s INT "$seconds" "$build/brisel/brisel" "${options[@]}" -f 100M "$work/out.raw" \
      >/dev/null 2>"$work/stderr" || true
    times
  ) | tail -n 1
)
if ! grep -q "User cancel" "$work/stderr"; then
  echo "brisel did not run to the interrupt:" >&2
  tr '\r' '\n' <"$work/stderr" | tail -n 5 >&2
  exit 1
fi
to_seconds() { awk -F'[ms]' '{ printf "%.3f", $1 * 60 + $2 }' <<<"$1"; }
user=$(to_seconds "${usage%% *}")
sys=$(to_seconds "${usage##* }")
bytes=$(stat -c %s "$work/out.raw")
awk -v u="$user" -v s="$sys" -v t="$seconds" -v b="$bytes" -v src="$source" -v o="${4:-}" 'BEGIN {
  printf "brisel %s -f 100M, %d s real time, source %s\n", (o == "" ? "" : o), t, src
  printf "user %.3f s  system %.3f s  = %.2f%% of one core (%d audio samples written)\n",
         u, s, (u + s) / t * 100, b / 2
}'
