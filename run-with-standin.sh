#!/usr/bin/env bash
# Runs the launcher against the local stand-in of the studio's service, on a fresh Debian 12
# machine too: installs the packages and builds (setup.sh), makes the stand-in's sample content on
# first use (kvr-standin init), builds a development launcher with the stand-in's product
# description, starts the stand-in in the background and stops it when the launcher quits.
# Needs a display (an X11 or Wayland session). Arguments go to the launcher ("--staging" also
# starts the stand-in's staging environment).
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-with-standin.sh: the launcher needs a display; run it inside a desktop session." >&2
  exit 1
fi

content="${KVR_STANDIN_CONTENT:-$HOME/kvr-standin}"
dev_dir="${KVR_STANDIN_BUILD_DIR:-build-standin}"

./setup.sh
if [ ! -f "$content/product.json" ]; then
  build/tools/standin/kvr-standin init "$content"
fi
cmake -S . -B "$dev_dir" -G Ninja -DKVR_DEV_BUILD=ON -DKVR_PRODUCT_JSON="$content/product.json"
cmake --build "$dev_dir" --target kvr-launcher

standin_args=(serve --content "$content")
for arg in "$@"; do [ "$arg" = "--staging" ] && standin_args+=(--staging); done
build/tools/standin/kvr-standin "${standin_args[@]}" &
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null || true' EXIT

# The launcher's own files stay beside the stand-in's content, apart from a real installation.
export KVR_DATA_DIR="${KVR_DATA_DIR:-$content/launcher-data}"
status=0
"$dev_dir/app/shell/kvr-launcher" "$@" || status=$?
exit "$status"
