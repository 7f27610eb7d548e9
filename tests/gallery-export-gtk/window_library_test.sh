#!/usr/bin/env bash
# Runs window_library_test.py on a virtual X server and a private session bus with the
# accessibility bus. Without those tools the test is skipped (77), except under CI=true, where it
# fails.
# Usage: window_library_test.sh BIN_DIR WORK_DIR
set -uo pipefail
bin_dir=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
missing=()
for tool in Xvfb xauth dbus-run-session gnome-keyring-daemon /usr/libexec/at-spi-bus-launcher /usr/bin/python3 djpeg; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
/usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1 || missing+=(python3-pyatspi)
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (scripts/install-deps --with-peers installs them)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
exec "$here/with-xvfb.sh" /usr/bin/python3 "$here/window_library_test.py" "$bin_dir" "$work"
