#!/usr/bin/env bash
# Runs a command in a virtual display of its own (1920x1080, 24-bit) and ends the display with it.
# Xvfb picks a free display number and writes it back (-displayfd), so runs started at the same
# moment on one machine never race for a number; a cookie of the run's own guards the display,
# as xvfb-run's does. The command's exit status is the script's.
#
#   with-display.sh COMMAND [ARG...]
#
# The command gets DISPLAY and XAUTHORITY (a file of the run's own, removed with the display).
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: with-display.sh COMMAND [ARG...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kvr-display-XXXXXX")
server_pid=
command_pid=
stop() {
  [ -n "$command_pid" ] && kill "$command_pid" 2>/dev/null && wait "$command_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server reads the cookie from its own file, whatever display number the entry names; the
# clients' file gets the entry for the number the server picked.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$dir/server-auth" "$dir/auth"
xauth -q -f "$dir/server-auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
mkfifo "$dir/display"
# -noreset: the server otherwise resets when its last client leaves (a short-lived xprop, say),
# and a client connecting meanwhile cannot open the display.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset -auth "$dir/server-auth" \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
server_pid=$!
# The number arrives once the server accepts clients; an empty read means it ended at start.
number=
read -r -t 30 number <"$dir/display"
if [ -z "$number" ]; then
  echo "with-display: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$number XAUTHORITY=$dir/auth
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"

# In the background, so that a time-out's signal ends the command and the display at once.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit "$status"
