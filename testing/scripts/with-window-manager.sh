#!/bin/sh
# Runs a command on the X display of $DISPLAY (xvfb-run's) with openbox as its
# window manager, the way users meet the windows: the manager maps, places,
# focuses and decorates them, and Alt+F4 asks a window to close. The manager
# is started here, waited for, and ended by its pid when the command ends;
# its settings and caches live in a temporary folder that goes with it.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/window-manager.XXXXXX") || exit 1
wm_pid=
cleanup() {
  if [ -n "$wm_pid" ]; then
    kill "$wm_pid" 2>/dev/null
    wait "$wm_pid" 2>/dev/null
  fi
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" \
  openbox --sm-disable >"$home/openbox.log" 2>&1 &
wm_pid=$!
# The manager announces itself on the root window once it manages windows.
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$wm_pid" 2>/dev/null; then
    echo "openbox did not start:" >&2
    cat "$home/openbox.log" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
status=$?
exit "$status"
