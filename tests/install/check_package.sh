#!/usr/bin/env bash
# cpack -G DEB makes a package with the right dependencies that, unpacked
# into a fresh folder, runs and brings its man pages.
#   check_package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd) work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >cpack.log 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
debs=("$work"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one .deb in $work, found: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
failed=0
depends=$(dpkg-deb -f "$deb" Depends)
# libhackrf0 by name, and what dpkg-shlibdeps finds in the programs.
for needed in libhackrf0 libc6 libstdc++6; do
  if ! sed 's/, /\n/g' <<<"$depends" | awk '{print $1}' | grep -qxF "$needed"; then
    echo "Depends lacks $needed: $depends"
    failed=1
  fi
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/brisel ./usr/bin/quenna ./usr/share/man/man1/brisel.1.gz \
  ./usr/share/man/man1/quenna.1.gz ./usr/lib/systemd/system/quenna.service \
  ./usr/lib/systemd/system/quenna@.service ./usr/share/bash-completion/completions/brisel \
  ./usr/share/doc/brisel-quenna/README.md; do
  if ! grep -qxF "$file" <<<"$contents"; then
    echo "the package lacks $file"
    failed=1
  fi
done
if grep -q vradio <<<"$contents"; then
  echo "the package carries the virtual radio: $contents"
  failed=1
fi

root=$work/root
dpkg -x "$deb" "$root"
version=$("$root/usr/bin/brisel" -V) || true
want="brisel $(dpkg-deb -f "$deb" Version)"
if [ "$version" != "$want" ]; then
  echo "unpacked brisel -V: '$version', want '$want'"
  failed=1
fi
page=$(MANPATH=$root/usr/share/man man -w brisel) || true
if [ "$page" != "$root/usr/share/man/man1/brisel.1.gz" ]; then
  echo "man -w brisel: '$page'"
  failed=1
fi
if readelf -S "$root/usr/bin/brisel" | grep -q '\.symtab'; then
  echo "the packaged brisel is not stripped"
  failed=1
fi
# The service names the installed program.
if ! grep -qxF 'ExecStart=/usr/bin/quenna $QUENNA_OPTIONS' "$root/usr/lib/systemd/system/quenna.service"; then
  echo "quenna.service does not start /usr/bin/quenna"
  failed=1
fi
[ $failed -ne 0 ] || echo "$(basename "$deb"): Depends: $depends"
exit $failed
