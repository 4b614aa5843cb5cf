#!/usr/bin/env bash
# The main job, with no HackRF needed: builds everything, lets the virtual radio
# broadcast a wide-band FM station at 100.1 MHz, receives it with brisel -W for
# a few seconds, and leaves a playable WAV file and its spectrogram in out/.
#   tools/demo.sh [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-6}
build=$top/build
out=$top/out
"$top/tools/setup.sh" "$build"
mkdir -p "$out"

# The programme: a rising sweep over a steady 1 kHz tone, at broadcast deviation.
sox -q -n -r 48000 -b 16 -c 1 "$out/programme.wav" synth "$seconds" sine 300-3000 sine 1000 \
  remix - gain -3
scene="wavfm:freq=100.1M,file=$out/programme.wav,dev=75k,level=0.6;noise:level=0.02"

echo "Receiving 100.1 MHz for $seconds s on the virtual radio..."
rm -f "$out/wbfm.raw" "$out/radio.log"
set +e
LD_PRELOAD="$build/vradio/libvradio.so" VRADIO_SOURCE="scene:$scene" VRADIO_LOG="$out/radio.log" \
  timeout --preserve-status -s INT "$seconds" "$build/brisel/brisel" -W -f 100.1M "$out/wbfm.raw" \
  2>"$out/brisel.log"
status=$?
set -e
# brisel's report, without the per-block progress line that a terminal overwrites in place.
tr '\r' '\n' <"$out/brisel.log" | grep -v '^Read ' | grep -v '^$' || true
if [ "$status" -ne 0 ]; then
  echo "brisel ended with status $status" >&2
  exit "$status"
fi

sox -q -t raw -r 32000 -e signed -b 16 -c 1 "$out/wbfm.raw" "$out/wbfm.wav"
sox -q "$out/wbfm.wav" -n spectrogram -t "brisel -W -f 100.1M (virtual radio)" -o "$out/wbfm.png"
echo
echo "Audio:       $out/wbfm.wav (32 kHz mono)  play it: play $out/wbfm.wav   (or aplay)"
echo "Spectrogram: $out/wbfm.png"
echo "Radio calls: $out/radio.log"
