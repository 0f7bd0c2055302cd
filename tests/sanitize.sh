#!/usr/bin/env bash
# The test suite again under the sanitizers, then the fuzz targets, when clang 14 is present:
#   - one tree built with AddressSanitizer + UndefinedBehaviorSanitizer (halting on the first
#     report) and libFuzzer's coverage: the whole suite runs there, then every fuzz target for
#     KVR_FUZZ_SECONDS (20) seconds;
#   - one tree built with ThreadSanitizer, where the concurrency-heavy groups run (downloads,
#     install control, sign-in, the central state and its lock).
# The two halves run side by side. Trees: build-asan and build-tsan (KVR_SANITIZE_DIR picks
# another parent folder). Reports inside uninstrumented Debian libraries are suppressed only
# through the commented files in tests/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++-14 >/dev/null; then
  echo "sanitize: clang++-14 is not installed; sanitizer and fuzz runs skipped"
  exit 0
fi

jobs=${KVR_SANITIZE_JOBS:-$(nproc)}  # build and test jobs in all, both halves together
half=$(((jobs + 1) / 2))
base=${KVR_SANITIZE_DIR:-.}
asan="$base/build-asan"
tsan="$base/build-tsan"
fuzz_seconds=${KVR_FUZZ_SECONDS:-20}
supp="$PWD/tests/sanitizers"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure() {  # dir, sanitizer flags, extra cmake arguments...
  local dir=$1 flags=$2
  shift 2
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DKVR_WERROR=OFF \
    "${launcher[@]}" "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
}

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

# The groups whose threads meet: part downloads and the assembling beside them, the HTTP client
# used by eight threads at once, install control and jobs, sign-in, the app state and its lock,
# commands each on a thread of their own.
tsan_groups='^(AssembleFixture|DownloadFixture|DownloadSourceTest|HttpClientThreads|InstallControl|InstallFixture|InstallJobTest|SignIn[A-Za-z]*|AppTest|AppState[A-Za-z]*|Busy[A-Za-z]*|Slot[A-Za-z]*|CommandLayer)\.'

mkdir -p "$base"
configure "$asan" "-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link" \
  -DKVR_FUZZ=ON &
configure "$tsan" "-fsanitize=thread" &
wait -n
wait -n

asan_half() {
  # Everything the suite runs: each top-level folder's targets but the benchmarks'.
  local targets
  targets=$(ninja -C "$asan" -t targets all | grep -oE '^[a-z_]+/all' | grep -v '^bench/' | sort -u)
  # shellcheck disable=SC2086
  cmake --build "$asan" -j "$half" --target $targets >"$asan/build.log" 2>&1 || { tail -n 80 "$asan/build.log"; return 1; }
  echo "sanitize: ASan+UBSan suite"
  # Not the window tests: they spend their time in uninstrumented GTK and WebKit, whose own leaks
  # and overreads would stop the run without saying anything about our code.
  ctest --test-dir "$asan" --output-on-failure -j "$half" -LE window >"$asan/test.log" 2>&1 ||
    { grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed' "$asan/test.log" | tail -n 200; return 1; }
  grep -E '^[0-9]+% tests passed' "$asan/test.log"
  echo "sanitize: fuzz targets, ${fuzz_seconds}s each"
  tests/fuzz/run.sh "$asan" "$fuzz_seconds" "$half"
}

tsan_half() {
  cmake --build "$tsan" -j "$half" --target tests/all >"$tsan/build.log" 2>&1 ||
    { tail -n 80 "$tsan/build.log"; return 1; }
  echo "sanitize: TSan groups"
  ctest --test-dir "$tsan" --output-on-failure -j "$half" -R "$tsan_groups" >"$tsan/test.log" 2>&1 ||
    { grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed' "$tsan/test.log" | tail -n 200; return 1; }
  grep -E '^[0-9]+% tests passed' "$tsan/test.log"
}

asan_half &
asan_pid=$!
tsan_half &
tsan_pid=$!
status=0
wait "$asan_pid" || status=1
wait "$tsan_pid" || status=1
[ "$status" -eq 0 ] && echo "sanitize: clean" || echo "sanitize: FAILED"
exit "$status"
