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
cmake -S . -B "$dev_dir" -G Ninja -DKVR_WERROR="$werror" -DKVR_DEV_BUILD=ON ${KVR_CMAKE_ARGS:-}
cmake --build "$dev_dir" --target kvr-launcher kvr_shell_window_tests kvr_shell_tests
ctest --test-dir "$dev_dir" --output-on-failure -L window
./tests/sanitize.sh
