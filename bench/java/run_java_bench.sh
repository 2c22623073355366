#!/usr/bin/env bash
# Messages per second through the Java callbacks against a C callback on the same tapes, in one
# run: the fake decoder's synthetic session of 2,000,000 messages, a written tape of 1,000,000
# market messages and a sample tape of clock messages, both read by libqv.so. Median of 3 runs
# each (QV_BENCH_JAVA_RUNS=N for another number), without -Xcheck:jni.
# With a ninth argument, or QV_BENCH_TAPE set, only that tape is run, through libqv.so (the fake
# library and the tape writers are then not used).
# usage: run_java_bench.sh <java> <classpath> <libYarmicJava> <c harness> <fake> <libqv> <tapewriter>
#                          <mixed-tape writer> [tape]
set -euo pipefail
java=$1 cp=$2 jlib=$3 charness=$4 fake=$5 libqv=$6 tapewriter=$7 mixed=$8
given=${9:-${QV_BENCH_TAPE:-}}
runs=${QV_BENCH_JAVA_RUNS:-3}
header() {
  printf '%-34s %10s %14s %14s %7s %18s\n' source messages "C msg/s" "Java msg/s" "Java/C" "Java RSS 10%/end"
}
bench() {  # <label> <library> <tape>
  local c j
  c=$("$charness" "$2" "$3" "$runs")
  j=$("$java" -Xss4m -Dyarmic.lib="$jlib" -cp "$cp" net.velto.YarmicBench "$2" "$3" "$runs")
  read -r _ cm _ crate <<<"$c"
  read -r _ jm _ jrate rss10 rssend <<<"$j"
  [ "$cm" = "$jm" ] || echo "message counts differ: C $cm, Java $jm" >&2
  printf '%-34s %10s %14s %14s %7s %18s\n' "$1" "$jm" "$crate" "$jrate" \
    "$(awk -v a="$jrate" -v b="$crate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "${rss10}/${rssend} KiB"
}
if [ -n "$given" ]; then
  header
  bench "libqv: $(basename "$given")" "$libqv" "$given"
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/yarmic-bench-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tapewriter" --sample "$work/20240102.AA.qvb" --blocks 256 >/dev/null
"$mixed" "$work/20240103.MSG.qv1" 1000000
header
bench "fake: 2,000,000 quotes and trades" "$fake" "fake:many:2000000"
bench "libqv: 1,000,000 market messages" "$libqv" "$work/20240103.MSG.qv1"
bench "libqv: sample tape, 256 blocks" "$libqv" "$work/20240102.AA.qvb"
