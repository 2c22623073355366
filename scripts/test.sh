#!/usr/bin/env bash
# Runs every test: installs the packages; then the fast stage (build with warnings as errors and
# the CTest suite: unit and integration tests, the layering check, the fuzz corpora replayed);
# then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, the same suite in the
# macOS configuration (built on Linux against the stand-in for the macOS calls), the ARM build of the
# Java library, the fuzz targets for a bounded time and the Windows trees (the portable decoder
# folders, the decoder DLLs, the option library's DLLs and the time-and-sales program built with
# mingw-w64, the x64 test programs and the program run under wine64, the x86 DLLs' export tables
# checked). Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
TIMES=()
stage_start=0
stage_name=""
stage() {
  stage_end
  stage_name=$*
  stage_start=$SECONDS
  echo
  echo "=== $stage_name ==="
}
stage_end() {
  [ -n "$stage_name" ] && TIMES+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=""
}

stage "packages"
bash scripts/install-deps.sh

stage "build (RelWithDebInfo, warnings as errors) and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON >/dev/null
cmake --build build -j "$JOBS"
bash scripts/check-exports.sh build/libqv.so
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 600

stage "tests under ASan + UBSan"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF \
  -DQV_WERROR=ON >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$JOBS" --output-on-failure --timeout 900 -LE no_sanitize

stage "macOS configuration on Linux (stand-in for the macOS system calls) and tests"
cmake -S . -B build-macos -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_MACOS_STANDIN=ON -DQV_BENCH=OFF \
  -DQV_WERROR=ON >/dev/null
cmake --build build-macos -j "$JOBS"
# Tests not yet adapted to the macOS configuration (tests/macos/not-yet-adapted.txt) are left out
# (the list may be empty: then nothing is).
MACOS_SKIP=$(grep -v -e '^#' -e '^$' tests/macos/not-yet-adapted.txt | paste -sd'|' || true)
MACOS_EXCLUDE=()
[ -n "$MACOS_SKIP" ] && MACOS_EXCLUDE=(-E "^($MACOS_SKIP)\$")
ctest --test-dir build-macos -j "$JOBS" --output-on-failure --timeout 600 "${MACOS_EXCLUDE[@]}"

stage "64-bit ARM cross-compile of the Java library"
bash tools/java-arm-check.sh

stage "fuzz targets (${FUZZ_SECONDS} s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=ON \
  -DQV_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS"
bash tests/fuzz/run-fuzzers.sh build-fuzz "$FUZZ_SECONDS"

stage "Windows trees (mingw-w64): x64 and x86 builds"
# The wine tests that compare with libqv.so (the decoded session, the time-and-sales reports) take
# their tapes, configuration files and references from the Linux tree.
cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_HOST_BUILD_DIR="$PWD/build" >/dev/null
cmake --build build-win64 -j "$JOBS"
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win32 -j "$JOBS"

stage "Windows tests under wine64 (x64 tree; private wine prefix in build-win64/wine)"
ctest --test-dir build-win64 -j "$JOBS" --output-on-failure --timeout 600

stage "x86 DLL export tables (32-bit programs cannot run on this machine: built and linked only)"
bash tools/check-win-exports.sh build-win32/bin/YarmicAPI.dll
bash tools/check-win-exports.sh build-win32/bin/YarmicAPI_Options.dll options/windows/exports-x86.txt

stage_end
echo
echo "stage times:"
printf '%s\n' "${TIMES[@]}"
echo "all test stages passed"
