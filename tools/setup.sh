#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building, testing and the
# demo, then configures and builds into the given folder.
#   tools/setup.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true

packages=(g++ cmake make pkg-config binutils libhackrf-dev libusb-1.0-0-dev libfftw3-dev
  # quenna's ZeroMQ channels and its web page (HTTP and WebSocket, JSON control)
  libzmq3-dev cppzmq-dev libboost-dev nlohmann-json3-dev
  # the web page's end-to-end tests drive a headless browser
  chromium chromium-driver
  libgtest-dev googletest libbenchmark-dev sox libsox-fmt-base multimon-ng
  scdoc man-db groff-base systemd dpkg-dev
  # the package step (tools/package.sh) checks the .deb with lintian
  lintian
  # the README's recipes (tools/recipes.sh) run these decoders and players
  direwolf alsa-utils libsox-fmt-alsa netcat-openbsd python3
  # and the README's ZeroMQ subscriber in Python
  python3-zmq)
# The fuzz targets (tools/fuzz.sh): clang with libFuzzer and its sanitizer
# runtimes, and the symbolizer that puts names in their reports.
packages+=(clang libclang-rt-14-dev llvm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=${JOBS:-$(nproc)}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$jobs"
