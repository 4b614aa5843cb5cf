#!/usr/bin/env bash
# The man page of a program renders without a warning and documents every
# option the program accepts and no other, so that page and program cannot
# drift apart. The options are those the program answers (accepted_options.sh).
# Its examples are command lines of the README, whose recipes tools/recipes.sh
# runs on the virtual radio, so that they are known to work.
#   check_man.sh PROGRAM PAGE VRADIO README
set -euo pipefail
program=$1 page=$2 vradio=$3 readme=$4
name=$(basename "$program")
failed=0

warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$page renders with warnings:"
  echo "$warnings"
  failed=1
fi

# The option entries of the page: indented lines that start with a dash, split
# at ", " ("-h, --help"), each reduced to its first word.
documented=$(MANWIDTH=200 man -l "$page" 2>/dev/null |
  sed -n 's/^       \(-.*\)$/\1/p' | sed 's/, /\n/g' | awk '{print $1}' | sort -u)

here=$(dirname "$0")
mapfile -t wanted < <("$here/accepted_options.sh" "$program" "$vradio" | awk '{print $1}')
# Options that the usage text lists, in case one escaped the probe.
usage=$(LD_PRELOAD=$vradio VRADIO_NO_DEVICE=1 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 \
  "$program" --help 2>&1 </dev/null || true)
while read -r option; do wanted+=("$option"); done < <(
  grep -oE -- '--[a-z][a-z-]+' <<<"$usage" || true
  grep -oE -- '(\[|^\s+)-[A-Za-z]( |\]|$)' <<<"$usage" | tr -d '[] \t' || true)

for option in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! grep -qxF -- "$option" <<<"$documented"; then
    echo "$name accepts $option, which $page does not document"
    failed=1
  fi
done
# And the other way round: the page documents no option the program lacks.
accepted=$(printf '%s\n' "${wanted[@]}" | sort -u)
for option in $documented; do
  if ! grep -qxF -- "$option" <<<"$accepted"; then
    echo "$page documents $option, which $name does not accept"
    failed=1
  fi
done
if [ ${#wanted[@]} -lt 5 ]; then
  echo "$name answered too few options (${#wanted[@]}): is it running at all?"
  failed=1
fi
# The example blocks (indented further than the text), a line ending in a
# backslash joined with the next.
examples=$(MANWIDTH=200 man -l "$page" 2>/dev/null | sed -n '/^EXAMPLES$/,/^[A-Z]/p' |
  sed -n 's/^           \(.*\)$/\1/p' | sed -e ':a' -e '/\\$/N; s/\\\n *//; ta')
if [ -z "$examples" ]; then
  echo "$page shows no example"
  failed=1
fi
while IFS= read -r line; do
  if ! grep -qxF -- "    $line" "$readme"; then
    echo "$page's example is not a command line of $readme: $line"
    failed=1
  fi
done <<<"$examples"
[ -z "${VERBOSE:-}" ] || printf "%s accepts: %s\n" "$name" "$(printf "%s " "${wanted[@]}")"
exit $failed
