#!/usr/bin/env bash
# Draws the launcher's icons with ImageMagick. The PNGs are committed; run
# this again only to change the design.
set -euo pipefail
cd "$(dirname "$0")"

draw() {  # draw SIZE OUTPUT
  local s=$1 out=$2
  # Geometry on a 256 grid, scaled: a dark rounded tile with an emerald T.
  local k; k=$(awk "BEGIN{print $s/256}")
  p() { awk "BEGIN{printf \"%d\", $1*$k + 0.5}"; }
  convert -size "${s}x${s}" xc:none \
    -fill '#18181b' -stroke '#3f3f46' -strokewidth "$(awk "BEGIN{print ($k*6 > 1) ? $k*6 : 1}")" \
    -draw "roundrectangle $(p 8),$(p 8) $(p 247),$(p 247) $(p 44),$(p 44)" \
    -stroke none -fill '#10b981' \
    -draw "roundrectangle $(p 56),$(p 60) $(p 200),$(p 100) $(p 10),$(p 10)" \
    -draw "roundrectangle $(p 108),$(p 60) $(p 148),$(p 204) $(p 10),$(p 10)" \
    -define png:exclude-chunks=date,time -strip "PNG32:$out"
}

draw 32 32x32.png
draw 128 128x128.png
draw 256 256x256.png
cp 256x256.png 128x128@2x.png
draw 16 16x16.tmp.png
convert 16x16.tmp.png 32x32.png 128x128.png 256x256.png icon.ico
rm -f 16x16.tmp.png
