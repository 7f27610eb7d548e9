#!/usr/bin/env bash
# scripts/demo's command line: --help prints the usage and exits 0 before doing anything, an
# unknown option is refused with status 2; neither is taken for a file to export.
#   demo_usage_test.sh SOURCE_DIR
set -uo pipefail
demo="$1/scripts/demo"
errors=$(mktemp "${TMPDIR:-/tmp}/demo-usage.XXXXXX")
trap 'rm -f "$errors"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# arguments | exit status | text on stdout | text on stderr
while IFS='|' read -r args want_status want_out want_err; do
  read -r -a argv <<<"$args"
  out=$("$demo" "${argv[@]}" 2>"$errors")
  status=$?
  err=$(cat "$errors")
  [ "$status" -eq "$want_status" ] || fail "demo $args exited $status, not $want_status: $err"
  [ -z "$want_out" ] || grep -qF -- "$want_out" <<<"$out" || fail "demo $args printed no '$want_out': $out"
  [ -z "$want_err" ] || grep -qF -- "$want_err" <<<"$err" || fail "demo $args said no '$want_err': $err"
  ! grep -q "no such file" <<<"$err" || fail "demo $args took an option for a file: $err"
done <<'CASES'
--help|0|usage: scripts/demo [--keep] [--serve] [--window]|
--window --help|0|--window|
-h|0|--serve|
--keep --help|0|usage: scripts/demo|
--no-such-option|2||demo: unknown option: --no-such-option
CASES
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "every check passed"
