#!/usr/bin/env bash
# A photo manager's library of 50,000 photos as gallery-export's item source, for Shotwell and
# darktable: first a small library made by the real program (tests/photo-managers, on a virtual X
# server and a private session bus), then a large one made from it with the program's own schema
# and rows (bench/make_big_library.py), then bench_library_list (open, list the collections,
# select the 50,000 photos of a tag, hand them over) against one sqlite3 process reading the same
# columns, in the same run.
#   bench/library.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: bench/library.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
corpus=${OV_CORPUS_DIR:-$here/../../shared/corpus}
count=50000
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-library.XXXXXX")
trap 'rm -rf "$work"' EXIT

best_ms() {  # best_ms ROUNDS COMMAND...: the best wall time of the command, in milliseconds
  /usr/bin/python3 - "$@" <<'PY'
import subprocess, sys, time
rounds, args = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(rounds):
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    ms = (time.monotonic() - start) * 1000
    best = ms if best is None else min(best, ms)
print("%.1f" % best)
PY
}

for manager in shotwell darktable; do
  source=$("$here/../tests/photo-managers/run.sh" "$manager" "$build/bin" "$work/$manager-real" "$corpus" \
           make_library.py 2>"$work/$manager.err") || {
    echo "bench/library.sh: the real $manager library could not be made:" >&2
    tail -20 "$work/$manager.err" >&2
    exit 1
  }
  real=${source#*:}
  big=$(/usr/bin/python3 "$here/make_big_library.py" "$manager" "$real" "$work/$manager-big" "$count")
  suffix=$([ "$manager" = shotwell ] && echo "" || echo "_$manager")
  out=$("$build/bin/bench_library_list" --library "$big" --collection Everything --expect "$count" \
        --rounds "$rounds" --suffix "$suffix")
  echo "$out"
  if [ "$manager" = shotwell ]; then
    db=${big#*:}/data/photo.db
    query="SELECT id, filename, title, comment, rating, flags, orientation, exposure_time, event_id FROM PhotoTable;
           SELECT id, name FROM EventTable; SELECT name, photo_id_list FROM TagTable;"
  else
    db=${big#*:}
    query="SELECT i.id, f.folder, i.filename, i.flags, i.orientation, i.history_end FROM images i
             JOIN film_rolls f ON f.id = i.film_id;
           SELECT id, key, value FROM meta_data; SELECT imgid, op_params FROM history WHERE operation = 'flip';
           SELECT imgid, tagid FROM tagged_images;"
  fi
  peer=$(best_ms "$rounds" sqlite3 -readonly "$db" "$query")
  ours=$(sed -n "s/^library_list_ms$suffix: \([0-9.]*\) ms$/\1/p" <<<"$out")
  echo "library_sqlite3_ms$suffix: $peer ms"
  awk -v a="$ours" -v b="$peer" -v s="$suffix" 'BEGIN { printf "library_list_vs_sqlite3_ratio%s: %.2f x\n", s, a / b }'
done

# The window's source: the collections listed (before the window shows) and one collection read
# (in its worker), over a 50,000-photo library of its own.
if [ -x "$build/bin/bench_window_library" ]; then
  "$build/bin/bench_window_library"
fi
