#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, each starting from its corpus
# (tests/fuzz/corpus/<target>), with the options every run uses:
#   -handle_usr1=0   the library raises its decoder errors with SIGUSR1: libFuzzer leaves it alone
#   -timeout=10      a single input taking longer is a hang
#   -rss_limit_mb    generous: a run maps a 1 GiB heap range
# Usage: run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# A failing input is kept as <target>-crash-* in the current folder; add it to the target's
# corpus with the fix, so that the replay tests keep it.
set -euo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
OPTIONS=(-handle_usr1=0 -timeout=10 -rss_limit_mb=4096 -print_final_stats=0)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/tests/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
for name in "${targets[@]}"; do
  work=$(mktemp -d)
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name"/. "$work"/
  start=$SECONDS
  if ! "$build/tests/fuzz/$name" "${OPTIONS[@]}" -max_total_time="$seconds" -artifact_prefix="$PWD/$name-" \
      "$work" >"$work.log" 2>&1; then
    tail -60 "$work.log"
    echo "FAILED: $name (input kept as $PWD/$name-*)"
    rm -rf "$work" "$work.log"
    exit 1
  fi
  echo "-- $name: $((SECONDS - start)) s, $(grep -o 'DONE *cov: [0-9]*' "$work.log" | tail -1 || true)"
  rm -rf "$work" "$work.log"
done
