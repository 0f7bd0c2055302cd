#!/usr/bin/env bash
# The remote inspector: a launcher started with WEBKIT_INSPECTOR_HTTP_SERVER and
# WEBKIT_INSPECTOR_SERVER set opens neither port when it is a release build; a development build
# keeps them, which also shows that this test sees such a port when one is open.
#
#   inspector_test.sh LAUNCHER DEV_BUILD
#   (run inside tests/support/with-display.sh and dbus-run-session)
set -uo pipefail
launcher=$1
dev_build=$2
work=$(mktemp -d /tmp/kvr-inspector-XXXXXX)
export HOME=$work/home XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
export KVR_EVENT_LOG=$work/events.jsonl  # written by development builds only
log=$KVR_EVENT_LOG checks_name=inspector failed_shot=$work/failed.png
. "$(dirname "$0")/../../support/checks.sh"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

http_port=$(free_port)
server_port=$(free_port)
WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$http_port WEBKIT_INSPECTOR_SERVER=127.0.0.1:$server_port \
  "$launcher" >"$work/launcher.log" 2>&1 &
pids+=($!)
id=$("$(dirname "$0")/../../support/find-window.sh" '^KVR Launcher$')
[ -n "$id" ] || fail "no window appeared"
# The page has loaded and its web process runs; give a listener every chance to open.
sleep 3
if [ "$dev_build" = 1 ]; then
  listening "$http_port" || fail "the development build opened no inspector on $http_port"
else
  listening "$http_port" && fail "the release build serves the inspector on port $http_port"
  listening "$server_port" && fail "the release build serves the inspector on port $server_port"
fi
finish
