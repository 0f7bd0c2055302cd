#!/usr/bin/env bash
# The real launcher in a virtual display: exit 101 without a display; a first start maps the
# 1180x740 window centred, titled, with its minimum size; the page's text shows on the dark
# background, so its module script and stylesheet loaded over the launcher's own scheme under
# its policy; get_product is answered through the bridge; the desktop entry is written and named
# the handler of the launcher's links; a close with nothing running exits 0 and leaves the place
# in the settings; a restart restores the same geometry.
#
#   window_test.sh LAUNCHER DEV_BUILD
#   (run inside tests/support/with-display.sh and dbus-run-session)
set -uo pipefail
launcher=$1
dev_build=${2:-0}
work=$(mktemp -d /tmp/kvr-window-XXXXXX)
export KVR_DATA_DIR=$work/data
export KVR_EVENT_LOG=$work/events.jsonl
# The desktop entry and the link handler go to folders of the run's own.
export XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
log=$KVR_EVENT_LOG checks_name=window failed_shot=$work/failed.png
. "$(dirname "$0")/../../support/checks.sh"

# Waits for the launcher's window; prints its id.
wait_window() { "$(dirname "$0")/../../support/find-window.sh" '^KVR Launcher$'; }

# "x y width height" of the window's client area on the screen.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}

# The brightest channel value (0-255) in a region "WxH+X+Y" of a screenshot.
brightest() { convert "$1" -crop "$2" -colorspace gray -format '%[fx:int(255*maxima)]' info:; }

# --- without a display
status=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" 2>"$work/no-display.err"; echo $?)
[ "$status" = 101 ] || fail "without a display the launcher ended with $status, not 101"
grep -q "build the launcher" "$work/no-display.err" || fail "no start-up message on stderr"

start_window_manager || finish

# --- first start
"$launcher" >"$work/first.log" 2>&1 &
pid=$!
id=$(wait_window) || { fail "no window appeared"; finish; }
read -r x y w h <<<"$(geometry "$id")"
[ "$w $h" = "1180 740" ] || fail "first window is ${w}x$h, not 1180x740"
centre_x=$((x + w / 2))
centre_y=$((y + h / 2))
((centre_x >= 955 && centre_x <= 965)) || fail "window not centred across: centre x $centre_x"
((centre_y >= 520 && centre_y <= 575)) || fail "window not centred down: centre y $centre_y"
xprop -id "$id" WM_NORMAL_HINTS | grep -q "minimum size: 960 by 600" ||
  fail "minimum size 960x600 missing from the size hints"
[ "$(xdotool getwindowname "$id")" = "KVR Launcher" ] || fail "title is not KVR Launcher"

# The page draws its text from its module script once it has asked the launcher (the first
# thing it asks is get_product); without the script and its stylesheet the page stays blank.
shot=$work/first.png
page="$((w - 20))x$((h - 20))+$((x + 10))+$((y + 10))"
for _ in $(seq 1 40); do
  import -window root "$shot"
  [ "$(brightest "$shot" "$page")" -ge 180 ] && break
  sleep 0.25
done
[ "$(brightest "$shot" "$page")" -ge 180 ] || fail "no text of the page on screen ($shot)"
mean=$(convert "$shot" -crop "$page" -colorspace gray -format '%[fx:int(255*mean)]' info:)
((mean <= 60)) || fail "the page is not dark (mean grey $mean of 255)"

if [ "$dev_build" = 1 ]; then
  grep -q '"cmd":"get_product","kind":"call"' "$KVR_EVENT_LOG" || fail "no get_product call logged"
  grep '"kind":"reply"' "$KVR_EVENT_LOG" | grep '"cmd":"get_product"' | grep -q '"name":"KVR Launcher"' ||
    fail "get_product was not answered with the product through the bridge"
fi

# The registration does not hold up the window, but it is done while the launcher runs.
entry=$XDG_DATA_HOME/applications/com.kaverinestudio.launcher.desktop
for _ in $(seq 1 40); do
  grep -qs '^x-scheme-handler/kvr=com.kaverinestudio.launcher.desktop' "$XDG_CONFIG_HOME/mimeapps.list" &&
    break
  sleep 0.25
done
grep -qs '^MimeType=x-scheme-handler/kvr;' "$entry" || fail "no desktop entry handling kvr links at $entry"
grep -qs '^x-scheme-handler/kvr=com.kaverinestudio.launcher.desktop' "$XDG_CONFIG_HOME/mimeapps.list" ||
  fail "the desktop does not name the launcher the handler of kvr links"

# --- close with nothing running
wmctrl -c "KVR Launcher"
wait_exit "$pid"
[ "$status" = 0 ] || fail "closing the window ended the launcher with $status, not 0"
python3 - "$KVR_DATA_DIR/launcher-settings.json" <<'PY' || fail "the settings hold no window place"
import json, sys
place = json.load(open(sys.argv[1])).get("window")
sys.exit(0 if place and place["width"] == 1180 and place["height"] == 740 else 1)
PY

# --- restart: the same geometry
"$launcher" >"$work/second.log" 2>&1 &
pid=$!
id=$(wait_window) || { fail "no window at the restart"; finish; }
sleep 0.5
read -r x2 y2 w2 h2 <<<"$(geometry "$id")"
[ "$x2 $y2 $w2 $h2" = "$x $y $w $h" ] ||
  fail "restart geometry $x2 $y2 $w2 $h2 differs from $x $y $w $h"
wmctrl -c "KVR Launcher"
wait_exit "$pid"
[ "$status" = 0 ] || fail "the second close ended the launcher with $status"

finish
