#!/bin/sh
# kydev watch against the simulated phone program: the first pass describes the phone.
# Arguments: kydev, simphone, scenario file.
set -eu
kydev=$1 simphone=$2 scenario=$3
dir=$(mktemp -d)
"$simphone" --scenario "$scenario" --socket "$dir/mux.sock" >"$dir/simphone.out" 2>&1 &
phone=$!
trap 'kill "$phone" 2>/dev/null; wait "$phone" 2>/dev/null; rm -rf "$dir"' EXIT
tries=0
until grep -q "simphone ready" "$dir/simphone.out"; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "simphone did not start"; cat "$dir/simphone.out"; exit 1; }
  sleep 0.1
done
export USBMUXD_SOCKET_ADDRESS="UNIX:$dir/mux.sock"
"$kydev" watch --passes 2 --interval 0.1 >"$dir/watch.out"
cat "$dir/watch.out"
test "$(wc -l <"$dir/watch.out")" -eq 1
grep -q '^{"state":"ready","device":{"udid":"00008030-001A2B3C4D5E6F70","transport":"USB","name":"Test iPhone","model":"iPhone 14 Pro",' "$dir/watch.out"
