#!/bin/sh
# kyweb --test-bridge answered with curl, with no phone: page calls through /bridge/ answer as the
# bridge does, the events of the pump come out of /events/, and every test route wants the token
# and our Host. Argument: kyweb.
set -eu
kyweb=$1
dir=$(mktemp -d)
mkdir -p "$dir/data" "$dir/home"
printf '{"autoscan": false, "update_check": false}' >"$dir/data/settings.json"
export USBMUXD_SOCKET_ADDRESS="UNIX:$dir/no-phone.sock" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
. "$(dirname "$0")/kyweb_server.sh"
start_kyweb --test-bridge --data "$dir/data"
post() { curl -s -X POST -H 'Content-Type: application/json' "$@"; }

post --data '[]' "$base/bridge/$token/boot" >"$dir/boot"
head -c 200 "$dir/boot"; echo
grep -q '^{"ok":true,"value":{"phase":"idle",' "$dir/boot"
grep -q "\"token\":\"$token\"" "$dir/boot"
echo "boot: the snapshot with the token"
test "$(post --data '[]' "$base/bridge/$token/no_such_call")" = '{"ok":false,"error":"There is no page method no_such_call."}'
test "$(post --data '{"a":1}' "$base/bridge/$token/scan")" = '{"ok":false,"error":"The arguments of scan must be a list."}'
echo "an unknown method and arguments that are no list: ok false with the error"
test "$(status -X POST --data '[]' "$base/bridge/${token}x/boot")" = 404
test "$(status "$base/events/${token}x")" = 404
test "$(status -X POST --data '{}' "$base/test/${token}x/answers")" = 404
test "$(status -X POST --data '[]' -H "Host: evil.example:$port" "$base/bridge/$token/boot")" = 404
echo "wrong token or foreign Host: 404"

# The pump's first batches (the device watch's state at least) wait for the first poll.
curl -s "$base/events/$token" >"$dir/events"
head -c 200 "$dir/events"; echo
grep -q '^\[\[\["' "$dir/events"
echo "events: a list of batches"
test "$(post --data '{"folder":["/x"],"confirm":true}' "$base/test/$token/answers")" = '{"ok":true}'
curl -s "$base/test/$token/window" | grep -q '"ops":\["style dark"'
echo "answers set; the window's record"

stop_kyweb
