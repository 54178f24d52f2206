#!/usr/bin/env bash
# Draws the logo and the application icon (ImageMagick and Python 3). The
# results are committed; run this only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The mark: a "V" of two beams (dark and light blue) meeting at a point, with
# a round light-blue node between the arms, on a transparent 512 x 512 field.
mark() {  # size background-command
  convert -size 512x512 xc:none "$@" \
    -fill '#102B5F' -draw 'polygon 84,104 172,104 256,340 256,436' \
    -fill '#3F6FD8' -draw 'polygon 428,104 340,104 256,340 256,436' \
    -fill '#8FB4F5' -draw 'circle 256,168 256,206' \
    "$tmp/mark.png"
}
mark
convert "$tmp/mark.png" -strip -define png:color-type=6 -define png:exclude-chunks=all \
  PNG32:brand/logo-transparent.png

# The icon: the same mark, lighter, on a dark rounded square.
convert -size 512x512 xc:none \
  -fill '#0E1A2B' -draw 'roundrectangle 0,0 511,511 96,96' \
  -fill '#FFFFFF' -draw 'polygon 84,104 172,104 256,340 256,436' \
  -fill '#8FB4F5' -draw 'polygon 428,104 340,104 256,340 256,436' \
  -fill '#8FB4F5' -draw 'circle 256,168 256,206' \
  "$tmp/icon-master.png"
for s in 16 24 32 48 64 128 256; do
  convert "$tmp/icon-master.png" -resize ${s}x${s} -strip -define png:exclude-chunks=all \
    PNG32:"$tmp/icon-$s.png"
done
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
sizes = [16, 24, 32, 48, 64, 128, 256]
images = [open(f"{tmp}/icon-{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for s, data in zip(sizes, images):
    out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
out += b"".join(images)
open("icons/icon.ico", "wb").write(out)
PY
