#!/usr/bin/env bash
# The window's answers to accessibility queries during a sync-mode wait and a 200 MB upload
# (window_response.py), on a virtual X server and a private session bus with the accessibility bus.
#   bench/window_response.sh BUILD_DIR [ROUNDS]
# The build's gallery-service must have its test scripting compiled in (OV_TEST_HOOKS): the
# sign-in's reply is held through it.
set -euo pipefail
build=${1:?usage: bench/window_response.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$build/bin/gallery-export-gtk" ] || { echo "no $build/bin/gallery-export-gtk (GTK 4 missing?)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-window.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/../tests/gallery-export-gtk/with-xvfb.sh" \
  /usr/bin/python3 "$here/window_response.py" "$(cd "$build/bin" && pwd)" "$work" "$rounds"
