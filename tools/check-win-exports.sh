#!/usr/bin/env bash
# Checks the export table of a Windows DLL: exactly the expected exports with their fixed
# ordinals, under their plain names (no __stdcall decoration on x86), nothing else, and no
# imports beyond the system DLLs.
#
#   check-win-exports.sh DLL            a decoder DLL (x64 YarmicAPI64.dll or x86 YarmicAPI.dll):
#                                       the 21 exports (22 with QvGetVersion on x86)
#   check-win-exports.sh DLL EXPECTED   the exports listed in the file EXPECTED, one
#                                       "ordinal name" line each ('#' starts a comment line)
set -euo pipefail
dll=$1
expected_file=${2:-}
[ -f "$dll" ] || { echo "no such DLL: $dll" >&2; exit 1; }
objdump=""
for o in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump objdump; do
  command -v "$o" >/dev/null 2>&1 && { objdump=$o; break; }
done
fmt=$($objdump -f "$dll" | sed -n 's/.*file format //p')
case "$fmt" in
  pei-x86-64) arch=x64 ;;
  pei-i386) arch=x86 ;;
  *) echo "$dll: not a Windows DLL ($fmt)" >&2; exit 1 ;;
esac
if [ -n "$expected_file" ]; then
  expected=$(sed -e '/^#/d' -e '/^[[:space:]]*$/d' "$expected_file" | sort -n)
else
expected="1 sYarmicAPIVersion
2 sYarmicProcessTape
3 sYarmicListTapes
4 sYarmicListAPIDLLs
5 sYarmicSpinSymbols
6 sYarmicSaveState
7 sYarmicGetStateData
8 sYarmicStateGetExgQuotes
9 sYarmicStateGetMMQuotes
10 sYarmicStateGetLastTrade
11 sYarmicPriceConvert
12 sYarmicPriceFormat
13 sYarmicPriceToDouble
14 sYarmicDateFromNDays
15 sYarmicDateFromYMD
16 sYarmicGetDefinedString
17 sYarmicGetTapeName
18 sYarmicSignalWaitEvent
19 sYarmicSetCallback
20 sYarmicGetSymbolAtom32
21 sYarmicExcludeOpraExch"
[ "$arch" = x86 ] && expected="$expected
22 QvGetVersion"
fi
# objdump -p: "Ordinal Base", the address table's entry count, and the [Ordinal/Name Pointer]
# Table of "[index] name" lines (ordinal = index + base).
dump=$($objdump -p "$dll")
base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
entries_hex=$(awk '/^Number in:/ {n=1; next} n && /Export Address Table/ {print $NF; exit}' <<<"$dump")
entries=$((16#${entries_hex:-0}))
actual=$(awk -v base="$base" '/\[Ordinal\/Name Pointer\] Table/ {t=1; next}
    t && /^[ \t]*\[/ {line=$0; sub(/^[ \t]*\[ */, "", line); split(line, a, /\] */); print a[1] + base, a[2]; next}
    t {t=0}' <<<"$dump" | sort -n)
if [ "$entries" != "$(echo "$expected" | wc -l)" ]; then
  echo "$dll: $entries entries in the export address table (exports without a name?)" >&2
  exit 1
fi
if [ "$actual" != "$expected" ]; then
  echo "$dll: export table differs from the expected one" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# The DLL needs nothing beyond the system DLLs (libgcc, libstdc++ and winpthreads are inside).
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for i in $imports; do
  case "$i" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *) echo "$dll: imports $i (not self-contained)" >&2; exit 1 ;;
  esac
done
echo "$dll ($arch): $(echo "$expected" | wc -l) exports with their ordinals, plain names, imports: $imports"
