#!/bin/sh
# Runs a test program in a D-Bus session bus of its own and, with --display, on an X server of its
# own (96 dots per inch; --screen WIDTHxHEIGHTxDEPTH after --display sets its size, 640x480x24 by
# default). Xvfb picks a free display itself (-displayfd), so tests running side by side never race
# for the same display number.
set -eu
# GSettings in memory: a window that saves a setting (the folder chooser does as it closes) would
# otherwise have the session bus start dconf's service, which inherits the test's output, outlives
# the bus and so keeps CTest waiting on a finished test until its time limit.
export GSETTINGS_BACKEND=memory
if [ "${1:-}" != "--display" ]; then
  exec dbus-run-session -- "$@"
fi
shift
screen=640x480x24
if [ "${1:-}" = "--screen" ]; then
  screen=$2
  shift 2
fi
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 "$screen" -dpi 96 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
read -r number <"$dir/display" || { cat "$dir/xvfb.log" >&2; exit 1; }
# NO_AT_BRIDGE: no accessibility bus, which a test has no use for.
DISPLAY=":$number" NO_AT_BRIDGE=1 dbus-run-session -- "$@"
