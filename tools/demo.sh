#!/usr/bin/env bash
# The main job, with no HackRF needed: builds everything, lets the virtual radio
# broadcast a stereo FM station at 100.1 MHz, receives it with brisel -B -S for
# a few seconds, and leaves a playable stereo WAV file and its spectrogram in
# out/. With "wbfm" as the second argument it receives a mono programme with
# the -W preset instead (32 kHz mono).
#   tools/demo.sh [seconds] [wbfm]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-6}
mode=${2:-broadcast}
build=$top/build
out=$top/out
"$top/tools/setup.sh" "$build"
mkdir -p "$out"

if [ "$mode" = wbfm ]; then
  # A rising sweep over a steady 1 kHz tone, at broadcast deviation.
  sox -q -n -r 48000 -b 16 -c 1 "$out/programme.wav" synth "$seconds" sine 300-3000 sine 1000 \
    remix - gain -3
  scene="wavfm:freq=100.1M,file=$out/programme.wav,dev=75k,level=0.6;noise:level=0.02"
  options=(-W)
  name=wbfm
  rate=32000
  channels=1
else
  # Left: a rising sweep; right: a steady 1 kHz tone. The station sends them as
  # the stereo multiplex with its 19 kHz pilot and 50 us pre-emphasis.
  sox -q -n -r 48000 -b 16 -c 2 "$out/programme.wav" synth "$seconds" sine 300-3000 sine 1000 \
    gain -3
  scene="stereo:freq=100.1M,file=$out/programme.wav,level=0.6;noise:level=0.02"
  options=(-B -S)
  name=broadcast
  rate=48000
  channels=2
fi

echo "Receiving 100.1 MHz for $seconds s on the virtual radio..."
rm -f "$out/$name.raw" "$out/radio.log"
set +e
LD_PRELOAD="$build/vradio/libvradio.so" VRADIO_SOURCE="scene:$scene" VRADIO_LOG="$out/radio.log" \
  timeout --preserve-status -s INT "$seconds" "$build/brisel/brisel" "${options[@]}" -f 100.1M \
  "$out/$name.raw" 2>"$out/brisel.log"
status=$?
set -e
# brisel's report, without the per-block progress line that a terminal overwrites in place.
tr '\r' '\n' <"$out/brisel.log" | grep -v '^Read ' | grep -v '^$' || true
if [ "$status" -ne 0 ]; then
  echo "brisel ended with status $status" >&2
  exit "$status"
fi

sox -q -t raw -r "$rate" -e signed -b 16 -c "$channels" "$out/$name.raw" "$out/$name.wav"
sox -q "$out/$name.wav" -n spectrogram -t "brisel ${options[*]} -f 100.1M (virtual radio)" \
  -o "$out/$name.png"
echo
if [ "$channels" = 2 ]; then
  echo "Audio:       $out/$name.wav (48 kHz stereo: sweep left, 1 kHz right)  play it: play $out/$name.wav"
else
  echo "Audio:       $out/$name.wav (32 kHz mono)  play it: play $out/$name.wav   (or aplay)"
fi
echo "Spectrogram: $out/$name.png"
echo "Radio calls: $out/radio.log"
