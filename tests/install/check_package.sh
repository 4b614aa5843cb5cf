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
  ./usr/share/doc/brisel-quenna/README.md ./usr/share/doc/brisel-quenna/copyright \
  ./usr/share/doc/brisel-quenna/changelog.gz ./etc/default/quenna \
  ./usr/share/lintian/overrides/brisel-quenna; do
  if ! grep -qxF "$file" <<<"$contents"; then
    echo "the package lacks $file"
    failed=1
  fi
done
# (Its README is there, as the installed README links it.)
if grep -v '^\./usr/share/doc/' <<<"$contents" | grep -q vradio; then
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

# The options file is a conffile, so dpkg keeps the operator's edits; as
# shipped it sets nothing, so the service starts with quenna's own defaults.
control=$work/control
dpkg-deb -e "$deb" "$control"
if [ "$(cat "$control/conffiles" 2>/dev/null)" != /etc/default/quenna ]; then
  echo "conffiles: '$(cat "$control/conffiles" 2>/dev/null)', want /etc/default/quenna"
  failed=1
fi
if grep -vE '^(#|$)' "$root/etc/default/quenna"; then
  echo "/etc/default/quenna sets the lines above; every setting must be commented out"
  failed=1
fi
if ! grep -qE '^#QUENNA_OPTIONS="-a 127\.0\.0\.1 -p 1234 ' "$root/etc/default/quenna"; then
  echo "/etc/default/quenna lacks the commented QUENNA_OPTIONS line"
  failed=1
fi

# The maintainer scripts reload systemd after an install and after a removal,
# and only where systemd runs; nothing else calls it. They are run here with
# their test for a running systemd pointed at a folder that exists or not, and
# a systemctl of our own on PATH that records the calls.
fake=$work/fake-bin
mkdir -p "$fake" "$work/run-systemd"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/systemctl.calls" >"$fake/systemctl"
chmod +x "$fake/systemctl"
reload="--system daemon-reload"
for step in "running:postinst configure:$reload" "running:postrm remove:$reload" \
  "running:postrm upgrade:" "running:postrm purge:" "absent:postinst configure:" \
  "absent:postrm remove:"; do
  systemd=${step%%:*} rest=${step#*:}
  call=${rest%%:*} want=${rest#*:}
  script=$control/${call%% *}
  if [ ! -x "$script" ] || ! grep -qF /run/systemd/system "$script"; then
    echo "the package's ${call%% *} is not executable or does not look for /run/systemd/system"
    failed=1
    continue
  fi
  if [ "$systemd" = running ]; then dir=$work/run-systemd; else dir=$work/no-run-systemd; fi
  sed "s|/run/systemd/system|$dir|g" "$script" >"$work/script"
  rm -f "$work/systemctl.calls"
  if ! PATH=$fake:$PATH sh -e "$work/script" "${call#* }"; then
    echo "$call failed (systemd $systemd)"
    failed=1
  fi
  got=$(cat "$work/systemctl.calls" 2>/dev/null || true)
  if [ "$got" != "$want" ]; then
    echo "$call with systemd $systemd called systemctl with '$got', want '$want'"
    failed=1
  fi
done

# dpkg itself, into a root of its own (as root only: it sets owners), keeps an
# edited /etc/default/quenna when the package is installed again and after a
# removal, and deletes it on a purge. The maintainer scripts run outside that
# root, with the recording systemctl first on PATH.
if [ "$(id -u)" -eq 0 ]; then
  dpkg_root=$work/dpkg-root
  mkdir -p "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/info"
  touch "$dpkg_root/var/lib/dpkg/status"
  in_root() {
    PATH=$fake:$PATH dpkg --root="$dpkg_root" --force-depends --force-script-chrootless \
      "$@" >>"$work/dpkg.log" 2>&1 || {
      echo "dpkg $*:"
      cat "$work/dpkg.log"
      failed=1
    }
  }
  options=$dpkg_root/etc/default/quenna
  in_root -i "$deb"
  echo 'QUENNA_OPTIONS="-p 1299"' >>"$options"
  in_root -i "$deb"
  in_root -r brisel-quenna
  if [ "$(tail -n 1 "$options" 2>/dev/null)" != 'QUENNA_OPTIONS="-p 1299"' ]; then
    echo "dpkg lost the edit of /etc/default/quenna"
    failed=1
  fi
  [ ! -e "$dpkg_root/usr/bin/quenna" ] || {
    echo "dpkg -r left /usr/bin/quenna"
    failed=1
  }
  in_root -P brisel-quenna
  [ ! -e "$options" ] || {
    echo "dpkg -P left /etc/default/quenna"
    failed=1
  }
fi

# The copyright file is machine-readable (DEP-5) and names the licence that
# the system keeps; the changelog's latest entry is this version.
copyright=$root/usr/share/doc/brisel-quenna/copyright
for line in 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  'License: GPL-2+' 'Files: *'; do
  if ! grep -qxF -- "$line" "$copyright"; then
    echo "copyright lacks: $line"
    failed=1
  fi
done
grep -qF /usr/share/common-licenses/GPL-2 "$copyright" || {
  echo "copyright does not point to /usr/share/common-licenses/GPL-2"
  failed=1
}
changelog=$root/usr/share/doc/brisel-quenna/changelog.gz
latest=$(gzip -dc "$changelog" | dpkg-parsechangelog -l - -S Version 2>&1) || true
if [ "$latest" != "$(dpkg-deb -f "$deb" Version)" ]; then
  echo "the changelog's latest version is '$latest', the package's $(dpkg-deb -f "$deb" Version)"
  failed=1
fi

# Every relative link of the installed documents (README.md and what it links
# to) leads to a file the package ships.
doc=$root/usr/share/doc/brisel-quenna
while IFS= read -r page; do
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:* | '#'*) continue ;;
    esac
    target=${target%%#*}
    if [ ! -f "$(dirname "$page")/$target" ]; then
      echo "${page#"$root"} links $target, which the package does not ship"
      failed=1
    fi
  done < <(grep -oE '\]\([^)[:space:]]+\)' "$page" | sed 's/^](//; s/)$//')
done < <(find "$doc" -name '*.md')

[ $failed -ne 0 ] || echo "$(basename "$deb"): Depends: $depends"
exit $failed
