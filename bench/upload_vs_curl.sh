#!/usr/bin/env bash
# The client's batch upload to gallery-service on loopback against the same requests sent by one
# curl process over one connection, and the reading of a 10,000-album list reply.
#   bench/upload_vs_curl.sh BUILD_DIR [ARGS...]   (ARGS go to bench_upload_vs_curl)
set -euo pipefail
build=${1:?usage: bench/upload_vs_curl.sh BUILD_DIR [ARGS...]}
shift
exec "$build/bin/bench_upload_vs_curl" --service "$build/bin/gallery-service" "$@"
