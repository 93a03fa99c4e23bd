#!/usr/bin/env bash
# Draws the launcher's icon (a white "V" with an amber dot on a teal rounded square)
# and writes vaskel.ico. Every size is stored as PNG (Windows Vista and later read
# these), so the program can also hand them to Tk as photos for its windows.
# Needs ImageMagick's convert and python3.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none \
  -fill '#1f6f78' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill white -draw 'polygon 60,64 104,64 128,150 152,64 196,64 148,196 108,196' \
  -fill '#f2b134' -draw 'circle 196,196 196,176' \
  "PNG32:$tmp/256.png"
sizes=(16 24 32 48 64 256)
for s in "${sizes[@]}"; do
  [ "$s" = 256 ] || convert "$tmp/256.png" -resize "${s}x${s}" "PNG32:$tmp/$s.png"
done
python3 - "$tmp" "${sizes[@]}" <<'PY'
import struct, sys
folder, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
images = [open(f"{folder}/{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))  # reserved, type 1 = icon, count
offset = 6 + 16 * len(images)
for size, data in zip(sizes, images):
    side = size % 256  # 0 stands for 256
    out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("vaskel.ico", "wb").write(out + b"".join(images))
PY
