#!/bin/sh
# kydev scan of phones that once failed a scan: a file dated after 2262-04-11 (st_mtime of 2^63 ns)
# is listed with no date, and a phone without /DCIM is an empty library.
# Arguments: kydev, simphone, the scenario of a phone without /DCIM.
set -eu
kydev=$1 simphone=$2 no_dcim=$3
dir=$(mktemp -d)
phone=
stop_phone() {
  if [ -n "$phone" ]; then kill "$phone" 2>/dev/null || true; wait "$phone" 2>/dev/null || true; fi
  phone=
}
trap 'stop_phone; rm -rf "$dir"' EXIT
export TZ=UTC

# Starts simphone with scenario $1 and waits until it serves.
start_phone() {
  rm -f "$dir/mux.sock" "$dir/simphone.out"
  "$simphone" --scenario "$1" --socket "$dir/mux.sock" >"$dir/simphone.out" 2>&1 &
  phone=$!
  tries=0
  until grep -q "simphone ready" "$dir/simphone.out"; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || { echo "simphone did not start"; cat "$dir/simphone.out"; exit 1; }
    sleep 0.1
  done
  export USBMUXD_SOCKET_ADDRESS="UNIX:$dir/mux.sock"
}

mkdir -p "$dir/media/DCIM/100APPLE"
printf 'first' >"$dir/media/DCIM/100APPLE/IMG_0001.JPG"
printf 'second' >"$dir/media/DCIM/100APPLE/IMG_0002.JPG"
touch -d @1700000000 "$dir/media/DCIM/100APPLE/IMG_0001.JPG"
touch -d @9223372036.854775808 "$dir/media/DCIM/100APPLE/IMG_0002.JPG"
cat >"$dir/future.json" <<JSON
{"phones": [{"udid": "00008030-001A2B3C4D5E6F70", "media": "media", "values": {"DeviceName": "Test iPhone"}}]}
JSON
start_phone "$dir/future.json"
"$kydev" scan >"$dir/scan.out"
cat "$dir/scan.out"
grep -q "  Scan finished: 2 selected from 2 media files.$" "$dir/scan.out"
grep -qx "/DCIM/100APPLE/IMG_0001.JPG  5 bytes  2023-11-14 (Device modified (PC local time))" "$dir/scan.out"
grep -qx "/DCIM/100APPLE/IMG_0002.JPG  6 bytes  no date" "$dir/scan.out"
stop_phone

start_phone "$no_dcim"
"$kydev" scan >"$dir/scan.out"
cat "$dir/scan.out"
grep -q "^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  Connected by USB: New iPhone (iOS 17.5.1)$" "$dir/scan.out"
grep -q "^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  Scan finished: 0 selected from 0 media files.$" "$dir/scan.out"
grep -qx "items: 0 (0 photos, 0 videos)" "$dir/scan.out"
