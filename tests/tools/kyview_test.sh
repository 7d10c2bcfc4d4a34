#!/bin/sh
# kyview on a 4032x3024 photo (the header artwork's middle, enlarged with Debian's vips tool) on the
# X server in DISPLAY (1280x800, which CTest starts with tests/desktop/run_in_session.sh): the
# decoded size, the fitted rendering's status line and a screenshot of the screen.
# With KY_SCREENSHOT_DIR set the screenshot is kept there as kyview-fitted.png.
# Arguments: kyview, the artwork.
set -eu
kyview=$1
artwork=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
vips crop "$artwork" "$dir/middle.v" 660 0 480 360
vips resize "$dir/middle.v" "$dir/IMG_4032.JPG" 8.4
vipsheader "$dir/IMG_4032.JPG" | grep -q ": 4032x3024 "
"$kyview" --screenshot "$dir/shot.png" "$dir/IMG_4032.JPG" >"$dir/out"
cat "$dir/out"
grep -qx 'kyview: decoded 1600x1200' "$dir/out"
grep -q '^kyview: [0-9]*% of preview size · Drag to pan · Preview only; use Start transfer to save the original\.$' "$dir/out"
grep -qx "kyview: saved $dir/shot.png" "$dir/out"
identify "$dir/shot.png" | grep -q ' PNG 1280x800 '
if [ -n "${KY_SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$KY_SCREENSHOT_DIR"
  cp "$dir/shot.png" "$KY_SCREENSHOT_DIR/kyview-fitted.png"
fi
