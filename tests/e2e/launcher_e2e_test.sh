#!/usr/bin/env bash
# The whole launcher in a virtual display against the local stand-in of the service: the first
# start shows the sign-in screen; signing in through the stand-in's page (a scripted browser that
# follows its redirects) shows the library with the sample games; a later start with a game link
# hands it over and opens that game's page; the game installs with its progress shown, while the
# tray tooltip follows the install, the tray menu's pause entry pauses and resumes it, a close
# minimises the window while no tray shows the icon and hides it once one does, and the tray icon
# shows it again; the game starts and exits; a switch to the beta
# channel updates it to the second build by patch; the Settings page
# shows; the game uninstalls. Input goes through xdotool; results are read from the development
# build's event log, and screenshots of each screen are kept in SHOTS.
#
#   launcher_e2e_test.sh LAUNCHER API SHOTS TRAY_WATCHER
#   (KVR_E2E_PACE=SECONDS waits that long before each of the player's steps, as a person who
#   reads the screen first would: replies and timers then meet a person's pace, not a script's)
#   (run inside tests/support/with-display.sh and dbus-run-session; API is the address of the
#   stand-in that LAUNCHER's product description names, started with --sign-in-as dev: test.sh
#   keeps one serving for the development build's tests; TRAY_WATCHER is the
#   StatusNotifierWatcher the launcher's tray item registers with)
set -uo pipefail
launcher=$1
api=$2
shots=$3
tray_watcher=$4
work=$(mktemp -d /tmp/kvr-e2e-XXXXXX)
rm -f "$shots"/*.png
mkdir -p "$shots" "$work/home" "$work/bin" "$work/share/applications" "$work/config"
export HOME=$work/home XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
export KVR_DATA_DIR=$work/data
export KVR_EVENT_LOG=$work/events.jsonl
log=$KVR_EVENT_LOG
checks_name=end-to-end failed_shot=$shots/failed-screen.png shot_prefix=
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/../support/launcher_steps.sh"
# A step that cannot go on ends the run: the later steps need it.
must() { "$@" || { fail "stopped at: $*"; shot "failed"; finish; }; }

# The desktop's browser for this run: fetches the address and follows the stand-in's redirects
# back to the launcher's sign-in listener, as a browser would.
use_browser e2e-browser "End-to-end browser" <<'SH'
#!/bin/sh
exec curl -s -L --max-redirs 5 -o /dev/null "$1"
SH

# The player looks at the screen before the next step.
pace() { sleep "${KVR_E2E_PACE:-0}"; }

# Waits for the launcher's window; prints its id.
wait_window() { "$(dirname "$0")/../support/find-window.sh" '^KVR Launcher$'; }

curl -s -f -o /dev/null "$api/v1/content/posts" ||
  { fail "no stand-in answers at $api (test.sh starts the one this build is made for)"; finish; }
start_window_manager || finish
"$tray_watcher" >"$work/tray-watcher.out" 2>"$work/tray-watcher.err" &
watcher_pid=$!
pids+=($watcher_pid)
sleep 1

# The tray item's tooltip text, and a click on one entry of its menu (1 open, 3 quit; the pause
# entry takes a new number for each game it names: pause_entry prints the one it has now).
tray_service() { grep -m1 '^org\.kde\.StatusNotifierItem-' "$work/tray-watcher.out"; }
# gdbus writes the tooltip's dash as "\u2014" unless the locale is UTF-8, and a user may have
# none set.
tooltip() {
  LC_ALL=C.UTF-8 gdbus call --session --dest "$(tray_service)" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip |
    sed -E "s/^\(<\('', @a\(iiay\) \[\], '(.*)', ''\)>,\)$/\1/"
}
tray_click() {
  gdbus call --session --dest "$(tray_service)" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event "$1" clicked '<0>' 0 >/dev/null
}
pause_entry() {
  gdbus call --session --dest "$(tray_service)" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    grep -oE "<\(([0-9]+), \{[^}]*'label': <'(Pause|Resume) " | grep -oE '[0-9]+' | head -1
}
# Waits up to ten seconds for the tooltip to read $1.
wait_tooltip() {
  for _ in $(seq 1 40); do
    [ "$(tooltip)" = "$1" ] && return 0
    sleep 0.25
  done
  fail "the tray tooltip reads \"$(tooltip)\", not \"$1\""
  return 1
}

# --- first start, signed out
"$launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!
pids+=($launcher_pid)
id=$(wait_window) || { fail "no window appeared"; finish; }
xdotool windowactivate --sync "$id" 2>/dev/null || true
read -r win_x win_y < <(window_origin "$id")
must wait_log 20 '"kind":"reply"' '"cmd":"refresh"' '"signedIn":false'
sleep 1
shot sign-in

# --- sign in through the stand-in's page (the Sign in button has the focus)
pace
key Return
must wait_log 30 '"kind":"reply"' '"cmd":"sign_in"'
must wait_log 30 '"kind":"reply"' '"cmd":"refresh"' '"signedIn":true' '"ember-trail"' '"pocket-hello"'

# --- the first-run folder question: Tab from "Choose folders" to "Keep these"
sleep 1
shot folder-question
pace
key Tab Return
must wait_log 10 '"kind":"call"' '"cmd":"choose_folders"' '"keep":true'
sleep 1
shot library

# --- a later start with a game link hands it over and opens that game's page
pace
timeout 20 "$launcher" kvr://game/ember-trail >"$work/later.log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the start with a game link ended with $status, not 0"
must wait_log 20 '"kind":"event"' '"name":"deep-link"'
must wait_log 20 '"kind":"call"' '"cmd":"check_update"|"cmd":"server_status"' '"ember-trail"'
sleep 1
shot game-page

# --- install, with the progress shown on the way: the stand-in holds the first parts back a
# little, so the progress is on screen for the screenshot and the tray can pause it
wait_tooltip "KVR Launcher"
pace
curl -s -X POST "$api/_standin/faults" \
  -d '[{"path":"/downloads/","delay_ms":1500,"times":4}]' >/dev/null
click 375 339
must wait_log 10 '"kind":"call"' '"cmd":"start_install"' '"ember-trail"'
wait_tooltip "KVR Launcher — Installing Ember Trail"
must wait_log 30 '"kind":"event"' '"name":"install-progress"'
shot install-progress
# The tray's pause entry asks the page, which pauses; the same entry resumes.
tray_click "$(pause_entry)"
must wait_log 10 '"kind":"event"' '"name":"tray-pause"'
must wait_log 10 '"kind":"call"' '"cmd":"pause_install"' '"paused":true'
wait_tooltip "KVR Launcher — Ember Trail paused"
# With no tray to show the icon (its watcher has gone), a close during the download minimises
# the window instead of hiding it out of reach. A close that the launcher took before it heard
# of the watcher's end hides it: a second start shows it again, and the close is tried again.
kill "$watcher_pid"
wait "$watcher_pid" 2>/dev/null
watched() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true
}
for _ in $(seq 1 40); do watched || break; sleep 0.25; done
wm_state() { xprop -id "$id" WM_STATE 2>/dev/null | awk '/window state:/{print $NF}'; }
close_minimises() {
  wmctrl -c "KVR Launcher"
  for _ in $(seq 1 20); do
    [ "$(wm_state)" = Iconic ] && return 0
    sleep 0.25
  done
  xdotool search --onlyvisible --name '^KVR Launcher$' >/dev/null 2>&1 ||
    timeout 20 "$launcher" >/dev/null 2>&1
  return 1
}
minimised=
for _ in 1 2 3; do close_minimises && { minimised=1; break; }; done
[ -n "$minimised" ] || fail "closing the window during the download with no tray did not minimise it"
shot closed-without-tray
# A second start brings it back; a tray that starts again gets the icon back.
timeout 20 "$launcher" >/dev/null 2>&1
id=$(wait_window) || { fail "a second start did not bring the minimised window back"; finish; }
"$tray_watcher" >>"$work/tray-watcher.out" 2>>"$work/tray-watcher.err" &
pids+=($!)
for _ in $(seq 1 40); do
  [ "$(grep -c '^org\.kde\.StatusNotifierItem-' "$work/tray-watcher.out")" -ge 2 ] && break
  sleep 0.25
done
[ "$(grep -c '^org\.kde\.StatusNotifierItem-' "$work/tray-watcher.out")" -ge 2 ] ||
  fail "the tray item did not register with the new watcher"
# Closed while a download is under way, the window hides; a click on the tray icon shows it.
wmctrl -c "KVR Launcher"
for _ in $(seq 1 40); do
  xdotool search --onlyvisible --name '^KVR Launcher$' >/dev/null 2>&1 || break
  sleep 0.25
done
xdotool search --onlyvisible --name '^KVR Launcher$' >/dev/null 2>&1 &&
  fail "closing the window during the download did not hide it"
gdbus call --session --dest "$(tray_service)" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
id=$(wait_window) || { fail "the tray icon did not show the hidden window"; finish; }
read -r win_x win_y < <(window_origin "$id")
tray_click "$(pause_entry)"
must wait_log 10 '"kind":"call"' '"cmd":"pause_install"' '"paused":false'
wait_tooltip "KVR Launcher — Installing Ember Trail"
must wait_log 60 '"kind":"event"' '"name":"install-done"' '"ember-trail"'
wait_tooltip "KVR Launcher"
sleep 1
shot installed

# --- play: the sample game prints its name and exits
pace
click 375 339
must wait_log 10 '"kind":"call"' '"cmd":"launch"'
must wait_log 30 '"kind":"event"' '"name":"game-exited"' '"ember-trail"'
sleep 1
shot played

# --- the beta channel offers the second build, which comes as a patch
pace
scroll 5
click 1066 185
key Down Return
must wait_log 10 '"kind":"call"' '"cmd":"save_game_settings"' '"channel":"beta"'
must wait_log 20 '"kind":"reply"' '"cmd":"check_update"' '"1.0.1"'
sleep 1
scroll 4
shot update-offered
pace
click 375 339
must wait_log 60 '"kind":"event"' '"name":"install-done"' '"1.0.1"'
wait_log 1 '"kind":"event"' '"name":"install-progress"' '"phase":"patching"' ||
  fail "the update to 1.0.1 reported no patching phase"
sleep 1
shot updated

# --- the Settings page
pace
click 81 637
sleep 1
shot settings
pace
click 107 210
sleep 1

# --- uninstall, confirmed in the dialog (Tab from the no button to the yes button)
pace
scroll 5
shot before-uninstall
click 1072 438
sleep 0.5
shot uninstall-question
pace
key Tab Return
must wait_log 30 '"kind":"reply"' '"cmd":"uninstall"' '"value"'
sleep 1
shot uninstalled
[ -e "$KVR_DATA_DIR/Games/Ember Trail" ] && fail "the game's folder is still there after the uninstall"

# --- closing with nothing running quits
pace
wmctrl -c "KVR Launcher"
wait_exit "$launcher_pid" 10
case $status in
  0) ;;
  "still running") fail "the launcher still runs after its window was closed" ;;
  *) fail "closing the window ended the launcher with $status" ;;
esac

finish
