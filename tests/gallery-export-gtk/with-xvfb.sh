#!/usr/bin/env bash
# Runs COMMAND on a virtual X server of its own and a private session bus:
#   with-xvfb.sh COMMAND [ARG...]
# Xvfb picks a free display itself and says which once it accepts connections (-displayfd), so
# runs started at the same moment never race for a display number as `xvfb-run -a` does. The
# server listens on its local socket only and goes when COMMAND ends; COMMAND's status is this
# script's.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: with-xvfb.sh COMMAND [ARG...]" >&2; exit 2; }
state=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX")
xvfb=""
finish() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$state"
}
trap finish EXIT
trap 'exit 130' INT TERM
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$state/display" 2>"$state/xvfb.err" &
xvfb=$!
for _ in $(seq 1 600); do
  [ -s "$state/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$state/xvfb.err" >&2; echo "with-xvfb.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$state/display" ] || { echo "with-xvfb.sh: Xvfb gave no display within 30 s" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$state/display")"
dbus-run-session -- "$@"
