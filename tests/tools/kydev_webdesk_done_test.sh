#!/bin/sh
# kydev webdesk-flow --until done against the simulated phone program: a scan into the library, then a
# transfer of every item as the page asks for it, in the order of its page events.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
status=0
"$kydev" webdesk-flow --until done --timeout 100 "$dir/dest" >"$dir/flow.out" || status=$?
cat "$dir/flow.out"
[ "$status" -eq 0 ] || { echo "kydev webdesk-flow ended with $status"; exit 1; }
line() { grep -n -m1 "$1" "$dir/flow.out" | cut -d: -f1; }
previous=0
for pattern in '^\["phase",{"phase":"scanning"' '^\["library_ready",' '^\["phase",{"phase":"library"}\]$' \
  '^\["phase",{"phase":"preparing"' '^\["phase",{"phase":"copying"}\]$' '^\["phase",{"phase":"done"'; do
  at=$(line "$pattern")
  [ -n "$at" ] || { echo "no line $pattern"; exit 1; }
  [ "$at" -gt "$previous" ] || { echo "$pattern out of order"; exit 1; }
  previous=$at
done
count=$(sed -n 's/^\["library_ready",{"count":\([0-9]*\),.*/\1/p' "$dir/flow.out" | head -n1)
copied=$(sed -n 's/^\["phase",{"phase":"done","result":{"copied":\([0-9]*\),.*/\1/p' "$dir/flow.out" | head -n1)
[ -n "$count" ] && [ "$copied" = "$count" ] || { echo "copied $copied of $count"; exit 1; }
[ "$(find "$dir/dest" -type f -name 'IMG_*' | wc -l)" -eq "$count" ] || { echo "not every file is there"; exit 1; }
