#!/usr/bin/env bash
# Draws the launcher's icon (a white "V" with an amber dot on a teal rounded square)
# and writes vaskel.ico with the sizes Windows asks for. Needs ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none \
  -fill '#1f6f78' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill white -draw 'polygon 60,64 104,64 128,150 152,64 196,64 148,196 108,196' \
  -fill '#f2b134' -draw 'circle 196,196 196,176' \
  -depth 8 "PNG32:$tmp/icon.png"
convert "$tmp/icon.png" -depth 8 -define icon:auto-resize=256,48,32,16 vaskel.ico
