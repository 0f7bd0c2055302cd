# Sourced by the end-to-end scripts after checks.sh: a scripted browser for the sign-in, the
# event log the development build keeps, and the player's steps in the launcher's window.
# Set before sourcing: work (with bin/ in it), log, shots and shot_prefix (put before each
# screenshot's name); win_x and win_y once the window is found (window_origin prints them).

# Makes the script read from standard input the desktop's browser for http and https, under
# the file name NAME and the shown name TITLE.
use_browser() {
  local name=$1 title=$2
  cat >"$work/bin/$name"
  chmod +x "$work/bin/$name"
  cat >"$XDG_DATA_HOME/applications/$name.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=$title
Exec=$work/bin/$name %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
  cat >"$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=$name.desktop
x-scheme-handler/https=$name.desktop
MIME
}

# The lines of the event log that match every given pattern (grep -E).
log_lines() {
  local lines
  lines=$(cat "$log" 2>/dev/null)
  for pattern in "$@"; do lines=$(grep -E -- "$pattern" <<<"$lines"); done
  [ -n "$lines" ] && printf '%s\n' "$lines"
}
# How many lines of the event log match every given pattern.
count_log() { log_lines "$@" | grep -c .; }
# Waits until a line of the event log matches every given pattern, at most SECONDS.
wait_log() {
  local seconds=$1
  shift
  for _ in $(seq 1 $((seconds * 4))); do
    log_lines "$@" >/dev/null && return 0
    sleep 0.25
  done
  return 1
}

# The window's client area, as the player sees it.
shot() { import -window root -crop "1180x740+$win_x+$win_y" +repage "$shots/$shot_prefix$1.png"; }
# Clicks at a point of the window's client area (x y in the 1180x740 window).
click() {
  xdotool mousemove --sync $((win_x + $1)) $((win_y + $2)) click 1
  sleep 0.3
}
key() { xdotool key --delay 60 "$@"; sleep 0.3; }
# Mouse wheel over the page: 4 up, 5 down, sixteen steps, enough to reach either end of a page.
scroll() {
  xdotool mousemove $((win_x + 700)) $((win_y + 500))
  for _ in $(seq 1 16); do xdotool click "$1"; done
  sleep 0.5
}
