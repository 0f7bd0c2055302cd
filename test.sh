#!/usr/bin/env bash
# Sets up and builds when needed, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
ctest --test-dir "${KVR_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
ui/run-tests.sh
