#!/usr/bin/env bash
# A synthetic trading session decoded by libqv.so (natively) and by the x64 decoder DLL (under
# wine) must give exactly the same messages: the digest of every callback's content, the number of
# callbacks and the run's result, for a few seeds and sizes, and for sample tapes with a damaged
# block, frame, time frame or header. Both sides run qv_session_digest
# (tests/windows/digest), built once for Linux and once for Windows.
#
#   compare-session.sh HOST_BUILD WINE_RUN PREFIX WIN_DIGEST WORKDIR
#
# HOST_BUILD is a Linux build tree of this source (its qv_tapewriter, qv_session_digest and
# libqv.so). Without those programs there is nothing to compare against: exit 77 (skipped).
set -euo pipefail
host=$1 wine_run=$2 prefix=$3 win_digest=$4 work=$5

tapewriter=$host/tools/tapewriter/qv_tapewriter
digest=$host/tests/windows/qv_session_digest
libqv=$host/libqv.so
for f in "$tapewriter" "$digest" "$libqv"; do
  if [ ! -x "$f" ] && [ ! -f "$f" ]; then
    echo "compare-session: $f not built (build the Linux tree $host first)" >&2
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
status=0
# Compares one tape: libqv.so natively, the DLL under wine.
compare() {
  local what=$1 tape=$2 linux windows
  linux=$("$digest" "$libqv" "$tape" --lines "$work/linux.txt")
  windows=$("$wine_run" --prefix "$prefix" "$win_digest" YarmicAPI64.dll "Z:$(printf '%s' "$tape" | tr / '\\')" \
    --lines "Z:$(printf '%s' "$work/windows.txt" | tr / '\\')" | tr -d '\r')
  echo "$what: linux   $linux"
  echo "$what: windows $windows"
  case "$linux" in
    "messages 0 "*) echo "$what: no messages decoded" >&2; status=1 ;;
  esac
  if [ "$linux" != "$windows" ]; then
    echo "$what: the DLL's messages differ from libqv.so's; first differences:" >&2
    diff "$work/linux.txt" "$work/windows.txt" | head -20 >&2 || true
    status=1
  fi
}
# Synthetic sessions: seed, messages, symbols.
for c in "1 20000 60" "7 60000 200" "20261213 5000 12"; do
  set -- $c
  tape=$work/20240102.seed$1.qv1
  "$tapewriter" --session "$tape" --seed "$1" --messages "$2" --symbols "$3" >/dev/null
  compare "session seed $1" "$tape"
done
# Damaged tapes: the same error reports, and the same way on or out of the run.
for damage in block:2 frame time header; do
  tape=$work/20240102.${damage%%:*}.qv1
  "$tapewriter" --sample "$tape" --blocks 4 --corrupt "$damage" >/dev/null
  compare "sample with damaged $damage" "$tape"
done
exit $status
