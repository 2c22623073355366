#!/usr/bin/env bash
# Runs a Windows test program under wine on a synthetic session written by the Linux tree's tape
# writer; the program finds the tape's Windows path in QV_TEST_TAPE. With QV_OTHER_TAPE_SEED set,
# another session of the same name, date and size, written from that seed, is put in the folder
# "other" beside it, and the program finds its path in QV_TEST_OTHER_TAPE.
#
#   with-host-tape.sh HOST_BUILD WINE_RUN PREFIX PROGRAM WORKDIR [MESSAGES [SYMBOLS]]
#
# Without the Linux tree's tape writer there is no tape: exit 77 (skipped).
set -euo pipefail
host=$1 wine_run=$2 prefix=$3 program=$4 work=$5 messages=${6:-3000} symbols=${7:-30}
tapewriter=$host/tools/tapewriter/qv_tapewriter
if [ ! -x "$tapewriter" ]; then
  echo "with-host-tape: $tapewriter not built (build the Linux tree $host first)" >&2
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
tape=$work/20240102.session.qv1
"$tapewriter" --session "$tape" --seed 5 --messages "$messages" --symbols "$symbols" >/dev/null
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
if [ -n "${QV_OTHER_TAPE_SEED:-}" ]; then
  mkdir -p "$work/other"
  other=$work/other/$(basename "$tape")
  "$tapewriter" --session "$other" --seed "$QV_OTHER_TAPE_SEED" --messages "$messages" --symbols "$symbols" >/dev/null
  export QV_TEST_OTHER_TAPE=$(winpath "$other")
fi
QV_TEST_TAPE=$(winpath "$tape") WINEDEBUG=-all "$wine_run" --prefix "$prefix" "$program"
