#!/usr/bin/env bash
# Every benchmark figure of bench/README.md in one run: configures and builds a Release tree, runs
# each benchmark program, keeps their raw output in a log folder and ends with one summary table.
#
#   bench/run-all.sh
#
# Environment (all optional):
#   QV_BENCH_QUICK=1           tiny sizes everywhere, to check the script itself (the figures
#                              mean nothing then)
#   QV_BENCH_BUILD=DIR         build tree (default: build-bench at the top of the source tree)
#   QV_BENCH_JOBS=N            parallel build jobs (default 3)
#   QV_BENCH_LOGS=DIR          log folder (default: <build>/bench-logs/<UTC time>)
#   QV_BENCH_DECODE_SMALL=N    messages of the small decode run (default 1,000,000)
#   QV_BENCH_DECODE_LARGE=N    messages of the large decode run (default 100,000,000)
#   QV_BENCH_STATE_MESSAGES=N  messages of the saved-state session (default 10,000,000)
#   QV_BENCH_REPEAT=N          runs of each Python and Java case, median reported (default 3)
#   QV_BENCH_SKIP_BUILD=1      run what is already built in the tree
#
# The tapes go to <build>/bench-work and are removed at the end (the 100 M-message tape takes a
# few gigabytes while it exists).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QV_BENCH_BUILD:-$root/build-bench}
jobs=${QV_BENCH_JOBS:-3}
quick=${QV_BENCH_QUICK:-0}
[ "$quick" = 0 ] && quick=""

if [ -n "$quick" ]; then
  decode_small=${QV_BENCH_DECODE_SMALL:-20000}
  decode_large=${QV_BENCH_DECODE_LARGE:-200000}
  state_messages=${QV_BENCH_STATE_MESSAGES:-20000}
  repeat=${QV_BENCH_REPEAT:-1}
  writer_size=20000
  heap_args=(--benchmark_min_time=0.01)
else
  decode_small=${QV_BENCH_DECODE_SMALL:-1000000}
  decode_large=${QV_BENCH_DECODE_LARGE:-100000000}
  state_messages=${QV_BENCH_STATE_MESSAGES:-10000000}
  repeat=${QV_BENCH_REPEAT:-3}
  writer_size=""
  heap_args=()
fi

mkdir -p "$build"
build=$(cd "$build" && pwd)
logs=${QV_BENCH_LOGS:-$build/bench-logs/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
work=$build/bench-work
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

say() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }

{
  echo "started  $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "source   $root ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ', with local changes'))"
  echo "host     $(uname -srm), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "cpu      $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "mode     ${quick:+QUICK }decode ${decode_small} / ${decode_large}, state ${state_messages}, repeat ${repeat}"
} >"$logs/run-info.txt"
cat "$logs/run-info.txt"

# ---- Build ------------------------------------------------------------------------------------
if [ -z "${QV_BENCH_SKIP_BUILD:-}" ]; then
  say "configuring $build (Release; log $logs/build.log)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=ON \
    -DQV_SANITIZE=OFF -DQV_FUZZ=OFF >"$logs/build.log" 2>&1 || { echo "configure failed: $logs/build.log"; exit 1; }
fi
[ -f "$build/bench/run-all.env" ] || { echo "no $build/bench/run-all.env: Google Benchmark not found?"; exit 1; }
# shellcheck disable=SC1091
. "$build/bench/run-all.env"
java_script=$build/bench/java/run-java-bench.sh
targets=(qv qv_feedsim bench_decode bench_heap bench_state bench_tapewriter bench_live bench_tas_checks)
[ -n "${QV_PY_C_CLIENT:-}" ] && targets+=(Yarmic bench_python_c)
[ -f "$java_script" ] && targets+=(bench_java_classes YarmicJava qv_bench_c_callback qvfake_full qv_tapewriter_cli
                                   qv_java_mixed_tape)
if [ -z "${QV_BENCH_SKIP_BUILD:-}" ]; then
  say "building ${#targets[@]} targets with -j$jobs"
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$logs/build.log" 2>&1 ||
    { echo "build failed: $logs/build.log"; exit 1; }
fi

# ---- Runs -------------------------------------------------------------------------------------
failed=()
# step <log name> <command...>: runs one program, its output to <log name>.txt.
step() {
  local name=$1
  shift
  say "$name"
  if ! (cd "$work" && "$@") >"$logs/$name.txt" 2>&1; then
    failed+=("$name")
    echo "    failed, see $logs/$name.txt"
  fi
}
export TMPDIR=$work

# Decoding: the small run keeps its tape, which the Python and Java runs then read.
tape=$work/20240102.BENCH.qv1
step decode-small env QV_BENCH_MESSAGES="$decode_small" QV_BENCH_KEEP="$tape" \
  "$QV_BENCH_BIN/bench_decode" --benchmark_out_format=json --benchmark_out="$logs/decode-small.json"
if [ -n "${QV_PY_C_CLIENT:-}" ] && [ -f "$tape" ]; then
  step python env PYTHONPATH="$QV_PYTHONPATH" "$QV_PYTHON" "$root/bench/bench_python.py" \
    --library "$QV_LIBQV" --c-client "$QV_PY_C_CLIENT" --tape "$tape" --repeat "$repeat"
else
  say "python: skipped (no Python module or no tape)"
fi
if [ -f "$java_script" ] && [ -f "$tape" ]; then
  step java env QV_BENCH_JAVA_RUNS="$repeat" bash "$java_script" "$tape"
else
  say "java: skipped (no JDK or no tape)"
fi
rm -f "$tape"
step decode-large env QV_BENCH_MESSAGES="$decode_large" "$QV_BENCH_BIN/bench_decode" \
  --benchmark_out_format=json --benchmark_out="$logs/decode-large.json"

step heap "$QV_BENCH_BIN/bench_heap" "${heap_args[@]}" --benchmark_out_format=json --benchmark_out="$logs/heap.json"
step state env QV_BENCH_STATE_MESSAGES="$state_messages" "$QV_BENCH_BIN/bench_state" \
  --benchmark_out_format=json --benchmark_out="$logs/state.json"
if [ -n "$writer_size" ]; then
  step writer env QV_BENCH_WRITER_MESSAGES="$writer_size" QV_BENCH_WRITER_RUNS=1 \
    "$QV_BENCH_BIN/bench_tapewriter" --benchmark_filter="BM_WriteSession/$writer_size/" \
    --benchmark_out_format=json --benchmark_out="$logs/writer.json"
else
  step writer "$QV_BENCH_BIN/bench_tapewriter" --benchmark_out_format=json --benchmark_out="$logs/writer.json"
fi
step live "$QV_BENCH_BIN/bench_live" --benchmark_out_format=json --benchmark_out="$logs/live.json"
# The time-and-sales program's tape checks: the state session's size.
step tas-checks env QV_BENCH_MESSAGES="$state_messages" "$QV_BENCH_BIN/bench_tas_checks" \
  --benchmark_out_format=json --benchmark_out="$logs/tas-checks.json"

# ---- Summary ----------------------------------------------------------------------------------
echo "finished $(date -u +%Y-%m-%dT%H:%M:%SZ), load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$logs/run-info.txt"
echo
/usr/bin/python3 "$root/bench/run_all_summary.py" "$logs" | tee "$logs/summary.txt"
echo
echo "raw output: $logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
