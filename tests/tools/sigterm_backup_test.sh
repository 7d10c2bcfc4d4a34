#!/bin/sh
# sigterm_backup_test.sh KESTRELYN SIMPHONE [PHOTOS [PERCENTS]]: the real program in the tray
# (--background), whose phone is set up for automatic backup, is ended with SIGTERM when the
# backup has saved 10 %, 20 % ... 90 % of PHOTOS photos (200 by default; PERCENTS overrides the
# list), one fresh destination each; then it is started again and left to finish the backup.
# After that second start no temporary ".ky-*.partial" file is left, every photo in the folder has
# a "complete" row in one of its receipts, and no photo was saved twice ("IMG_0001 (1).JPG").
# Runs on a private X server and session bus (run_in_session.sh); prints one line per run.
set -eu
if [ "${KY_IN_SESSION:-}" != 1 ]; then
  here=$(dirname "$(realpath "$0")")
  KY_IN_SESSION=1 exec sh "$here/../desktop/run_in_session.sh" --display sh "$(realpath "$0")" "$@"
fi
program=$(realpath "$1")
simphone=$(realpath "$2")
photos=${3:-200}
percents=${4:-10 20 30 40 50 60 70 80 90}
here=$(dirname "$(realpath "$0")")
udid=00008030-001A2B3C4D5E6F74
sample="$here/../simphone/scenarios/media/photos/DCIM/100APPLE/IMG_0001.JPG"

dir=$(mktemp -d)
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill -9 "$program_pid" 2>/dev/null || true
  kill "$phone" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The phone: PHOTOS real JPEG pictures, each with a tail of its own so that no two are alike.
mkdir -p "$dir/media/DCIM/100APPLE"
n=1
while [ "$n" -le "$photos" ]; do
  { cat "$sample"; head -c 150000 /dev/urandom; } >"$dir/media/DCIM/100APPLE/$(printf 'IMG_%04d.JPG' "$n")"
  n=$((n + 1))
done
# Each request of the file service waits a little, so that the backup lasts a few seconds and the
# signal can come at each tenth of it; what the test waits for are the program's own log lines.
printf '{"phones": [{"udid": "%s", "media": "media", "values": {"DeviceName": "Backup iPhone"}, "faults": {"delay_ms": {"afc": 8}}}]}\n' \
  "$udid" >"$dir/scenario.json"
"$simphone" --scenario "$dir/scenario.json" --socket "$dir/mux.sock" >"$dir/simphone.out" 2>&1 &
phone=$!
tries=0
until grep -q "simphone ready" "$dir/simphone.out"; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "simphone did not start"; cat "$dir/simphone.out"; exit 1; }
  sleep 0.1
done
export USBMUXD_SOCKET_ADDRESS="UNIX:$dir/mux.sock"

# Lines of the run's log that match; 0 when there is no log yet.
count_lines() {
  cat "$run"/state/Kestrelyn/logs/*.log 2>/dev/null | grep -c "$1" || true
}

# Starts the program in the run's folders.
start_program() {
  HOME="$run/home" XDG_DATA_HOME="$run/data" XDG_STATE_HOME="$run/state" XDG_CONFIG_HOME="$run/config" \
    "$program" --background >"$run/program.out" 2>&1 &
  program_pid=$!
}

# Waits until the log has more than `$2` lines matching `$1`; `$3` names what it waits for.
wait_for_lines() {
  deadline=$(($(date +%s) + 120))
  while [ "$(count_lines "$1")" -le "$2" ]; do
    kill -0 "$program_pid" 2>/dev/null || { echo "the program ended before $3"; cat "$run/program.out"; exit 1; }
    [ "$(date +%s)" -le "$deadline" ] || { echo "no $3 within 120 s"; tail -20 "$run"/state/Kestrelyn/logs/*.log; exit 1; }
    sleep 0.01
  done
}

end_program() {
  kill -TERM "$program_pid"
  status=0
  wait "$program_pid" || status=$?
  program_pid=
  [ "$status" -eq 0 ] || { echo "the program ended with $status after SIGTERM"; cat "$run/program.out"; exit 1; }
}

failures=0
for percent in $percents; do
  run="$dir/run-$percent"
  mkdir -p "$run/home" "$run/data/Kestrelyn" "$run/state" "$run/config" "$run/dest"
  printf '{"autoscan": true, "update_check": false, "dest": "%s", "flatten": false, "report": true, "workers": 3, "auto_backup": {"%s": "Backup iPhone"}}\n' \
    "$run/dest" "$udid" >"$run/data/Kestrelyn/settings.json"

  start_program
  wait_for_lines 'webdesk: Saved: IMG_' $((photos * percent / 100 - 1)) "$percent % of the backup"
  end_program
  stopped_at=$(find "$run/dest" -name 'IMG_*' -type f | wc -l)
  if [ "$(count_lines 'webdesk: Transfer complete')" -eq 0 ]; then
    # The second start backs up what the first left, and ends its transfer.
    start_program
    wait_for_lines 'webdesk: Transfer complete' 0 "the end of the second backup"
    end_program
  else
    # The last photos were saved before the stop took effect: there is nothing left to back up.
    echo "  the backup at $percent % ended before the signal took effect"
  fi

  partials=$(find "$run/dest" -name '.ky-*.partial' | wc -l)
  copies=$(find "$run/dest" -name 'IMG_* (*)*' | wc -l)
  saved=$(find "$run/dest" -name 'IMG_*' -type f | wc -l)
  # Receipts quote no path of these names: a complete row holds the path between commas.
  unrecorded=$(find "$run/dest" -name 'IMG_*' -type f | while IFS= read -r file; do
    if ! grep -F ",$file," "$run"/dest/*.csv | grep -q ',complete,'; then
      echo "  no receipt row: $file" >&2
      echo "$file"
    fi
  done | wc -l)
  echo "SIGTERM at $percent %: $stopped_at saved when stopped; after the second start $saved photos," \
    "$partials temporary files, $copies second copies, $unrecorded without a receipt row"
  if [ "$partials" -ne 0 ] || [ "$copies" -ne 0 ] || [ "$unrecorded" -ne 0 ] || [ "$saved" -ne "$photos" ]; then
    failures=$((failures + 1))
    find "$run/dest" -name 'IMG_* (*)*'
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures runs left the folder wrong"; exit 1; }
echo "every run left each photo once, recorded"
