#!/bin/sh
# kydev webdesk-flow --until saved against the simulated phone program: after the engine copied every
# file (kydev transfer --all, under the listed serial), the "saved" line names every item of the library;
# after one copy is deleted, every item but one.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
. "$(dirname "$0")/start_simphone.sh"
dest="$dir/dest"
"$kydev" --serial 00008030-001A2B3C4D5E6F70 transfer --all "$dest" >"$dir/transfer.out" ||
  { cat "$dir/transfer.out"; echo "kydev transfer failed"; exit 1; }

# Runs the flow into $dir/$1; prints the library's count and the ids of the first "saved" line.
# Called as an assignment (out=$(flow ...)), so that its failure ends the script there.
flow() {
  status=0
  "$kydev" webdesk-flow --until saved --timeout 60 "$dest" >"$dir/$1" || status=$?
  cat "$dir/$1" >&2
  [ "$status" -eq 0 ] || { echo "kydev webdesk-flow ended with $status" >&2; exit 1; }
  count=$(sed -n 's/^\["library_ready",{"count":\([0-9]*\),.*/\1/p' "$dir/$1" | head -n1)
  ids=$(sed -n 's/^\["saved",{.*"ids":\[\(.*\)\]}\]$/\1/p' "$dir/$1" | head -n1)
  [ -n "$count" ] || { echo "no library_ready line" >&2; exit 1; }
  grep -q '^\["saved",' "$dir/$1" || { echo "no saved line" >&2; exit 1; }
  echo "$count $ids"
}

out=$(flow first.out)
set -- $out
count=$1 ids=${2:-}
[ "$count" -gt 1 ] || { echo "the library is too small: $count"; exit 1; }
every=$(seq -s, 0 $((count - 1)))
[ "$ids" = "$every" ] || { echo "saved [$ids], expected [$every]"; exit 1; }

copy=$(find "$dest" -type f -name IMG_0002.JPG)
[ -n "$copy" ] && [ "$(echo "$copy" | wc -l)" -eq 1 ] || { echo "no single copy of IMG_0002.JPG: $copy"; exit 1; }
rm "$copy"
out=$(flow second.out)
set -- $out
ids=${2:-}
left=$(echo "$ids" | tr ',' '\n' | wc -l)
[ "$1" -eq "$count" ] && [ "$left" -eq $((count - 1)) ] || { echo "saved [$ids] after one copy went"; exit 1; }
for id in $(echo "$ids" | tr ',' ' '); do
  case ",$every," in *",$id,"*) ;; *) echo "saved names $id, not an item"; exit 1 ;; esac
done
echo "saved [$every], then [$ids]"
