#!/usr/bin/env bash
# Tag reading over the camera corpus: in process (open + tag list + rotation query per file),
# `nifexif tags` against `exiv2 -pv` as whole processes in the same run, one process per file and
# one process over 1,000 files (links to the corpus files, made in a temporary folder).
#   bench/tags_vs_exiv2.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: bench/tags_vs_exiv2.sh BUILD_DIR [ROUNDS]}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${OV_CORPUS_DIR:-$here/../../shared/corpus}
command -v exiv2 >/dev/null || { echo "exiv2 is missing: scripts/install-deps --with-peers" >&2; exit 1; }
exec "$build/bin/bench_tags_vs_exiv2" "$corpus/cameras" "$build/bin/nifexif" "${2:-5}"
