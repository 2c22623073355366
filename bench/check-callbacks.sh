#!/bin/bash
# Checks that two builds of the decoder library deliver the same callback stream: writes several
# synthetic sessions (seeds, sizes and mixes; a time-and-sales session with microsecond stamps; the
# writer's sample tape) and compares callback_digest's digest of every callback of each tape
# through both libraries.
#
#   bench/check-callbacks.sh BUILD_DIR OLD_LIBQV [NEW_LIBQV]
#
# BUILD_DIR holds callback_digest and qv_tapewriter (a tree configured with QV_BENCH on); the new
# library defaults to BUILD_DIR/libqv.so. OLD_LIBQV is the library to compare with, e.g. one
# built from the commit before a change. Exit status 0 when every tape gives the same digest.
set -u
build=${1:?usage: check-callbacks.sh BUILD_DIR OLD_LIBQV [NEW_LIBQV]}
old=$(realpath "${2:?usage: check-callbacks.sh BUILD_DIR OLD_LIBQV [NEW_LIBQV]}")
new=$(realpath "${3:-$build/libqv.so}")
digest=$build/bench/callback_digest
writer=$build/tools/tapewriter/qv_tapewriter
for f in "$digest" "$writer" "$old" "$new"; do
  [ -e "$f" ] || { echo "missing: $f"; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-check-callbacks.XXXXXX")
trap 'rm -rf "$work"' EXIT

tapes=()
i=0
# seed messages symbols
while read -r seed messages symbols; do
  i=$((i + 1))
  t=$work/2024010$((i % 9 + 1)).S$i.qv1
  "$writer" --session "$t" --seed "$seed" --messages "$messages" --symbols "$symbols" >/dev/null || exit 2
  tapes+=("$t")
done <<'LIST'
1 20000 50
7 5000 3
2024 300000 5000
12345 200000 400
99 1000000 2000
LIST
t=$work/20240105.TAS.qv1
"$writer" --tas-session "$t" --seed 5 --seconds 600 --per-second 50 --micros >/dev/null || exit 2
tapes+=("$t")
t=$work/20240103.SAMPLE.qv1
"$writer" --sample "$t" --blocks 3 >/dev/null || exit 2
tapes+=("$t")

bad=0
for t in "${tapes[@]}"; do
  a=$("$digest" "$old" "$t" | head -1)
  b=$("$digest" "$new" "$t" | head -1)
  if [ "$a" = "$b" ]; then
    echo "same     $(basename "$t"): $a"
  else
    echo "DIFFERS  $(basename "$t")"
    echo "  old: $a"
    echo "  new: $b"
    bad=1
  fi
done
exit $bad
