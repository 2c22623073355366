#!/usr/bin/env bash
# A synthetic trading session decoded by libqv.so (natively) and by the x64 decoder DLL (under
# wine) must give exactly the same messages: the digest of every callback's content, the number of
# callbacks and the run's result, for a few seeds and sizes. Both sides run qv_session_digest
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
# seed, messages, symbols
for c in "1 20000 60" "7 60000 200" "20261213 5000 12"; do
  set -- $c
  tape=$work/20240102.seed$1.qv1
  "$tapewriter" --session "$tape" --seed "$1" --messages "$2" --symbols "$3" >/dev/null
  linux=$("$digest" "$libqv" "$tape" --lines "$work/linux.$1.txt")
  windows_path="Z:$(printf '%s' "$tape" | tr / '\\')"
  windows=$("$wine_run" --prefix "$prefix" "$win_digest" YarmicAPI64.dll "$windows_path" \
    --lines "Z:$(printf '%s' "$work/windows.$1.txt" | tr / '\\')" | tr -d '\r')
  echo "seed $1: linux   $linux"
  echo "seed $1: windows $windows"
  case "$linux" in
    "messages 0 "*) echo "seed $1: no messages decoded" >&2; status=1 ;;
  esac
  if [ "$linux" != "$windows" ]; then
    echo "seed $1: the DLL's messages differ from libqv.so's; first differences:" >&2
    diff "$work/linux.$1.txt" "$work/windows.$1.txt" | head -20 >&2 || true
    status=1
  fi
done
exit $status
