#!/bin/sh
# kyweb answered with curl: the page with its token and no-store only at the address kyweb prints,
# 404 for a wrong token and for a foreign Host, the page's files, no test routes, no token in its
# log, exit 0 when terminated. Argument: kyweb.
set -eu
kyweb=$1
dir=$(mktemp -d)
mkdir -p "$dir/pages" "$dir/data"
printf '<html><meta name="token" content="__TOKEN__"><script src="/ui/app.js"></script></html>' >"$dir/pages/index.html"
printf 'window.KY = {};' >"$dir/pages/app.js"
. "$(dirname "$0")/kyweb_server.sh"
start_kyweb --webui "$dir/pages" --data "$dir/data"
echo "address: $address"

curl -s -D "$dir/headers" -o "$dir/page" "$address"
cat "$dir/headers"
grep -q '^HTTP/1.1 200 OK' "$dir/headers"
grep -qi '^Cache-Control: no-store' "$dir/headers"
grep -qi '^Content-Type: text/html; charset=utf-8' "$dir/headers"
grep -q "content=\"$token\"" "$dir/page"
! grep -q "__TOKEN__" "$dir/page"
echo "page with the token: 200, no-store, token in place"

test "$(status "$base/?token=${token}x")" = 404
test "$(status "$base/")" = 404
echo "wrong or no token: 404"
test "$(status -H "Host: evil.example:$port" "$address")" = 404
echo "foreign Host: 404"
test "$(status "$base/thumb/$token/7")" = 404
test "$(status "$base/ui/app.js")" = 200
echo "thumbnail not made: 404; /ui/app.js: 200"
test "$(status -X POST -H 'Content-Type: application/json' --data '[]' "$base/bridge/$token/boot")" = 404
test "$(status "$base/events/$token")" = 404
echo "without --test-bridge: /bridge/ and /events/ 404"

stop_kyweb
