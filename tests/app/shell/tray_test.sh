#!/usr/bin/env bash
# The real launcher's tray as a StatusNotifierItem, seen from a watcher of the test's own on a
# private session bus: the item registers and serves its properties; Activate brings a minimised
# window back and SecondaryActivate does not; the menu holds its three entries, "open" shows the
# window, "pause" with no download does nothing and "quit" with nothing running ends the
# launcher with 0.
#
#   tray_test.sh LAUNCHER WATCHER DEV_BUILD
#   (run inside tests/support/with-display.sh and dbus-run-session)
set -uo pipefail
launcher=$1
watcher=$2
dev_build=${3:-0}
work=$(mktemp -d /tmp/kvr-tray-XXXXXX)
export KVR_DATA_DIR=$work/data
export KVR_EVENT_LOG=$work/events.jsonl
log=$KVR_EVENT_LOG checks_name=tray failed_shot=$work/failed.png
. "$(dirname "$0")/../../support/checks.sh"
minimise() { xdotool windowminimize "$id"; wait_for is_state Iconic || fail "the window did not minimise"; }
item() { gdbus call --session --dest "$service" --object-path /StatusNotifierItem "$@"; }
property() {
  item --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
menu() { gdbus call --session --dest "$service" --object-path /MenuBar "$@"; }
click_entry() { menu --method com.canonical.dbusmenu.Event "$1" clicked '<0>' 0 >/dev/null; }

start_window_manager || finish
"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
pids+=($!)
wait_for grep -q '^ready$' "$work/watcher.out" || { fail "the watcher did not start"; finish; }

"$launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!
pids+=($launcher_pid)
id=$("$(dirname "$0")/../../support/find-window.sh" '^KVR Launcher$')
[ -n "$id" ] || { fail "no window appeared"; finish; }
wait_for grep -q '^org\.kde\.StatusNotifierItem-' "$work/watcher.out" ||
  { fail "the item never registered"; finish; }
service=$(grep -m1 '^org\.kde\.StatusNotifierItem-' "$work/watcher.out")

# --- the item's properties, as gdbus prints them
while IFS='|' read -r name expected; do
  got=$(property "$name")
  [ "$got" = "$expected" ] || fail "$name is $got, not $expected"
done <<'TABLE'
Category|(<'ApplicationStatus'>,)
Title|(<'KVR Launcher'>,)
Status|(<'Active'>,)
ItemIsMenu|(<false>,)
Menu|(<objectpath '/MenuBar'>,)
ToolTip|(<('', @a(iiay) [], 'KVR Launcher', '')>,)
TABLE
property IconPixmap | grep -q '^(<\[(32, 32, ' || fail "no 32x32 pixmap: $(property IconPixmap | head -c 80)"

# --- clicks on the icon
minimise
item --method org.kde.StatusNotifierItem.SecondaryActivate 5 5 >/dev/null
sleep 1
is_state Iconic || fail "a middle click brought the window back"
item --method org.kde.StatusNotifierItem.Activate 5 5 >/dev/null
wait_for is_state Normal || fail "Activate did not bring the window back ($(window_state))"

# --- the menu
layout=$(menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
for entry in "1, {'label': <'Open'>}" "2, {'enabled': <false>, 'label': <'No download running'>}" \
  "3, {'label': <'Quit'>}"; do
  grep -qF "($entry" <<<"$layout" || fail "the menu lacks ($entry: $layout"
done
minimise
click_entry 1
wait_for is_state Normal || fail "the menu's Open did not bring the window back"
click_entry 2
sleep 0.5
if [ "$dev_build" = 1 ]; then
  grep -q '"tray-pause"' "$KVR_EVENT_LOG" && fail "the pause entry asked the page with no download"
fi
kill -0 "$launcher_pid" 2>/dev/null || fail "the pause entry ended the launcher"
click_entry 3
wait_exit "$launcher_pid" 10
case $status in
  0) ;;
  "still running") fail "the menu's Quit did not end the launcher" ;;
  *) fail "the menu's Quit ended the launcher with $status, not 0" ;;
esac
finish
