#!/usr/bin/env bash
# Runs a Windows test program under wine on a synthetic session written by the Linux tree's tape
# writer; the program finds the tape's Windows path in QV_TEST_TAPE.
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
QV_TEST_TAPE="Z:$(printf '%s' "$tape" | tr / '\\')" WINEDEBUG=-all "$wine_run" --prefix "$prefix" "$program"
