#!/usr/bin/env bash
# Runs a Windows test program under wine on the sample option session of one tape kind, written
# by the Linux tree's tape writer together with the reports the option library must write for it;
# the program finds the tape's Windows path in QV_TEST_TAPE and the expected reports' folder in
# QV_TEST_REPORTS.
#
#   with-option-session.sh HOST_BUILD WINE_RUN PREFIX PROGRAM WORKDIR KIND DECODER_VERSION
#
# KIND is 1, 2 or 3 (".qv1", ".qv2", ".qv3"); DECODER_VERSION (X.Y.Z) is the version the decoder
# DLL puts into its system record, which the reports print. Without the Linux tree's tape writer
# there is no tape: exit 77 (skipped).
set -euo pipefail
host=$1 wine_run=$2 prefix=$3 program=$4 work=$5 kind=$6 version=$7
tapewriter=$host/tools/tapewriter/qv_tapewriter
if [ ! -x "$tapewriter" ]; then
  echo "with-option-session: $tapewriter not built (build the Linux tree $host first)" >&2
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/expected"
trap 'rm -rf "$work"' EXIT
tape=$work/20240315.OPTIONS.qv$kind
"$tapewriter" --option-session "$tape" --reports "$work/expected" --decoder-version "$version"
windows() { printf 'Z:%s' "$1" | tr / '\\'; }
QV_TEST_TAPE=$(windows "$tape") QV_TEST_REPORTS=$(windows "$work/expected") WINEDEBUG=-all \
  "$wine_run" --prefix "$prefix" "$program"
