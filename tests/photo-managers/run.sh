#!/usr/bin/env bash
# Runs a photo-manager script (export_test.py, or SCRIPT: make_library.py) with a home of its own
# under WORK_DIR, on a virtual X server and a private session bus whose dconf service keeps that
# home's settings.
# Without the manager or the other tools the test is skipped (77), except under CI=true, where it
# fails; likewise without the image corpus (its raw file).
# Usage: run.sh MANAGER BIN_DIR WORK_DIR CORPUS_DIR [SCRIPT]
set -uo pipefail
manager=$1 bin_dir=$2 work=$3 corpus=$4 script=${5:-export_test.py}
here=$(cd "$(dirname "$0")" && pwd)
missing=()
for tool in "$manager" Xvfb dbus-run-session gsettings exiftool djpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "$manager" = shotwell ] && [ ! -e /usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so ] &&
   ! ls /usr/lib/*/gio/modules/libdconfsettings.so >/dev/null 2>&1; then
  missing+=(dconf-gsettings-backend)
fi
[ "$manager" = shotwell ] && { [ -x /usr/libexec/at-spi-bus-launcher ] || missing+=(at-spi2-core)
  /usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1 || missing+=(python3-pyatspi); }
[ -r "$corpus/tiff/IMG_1361.dng" ] || missing+=("the image corpus ($corpus/tiff/IMG_1361.dng; set OV_CORPUS_DIR)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (scripts/install-deps --with-peers installs the programs)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
rm -rf "$work"
mkdir -p -m 700 "$work/home" "$work/runtime"
work=$(cd "$work" && pwd)
# The session bus starts its services (dconf among them) with this environment: they must see the
# test's home, never the user's.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state XDG_RUNTIME_DIR=$work/runtime \
  GSETTINGS_BACKEND=dconf TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
unset DBUS_SESSION_BUS_ADDRESS
# The virtual X server picks a free display itself (-displayfd), so that tests started together
# never share one (xvfb-run -a takes the first display without a lock file and can race with
# another xvfb-run; the server one of them stops is then the other's too).
# -noreset: the server does not reset when its last client goes (between one program run and the
# next), which would refuse the next connection made during the reset.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset 4>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 1 600); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
display=$(tr -d '[:space:]' <"$work/display")
if [ -z "$display" ]; then
  echo "Xvfb gave no display within 60 s: $(cat "$work/xvfb.log")" >&2
  exit 1
fi
export DISPLAY=:$display
dbus-run-session -- /usr/bin/python3 "$here/$script" "$manager" "$bin_dir" "$work" "$corpus"
