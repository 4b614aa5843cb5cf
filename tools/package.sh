#!/usr/bin/env bash
# Builds the Debian package from a Release build and checks it: the install
# layout (programs stripped), the man pages and the unpacked package.
#   tools/package.sh            leaves build-release/brisel-quenna_VERSION_ARCH.deb
# Install it with: sudo apt install ./build-release/brisel-quenna_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-release
"$top/tools/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release
(cd "$build" && ctest --output-on-failure -R '^(install|man)\.' --timeout 300)
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
