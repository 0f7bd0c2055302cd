# Sourced by the shell scripts of the window and end-to-end tests: `fail` counts a failed check
# and keeps what the screen showed at the first one; `finish` stops what the run started (`pids`)
# and ends it, saying where the screenshot and the event log are when a check failed.
# Set before sourcing: checks_name (what the checks are), work (the run's folder, removed after a
# clean run unless KVR_KEEP_E2E_TEST is set), failed_shot (the screenshot's path) and log.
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
    [ -n "${KVR_KEEP_E2E_TEST:-}" ] || rm -rf "$work"
    echo "all $checks_name checks passed"
    exit 0
  fi
  echo "$failures $checks_name checks failed; files kept in $work"
  echo "screenshot: $failed_shot${shots:+ (each screen reached: $shots/)}"
  echo "event log: $log"
  exit 1
}
