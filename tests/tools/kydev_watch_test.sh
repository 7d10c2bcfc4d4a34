#!/bin/sh
# kydev watch against the simulated phone program: the first pass describes the phone.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
"$kydev" watch --passes 2 --interval 0.1 >"$dir/watch.out"
cat "$dir/watch.out"
test "$(wc -l <"$dir/watch.out")" -eq 1
grep -q '^{"state":"ready","device":{"udid":"00008030-001A2B3C4D5E6F70","transport":"USB","name":"Test iPhone","model":"iPhone 14 Pro",' "$dir/watch.out"
