# Sourced by the shell scripts of the window and end-to-end tests: `fail` counts a failed check
# and keeps what the screen showed at the first one; `finish` stops what the run started (`pids`)
# and ends it, saying where the screenshot and the event log are when a check failed; the waits
# and window readings below are shared by the scripts.
# Set before sourcing: checks_name (what the checks are), work (the run's folder, removed after a
# clean run unless KVR_KEEP_TEST_FILES is set), failed_shot (the screenshot's path) and log.
failures=0
pids=()

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  [ -f "$failed_shot" ] || import -window root "$failed_shot" 2>/dev/null
}
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ "$failures" -eq 0 ]; then
    [ -n "${KVR_KEEP_TEST_FILES:-}" ] || rm -rf "$work"
    echo "all $checks_name checks passed"
    exit 0
  fi
  echo "$failures $checks_name checks failed; files kept in $work"
  echo "screenshot: $failed_shot${shots:+ (each screen reached: $shots/)}"
  echo "event log: $log"
  exit 1
}

# Waits up to SECONDS (20) for the process PID to end; sets `status` to its exit status, or to
# "still running" (and stops it) when it did not end.
wait_exit() {
  local pid=$1 seconds=${2:-20}
  for _ in $(seq 1 $((seconds * 4))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    status="still running"
    return
  fi
  wait "$pid"
  status=$?
}

# Waits up to ten seconds for a command to succeed.
wait_for() {
  for _ in $(seq 1 40); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}
# The window manager's state of the window `id` (Normal, Iconic, Withdrawn).
window_state() { xprop -id "$id" WM_STATE 2>/dev/null | awk '/window state:/{print $NF}'; }
is_state() { [ "$(window_state)" = "$1" ]; }
# "x y" of the client area of the window ID on the screen.
window_origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}'
}
# Starts openbox and waits until it manages the screen, so the launcher's window is managed from
# its first map; on a busy machine a start can fail to reach the display, so it is tried again.
start_window_manager() {
  local attempt
  for attempt in 1 2 3; do
    openbox >>"$work/openbox.log" 2>&1 &
    local wm=$!
    if wait_for wmctrl -m >/dev/null 2>&1; then
      pids+=($wm)
      return 0
    fi
    kill "$wm" 2>/dev/null
    wait "$wm" 2>/dev/null
  done
  fail "the window manager did not start (openbox.log: $(tail -n 2 "$work/openbox.log"))"
  return 1
}
