#!/usr/bin/env bash
# The installed systemd units pass systemd-analyze verify and run quenna as
# an unprivileged user in plugdev with the options of /etc/default.
#   check_units.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1 prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
units=$prefix/lib/systemd/system
failed=0
# verify also checks that ExecStart names an executable and that the
# Documentation= page exists, hence the page path.
if ! out=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/quenna.service" \
  "$units/quenna@.service" 2>&1) || [ -n "$out" ]; then
  echo "systemd-analyze verify: $out"
  failed=1
fi
expect() {
  local unit=$1 line=$2
  if ! grep -qxF -- "$line" "$units/$unit"; then
    echo "$unit lacks: $line"
    failed=1
  fi
}
for unit in quenna.service quenna@.service; do
  expect "$unit" "DynamicUser=yes"
  expect "$unit" "SupplementaryGroups=plugdev"
  expect "$unit" "Restart=on-failure"
done
expect quenna.service "EnvironmentFile=-/etc/default/quenna"
expect quenna.service "ExecStart=$prefix/bin/quenna \$QUENNA_OPTIONS"
# One instance per radio, named by its serial number, each with its own options.
expect quenna@.service "EnvironmentFile=-/etc/default/quenna-%i"
expect quenna@.service "ExecStart=$prefix/bin/quenna -d %i \$QUENNA_OPTIONS"
exit $failed
