#!/usr/bin/env bash
# Runs every test: installs the packages, builds and runs the CTest suite, then the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the Windows cross-compile check of the
# portable sources, the fuzz targets for a bounded time, and the Windows trees: both DLLs built,
# the x64 test programs run under wine64, the x86 DLL's export table checked.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
bash scripts/install-deps.sh

step() { echo; echo "=== $* ==="; }

step "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

step "exports of libqv.so"
bash scripts/check-exports.sh build/libqv.so

step "tests"
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 600

step "tests under ASan + UBSan"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$JOBS" --output-on-failure --timeout 900 -LE no_sanitize

step "Windows cross-compile of the portable sources"
bash tools/mingw-check.sh

step "64-bit ARM cross-compile of the Java library"
bash tools/java-arm-check.sh

step "fuzz targets (bounded)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=ON -DQV_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" --target all
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
shopt -s nullglob
for f in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$ROOT/tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "-- $name for ${FUZZ_SECONDS}s"
  "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 "$work" >"$work.log" 2>&1 || { tail -60 "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done
step "Windows trees (mingw-w64): x64 and x86 builds"
cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win64 -j "$JOBS"
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win32 -j "$JOBS"

step "Windows tests under wine64 (x64 tree; private wine prefix in build-win64/wine)"
ctest --test-dir build-win64 -j "$JOBS" --output-on-failure --timeout 600

step "x86 DLL export table (32-bit programs cannot run on this machine: built and linked only)"
bash tools/check-win-exports.sh build-win32/bin/YarmicAPI.dll

echo
echo "all test stages passed"
