#!/usr/bin/env bash
# Runs test_drives.exe in a wine prefix of its own whose drives are fixture folders only:
#   C: the prefix's own drive (the program, the decoder DLL and the tape in C:\qvtest)
#   D: and G: fixed, E: removable, F: network (HKLM\Software\Wine\Drives); no Z: (the machine's
#   own root is never searched). HOME points into the work folder, so no drive leads out of it.
#
#   drives-test.sh HOST_BUILD WINE_RUN WORK PROGRAM DLL FAKE_DLL OPTIONS_DLL FEED
#
# Without the Linux tree's tape writer there is no tape: exit 77 (skipped).
set -euo pipefail
host=$1 wine_run=$2 work=$3 program=$4 dll=$5 fake=$6 options=$7 feed=$8
tapewriter=$host/tools/tapewriter/qv_tapewriter
if [ ! -x "$tapewriter" ]; then
  echo "drives-test: $tapewriter not built (build the Linux tree $host first)" >&2
  exit 77
fi
prefix=$work/prefix
cleanup() {
  HOME=$work/home "$wine_run" --prefix "$prefix" --shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
rm -rf "$work"
mkdir -p "$work/home" "$work/d" "$work/e" "$work/f" "$work/g"
trap cleanup EXIT
export HOME=$work/home
"$wine_run" --prefix "$prefix" --init
"$wine_run" --prefix "$prefix" reg add 'HKLM\Software\Wine\Drives' /v d: /d hd /f >/dev/null
"$wine_run" --prefix "$prefix" reg add 'HKLM\Software\Wine\Drives' /v g: /d hd /f >/dev/null
"$wine_run" --prefix "$prefix" reg add 'HKLM\Software\Wine\Drives' /v e: /d floppy /f >/dev/null
"$wine_run" --prefix "$prefix" reg add 'HKLM\Software\Wine\Drives' /v f: /d network /f >/dev/null
# The server (and the mount manager, which reads the drive types at its start) stops; the drives
# are then set up for the next start.
WINEPREFIX=$prefix "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -k 2>/dev/null || true
WINEPREFIX=$prefix "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -w 2>/dev/null || true
dos=$prefix/dosdevices
rm -f "$dos"/[d-z]: "$dos"/[d-z]::
for l in d e f g; do ln -s "$work/$l" "$dos/$l:"; done

drive_c=$prefix/drive_c
mkdir -p "$drive_c/qvtest"
cp "$program" "$dll" "$feed" "$drive_c/qvtest/"
"$tapewriter" --session "$drive_c/qvtest/20240102.session.qv1" --seed 5 --messages 120000 --symbols 30 >/dev/null
# Tapes a resumed run must not take for its own: another session of the same day and permission
# set (longer), and one of the next day.
"$tapewriter" --session "$drive_c/qvtest/20240102.other.qv1" --seed 6 --messages 130000 --symbols 30 >/dev/null
"$tapewriter" --session "$drive_c/qvtest/20240103.nextday.qv1" --seed 7 --messages 120000 --symbols 30 >/dev/null

# Library tree on D:
libs=$work/d/libs
mkdir -p "$libs/ok" "$libs/sub" "$work/e/libs"
cp "$dll" "$libs/ok/"
cp "$dll" "$work/e/libs/"                            # removable: never walked
cp "$options" "$libs/YarmicAPI64_Options.dll"        # the option library: no decoder
cp "$fake" "$libs/sub/YarmicAPI64_Fake.dll"          # QvGetVersion only: never loaded
printf 'not a library\n' >"$libs/YarmicAPI64_Text.dll"
ln -s . "$libs/loop"                                 # a link back to its own folder
deep=$libs
for i in $(seq 1 30); do deep=$deep/n; done          # deeper than the walk goes
mkdir -p "$deep"
cp "$dll" "$deep/"
long=$libs/$(printf 'l%.0s' $(seq 1 120))/$(printf 'm%.0s' $(seq 1 120))  # does not fit the record
mkdir -p "$long"
cp "$dll" "$long/"
mkdir -p "$work/d/YarmicData"
: >"$work/d/YarmicData/20240112.$(printf 'x%.0s' $(seq 1 240)).qv1"

# Swaps files at native speed for the resume test while the test asks for it (C:\qvtest\swap-go);
# it ends by itself when the work folder goes.
python3 "$(dirname "$0")/swap-files.py" "$drive_c/qvtest" &

cd "$drive_c/qvtest"
QV_TEST_TAPE='C:\qvtest\20240102.session.qv1' "$wine_run" --prefix "$prefix" 'C:\qvtest\'"$(basename "$program")"
