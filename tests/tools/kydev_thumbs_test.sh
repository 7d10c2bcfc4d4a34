#!/bin/sh
# kydev thumbs against the simulated phone with pictures: a line per item, the totals, and a cache
# of 40-hex .jpg and .none files. Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
"$kydev" thumbs "$dir/cache" >"$dir/small.out"
"$kydev" thumbs "$dir/cache" --size 1600 >"$dir/large.out"
cat "$dir/small.out" "$dir/large.out"
ls "$dir/cache"
test "$(grep -c '^ready [0-4] 360 ok$' "$dir/small.out")" = 5
grep -qx "thumbs: 5 made, 0 without preview" "$dir/small.out"
grep -qx "thumbs: 3 made, 2 without preview" "$dir/large.out"
test "$(ls "$dir/cache" | grep -cE '^[0-9a-f]{40}\.jpg$')" = 8
test "$(ls "$dir/cache" | grep -cE '^[0-9a-f]{40}\.none$')" = 2
test "$(ls "$dir/cache" | wc -l)" = 10
