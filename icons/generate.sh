#!/usr/bin/env bash
# Redraws every icon file from logo.svg, and the 16 and 24 px images from
# logo-small.svg, its redrawing for sizes where the logo's hairlines would
# blur into the tile. The results are committed, so the build never needs
# these tools; run this by hand after changing either drawing.
# Needs rsvg-convert (Debian librsvg2-bin): ImageMagick's own SVG reader drops
# stroke and fill opacity, which this logo relies on.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
logo="$here/logo.svg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

command -v rsvg-convert >/dev/null || { echo "rsvg-convert not found (apt-get install librsvg2-bin)" >&2; exit 1; }

render() {  # render SIZE OUT: 8-bit RGBA PNG, square, no timestamps so reruns are byte-identical
  local drawing="$logo"
  (($1 <= 24)) && drawing="$here/logo-small.svg"
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png "$drawing" -o "$work/raw.png"
  /usr/bin/convert "$work/raw.png" -strip -define png:exclude-chunks=date,time "PNG32:$2"
}

for size in 16 24 32 48 64 128 256 512; do
  render "$size" "$work/$size.png"
done

# Files the installer section names, plus the sizes the Linux window offers.
cp "$work/32.png" "$here/32x32.png"
cp "$work/128.png" "$here/128x128.png"
cp "$work/256.png" "$here/128x128@2x.png"
for size in 16 24 48 64; do
  cp "$work/$size.png" "$here/${size}x${size}.png"
done

# Windows wants this exact image order in the icon group; ImageMagick would sort it.
python3 "$here/pack_icons.py" ico "$here/icon.ico" \
  "$work/32.png" "$work/16.png" "$work/24.png" "$work/48.png" "$work/64.png" "$work/256.png"
python3 "$here/pack_icons.py" icns "$here/icon.icns" \
  icp4="$work/16.png" icp5="$work/32.png" icp6="$work/64.png" \
  ic07="$work/128.png" ic08="$work/256.png" ic09="$work/512.png"
