#!/usr/bin/env bash
# Builds the Debian package from a Release build and checks it: the install
# layout (programs stripped), the man pages, the unpacked package, and
# lintian, which must report no error and no warning (what it reports and is
# justified is in dist/debian/lintian-overrides, with the reasons).
#   tools/package.sh            leaves build-release/brisel-quenna_VERSION_ARCH.deb
# Install it with: sudo apt install ./build-release/brisel-quenna_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-release
# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all):
# stack protector, checked string and memory functions, a read-only GOT.
"$top/tools/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now"
(cd "$build" && ctest --output-on-failure -R '^(install|man)\.' --timeout 300)
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
# --info explains each tag it reports; informational tags are shown too.
lintian --info --display-info --fail-on error,warning "${debs[@]}"
ls "${debs[@]}"
