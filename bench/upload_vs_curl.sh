#!/usr/bin/env bash
# The client's batch upload to gallery-service on loopback against the same uploads sent by one
# curl process over one connection (curl -F, which streams the file), a 400 MB movie and one of a
# tenth of its size against curl -F (time, and the growth of the client's peak memory with the
# file), and the reading of a 10,000-album list reply.
#   bench/upload_vs_curl.sh BUILD_DIR [ARGS...]   (ARGS go to bench_upload_vs_curl)
# OV_BENCH_SERVICE names another gallery-service program than the build's own.
set -euo pipefail
build=${1:?usage: bench/upload_vs_curl.sh BUILD_DIR [ARGS...]}
shift
exec "$build/bin/bench_upload_vs_curl" --service "${OV_BENCH_SERVICE:-$build/bin/gallery-service}" "$@"
