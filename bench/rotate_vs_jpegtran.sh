#!/usr/bin/env bash
# Automatic rotation of a 24-megapixel EXIF JPEG with orientation 6 (new thumbnail included):
# `nifexif rotate` against `jpegtran -rotate 90 -copy all` and `exiftran -a -g`, whole processes
# in the same run; best of ROUNDS wall-clock times and the peak resident memory of each.
#   bench/rotate_vs_jpegtran.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: bench/rotate_vs_jpegtran.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
for tool in jpegtran exiftran cjpeg python3; do
  command -v $tool >/dev/null || { echo "$tool is missing: scripts/install-deps --with-peers" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 6000 x 4000: a gradient with noise, quality 90, 4:2:0; then an EXIF APP1 (orientation 6)
# after the JFIF APP0.
python3 - "$work/big.ppm" <<'PY'
import os, sys
w, h = 6000, 4000
noise = os.urandom(w * 3)
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        row = bytearray(noise[(y * 7) % 97:] + noise[:(y * 7) % 97])
        g = y * 255 // h
        row[1::3] = bytes(((b >> 2) + g) & 0xFF for b in row[1::3])
        f.write(row)
PY
cjpeg -quality 90 "$work/big.ppm" > "$work/plain.jpg"
python3 - "$work/plain.jpg" "$work/source.jpg" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
app0 = 4 + struct.unpack(">H", d[4:6])[0]
tiff = b"II*\0" + struct.pack("<IHHHII", 8, 1, 274, 3, 1, 6) + struct.pack("<I", 0)
seg = b"Exif\0\0" + tiff
open(sys.argv[2], "wb").write(d[:app0] + b"\xff\xe1" + struct.pack(">H", len(seg) + 2) + seg + d[app0:])
PY
measure() {  # prints "seconds peak_kb" of the best round
  local best="" rss=0
  for _ in $(seq "$rounds"); do
    cp "$work/source.jpg" "$work/in.jpg"
    /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1
    read -r s kb < "$work/t"
    if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; fi
    [ "$kb" -gt "$rss" ] && rss=$kb
  done
  echo "$best $rss"
}
read -r ours ours_kb < <(measure "$build/bin/nifexif" rotate "$work/in.jpg" "$work/out.jpg")
read -r jt jt_kb < <(measure sh -c "jpegtran -rotate 90 -copy all '$work/in.jpg' > '$work/jt.jpg'")
read -r ex ex_kb < <(measure exiftran -a -g -o "$work/ex.jpg" "$work/in.jpg")
awk -v o="$ours" -v j="$jt" -v e="$ex" -v ok="$ours_kb" -v jk="$jt_kb" -v ek="$ex_kb" 'BEGIN {
  printf "rotate_s: %.3f s\njpegtran_s: %.3f s\nexiftran_s: %.3f s\n", o, j, e
  printf "rotate_vs_jpegtran_ratio: %.2f x\nrotate_vs_exiftran_ratio: %.2f x\n", o / j, o / e
  printf "rotate_peak_rss_mb: %.1f MB\njpegtran_peak_rss_mb: %.1f MB\nexiftran_peak_rss_mb: %.1f MB\n", ok / 1024, jk / 1024, ek / 1024
}'
