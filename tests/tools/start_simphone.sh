# Sourced by the kydev test scripts, with $simphone (the program) and $scenario (a scenario file)
# set: starts the simulated phone in the background, waits until it serves and exports
# USBMUXD_SOCKET_ADDRESS. $dir is a temporary folder; the phone and the folder go on exit.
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
