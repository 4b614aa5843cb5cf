#!/usr/bin/env bash
# Runs the README's recipes as they are written there, on the virtual radio,
# and checks what each one produces.
#   tools/recipes.sh [BUILD_DIR]        (default build/, built by tools/setup.sh)
#
# Every recipe line below must appear in README.md exactly (a changed line in
# either place fails the run). It runs in a scratch folder with:
# - brisel and quenna on PATH as wrappers that preload the virtual radio, with
#   a scene that carries what the recipe listens for; VRADIO_STOP_AFTER ends
#   each stream, so every pipeline ends by itself;
# - no sound card: HOME holds an .asoundrc whose default device is ALSA's
#   "file" plugin in front of its "null" device, so aplay and sox's play (its
#   ALSA driver) play into a file that is then checked for the tone.
# Only loopback addresses are used: the README's -a 0.0.0.0 line is shown, not run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
readme=$top/README.md
work=$(mktemp -d)
server=""
# A server left by a failed check must not outlive the script.
trap '[ -z "$server" ] || kill -TERM "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/bin"
for program in brisel quenna; do
  cat >"$work/bin/$program" <<EOF
#!/bin/sh
LD_PRELOAD=$build/vradio/libvradio.so exec $build/$program/$program "\$@"
EOF
  chmod +x "$work/bin/$program"
done
export PATH=$work/bin:$build/vradio:$PATH
cat >"$work/.asoundrc" <<EOF
pcm.!default {
  type file
  slave.pcm "null"
  file "$work/played.raw"
  format "raw"
}
EOF
export HOME=$work
cd "$work"
ln -s "$build" build

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# recipe LINE: checks that LINE is in the README as a command line, then runs it.
recipe() {
  if ! grep -qxF -- "    $1" "$readme"; then
    fail "README.md lacks the recipe line: $1"
    return 0
  fi
  echo "== $1"
  timeout 120 bash -c "$1" >"$work/out.txt" 2>"$work/err.txt" || fail "status $? of: $1"
}

# background_recipe LINE OUT: as recipe, but LINE (a server) runs on in the
# background with its output in OUT and its process id in $server. Job
# control, so that it does not ignore SIGINT as a script's background jobs do.
background_recipe() {
  if ! grep -qxF -- "    $1" "$readme"; then
    fail "README.md lacks the recipe line: $1"
  fi
  echo "== $1"
  set -m
  # bash runs a lone command in its own process (exec), so $! is the server.
  bash -c "$1" >"$2" 2>&1 &
  server=$!
  set +m
}

# interrupted_recipe LINE SECONDS: as recipe, but the pipeline runs until a
# Ctrl+C after SECONDS, sent to its process group as a terminal would.
interrupted_recipe() {
  if ! grep -qxF -- "    $1" "$readme"; then
    fail "README.md lacks the recipe line: $1"
    return 0
  fi
  echo "== $1   (Ctrl+C after $2 s)"
  set -m
  bash -c "$1" >"$work/out.txt" 2>"$work/err.txt" &
  local group=$!
  set +m
  sleep "$2"
  kill -INT -- "-$group"
  wait "$group" || fail "status $? after Ctrl+C of: $1"
}

