#!/usr/bin/env bash
# The real launcher's single-instance hand-off in a virtual display on a private session bus: a
# later start with a game link exits 0 quickly without a window of its own; with the bus address
# pointing nowhere two launchers both run.
#
#   hand_off_test.sh LAUNCHER    (run inside tests/support/with-display.sh, dbus-run-session)
set -uo pipefail
launcher=$1
work=$(mktemp -d /tmp/kvr-hand-off-XXXXXX)
export KVR_DATA_DIR=$work/data
export KVR_EVENT_LOG=$work/events.jsonl  # written by development builds only
log=$KVR_EVENT_LOG checks_name=hand-off failed_shot=$work/failed.png
. "$(dirname "$0")/../../support/checks.sh"
# The visible launcher windows. A window that another client destroys while xdotool walks the
# tree makes it fail with BadWindow and print nothing; such a count is taken again.
windows() {
  local found
  for _ in 1 2 3 4 5; do
    found=$(xdotool search --onlyvisible --name '^KVR Launcher$' 2>"$work/xdotool.err")
    grep -q "X Error" "$work/xdotool.err" || break
    sleep 0.05
  done
  printf '%s' "$found" | grep -c .
}
wait_windows() {
  for _ in $(seq 1 120); do
    [ "$(windows)" -ge "$1" ] && return 0
    sleep 0.25
  done
  return 1
}
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}

"$launcher" >"$work/first.log" 2>&1 &
pids+=($!)
wait_windows 1 || fail "the first launcher shows no window"

start=$(date +%s%N)
timeout 20 "$launcher" kvr://game/abc >"$work/later.log" 2>&1
status=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" -eq 0 ] || fail "a later start exited $status, not 0"
[ "$took" -lt 5000 ] || fail "a later start took ${took} ms"
sleep 0.5
[ "$(windows)" -eq 1 ] || fail "a later start mapped a window of its own"
kill -0 "${pids[0]}" 2>/dev/null || fail "the first launcher ended"
stop_all

DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus "$launcher" >"$work/alone1.log" 2>&1 &
pids+=($!)
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus "$launcher" >"$work/alone2.log" 2>&1 &
pids+=($!)
wait_windows 2 || fail "without a bus the two launchers do not both run"
stop_all

finish
