#!/usr/bin/env bash
# Prints the options a program accepts, one a line, found by asking the
# program itself: every letter it does not answer with getopt's "invalid
# option" is one it knows, likewise --help and --version. An option that only
# shows the usage text with status 1 (kept for compatibility) is followed by
# " unsupported". It runs on the virtual radio with no device present, so no
# option can start a real run.
#   accepted_options.sh PROGRAM VRADIO
set -euo pipefail
program=$1 vradio=$2

run() {
  LD_PRELOAD=$vradio VRADIO_NO_DEVICE=1 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 \
    timeout 20 "$program" "$@" </dev/null 2>&1
}
usage_head=$(run --help | head -1 || true)

for option in $(printf -- '-%s\n' {a..z} {A..Z}) --help --version; do
  out=$(run "$option" 1) && status=0 || status=$?
  case $out in
    *"invalid option"* | *"unrecognized option"*) continue ;;
  esac
  if [ "$status" -eq 1 ] && [ "$(head -1 <<<"$out")" = "$usage_head" ]; then
    printf "%s unsupported\n" "$option"
  else
    printf "%s\n" "$option"
  fi
done
