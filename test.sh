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
# end-to-end suite serves (label "launcher-e2e").
e2e_content=$(realpath -m "$dev_dir/e2e-content")
[ -f "$e2e_content/product.json" ] ||
  "${KVR_BUILD_DIR:-build}/tools/standin/kvr-standin" init "$e2e_content" --port 8570 --staging-port 8571
cmake -S . -B "$dev_dir" -G Ninja -DKVR_WERROR="$werror" -DKVR_DEV_BUILD=ON ${KVR_CMAKE_ARGS:-} \
  -DKVR_PRODUCT_JSON="$e2e_content/product.json" -DKVR_E2E_CONTENT="$e2e_content" -DKVR_E2E_PORT=8570
cmake --build "$dev_dir" --target kvr-launcher kvr_shell_window_tests kvr_shell_tests kvr-standin \
  kvr-bench-install-job
ctest --test-dir "$dev_dir" --output-on-failure -L window
ctest --test-dir "$dev_dir" --output-on-failure -L launcher-e2e
# Replies 20 s late, ten rounds: minutes of waiting, so a label of its own.
ctest --test-dir "$dev_dir" --output-on-failure -L late-reply
./tests/sanitize.sh
