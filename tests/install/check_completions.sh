#!/usr/bin/env bash
# The installed bash completions load, complete options and their values, and
# offer every option the programs take (accepted_options.sh), no more.
#   check_completions.sh BUILD_DIR PREFIX BRISEL QUENNA VRADIO
set -euo pipefail
build=$1 prefix=$2 brisel=$3 quenna=$4 vradio=$5
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
dir=$prefix/share/bash-completion/completions
failed=0
# complete_words FILE WORD... prints what completing the last word offers.
complete_words() {
  local file=$1
  shift
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    fn=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\) .*/\1/p"); "$fn"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$file" "$@"
}
check() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$want" ]; then
    echo "completing '${*:2}' with $1: got '$got', want '$want'"
    failed=1
  fi
}
check "fast lut std " "$dir/brisel" brisel -f 100M -A ""
check "50 75 " "$dir/brisel" brisel -B -e ""
check "list " "$dir/brisel" brisel -d l
check "-W " "$dir/brisel" brisel -W
check "list " "$dir/quenna" quenna -d ""
check "-N " "$dir/quenna" quenna -N
check "--help " "$dir/quenna" quenna --h
# Completing a lone dash offers the supported options, sorted as check sorts.
for program in "$brisel" "$quenna"; do
  name=$(basename "$program")
  want=$("$(dirname "$0")/accepted_options.sh" "$program" "$vradio" | grep -v ' unsupported$' |
    sort | tr '\n' ' ')
  check "$want" "$dir/$name" "$name" -
done
exit $failed
