#!/usr/bin/env bash
# The copy step of run-with-standin.sh (tools/standin/copy-desktop-choices.sh) with a fake HOME:
# the user's desktop folder, default browser and link handlers reach the launcher's folders on
# first use, nothing else comes along, and what the launcher's folders hold is never replaced.
# Usage: copy_desktop_choices_test.sh SCRIPT
# shellcheck disable=SC2016  # "$HOME" in user-dirs.dirs is the file's own, not expanded here
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
same() { cmp -s "$1" "$2" || fail "$3: $2 is not a copy of $1"; }
absent() { [ ! -e "$1" ] || fail "$2: $1 was made"; }

# The user's own folders: the defaults below HOME.
home=$work/home
mkdir -p "$home/.config" "$home/.local/share/applications"
printf 'XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n' >"$home/.config/user-dirs.dirs"
cat >"$home/.config/mimeapps.list" <<'MIME'
# the user's choices
[Default Applications]
x-scheme-handler/http=browser.desktop;
x-scheme-handler/https = browser.desktop ; other.desktop
text/html=system-only.desktop
[Added Associations]
x-scheme-handler/mailto=mail.desktop;
x-scheme-handler/x=../outside.desktop;sub/inner.desktop;.hidden.desktop;not-an-entry
[Removed Associations]
MIME
for id in browser other mail unnamed .hidden; do
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=/bin/true %%u\n' "$id" \
    >"$home/.local/share/applications/$id.desktop"
done
mkdir -p "$home/.local/share/applications/sub"
echo '[Desktop Entry]' >"$home/.local/share/applications/sub/inner.desktop"
echo '[Desktop Entry]' >"$home/.local/share/outside.desktop"
echo 'not an entry' >"$home/.local/share/applications/not-an-entry"

launcher=$work/launcher-home
run() { env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" "$@" "$script" \
  "$launcher/config" "$launcher/data"; }

run || fail "the first run failed"
from=$home/.config to=$launcher/config apps=$launcher/data/applications
same "$from/user-dirs.dirs" "$to/user-dirs.dirs" "the desktop folder"
same "$from/mimeapps.list" "$to/mimeapps.list" "the default applications"
for id in browser other mail; do
  same "$home/.local/share/applications/$id.desktop" "$apps/$id.desktop" "a named entry"
done
# Not named, only in the system's folders, or no plain entry name: not copied.
for name in unnamed.desktop system-only.desktop outside.desktop sub .hidden.desktop not-an-entry; do
  absent "$apps/$name" "an entry that is not the user's named one"
done
absent "$launcher/data/outside.desktop" "a name leading out of the applications folder"

# A later run keeps what the launcher's folders hold now: its own link handler, for one.
echo 'x-scheme-handler/kvr=kvr-launcher.desktop' >>"$to/mimeapps.list"
echo 'changed by the launcher' >"$apps/browser.desktop"
cp "$to/mimeapps.list" "$work/kept.list"
echo '[Default Applications]' >"$from/mimeapps.list"
echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$from/user-dirs.dirs"
run || fail "the second run failed"
same "$work/kept.list" "$to/mimeapps.list" "a second run"
grep -q 'Schreibtisch' "$to/user-dirs.dirs" || fail "a second run replaced user-dirs.dirs"
grep -q 'changed by the launcher' "$apps/browser.desktop" || fail "a second run replaced an entry"

# The user's folders as XDG_CONFIG_HOME and XDG_DATA_HOME name them; a relative value counts
# as unset.
mkdir -p "$work/cfg" "$work/share/applications"
printf '[Default Applications]\nx-scheme-handler/https=web.desktop\n' >"$work/cfg/mimeapps.list"
echo '[Desktop Entry]' >"$work/share/applications/web.desktop"
launcher=$work/second
run XDG_CONFIG_HOME="$work/cfg" XDG_DATA_HOME="$work/share" || fail "the run with XDG_* failed"
same "$work/cfg/mimeapps.list" "$launcher/config/mimeapps.list" "XDG_CONFIG_HOME"
same "$work/share/applications/web.desktop" "$launcher/data/applications/web.desktop" \
  "XDG_DATA_HOME"
absent "$launcher/config/user-dirs.dirs" "a file the user does not have"
launcher=$work/third
run XDG_CONFIG_HOME=cfg || fail "the run with a relative XDG_CONFIG_HOME failed"
grep -q 'Desktop' "$launcher/config/user-dirs.dirs" || fail "a relative XDG_CONFIG_HOME was used"

# A user with none of these files: the launcher's folders are made, empty.
launcher=$work/fourth
home=$work/empty-home
mkdir -p "$home"
run || fail "the run without the user's files failed"
if [ ! -d "$launcher/config" ] || [ ! -d "$launcher/data/applications" ]; then
  fail "no folders made"
fi
[ -z "$(ls -A "$launcher/config")" ] || fail "files made from nothing"

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all desktop-choice checks passed"
