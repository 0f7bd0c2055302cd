#!/usr/bin/env bash
# The real launcher's tray on an X11 desktop without a StatusNotifierWatcher, whose tray starts
# after the launcher: the icon docks in it once it starts and shows the launcher's mark; a click
# on it brings a minimised window back; after the tray has gone the launcher runs on, and a close
# with nothing running still ends it with 0. GTK says nothing is wrong on the way.
#
#   tray_late_test.sh LAUNCHER XEMBED_TRAY DEV_BUILD
#   (run inside tests/support/with-display.sh and dbus-run-session)
set -uo pipefail
launcher=$1
tray=$2
dev_build=${3:-0}
work=$(mktemp -d /tmp/kvr-tray-late-XXXXXX)
export KVR_DATA_DIR=$work/data
export KVR_EVENT_LOG=$work/events.jsonl
log=$KVR_EVENT_LOG checks_name=late-tray failed_shot=$work/failed.png
. "$(dirname "$0")/../../support/checks.sh"
docked() { grep -m1 '^docked ' "$work/tray.out" | awk '{print $2}'; }

start_window_manager || finish
"$launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!
pids+=($launcher_pid)
id=$("$(dirname "$0")/../../support/find-window.sh" '^KVR Launcher$')
[ -n "$id" ] || { fail "no window appeared"; finish; }
# The launcher has built its tray once its page asks for the product (setup comes first).
if [ "$dev_build" = 1 ]; then
  wait_for grep -q '"cmd":"get_product"' "$KVR_EVENT_LOG" || fail "the page never started"
fi

# --- a tray that starts later docks the icon
"$tray" >"$work/tray.out" 2>"$work/tray.err" &
tray_pid=$!
pids+=($tray_pid)
wait_for grep -q '^ready ' "$work/tray.out" || { fail "the tray did not start"; finish; }
tray_window=$(awk '/^ready /{print $2; exit}' "$work/tray.out")
wait_for grep -q '^docked ' "$work/tray.out" || { fail "the icon never docked in the later tray"; finish; }
icon=$(docked)
xwininfo -children -id "$tray_window" | grep -q "$icon" || fail "the docked icon is not in the tray"

# The icon shows the launcher's mark: the tray's own grey (96,96,96) is not all it shows.
read -r icon_x icon_y <<<"$(window_origin "$icon")"
shot=$work/tray.png
drawn() {
  import -window root -crop "32x32+$icon_x+$icon_y" "$shot" 2>/dev/null &&
    [ "$(convert "$shot" -fill black +opaque 'rgb(96,96,96)' -fill white -opaque 'rgb(96,96,96)' \
      -negate -format '%[fx:int(w*h*mean)]' info:)" -ge 100 ]
}
wait_for drawn || fail "the docked icon shows nothing ($shot)"
import -window root "$work/screen.png"

# --- a click on it brings the minimised window back
xdotool windowminimize "$id"
wait_for is_state Iconic || fail "the window did not minimise"
xdotool mousemove $((icon_x + 16)) $((icon_y + 16)) click 1
wait_for is_state Normal || fail "a click on the docked icon did not bring the window back"

# --- the tray goes; the launcher runs on and closes as before
kill "$tray_pid"
wait "$tray_pid" 2>/dev/null
sleep 0.5
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended with the tray"
wmctrl -c "KVR Launcher"
wait_exit "$launcher_pid"
[ "$status" = 0 ] || fail "the close ended the launcher with $status, not 0"
grep -E "(Gtk|Gdk)-(CRITICAL|WARNING)" "$work/launcher.log" && fail "the launcher wrote GTK's complaints"
finish
