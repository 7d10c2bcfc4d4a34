#!/bin/sh
# kydev webdesk-flow against the simulated phone program: the page events of a scan into the library.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
status=0
"$kydev" webdesk-flow --until library --timeout 60 "$dir/dest" >"$dir/flow.out" || status=$?
cat "$dir/flow.out"
[ "$status" -eq 0 ] || { echo "kydev webdesk-flow ended with $status"; exit 1; }
# The lines in their order: the ready phone, the scan, the library.
line() { grep -n -m1 "$1" "$dir/flow.out" | cut -d: -f1; }
device=$(line '^\["device",{"state":"ready"')
scanning=$(line '^\["phase",{"phase":"scanning"')
ready=$(line '^\["library_ready",{"count":4,')
library=$(line '^\["phase",{"phase":"library"}\]$')
[ -n "$device" ] && [ -n "$scanning" ] && [ -n "$ready" ] && [ -n "$library" ] || { echo "a line is missing"; exit 1; }
[ "$device" -lt "$library" ] && [ "$scanning" -lt "$ready" ] && [ "$ready" -lt "$library" ] || { echo "out of order"; exit 1; }
