#!/bin/sh
# kydev scan against the simulated phone program: the activity lines of a real scan.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
"$kydev" scan >"$dir/scan.out"
cat "$dir/scan.out"
grep -q "^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  Connected by USB: Test iPhone (iOS 17.5.1)$" "$dir/scan.out"
grep -q "  Scan finished: 4 selected from 4 media files.$" "$dir/scan.out"
"$kydev" --network scan >"$dir/scan.out"
cat "$dir/scan.out"
grep -q "  Connected by Wi-Fi: Test iPhone (iOS 17.5.1)$" "$dir/scan.out"
grep -q "  Wi-Fi connection selected. A USB cable is recommended for large transfers.$" "$dir/scan.out"
