#!/usr/bin/env bash
# Sets up and builds when needed, then runs the whole test suite. The window tests run in a
# virtual display (label "window"); they run again in a development build, which alone keeps the
# event log of the page's traffic that they check.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
ctest --test-dir "${KVR_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
ui/run-tests.sh

dev_dir="${KVR_DEV_BUILD_DIR:-build-dev}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
# The development launcher carries the product description of the stand-in content that the
# end-to-end suite serves (label "launcher-e2e"). Its stand-in listens on a port the kernel
# picks and serves from before the development build until its tests end; the description is
# written for that port once the stand-in has bound, so runs side by side never meet.
standin="${KVR_BUILD_DIR:-build}/tools/standin/kvr-standin"
e2e_content=$(realpath -m "$dev_dir/e2e-content")
[ -f "$e2e_content/standin.json" ] || "$standin" init "$e2e_content"
standin_log="$dev_dir/e2e-standin.log"
mkdir -p "$dev_dir"
"$standin" serve --content "$e2e_content" --port 0 --content-port 0 --sign-in-as dev \
  >"$standin_log" 2>&1 &
standin_pid=$!
trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's|.* on http://127\.0\.0\.1:\([0-9]*\) (content host .*|\1|p' "$standin_log")
  [ -n "$port" ] && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "the end-to-end stand-in did not start:" >&2; cat "$standin_log" >&2; exit 1; }
"$standin" product "$e2e_content" --port "$port"
cmake -S . -B "$dev_dir" -G Ninja -DKVR_WERROR="$werror" -DKVR_DEV_BUILD=ON ${KVR_CMAKE_ARGS:-} \
  -DKVR_PRODUCT_JSON="$e2e_content/product.json" -DKVR_E2E_CONTENT="$e2e_content"
cmake --build "$dev_dir" --target kvr-launcher kvr_shell_window_tests kvr_shell_tests \
  kvr-bench-install-job
ctest --test-dir "$dev_dir" --output-on-failure -L window
ctest --test-dir "$dev_dir" --output-on-failure -L launcher-e2e ||
  { echo "the end-to-end stand-in's log: $standin_log"; exit 1; }
# Replies 20 s late, ten rounds: minutes of waiting, so a label of its own.
ctest --test-dir "$dev_dir" --output-on-failure -L late-reply ||
  { echo "the end-to-end stand-in's log: $standin_log"; exit 1; }
kill "$standin_pid"
wait "$standin_pid" || true
./tests/sanitize.sh
