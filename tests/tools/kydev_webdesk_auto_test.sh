#!/bin/sh
# kydev --serial UDID webdesk-flow --auto --background against the simulated phone program: with the
# window hidden and the phone set up for automatic backup, the scan ends in a countdown of 0 s, an
# automatic transfer of every item and the way back to the library, all without a call from the page.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
status=0
"$kydev" --serial 00008030-001A2B3C4D5E6F70 webdesk-flow --auto --background --timeout 100 "$dir/dest" \
  >"$dir/flow.out" || status=$?
cat "$dir/flow.out"
[ "$status" -eq 0 ] || { echo "kydev webdesk-flow ended with $status"; exit 1; }
previous=0
for pattern in '^\["auto",{"state":"countdown","count":4,"bytes":[0-9]*,"delay":0,' \
  '^\["phase",{"phase":"preparing",.*"auto":true,"dest":{"path":"[^"]*/dest",' '^\["phase",{"phase":"done"' \
  '^\["phase",{"phase":"library"}\]$'; do
  at=$(grep -n "$pattern" "$dir/flow.out" | cut -d: -f1 | awk -v after="$previous" '$1 > after { print; exit }')
  [ -n "$at" ] || { echo "no line $pattern after line $previous"; exit 1; }
  previous=$at
done
[ "$(find "$dir/dest" -type f -name 'IMG_*' | wc -l)" -eq 4 ] || { echo "not every file is there"; exit 1; }
