#!/usr/bin/env bash
# Runs one scenario of window_scenarios.py on a virtual X server of its own and a private session
# bus with the accessibility bus. Without those tools the test is skipped (77), except under
# CI=true, where it fails.
# Usage: window_test.sh SCENARIO BIN_DIR WORK_DIR
set -uo pipefail
scenario=$1
bin_dir=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
missing=()
for tool in Xvfb dbus-run-session gnome-keyring-daemon /usr/libexec/at-spi-bus-launcher /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
/usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1 || missing+=(python3-pyatspi)
/usr/bin/python3 -c 'import gi; gi.require_version("GdkPixbuf", "2.0")' >/dev/null 2>&1 || missing+=(gir1.2-gdkpixbuf-2.0)
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (scripts/install-deps --with-peers installs them)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
exec "$here/with-xvfb.sh" /usr/bin/python3 "$here/window_scenarios.py" "$scenario" "$bin_dir" "$work"