# tone_in FILE RATE CHANNELS FREQ: most of the raw 16-bit audio's power (DC
# aside) lies within 10% of FREQ Hz: a tone, not noise or silence.
tone_in() {
  local all band
  all=$(sox -t raw -r "$2" -e signed -b 16 -c "$3" "$1" -n highpass 100 stat 2>&1 |
    awk '/RMS +amplitude/ {print $3}')
  band=$(sox -t raw -r "$2" -e signed -b 16 -c "$3" "$1" -n \
    sinc -t 50 "$(($4 * 9 / 10))-$(($4 * 11 / 10))" stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
  if ! awk -v a="${all:-0}" -v b="${band:-0}" 'BEGIN { exit !(a > 0.001 && b / a > 0.6) }'; then
    fail "$1: RMS ${band:-?} within 10% of $4 Hz, ${all:-?} in all; expected a $4 Hz tone"
  fi
}

# Twice real time: faster, a loaded machine drops blocks and the decoders miss packets.
# wait_for FILE TEXT N: up to 20 s until TEXT is on N lines of FILE.
wait_for() {
  for _ in $(seq 200); do
    [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 0
}

export VRADIO_SPEED=2
# A narrow-band FM channel with a 1 kHz tone, for the players.
export VRADIO_SOURCE='scene:fm:freq=145.5M,tone=1k,dev=3k;noise:level=0.01' VRADIO_STOP_AFTER=20
rm -f played.raw
recipe "brisel -f 145.5M -s 22050 - | play -t raw -r 22050 -es -b 16 -c 1 -V1 -"
tone_in played.raw 22050 1 1000
rm -f played.raw
recipe "brisel -f 145.5M -s 22050 - | aplay -r 22050 -f S16_LE -t raw -c 1"
tone_in played.raw 22050 1 1000

# DTMF digits 1 2 3, a POCSAG page, then AFSK1200 packets, on one FM channel.
gen_packets -r 22050 -o packets22.wav >/dev/null 2>&1
for tone in 1209 1336 1477; do
  sox -n -r 22050 -b 16 -c 1 "dtmf$tone.wav" synth 0.2 sine 697 sine "$tone" remix - gain -3 pad 0 0.1
done
"$top/tools/pocsag-wav.py" pocsag.wav 1234560 0123456789
sox dtmf1209.wav dtmf1336.wav dtmf1477.wav pocsag.wav packets22.wav decodable.wav
export VRADIO_SOURCE="scene:wavfm:freq=145.5M,file=$work/decodable.wav,dev=3k,level=0.5;noise:level=0.01"
export VRADIO_STOP_AFTER=40
recipe "brisel -f 145.5M -s 22050 - | multimon-ng -t raw -a DTMF -a POCSAG1200 -a AFSK1200 -"
[ "$(grep -c '^DTMF: [123]$' out.txt)" -eq 3 ] || fail "multimon-ng heard no DTMF 1 2 3: $(cat out.txt)"
grep -qF 'POCSAG1200: Address: 1234560  Function: 0  Numeric: 0123456789' out.txt ||
  fail "multimon-ng decoded no POCSAG page: $(cat out.txt)"
grep -q 'quick brown fox' out.txt || fail "multimon-ng decoded no AFSK1200 packet: $(cat out.txt)"

# APRS at 48 kHz; a second of silence first lets the decoder settle its level.
gen_packets -r 48000 -o packets48.wav >/dev/null 2>&1
sox packets48.wav aprs.wav pad 1 0.5
export VRADIO_SOURCE="scene:wavfm:freq=144.8M,file=$work/aprs.wav,dev=3k,level=0.5;noise:level=0.01"
export VRADIO_STOP_AFTER=40
recipe "printf 'ADEVICE - null\nARATE 48000\nAGWPORT 0\nKISSPORT 0\n' > sdr.conf"
recipe "brisel -f 144.8M -s 48k - | direwolf -c sdr.conf -t 0 -"
[ "$(grep -c 'quick brown fox' out.txt)" -ge 2 ] || fail "direwolf decoded fewer than 2 packets: $(cat out.txt)"

# The airband scan stops on the one active AM channel, 118.5 MHz (the 21st),
# and plays it. (A station also opens the squelch 1.008 MHz below its channel,
# where the radio folds it into the capture, so it lies in the range's first MHz.)
export VRADIO_SOURCE='scene:am:freq=118.5M,tone=800,depth=0.8,level=0.3;noise:level=0.01'
export VRADIO_STOP_AFTER=600 VRADIO_SPEED=max VRADIO_LOG=$work/radio.log
rm -f played.raw
recipe "brisel -M -f 118M:137M:25k -l 70 - | play -t raw -r 24k -es -b 16 -c 1 -V1 -"
# The radio is tuned a quarter of the 1.008 MS/s capture rate above the channel.
last=$(grep -o 'hackrf_set_freq([0-9]*)' radio.log | tail -1)
[ "$last" = "hackrf_set_freq(118752000)" ] || fail "the scan ended on $last, not on 118.5 MHz"
sox -t raw -r 24k -e signed -b 16 -c 1 played.raw held.raw trim -10
tone_in held.raw 24000 1 800
unset VRADIO_LOG

# Every airband channel at once, one file per channel, until Ctrl+C: the
# station's file holds its tone, a quiet channel's file silence, as long.
# Real time: a local radio's blocks are lost when the channels fall behind.
export VRADIO_SPEED=1
unset VRADIO_STOP_AFTER
export VRADIO_SOURCE='scene:periodic;am:freq=118.5M,tone=800,depth=0.8,level=0.1;noise:level=0.005'
interrupted_recipe "brisel -P -M -f 118M:133.975M:25k -l 30 -O air-%f.raw" 6
[ "$(ls air-*.raw 2>/dev/null | wc -l)" -eq 640 ] || fail "-O wrote $(ls air-*.raw 2>/dev/null | wc -l) files, not 640"
tone_in air-118500000.raw 24000 1 800
[ "$(stat -c %s air-118500000.raw)" -eq "$(stat -c %s air-118525000.raw)" ] ||
  fail "air-118500000.raw and air-118525000.raw differ in length"
[ "$(tr -d '\0' <air-118525000.raw | wc -c)" -eq 0 ] || fail "air-118525000.raw is not silence"
rm -f air-*.raw
# Three channels mixed into one stream: both stations' tones are heard.
export VRADIO_SOURCE='scene:periodic;am:freq=118.1M,tone=800,depth=0.8,level=0.1;am:freq=118.15M,tone=1200,depth=0.8,level=0.1;noise:level=0.005'
export VRADIO_STOP_AFTER=300
rm -f played.raw
recipe "brisel -P -M -f 118.1M -f 118.125M -f 118.15M -l 30 - | play -t raw -r 24k -es -b 16 -c 1 -V1 -"
sox -t raw -r 24k -e signed -b 16 -c 1 played.raw low.raw sinc -t 50 700-900
sox -t raw -r 24k -e signed -b 16 -c 1 played.raw high.raw sinc -t 50 1100-1300
tone_in low.raw 24000 1 800
tone_in high.raw 24000 1 1200
export VRADIO_SPEED=2

# Wide-band FM to a WAV file, ended by Ctrl+C as the README says: sox completes
# the file.
unset VRADIO_STOP_AFTER
export VRADIO_SPEED=1
export VRADIO_SOURCE='scene:fm:freq=100.1M,tone=1k,dev=75k;noise:level=0.01'
interrupted_recipe "brisel -W -f 100.1M - | sox -t raw -r 32k -es -b 16 -c 1 - broadcast.wav" 3
# long_enough WAV: the file's header counts at least 1.5 s of audio.
long_enough() {
  awk -v d="$(soxi -D "$1" 2>/dev/null)" 'BEGIN { exit !(d >= 1.5) }' ||
    fail "$1 holds $(soxi -D "$1" 2>&1) s, not the seconds before Ctrl+C"
}
[ "$(soxi -r broadcast.wav 2>/dev/null)" = 32000 ] || fail "broadcast.wav is not a 32 kHz WAV file"
long_enough broadcast.wav
sox broadcast.wav -t raw broadcast.raw
tone_in broadcast.raw 32000 1 1000

# A broadcast station in stereo to a WAV file: 1 kHz on the left, 3 kHz on the right.
export VRADIO_SOURCE='scene:stereo:freq=100.1M,left=1000,right=3000,level=0.6;noise:level=0.01'
interrupted_recipe "brisel -B -S -f 100.1M - | sox -t raw -r 48k -es -b 16 -c 2 - station.wav" 3
[ "$(soxi -r station.wav 2>/dev/null) $(soxi -c station.wav 2>/dev/null)" = "48000 2" ] ||
  fail "station.wav is not a 48 kHz stereo WAV file"
long_enough station.wav
sox station.wav -t raw left.raw remix 1
sox station.wav -t raw right.raw remix 2
tone_in left.raw 48000 1 1000
tone_in right.raw 48000 1 3000
export VRADIO_SPEED=2

# quenna with a client: the banner names the device argument; a plain TCP
# client records the samples that follow the 12-byte header.
unset VRADIO_STOP_AFTER
export VRADIO_SOURCE='scene:fm:freq=433.92M,tone=1k,dev=5k'
if (exec 3<>/dev/tcp/127.0.0.1/1234) 2>/dev/null; then
  fail "port 1234 is in use, the quenna recipes cannot run"
fi
background_recipe "quenna -f 433.92M -s 2.048M" quenna.out
wait_for quenna.out "'quenna=127.0.0.1:1234'" 1
grep -q "'quenna=127.0.0.1:1234'" quenna.out || fail "quenna's banner lacks quenna=127.0.0.1:1234: $(cat quenna.out)"
recipe "nc 127.0.0.1 1234 | tail -c +13 | head -c 4096000 > capture.cu8"
[ "$(stat -c %s capture.cu8)" -eq 4096000 ] || fail "capture.cu8 holds $(stat -c %s capture.cu8) bytes, not 4096000"
# brisel as the next client, tuning the same radio itself.
wait_for quenna.out listening... 2
rm -f played.raw
interrupted_recipe "brisel -d tcp:127.0.0.1:1234 -f 433.92M - | play -t raw -r 24k -es -b 16 -c 1 -V1 -" 3
tone_in played.raw 24000 1 1000
# An interrupt while a client is served ends only that connection: wait until
# the server listens again.
wait_for quenna.out listening... 3
kill -INT $server
wait $server || true
server=""
grep -q 'client accepted!' quenna.out || fail "quenna saw no client: $(cat quenna.out)"

# quenna publishing a channel on ZeroMQ, and the README's Python subscriber,
# whose script is taken from the README as it is written there.
export VRADIO_SOURCE='scene:fm:freq=433.92M,tone=1k,dev=5k,level=0.5;noise:level=0.01'
background_recipe "quenna -f 434.2M -s 4M -z 433.92M,250k,tcp://127.0.0.1:5601" zmq.out
wait_for zmq.out "publishing 433920000 Hz at 250000 S/s on tcp://127.0.0.1:5601" 1
sed -n '/^    # subscribe.py/,/^$/p' "$readme" | sed 's/^    //' >subscribe.py
[ -s subscribe.py ] || fail "README.md lacks the script subscribe.py"
recipe "/usr/bin/python3 subscribe.py"
[ "$(grep -c '^250[0-9]* items, mean power 0\.[0-9]*$' out.txt)" -ge 2 ] ||
  fail "subscribe.py printed no second of the channel: $(cat out.txt err.txt)"
awk '/mean power/ { if ($5 < 0.05) bad = 1 } END { exit bad }' out.txt ||
  fail "the published channel lacks its station: $(cat out.txt)"
kill -INT $server
wait $server || fail "quenna -z ended with status $?: $(cat zmq.out)"
server=""
grep -q 'blocks in all' zmq.out || fail "quenna said nothing of what it published: $(cat zmq.out)"

# A capture of your own, replayed to a client byte for byte.
recipe "vradio-scene --scene 'fm:freq=433.92M,tone=1k,dev=5k;noise:level=0.05' --freq 433.92M --rate 2.048M --seconds 2 mine.cu8"
unset VRADIO_SOURCE
background_recipe "LD_PRELOAD=build/vradio/libvradio.so VRADIO_SOURCE=file:mine.cu8 VRADIO_LOOP=1 build/quenna/quenna -f 433.92M -s 2.048M" replay.out
wait_for replay.out listening... 1
recipe "nc 127.0.0.1 1234 | tail -c +13 | head -c 4096000 > capture.cu8"
cmp -s -n 4096000 capture.cu8 mine.cu8 || fail "the replayed capture differs from mine.cu8: $(cmp -n 4096000 capture.cu8 mine.cu8 2>&1; cat replay.out)"
wait_for replay.out listening... 2
kill -INT $server
wait $server || true
server=""

# Two brisels on two channels of one quenna -c 2, each with its own tone,
# until Ctrl+C.
unset VRADIO_STOP_AFTER
export VRADIO_SPEED=1
export VRADIO_SOURCE='scene:periodic;fm:freq=433.92M,tone=1k,dev=3k,level=0.3;fm:freq=434.2M,tone=700,dev=3k,level=0.3'
background_recipe "quenna -c 2 -f 434M -s 4M" channels.out
wait_for channels.out listening 1
first="brisel -d tcp:127.0.0.1:1234 -f 433.92M first.raw"
second="brisel -d tcp:127.0.0.1:1234 -f 434.2M second.raw"
for line in "$first" "$second"; do
  grep -qxF -- "    $line" "$readme" || fail "README.md lacks the recipe line: $line"
done
echo "== $first   and   $second   (Ctrl+C after 4 s)"
set -m
bash -c "$first" >first.out 2>&1 &
one=$!
bash -c "$second" >second.out 2>&1 &
two=$!
set +m
sleep 4
kill -INT -- "-$one" "-$two"
wait "$one" || fail "status $? after Ctrl+C of: $first"
wait "$two" || fail "status $? after Ctrl+C of: $second"
tone_in first.raw 24000 1 1000
tone_in second.raw 24000 1 700
kill -INT $server
wait $server || true
server=""

if [ $failures -ne 0 ]; then
  echo "$failures recipe check(s) failed"
  exit 1
fi
echo "All README recipes work."
