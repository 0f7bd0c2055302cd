#!/usr/bin/env bash
# Replies at a person's pace: the whole launcher against the local stand-in, where each round signs
# in through a scripted browser that waits 20 s before it completes, then opens Settings' library
# folder picker and lets xdotool answer it 20 s later, then signs out. Meanwhile the page keeps
# allocating and its collector keeps running (a test script in the page reports both on the
# console). Each reply must arrive at least 20 s after its call, and the launcher must live through
# every round. Results are read from the development build's event log.
#
#   late_reply_test.sh LAUNCHER API PAGE_SCRIPT SHOTS [ROUNDS]
#   (run inside tests/support/with-display.sh and dbus-run-session; API is the address of the
#   stand-in that LAUNCHER's product description names, started with --sign-in-as dev: test.sh
#   keeps one serving for the development build's tests)
set -uo pipefail
launcher=$1
api=$2
page_script=$3
shots=$4
rounds=${5:-10}
late=20
work=$(mktemp -d /tmp/kvr-late-XXXXXX)
mkdir -p "$shots" "$work/home" "$work/bin" "$work/share/applications" "$work/config"
rm -f "$shots"/late-*.png
# A home of its own, so the first-run questions and folders are this run's alone.
export HOME=$work/home XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
export KVR_EVENT_LOG=$work/events.jsonl KVR_TEST_PAGE_SCRIPT=$page_script
log=$KVR_EVENT_LOG
checks_name=late-reply failed_shot=$shots/late-failed-screen.png shot_prefix=late-
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/../support/launcher_steps.sh"
must() { "$@" || { fail "stopped at: $*"; shot failed; finish; }; }

# The desktop's browser: waits as a person would before approving, then follows the stand-in's
# redirects back to the launcher's sign-in listener.
use_browser slow-browser "Slow browser" <<SH
#!/bin/sh
sleep $late
exec curl -s -L --max-redirs 5 -o /dev/null "\$1"
SH

# Waits at most SECONDS until at least N lines match; fails at once when the launcher is gone.
wait_count() {
  local seconds=$1 n=$2
  shift 2
  for _ in $(seq 1 $((seconds * 4))); do
    [ "$(count_log "$@")" -ge "$n" ] && return 0
    kill -0 "$launcher_pid" 2>/dev/null || { fail "the launcher is gone (waiting for $*)"; return 1; }
    sleep 0.25
  done
  return 1
}
# The page's last report of how many of its allocations the collector has freed.
collected() {
  grep -o 'busy page: [0-9]* made, [0-9]* collected' "$work/launcher.log" | tail -1 |
    awk '{print $5}'
}
alive() { kill -0 "$launcher_pid" 2>/dev/null || { fail "the launcher died: $1"; shot died; finish; }; }
# Checks that the answer came LATE seconds or more after the call, and that the page collected
# garbage meanwhile.
check_late() {
  local what=$1 started=$2 collected_before=$3
  local took=$(($(date +%s) - started))
  ((took >= late)) || fail "$what was answered after $took s, sooner than the $late s it should wait"
  local now
  now=$(collected)
  ((${now:-0} > ${collected_before:-0})) ||
    fail "the page collected nothing while $what waited (${collected_before:-none} then ${now:-none})"
  echo "round $round: $what answered after $took s; page collections ${collected_before:-0} -> $now"
}
# The sidebar's Settings link sits higher once the account box shows under it.
open_settings() {
  local asked
  asked=$(count_log '"kind":"call"' '"cmd":"server_status"')
  for y in 637 673; do
    click 81 "$y"
    wait_count 2 $((asked + 1)) '"kind":"call"' '"cmd":"server_status"' && { sleep 1; return 0; }
  done
  fail "Settings did not open in round $round"
  return 1
}

curl -s -f -o /dev/null "$api/v1/content/posts" ||
  { fail "no stand-in answers at $api (test.sh starts the one this build is made for)"; finish; }
start_window_manager || finish

"$launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!
pids+=($launcher_pid)
id=$("$(dirname "$0")/../support/find-window.sh" '^KVR Launcher$')
[ -n "$id" ] || { fail "no window appeared"; finish; }
xdotool windowactivate --sync "$id" 2>/dev/null || true
read -r win_x win_y < <(window_origin "$id")
must wait_count 20 1 '"kind":"reply"' '"cmd":"refresh"' '"signedIn":false'
sleep 1

for round in $(seq 1 "$rounds"); do
  # --- sign in: the browser approves 20 s later (the Sign in button has the focus)
  before=$(collected)
  started=$(date +%s)
  key Return
  must wait_count 10 "$round" '"kind":"call"' '"cmd":"sign_in"'
  must wait_count 60 "$round" '"kind":"reply"' '"cmd":"sign_in"' '"signedIn":true'
  alive "after the sign-in of round $round"
  check_late "the sign-in" "$started" "$before"
  # The page took the answer: its reload after a sign-in asks for the catalogue.
  must wait_count 20 "$round" '"kind":"reply"' '"cmd":"refresh"' '"signedIn":true'
  if [ "$round" = 1 ]; then
    # The first-run folder question: Tab from "Choose folders" to "Keep these".
    sleep 1.5
    key Tab Return
    must wait_count 10 1 '"kind":"reply"' '"cmd":"choose_folders"'
  fi
  sleep 1

  # --- Settings' "Change library": the picker is answered 20 s later
  must open_settings
  [ "$round" = 1 ] && shot settings
  click 873 691
  picker=$("$(dirname "$0")/../support/find-window.sh" '^Games library$' 10)
  [ -n "$picker" ] || { fail "no folder picker in round $round"; shot no-picker; finish; }
  before=$(collected)
  started=$(date +%s)
  sleep "$late"
  alive "while the folder picker of round $round was open"
  folder=$work/library-$round
  mkdir -p "$folder"
  xdotool windowactivate --sync "$picker" 2>/dev/null || true
  key ctrl+l
  xdotool type --delay 20 "$folder/"
  key Return
  must wait_count 20 1 '"kind":"reply"' '"cmd":"dialog:pick_folder"' "\"value\":\"$folder\""
  alive "after the folder picker of round $round"
  check_late "the folder picker" "$started" "$before"
  # The page took the answer: it hands the folder on.
  must wait_count 20 1 '"kind":"reply"' '"cmd":"choose_folders"' "\"libraryDir\":\"$folder\""
  sleep 1

  # --- sign out, confirmed in the dialog (Tab from the no button to the yes button)
  scroll 5
  [ "$round" = 1 ] && shot settings-end
  click 1074 366
  sleep 0.5
  key Tab Return
  must wait_count 20 "$round" '"kind":"reply"' '"cmd":"sign_out"' '"signedIn":false'
  sleep 1
done
shot last

wmctrl -c "KVR Launcher"
wait_exit "$launcher_pid" 10
case $status in
  0) ;;
  "still running") fail "the launcher still runs after its window was closed" ;;
  *) fail "closing the window ended the launcher with $status" ;;
esac
finish
