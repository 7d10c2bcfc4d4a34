#!/bin/sh
# kysoak.sh KYSOAK OUTPUT [SECONDS [SEED]]: runs the soak program for SECONDS (60 by default) on a
# private X server and session bus, in the folder OUTPUT (its screenshots go there too), with core
# dumps on. When the program dies of a signal, every core file in OUTPUT is opened with gdb and
# the stacks of all its threads go to OUTPUT/backtrace-<core>.txt. Ends with the program's status.
# The program's other settings come from the environment and pass through as they are:
#   KY_SOAK_STEPS           the steps to draw from, by name, separated by commas (default: all):
#                           scan, large view, filter, folder chooser, settings, activity, copy, unplug
#   KY_SOAK_DIALOG_SECONDS  how long the folder chooser stays open, MIN-MAX in seconds (default 0.2-3)
# e.g. KY_SOAK_STEPS="folder chooser,copy" KY_SOAK_DIALOG_SECONDS=11-16 sh kysoak.sh KYSOAK OUT 360 4242
set -u
program=$(realpath "$1")
out=$2
seconds=${3:-60}
seed=${4:-}
here=$(dirname "$(realpath "$0")")
mkdir -p "$out"
cd "$out" || exit 1
rm -f core core.*
ulimit -c unlimited
KY_SOAK_SECONDS=$seconds KY_SOAK_SEED=$seed KY_SCREENSHOT_DIR=$(pwd) \
  sh "$here/../desktop/run_in_session.sh" --display --screen 1400x1000x24 "$program"
status=$?
for core in core core.*; do
  [ -f "$core" ] || continue
  # The program that dumped it: ours, or one of the web view's own processes.
  crashed=$(file "$core" | sed -n "s/.*execfn: '\([^']*\)'.*/\1/p")
  echo "kysoak: core file $out/$core from ${crashed:-an unknown program}"
  gdb -batch -nx -ex "info signals SIGSEGV" -ex "thread apply all bt" "${crashed:-$program}" "$core" \
    >"backtrace-$core.txt" 2>&1
  echo "kysoak: stacks in $out/backtrace-$core.txt"
done
echo "kysoak: ended with status $status"
exit "$status"
