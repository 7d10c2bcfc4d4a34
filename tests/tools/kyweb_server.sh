# Sourced by the kyweb test scripts, with $kyweb (the program) and $dir (a temporary folder) set.
# start_kyweb ARGS... starts kyweb in the background and waits until it prints its address, then
# sets $address, $token, $base and $port; the server and the folder go on exit. stop_kyweb ends
# it with TERM, wants status 0, and fails when its log holds the token.
start_kyweb() {
  "$kyweb" "$@" >"$dir/out" 2>"$dir/err" &
  server=$!
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"' EXIT
  tries=0
  until grep -q "^kyweb ready " "$dir/out"; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || { echo "kyweb did not start"; cat "$dir/out" "$dir/err"; exit 1; }
    sleep 0.1
  done
  address=$(sed -n 's/^kyweb ready //p' "$dir/out")
  token=${address##*token=}
  base=${address%%/?token=*}
  port=${base##*:}
}

stop_kyweb() {
  kill -TERM "$server"
  ended=0
  wait "$server" || ended=$?
  trap 'rm -rf "$dir"' EXIT
  [ "$ended" -eq 0 ] || { echo "kyweb ended with $ended"; cat "$dir/err"; exit 1; }
  echo "kyweb ended with 0"
  if grep -q "$token" "$dir/err"; then echo "the log holds the token"; exit 1; fi
  echo "no token in the log"
}

# The HTTP status of a curl request.
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
