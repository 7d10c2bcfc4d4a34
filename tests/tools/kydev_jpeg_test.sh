#!/bin/sh
# kydev jpeg on a 4032x3024 JPEG made with Debian's vips tool: the line it prints, and vipsheader
# reading the same size from the file it wrote.
# Arguments: kydev.
set -eu
kydev=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
vips black "$dir/in.jpg" 4032 3024 --bands 3
"$kydev" --size 360 jpeg "$dir/in.jpg" "$dir/out.jpg" >"$dir/kydev.out"
cat "$dir/kydev.out"
bytes=$(stat -c %s "$dir/out.jpg")
grep -qx "jpeg: 360x270, quality 82, $bytes bytes" "$dir/kydev.out"
vipsheader "$dir/out.jpg"
vipsheader "$dir/out.jpg" | grep -q ": 360x270 uchar, 3 bands, srgb, jpegload"
