#!/usr/bin/env bash
# Runs the launcher against the local stand-in of the studio's service, on a fresh Debian 12
# machine too: installs the packages and builds what it needs (setup.sh), makes the stand-in's
# sample content on first use (kvr-standin init), builds a development launcher with the
# stand-in's product description, starts the stand-in in the background and stops it when the
# launcher quits. Needs a display (an X11 or Wayland session). Arguments go to the launcher
# ("--staging" also starts the stand-in's staging environment).
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-with-standin.sh: the launcher needs a display; run it inside a desktop session." >&2
  exit 1
fi

content="${KVR_STANDIN_CONTENT:-$HOME/kvr-standin}"
dev_dir="${KVR_STANDIN_BUILD_DIR:-build-standin}"

# Only the stand-in (with the developer tool that makes its sample builds), not the tests.
./setup.sh kvr-standin
if [ ! -f "$content/product.json" ]; then
  build/tools/standin/kvr-standin init "$content"
fi
cmake -S . -B "$dev_dir" -G Ninja -DKVR_DEV_BUILD=ON -DKVR_PRODUCT_JSON="$content/product.json" \
  ${KVR_CMAKE_ARGS:-}
cmake --build "$dev_dir" --target kvr-launcher

standin_args=(serve --content "$content")
for arg in "$@"; do [ "$arg" = "--staging" ] && standin_args+=(--staging); done
# The stand-in prints one line once it serves; when it cannot (a port already taken), it says why
# on stderr and exits, and the launcher is not started against whatever holds the port.
exec {standin_out}< <(exec build/tools/standin/kvr-standin "${standin_args[@]}")
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null || true' EXIT
if ! IFS= read -r serving <&"$standin_out"; then
  echo "run-with-standin.sh: the stand-in did not start (see above)." >&2
  exit 1
fi
echo "$serving"
cat <&"$standin_out" &

# The launcher's files (settings, sign-in, library, saves, desktop entry and link handler) stay
# beside the stand-in's content, apart from a real installation, in user folders of its own; so
# it starts as on a new machine, with the first-run questions. The desktop's choices of the user
# (desktop folder, default browser, link handlers) are copied there on first use.
launcher_home="$content/launcher-home"
tools/standin/copy-desktop-choices.sh "$launcher_home/config" "$launcher_home/data"
status=0
XDG_DATA_HOME="$launcher_home/data" XDG_CONFIG_HOME="$launcher_home/config" \
  "$dev_dir/app/shell/kvr-launcher" "$@" || status=$?
exit "$status"
