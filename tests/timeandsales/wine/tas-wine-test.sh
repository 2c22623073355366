#!/usr/bin/env bash
# YarmicTimeAndSales.exe under wine64 with a virtual X display: headless runs driven by a
# configuration file (written by the core's serialiser through the Linux qv_tas) with Auto Start
# and Auto Close set, and by the program's five-value command line.
#
#   tas-wine-test.sh --exe EXE --dll DLL --wine-run tools/wine-run.sh --prefix DIR
#                    --host-tree LINUX_BUILD --set program|reports|states|refusals|unattended --fake-dll FAKE_DLL
#                    --poke TAS_POKE_EXE
#
# program: no library -> exit 1 and no dialog; the configuration named by the registry value is
#   the one run; a valid configuration's name is stored in HKLM; a command line leaves the stored
#   configuration as it was; an auto-close run ends the program by itself, with exit 0 after a
#   complete run and 1 after a failed one. With a fake DLL whose runs
#   wait for a live feed (tas_fake_decoder.cpp): a shut-down during a run wakes the run through
#   its wait event and joins it before the program ends; Stop then Run while the stop is under way
#   stops the first run and starts the next only after it (never two workers); a user stop with
#   Auto Close keeps the program open, the next complete run closes it.
# reports: reports byte-identical to qv_tas on libqv.so for the same .qv2 and .qv3 tapes; the
#   window closed in the middle of a long run leaves the beginning of that report, whole lines; a
#   clean tape, a damaged one and one whose closing check word is damaged: the status line read
#   from the window ("Complete", "Complete, N tape errors") and the report equal qv_tas's, exit 0
#   and 4 (also unattended); the status line of a
#   run waiting for a tape cut short, and of an output that cannot be created (with its reason).
# states: a run with "Use Tape States" keeps quarter-hour state files (no ".temp" left, none for
#   a save past the tape's end); a later start resumes from one and reports what a fresh run from
#   that start reports; a damaged state file (cut, empty, random bytes, another tape's state, also
#   one of another tape of the same date and permission set that the decoder resumes or refuses)
#   is set aside as ".bad" (the next free ".bad.N" beside an earlier one) and the run reports the
#   same, exit 0.
# refusals: what the core refuses shows in a message box (read and answered by tas_poke --box) and
#   touches no file: an output that is the tape, the configuration, the symbol list (however
#   spelt) or any file the program manages in its working folder (*.tas, *.qvs, *.bad.N, *.temp,
#   *.tmp; also spelt with trailing dots or blanks, with the data stream named, or by a short
#   name) exits 1;
#   a list that cannot be held whole or read, holds a NUL byte or names no symbol, a command-line
#   value longer than its field and a start of 24:00 or later exit 3; a stored configuration that
#   cannot be loaded (cut short, a length word of 0) is named in the box and kept through a close
#   (exit 3); under Auto Close no box waits: the reasons go to standard error and the program ends
#   (a name with trailing blanks and dots, exit 1; a registry value naming a file outside the
#   working folder is ignored with a warning and Default.tas runs, exit 0).
# unattended: a run that cannot start under Auto Start and Auto Close ends the program by itself
#   within a bounded wait, with no box, its reason on standard error: an output in a folder that
#   does not exist, held open without sharing by another program, or named outside the ANSI code
#   page, exit 1; an output that is the tape, exit 1; a start of 24:00, exit 3. Without Auto Close
#   the same output failures are told in a box.
#
# disk: the output on a full disk (a tmpfs of 2 MiB, in a mount namespace of this script's own)
#   under Auto Start and Auto Close: exit 1, the reason on standard error, and the report cut back
#   to its last whole line, byte for byte the report qv_tas leaves on the same disk (before: the
#   file filled the disk and ended mid-line, and nothing said why).
#
# The wine prefix is private to this script (made fresh, removed at the end); every folder the
# program sees is a fixture folder inside it (C:\tas\..., C:\YarmicData).
set -euo pipefail

EXE="" DLL="" FAKE_DLL="" POKE="" WINE_RUN="" PREFIX="" HOST="" SET=program
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) EXE=$2; shift 2 ;;
    --dll) DLL=$2; shift 2 ;;
    --fake-dll) FAKE_DLL=$2; shift 2 ;;
    --poke) POKE=$2; shift 2 ;;
    --wine-run) WINE_RUN=$2; shift 2 ;;
    --prefix) PREFIX=$2; shift 2 ;;
    --host-tree) HOST=$2; shift 2 ;;
    --set) SET=$2; shift 2 ;;
    *) echo "tas-wine-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in EXE DLL FAKE_DLL POKE WINE_RUN PREFIX HOST; do
  [ -n "${!v}" ] || { echo "tas-wine-test.sh: --${v,,} is missing" >&2; exit 2; }
done
# The cases change directories: every path absolute.
EXE=$(realpath -m "$EXE") DLL=$(realpath -m "$DLL") FAKE_DLL=$(realpath -m "$FAKE_DLL") POKE=$(realpath -m "$POKE") WINE_RUN=$(realpath -m "$WINE_RUN")
PREFIX=$(realpath -m "$PREFIX") HOST=$(realpath -m "$HOST")
QV_TAS=$HOST/timeandsales/cli/qv_tas
WRITER=$HOST/tools/tapewriter/qv_tapewriter
LIBQV=$HOST/libqv.so
for f in "$EXE" "$DLL" "$FAKE_DLL"; do
  [ -e "$f" ] || { echo "tas-wine-test.sh: $f not found" >&2; exit 2; }
done
for f in "$QV_TAS" "$WRITER" "$LIBQV"; do
  [ -e "$f" ] || { echo "tas-wine-test.sh: skipped: $f not found (build the Linux tree $HOST first)"; exit 77; }
done
command -v Xvfb >/dev/null || { echo "tas-wine-test.sh: Xvfb not found (scripts/install-deps.sh)" >&2; exit 2; }
# The full-disk set mounts its small disk in a mount namespace of its own: the whole set runs in it
# (the wine server too, which opens the files the program creates), and nothing of it is seen
# outside. Mounts made in it are private (unshare's default).
if [ "$SET" = disk ] && [ -z "${QV_TAS_PRIVATE_MOUNTS:-}" ]; then
  unshare -m true 2>/dev/null || { echo "tas-wine-test.sh: skipped: no mount namespace here"; exit 77; }
  export QV_TAS_PRIVATE_MOUNTS=1
  exec unshare -m bash "$0" --exe "$EXE" --dll "$DLL" --fake-dll "$FAKE_DLL" --poke "$POKE" \
    --wine-run "$WINE_RUN" --prefix "$PREFIX" --host-tree "$HOST" --set disk
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tas-wine.XXXXXX")
XVFB_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  "$WINE_RUN" --prefix "$PREFIX" --shutdown || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# One virtual display for every case; the server picks a free display number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start:"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$WORK/display")"

# The prefix starts its desktop on the virtual display too.
"$WINE_RUN" --display --prefix "$PREFIX" --init
C=$PREFIX/drive_c
mkdir -p "$C/tas/bin" "$C/YarmicData"
cp "$EXE" "$DLL" "$C/tas/bin/"
PROGRAM=$C/tas/bin/$(basename "$EXE")

FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
pass() { echo "ok:   $*"; }

wine_cmd() { "$WINE_RUN" --display --prefix "$PREFIX" "$@"; }

# Runs the program with the working directory $1 and the command line "${@:2}"; sets RC. A
# program that does not end by itself within the limit is a failure (RC 124).
run_program() {
  local dir=$1
  shift
  RC=0
  (cd "$dir" && timeout 180 "$WINE_RUN" --display --prefix "$PREFIX" "${RUN_EXE:-$PROGRAM}" "$@") >"$WORK/run.log" 2>&1 ||
    RC=$?
}

# Writes a configuration file with the core's serialiser: --config NAME in folder DIR, then
# qv_tas's --set/--check arguments.
write_config() {
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir"
  "$QV_TAS" --lib "$LIBQV" --work "$dir" --config "$name" --set viewer= "$@" --save --no-run >/dev/null
  rm -f "$dir/registry.txt"
}

reg_value() {
  wine_cmd reg query 'HKLM\SOFTWARE\Velto\YarmicAPIViewer' /v YarmicTAS 2>/dev/null | tr -d '\r' |
    awk '$1 == "YarmicTAS" { print $3 }'
}

"$WRITER" --tas-session "$C/YarmicData/20240102.AB.qv2" --seconds 120 >/dev/null
"$WRITER" --tas-session "$C/YarmicData/20240102.CD.qv3" --micros --seconds 120 >/dev/null

program_cases() {
  # No decoder library: no dialog, exit 1 (a command line was given, so no message box waits).
  mkdir -p "$C/tas/nolib"
  cp "$EXE" "$C/tas/nolib/"
  RC=0
  (cd "$C/tas/nolib" && timeout 120 "$WINE_RUN" --display --prefix "$PREFIX" "$C/tas/nolib/$(basename "$EXE")" \
    'C:\YarmicData\20240102.AB.qv2' eSPY 9:30 9:31 'C:\tas\nolib\o.csv') >"$WORK/run.log" 2>&1 || RC=$?
  if [ "$RC" = 1 ] && [ ! -e "$C/tas/nolib/QvTAS64" ] && [ ! -e "$C/tas/nolib/o.csv" ]; then
    pass "no decoder library: exit 1, nothing started"
  else
    fail "no decoder library: exit $RC"; cat "$WORK/run.log"
  fi

  # The registry names no configuration: Default.tas is loaded, run (Auto Start) and the program
  # closes itself (Auto Close); a valid load stores the name in HKLM.
  wine_cmd reg delete 'HKLM\SOFTWARE\Velto\YarmicAPIViewer' /f >/dev/null 2>&1 || true
  local d=$C/tas/auto
  write_config "$d/QvTAS64" Default.tas --set 'tape=C:\YarmicData\20240102.AB.qv2' --set 'output=C:\tas\auto\out.csv' \
    --set symbols=e* --set start=9:30 --set stop=9:31 --check 'Auto Start' --check 'Auto Close'
  run_program "$d"
  if [ "$RC" = 0 ] && [ -f "$d/out.csv" ] && grep -q '^TD|' "$d/out.csv"; then
    pass "auto start and auto close: the report written, the program ended by itself with exit 0"
  else
    fail "auto start and auto close: exit $RC"; cat "$WORK/run.log"; ls -l "$d"
  fi
  if [ "$(reg_value)" = "Default.tas" ]; then
    pass "the loaded configuration's name is stored in HKLM"
  else
    fail "registry value YarmicTAS is \"$(reg_value)\""
  fi

  # The registry value picks the configuration; its tape is missing, so the run fails and the
  # program ends with exit 1, the decoder DLL's reason (which names the tape) on standard error.
  write_config "$d/QvTAS64" Mine.tas --set 'tape=C:\YarmicData\20240109.NO.qv2' --set 'output=C:\tas\auto\mine.csv' \
    --set symbols=eIBM --check 'Auto Start' --check 'Auto Close'
  wine_cmd reg add 'HKLM\SOFTWARE\Velto\YarmicAPIViewer' /v YarmicTAS /t REG_SZ /d Mine.tas /f >/dev/null 2>&1
  rm -f "$d/out.csv"
  run_program "$d"
  local reason='decoder ended the run with -4: C:\YarmicData\20240109.NO.qv2: tape not found'
  if [ "$RC" = 1 ] && [ -f "$d/mine.csv" ] && [ ! -e "$d/out.csv" ] && [ "$(reg_value)" = "Mine.tas" ] &&
    tr -d '\r' <"$WORK/run.log" | grep -qF "$reason"; then
    pass "the configuration named in the registry is the one run; its missing tape told with the DLL's reason, exit 1"
  else
    fail "registry-named configuration: exit $RC"; ls -l "$d"; cat "$WORK/run.log"
  fi

  # Five-value command line: this session's tape, symbols, times and output; the stored
  # configuration stays as it was.
  wine_cmd reg delete 'HKLM\SOFTWARE\Velto\YarmicAPIViewer' /f >/dev/null 2>&1 || true
  d=$C/tas/cl
  write_config "$d/QvTAS64" Default.tas --set 'tape=C:\YarmicData\none.qv2' --set 'output=C:\tas\cl\stored.csv' \
    --set symbols=eIBM --check 'Auto Start' --check 'Auto Close'
  local before
  before=$(sha256sum <"$d/QvTAS64/Default.tas")
  run_program "$d" 'C:\YarmicData\20240102.AB.qv2' 'e*' 9:30 9:31:30 'C:\tas\cl\cl.csv'
  if [ -f "$d/cl.csv" ] && [ ! -e "$d/stored.csv" ] && [ "$before" = "$(sha256sum <"$d/QvTAS64/Default.tas")" ]; then
    pass "command line: its output file written, the stored configuration unchanged"
  else
    fail "command line: exit $RC"; ls -l "$d" "$d/QvTAS64"
  fi
}

# Run control over the fake DLL: its log tells what the runs did.
control_cases() {
  local d=$C/tas/control
  mkdir -p "$d/bin"
  cp "$EXE" "$FAKE_DLL" "$d/bin/"
  local exe=$d/bin/$(basename "$EXE")
  export TASFAKE_LOG='C:\tas\control\log.txt'

  # Shut-down (WM_CLOSE) while the run waits for its feed.
  write_config "$d/QvTAS64" Default.tas --set 'tape=C:\YarmicData\20240102.AB.qv2' --set 'output=C:\tas\control\a.csv' \
    --set symbols=e* --check 'Auto Start'
  rm -f "$d/log.txt"
  local t0=$SECONDS
  TASFAKE_ACTIONS=close RUN_EXE=$exe run_program "$d"
  local log
  log=$(tr -d '\r' <"$d/log.txt" 2>/dev/null | tr '\n' ';')
  if [ "$RC" = 2 ] && [ "$log" = "start 1 active=1;woken 1;end 1 rc=1;" ] && [ $((SECONDS - t0)) -lt 30 ]; then
    pass "shut-down during a run: the run woken and stopped, then the program ended with exit 2 ($((SECONDS - t0)) s)"
  else
    fail "shut-down during a run: exit $RC, log: $log"; cat "$WORK/run.log"
  fi

  # Stop, then Run while the stop is under way; Auto Close set.
  write_config "$d/QvTAS64" Default.tas --set 'tape=C:\YarmicData\20240102.AB.qv2' --set 'output=C:\tas\control\b.csv' \
    --set symbols=e* --check 'Auto Start' --check 'Auto Close'
  rm -f "$d/log.txt"
  TASFAKE_ACTIONS=stop-run,end RUN_EXE=$exe run_program "$d"
  log=$(tr -d '\r' <"$d/log.txt" 2>/dev/null | tr '\n' ';')
  if [ "$RC" = 0 ] && [ "$log" = "start 1 active=1;woken 1;end 1 rc=1;start 2 active=1;end 2 rc=0;" ]; then
    pass "Run during a stop: one worker at a time, the stopped run kept the program open, the next one closed it"
  else
    fail "Run during a stop: exit $RC, log: $log"; cat "$WORK/run.log"
  fi
  unset TASFAKE_LOG
}

# The same configuration run by the program under wine and by qv_tas on libqv.so; the reports
# must be byte-identical.
compare_report() {
  local what=$1 tape=$2 start=$3 stop=$4
  shift 4
  local d=$C/tas/$what ref=$WORK/ref-$what
  write_config "$d/QvTAS64" Default.tas --check 'Auto Start' --check 'Auto Close' "$@"
  mkdir -p "$ref"
  cp "$d/QvTAS64/Default.tas" "$ref/"
  "$QV_TAS" --lib "$LIBQV" --work "$ref" "$C/YarmicData/$tape" 'e*,eAAPL+o' "$start" "$stop" "$ref/out.csv" \
    >"$WORK/ref.log" 2>&1 || { fail "$what: qv_tas failed"; cat "$WORK/ref.log"; return; }
  run_program "$d" "C:\\YarmicData\\$tape" 'e*,eAAPL+o' "$start" "$stop" "C:\\tas\\$what\\out.csv"
  if [ "$RC" = 0 ] && [ -s "$ref/out.csv" ] && cmp "$ref/out.csv" "$d/out.csv"; then
    pass "$what: report byte-identical to qv_tas ($(wc -l <"$ref/out.csv") lines)"
  else
    fail "$what: exit $RC"; cat "$WORK/run.log"
  fi
}

report_cases() {
  compare_report qv2 20240102.AB.qv2 9:30 9:32 --check Trades --check 'Regional Qts' --check 'BBO Quotes' \
    --check MMQuotes --check Categories --check 'Exg. Time' --check 'Yarmic Time'
  compare_report qv3 20240102.CD.qv3 9:30:20 9:31:40 --check Trades --check 'Regional Qts' --check MMQuotes \
    --check SRC --check 'SRC minus PTP1' --check PTP1 --check 'Exg. Time'

  # Shut-down in the middle of a run: the report so far is the start of the whole one, in whole
  # lines, and the program ends normally.
  "$WRITER" --tas-session "$C/YarmicData/20240104.LG.qv2" --seconds 7200 --per-second 50 >/dev/null
  local d=$C/tas/mid ref=$WORK/ref-mid
  write_config "$d/QvTAS64" Default.tas --check 'Auto Start' --check Trades --check 'Regional Qts'
  mkdir -p "$ref"
  cp "$d/QvTAS64/Default.tas" "$ref/"
  "$QV_TAS" --lib "$LIBQV" --work "$ref" "$C/YarmicData/20240104.LG.qv2" 'e*' 9:30 24:00 "$ref/out.csv" \
    >/dev/null 2>&1 || fail "mid-run: qv_tas failed"
  rm -f "$d/out.csv"
  (cd "$d" && timeout 120 "$WINE_RUN" --display --prefix "$PREFIX" "$POKE" 'C:\tas\mid\out.csv' 200000) \
    >"$WORK/poke.log" 2>&1 &
  local poke=$!
  run_program "$d" 'C:\YarmicData\20240104.LG.qv2' 'e*' 9:30 24:00 'C:\tas\mid\out.csv'
  local prc=0
  wait "$poke" || prc=$?
  local got full
  got=$(stat -c %s "$d/out.csv" 2>/dev/null || echo 0)
  full=$(stat -c %s "$ref/out.csv")
  if [ "$RC" = 2 ] && [ "$prc" = 0 ] && [ "$got" -ge 200000 ] && [ "$got" -lt "$full" ] &&
    cmp -s -n "$got" "$d/out.csv" "$ref/out.csv" && [ "$(tail -c 2 "$d/out.csv" | od -An -c | tr -d ' ')" = '\r\n' ]; then
    pass "shut-down in the middle of a run: exit 2 (stopped), $got of $full bytes, whole lines, the start of the full report"
  else
    fail "shut-down mid-run: exit $RC, poke $prc, $got of $full bytes"; cat "$WORK/run.log" "$WORK/poke.log"
  fi
}

# Flips the bits MASK of the byte at OFFSET of FILE.
flip_bits() {
  local file=$1 offset=$2 mask=$3 b
  b=$(od -An -tu1 -j "$offset" -N1 "$file" | tr -d ' ')
  printf "$(printf '\\%03o' $((b ^ mask)))" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

# A clean tape, the same tape with one flipped bit inside the window, and one with a flipped bit
# in the check word that closes its last block (read by a run to the end of the tape): the
# program's status line (read from its window once the run has ended) and its report are qv_tas's
# on libqv.so, and its exit code is 0 for the clean tape and 4 for the damaged ones, also in an
# unattended run.
tape_error_cases() {
  cp "$C/YarmicData/20240102.AB.qv2" "$C/YarmicData/20240102.DM.qv2"
  flip_bits "$C/YarmicData/20240102.DM.qv2" 3000 16
  cp "$C/YarmicData/20240102.AB.qv2" "$C/YarmicData/20240102.CW.qv2"
  flip_bits "$C/YarmicData/20240102.CW.qv2" $(($(stat -c %s "$C/YarmicData/20240102.CW.qv2") - 2)) 8
  local tape want_rc stop
  for tape in AB/0/9:31 DM/4/9:31 CW/4/24:00; do
    stop=${tape##*/}
    tape=${tape%/*}
    want_rc=${tape#*/}
    tape=20240102.${tape%/*}.qv2
    local d=$C/tas/errors-${tape:9:2} ref=$WORK/ref-errors-${tape:9:2}
    write_config "$d/QvTAS64" Default.tas --check 'Auto Start'
    mkdir -p "$ref"
    cp "$d/QvTAS64/Default.tas" "$ref/"
    local qrc=0
    "$QV_TAS" --lib "$LIBQV" --work "$ref" "$C/YarmicData/$tape" 'e*' 9:30 "$stop" "$ref/out.csv" >"$WORK/ref.log" 2>&1 ||
      qrc=$?
    local want
    want=$(sed -n 's/^\(Complete.*\): [0-9]* lines.*/\1/p' "$WORK/ref.log")
    [ "$qrc" = "$want_rc" ] && [ -n "$want" ] || { fail "$tape: qv_tas exit $qrc"; cat "$WORK/ref.log"; continue; }
    (cd "$d" && timeout 150 "$WINE_RUN" --display --prefix "$PREFIX" "$POKE" --status) >"$WORK/poke.log" 2>&1 &
    local poke=$!
    run_program "$d" "C:\\YarmicData\\$tape" 'e*' 9:30 "$stop" "C:\\tas\\errors-${tape:9:2}\\out.csv"
    local prc=0
    wait "$poke" || prc=$?
    local got
    got=$(head -n1 "$WORK/poke.log" | tr -d '\r')
    if [ "$RC" = "$want_rc" ] && [ "$prc" = 0 ] && [ "$got" = "$want" ] && cmp -s "$ref/out.csv" "$d/out.csv"; then
      pass "$tape: status \"$got\", exit $RC, the report of qv_tas"
    else
      fail "$tape: exit $RC (want $want_rc), status \"$got\" (want \"$want\"), poke $prc"; cat "$WORK/run.log" "$WORK/poke.log"
    fi
    # Unattended: the exit code tells a script what happened.
    write_config "$d/QvTAS64" Default.tas --check 'Auto Start' --check 'Auto Close'
    run_program "$d" "C:\\YarmicData\\$tape" 'e*' 9:30 "$stop" "C:\\tas\\errors-${tape:9:2}\\auto.csv"
    if [ "$RC" = "$want_rc" ] && cmp -s "$ref/out.csv" "$d/auto.csv"; then
      pass "$tape: Auto Close run ended with exit $RC"
    else
      fail "$tape: Auto Close run ended with exit $RC (want $want_rc)"; cat "$WORK/run.log"
    fi
  done
}

# Status lines of the same situations as qv_tas's messages: a tape that ends before its last
# message (cut short, as while it is written) makes the run wait, which the status line says after
# 2 s; an output that cannot be created is named with the system's reason. tas_poke reads the
# status line and closes the window: the exit code is
# that of the run as it stands then (2: the waiting run stopped by the close, as qv_tas's stop;
# before, 0).
status_cases() {
  local d=$C/tas/status
  head -c -20 "$C/YarmicData/20240102.AB.qv2" >"$C/YarmicData/20240102.CU.qv2"
  write_config "$d/QvTAS64" Default.tas --check 'Auto Start'
  local label tape output prefix want
  while IFS='|' read -r -u 3 label tape output prefix want; do
    (cd "$d" && timeout 150 "$WINE_RUN" --display --prefix "$PREFIX" "$POKE" --wait-status "$prefix") \
      >"$WORK/poke.log" 2>&1 &
    local poke=$!
    run_program "$d" "$tape" 'e*' 9:30 24:00 "$output"
    local prc=0
    wait "$poke" || prc=$?
    local got
    got=$(head -n1 "$WORK/poke.log" | tr -d '\r')
    if [ "$prc" = 0 ] && [[ "$got" == "$prefix"* ]] && [ "$RC" = "$want" ]; then
      pass "$label: status \"$got\", exit $RC"
    else
      fail "$label: status \"$got\" (want \"$prefix...\"), poke $prc, exit $RC (want $want)"; cat "$WORK/run.log" "$WORK/poke.log"
    fi
  done 3<<'CASES'
a tape cut short|C:\YarmicData\20240102.CU.qv2|C:\tas\status\out.csv|Waiting for the tape to grow (Stop ends the run)|2
an output in a folder that does not exist|C:\YarmicData\20240102.AB.qv2|C:\tas\status\none\out.csv|Output file error: |1
CASES
}

# Writes the state cases' tape $1 (further tape writer arguments: "${@:2}"): its blocks end after
# 09:45:00 and 09:46:00, so the save asked for at 09:45 is taken at 09:45.
write_state_tape() {
  "$WRITER" --tas-session "$1" "${@:2}" --seconds 1000 --per-second 4 --pad-after 35100 --pad-after 35160 >/dev/null
}

# Runs the program with tape states kept (Auto Start, Auto Close, trades and regional quotes) in
# the working directory $1 with the command line "${@:2}"; sets RC.
run_keeping_states() {
  local dir=$1
  shift
  write_config "$dir/QvTAS64" Default.tas --check 'Auto Start' --check 'Auto Close' --check 'Use Tape States' \
    --check Trades --check 'Regional Qts'
  run_program "$dir" "$@"
}

# The state of 09:45 kept in the working directory $1 (its path; nothing when there is none).
state_of_0945() {
  ls "$1/QvTAS64"/*0945.qvs 2>/dev/null | head -n1 || true
}

state_cases() {
  write_state_tape "$C/YarmicData/20240103.ST.qv2"
  local d=$C/tas/states
  run_keeping_states "$d" 'C:\YarmicData\20240103.ST.qv2' 'e*' 9:30 24:00 'C:\tas\states\first.csv'
  local states
  states=$(cd "$d/QvTAS64" && ls -- *.qvs 2>/dev/null | tr '\n' ' ') || true
  if [ "$RC" = 0 ] && [[ "$states" == *0945.qvs* ]] && ! ls "$d/QvTAS64"/*.temp >/dev/null 2>&1; then
    pass "tape states kept: $states"
  else
    fail "tape states: exit $RC, files: $states"; ls -l "$d/QvTAS64"
  fi
  [ -n "$states" ] || return 0
  local ref=$WORK/ref-states
  mkdir -p "$ref"
  cp "$d/QvTAS64/Default.tas" "$ref/"
  "$QV_TAS" --lib "$LIBQV" --work "$ref" --uncheck 'Use Tape States' "$C/YarmicData/20240103.ST.qv2" 'e*' 9:46 24:00 \
    "$ref/fresh.csv" >/dev/null 2>&1 || fail "states: qv_tas failed"
  run_program "$d" 'C:\YarmicData\20240103.ST.qv2' 'e*' 9:46 24:00 'C:\tas\states\resumed.csv'
  if [ "$RC" = 0 ] && [ -s "$ref/fresh.csv" ] && cmp "$ref/fresh.csv" "$d/resumed.csv"; then
    pass "a run resumed from a tape state equals a fresh run ($(wc -l <"$ref/fresh.csv") lines)"
  else
    fail "resumed run: exit $RC"; cat "$WORK/run.log"
  fi

  # A damaged state file is set aside ("….bad") and the run starts from the tape instead.
  local state
  state=$(state_of_0945 "$d")
  [ -n "$state" ] || return 0
  head -c 1000 "$state" >"$WORK/part.qvs"
  mv "$WORK/part.qvs" "$state"
  run_program "$d" 'C:\YarmicData\20240103.ST.qv2' 'e*' 9:46 24:00 'C:\tas\states\again.csv'
  if [ "$RC" = 0 ] && [ -f "$state.bad" ] && cmp "$ref/fresh.csv" "$d/again.csv"; then
    pass "a damaged tape state is set aside and the tape runs from its start"
  else
    fail "damaged tape state: exit $RC"; ls -l "$d/QvTAS64"
  fi

  # Whatever else stands at the state's name and is not a sound state of this tape: set aside
  # (its bytes kept in "….bad"), never a hang or a failed run, and the same report. Before the
  # program checked the header, the short files were read as a tape still being written (the run
  # waited until killed) and the longer ones failed every run.
  [ -f "$state" ] || { fail "no state of 09:45 after the run from the tape"; return 0; }
  local good=$WORK/good.qvs
  cp "$state" "$good"
  write_state_tape "$C/YarmicData/20240104.ST.qv2" --seed 12
  local o=$C/tas/states-other
  run_keeping_states "$o" 'C:\YarmicData\20240104.ST.qv2' 'e*' 9:30 24:00 'C:\tas\states-other\o.csv'
  local other
  other=$(state_of_0945 "$o")
  [ -n "$other" ] || fail "no state of the other tape: exit $RC"
  # Another tape of the same date and permission set, outside the tape folder: its state's header
  # is that of this tape's states, so only the decoder can tell them apart. The DLL resumes it
  # from its own path while it is there (those are not this tape's lines), and refuses it (one
  # Error status, -4) once that tape is gone, or cut before the saved position.
  local s=$C/tas/states-same
  mkdir -p "$s/tape"
  write_state_tape "$s/tape/20240103.ST.qv2" --seed 12
  cp "$s/tape/20240103.ST.qv2" "$WORK/same-day.qv2"
  run_keeping_states "$s" 'C:\tas\states-same\tape\20240103.ST.qv2' 'e*' 9:30 24:00 'C:\tas\states-same\s.csv'
  local sameday
  sameday=$(state_of_0945 "$s")
  [ -n "$sameday" ] || fail "no state of the other tape of the same date: exit $RC"
  local kind
  for kind in empty random300 header random5000 cut other-tape same-day-tape same-day-tape-gone same-day-tape-cut; do
    cp "$WORK/same-day.qv2" "$s/tape/20240103.ST.qv2"
    case $kind in
      empty) : >"$WORK/case.qvs" ;;
      random300) head -c 300 /dev/urandom >"$WORK/case.qvs" ;;
      header) head -c 20 "$good" >"$WORK/case.qvs" ;;
      random5000) head -c 5000 /dev/urandom >"$WORK/case.qvs" ;;
      cut) head -c $(($(stat -c %s "$good") / 2)) "$good" >"$WORK/case.qvs" ;;
      other-tape) [ -n "$other" ] || continue; cp "$other" "$WORK/case.qvs" ;;
      same-day-tape*) [ -n "$sameday" ] || continue; cp "$sameday" "$WORK/case.qvs" ;;
    esac
    case $kind in
      same-day-tape-gone) rm "$s/tape/20240103.ST.qv2" ;;
      same-day-tape-cut) head -c $(($(stat -c %s "$WORK/same-day.qv2") / 3)) "$WORK/same-day.qv2" >"$s/tape/20240103.ST.qv2" ;;
    esac
    cp "$WORK/case.qvs" "$state"
    rm -f "$state.bad" "$state.bad.1" "$d/case.csv"
    # A file set aside earlier is never replaced: this one takes the next free name.
    echo "set aside earlier" >"$state.bad"
    run_program "$d" 'C:\YarmicData\20240103.ST.qv2' 'e*' 9:46 24:00 'C:\tas\states\case.csv'
    if [ "$RC" = 0 ] && cmp -s "$WORK/case.qvs" "$state.bad.1" && [ "$(cat "$state.bad")" = "set aside earlier" ] &&
      cmp -s "$ref/fresh.csv" "$d/case.csv"; then
      pass "state file ($kind) set aside as .bad.1 beside an earlier .bad, the same report"
    else
      fail "state file ($kind): exit $RC"; ls -l "$d/QvTAS64"; cat "$WORK/run.log"
    fi
  done

  # A save asked for at 09:30 on a tape of one block is captured only at its end (24:00): no
  # state file is kept for it.
  local e=$C/tas/states-end
  write_config "$e/QvTAS64" Default.tas --check 'Auto Start' --check 'Auto Close' --check 'Use Tape States'
  run_program "$e" 'C:\YarmicData\20240102.AB.qv2' 'e*' 9:30 24:00 'C:\tas\states-end\e.csv'
  local left
  left=$(cd "$e/QvTAS64" && ls -- *.qvs *.temp 2>/dev/null | tr '\n' ' ') || true
  if [ "$RC" = 0 ] && [ -z "$left" ]; then
    pass "no state kept for a save past the tape's end"
  else
    fail "save past the tape's end: exit $RC, files: $left"
  fi
}

# Runs the program (working directory $1, command line "${@:3}") while tas_poke answers its message
# box; $2 is --then-close (close the window once the box is answered) or "". Sets RC and BOX (the
# box's text, one line).
run_with_box() {
  local dir=$1 then=$2
  shift 2
  rm -f "$C/tas/box.txt"
  # shellcheck disable=SC2086
  (cd "$dir" && timeout 120 "$WINE_RUN" --display --prefix "$PREFIX" "$POKE" --box 'C:\tas\box.txt' $then) \
    >"$WORK/poke.log" 2>&1 &
  local poke=$!
  run_program "$dir" "$@"
  wait "$poke" || true
  BOX=$(tr -d '\r' <"$C/tas/box.txt" 2>/dev/null | tr '\n' ' ') || true
  rm -f "$C/tas/box.txt"
}

# Runs the program (working directory $1, command line "${@:2}") unattended: it must end by itself
# within a bounded wait (a box or a hang holds it until the limit: RC 124). Sets RC and ERR (what
# it wrote to its standard error, one line).
run_unattended() {
  local dir=$1
  shift
  RC=0
  (cd "$dir" && timeout 60 "$WINE_RUN" --display --prefix "$PREFIX" "$PROGRAM" "$@") >"$WORK/run.log" 2>&1 || RC=$?
  ERR=$(tr -d '\r' <"$WORK/run.log" | tr '\n' ' ')
}

refusal_cases() {
  local tape='C:\YarmicData\20240102.AB.qv2' d=$C/tas/refuse
  # Auto Start without Auto Close: the box waits for tas_poke, which then closes the window.
  write_config "$d/QvTAS64" Default.tas --set "tape=$tape" --set 'output=C:\tas\refuse\out.csv' --set symbols=eAAPL \
    --check 'Auto Start'
  echo eAAPL >"$d/aapl.txt"
  seq -f 'eZ%.0f' 16384 >"$d/big.txt"
  echo eAAPL >>"$d/big.txt"
  printf 'eIBM\n\0eAAPL\n' >"$d/zero.txt"
  : >"$d/empty.txt"
  local long
  long="eAAPL,$(head -c 8186 /dev/zero | tr '\0' e)"
  sums() {
    sha256sum "$C/YarmicData/20240102.AB.qv2" "$d/QvTAS64/Default.tas" "$d/aapl.txt" "$d/big.txt"
    ls -A "$d" "$d/QvTAS64"
  }
  # A set-aside file whose short (8.3) name does not tell its kind: found by file identity.
  echo "set aside" >"$d/QvTAS64/Default.tas.bad.1"
  local short
  short=$(cd "$d" && "$WINE_RUN" --prefix "$PREFIX" "$POKE" --short 'C:\tas\refuse\QvTAS64\Default.tas.bad.1' |
    tr -d '\r') || true
  [[ "$short" == *'~'* ]] || fail "no short name for Default.tas.bad.1: \"$short\""
  local before
  before=$(sums)
  # label | exit | text of the box | symbols | start | stop | output
  while IFS='|' read -r -u 3 label want text symbols start stop output; do
    [ "$symbols" = LONG ] && symbols=$long
    [ "$output" = SHORT ] && output=$short
    rm -f "$d/out.csv"
    run_with_box "$d" --then-close "$tape" "$symbols" "$start" "$stop" "$output"
    if [ "$RC" = "$want" ] && [[ "$BOX" == *"$text"* ]] && [ "$before" = "$(sums)" ] && [ ! -e "$d/out.csv" ] &&
      [ ! -e "$d/QvTAS64/Default.tas.tmp" ]; then
      pass "$label: told in a box, exit $RC, nothing touched"
    else
      fail "$label: exit $RC (want $want), box: $BOX"; cat "$WORK/run.log"; ls -l "$d" "$d/QvTAS64"
    fi
  done 3<<'CASES'
output is the tape, spelt differently|1|is the tape|e*|9:30|9:31|c:\yarmicdata\..\YARMICDATA\20240102.ab.qv2
output is the stored configuration|1|is the configuration file|e*|9:30|9:31|C:\tas\refuse\QvTAS64\DEFAULT.TAS
output is the symbol list file|1|is the symbol list file|C:\tas\refuse\aapl.txt|9:30|9:31|c:\tas\refuse\AAPL.txt
output is a tape-state name in the working folder|1|is a tape-state file of the working folder|e*|9:30|9:31|c:\tas\refuse\qvtas64\20240102.AB.0930.QVS
output is another configuration name in the working folder|1|is a configuration file of the working folder|e*|9:30|9:31|C:\tas\refuse\QvTAS64\Other.tas
output is a set-aside name in the working folder|1|is a set-aside file of the working folder|e*|9:30|9:31|C:\tas\refuse\QvTAS64\Default.tas.bad.3
output is a tape-state name with a trailing dot|1|is a tape-state file of the working folder|e*|9:30|9:31|C:\tas\refuse\QvTAS64\new.qvs.
output is a name being saved with a trailing dot|1|is a file the program writes while saving of the working folder|e*|9:30|9:31|C:\tas\refuse\QvTAS64\x.temp.
output is a configuration name with trailing dots|1|is a configuration file of the working folder|e*|9:30|9:31|C:\tas\refuse\qvtas64\other.tas..
output is a tape-state name with its data stream named|1|is a tape-state file of the working folder|e*|9:30|9:31|C:\tas\refuse\QvTAS64\new.qvs::$DATA
output is a set-aside file by its short name|1|is a set-aside file of the working folder|e*|9:30|9:31|SHORT
a list file of 16,385 symbols|3|names 16,385 symbols; a run holds at most 16,384|C:\tas\refuse\big.txt|9:30|9:31|C:\tas\refuse\out.csv
a list file that does not exist|3|cannot be read: it does not exist|C:\tas\refuse\lists\none.txt|9:30|9:31|C:\tas\refuse\out.csv
a list file with a NUL byte|3|holds a NUL byte (at byte 5): it is no text list|C:\tas\refuse\zero.txt|9:30|9:31|C:\tas\refuse\out.csv
an empty list file|3|names no symbol|C:\tas\refuse\empty.txt|9:30|9:31|C:\tas\refuse\out.csv
a command-line list longer than its field|3|its field holds 8191|LONG|9:30|9:31|C:\tas\refuse\out.csv
a start of 24:00|3|Start time "24:00" is not a time of day from 00:00 to 23:59:59|e*|24:00|24:00|C:\tas\refuse\out.csv
a start of 24:30|3|Start time "24:30" is not a time of day|e*|24:30|24:40|C:\tas\refuse\out.csv
CASES

  # Names that Windows opens without their trailing blanks and dots, from the configuration's
  # output field (a command line is cut at blanks): refused as the names without them, nothing
  # written in the working folder. Unattended (Auto Close): no box, the reason on standard error.
  local e=$C/tas/blanks out
  for out in 'C:\tas\blanks\QvTAS64\new.qvs ' 'C:\tas\blanks\QvTAS64\x.tas . .' 'C:\tas\blanks\QvTAS64\y.tmp. '; do
    rm -rf "$e"
    write_config "$e/QvTAS64" Default.tas --set "tape=$tape" --set "output=$out" --set symbols=eAAPL \
      --check 'Auto Start' --check 'Auto Close'
    local listed
    listed=$(ls -A "$e/QvTAS64")
    run_unattended "$e"
    if [ "$RC" = 1 ] && [[ "$ERR" == *"of the working folder"* ]] && [ "$listed" = "$(ls -A "$e/QvTAS64")" ]; then
      pass "output \"$out\": told on standard error, no box, exit 1, nothing written"
    else
      fail "output \"$out\": exit $RC, standard error: $ERR"; ls -l "$e/QvTAS64"
    fi
  done

  # A stored configuration that cannot be loaded (one byte short): the box names it and says why;
  # closing the window leaves it as it was (no save over it), exit 3.
  d=$C/tas/damaged
  write_config "$d/QvTAS64" Default.tas --set "tape=$tape" --set symbols=eAAPL
  head -c 10059 "$d/QvTAS64/Default.tas" >"$WORK/short.tas"
  cp "$WORK/short.tas" "$d/QvTAS64/Default.tas"
  run_with_box "$d" --then-close
  if [ "$RC" = 3 ] && [[ "$BOX" == *'QvTAS64\Default.tas" cannot be loaded: it ends after 10055 bytes'* ]] &&
    cmp -s "$WORK/short.tas" "$d/QvTAS64/Default.tas" && [ ! -e "$d/QvTAS64/Default.tas.bad" ]; then
    pass "a configuration that cannot be loaded: told in a box, kept through a close, exit 3"
  else
    fail "damaged configuration: exit $RC, box: $BOX"; ls -l "$d/QvTAS64"
  fi

  # A stored configuration whose length word is 0 (the rest intact) is no configuration: told in a
  # box, kept through a close, exit 3; before, the defaults were saved over it without a word.
  d=$C/tas/lengthzero
  write_config "$d/QvTAS64" Default.tas --set "tape=$tape" --set symbols=eAAPL
  { head -c 4 /dev/zero; tail -c +5 "$d/QvTAS64/Default.tas"; } >"$WORK/zero.tas"
  cp "$WORK/zero.tas" "$d/QvTAS64/Default.tas"
  run_with_box "$d" --then-close
  if [ "$RC" = 3 ] && [[ "$BOX" == *'Default.tas" cannot be loaded: its length word is 0, not the 10056'* ]] &&
    cmp -s "$WORK/zero.tas" "$d/QvTAS64/Default.tas" && [ ! -e "$d/QvTAS64/Default.tas.bad" ]; then
    pass "a configuration with length word 0: told in a box, kept through a close, exit 3"
  else
    fail "configuration with length word 0: exit $RC, box: $BOX"; ls -l "$d/QvTAS64"
  fi

  # The registry names a file outside the working folder: a warning (on standard error: Auto
  # Close), then Default.tas runs (Auto Start) and its name replaces the value; the file outside
  # is left alone.
  d=$C/tas/regname
  write_config "$d/QvTAS64" Default.tas --set "tape=$tape" --set 'output=C:\tas\regname\out.csv' --set symbols=eAAPL \
    --check 'Auto Start' --check 'Auto Close'
  echo "the user's own file" >"$d/victim.txt"
  wine_cmd reg add 'HKLM\SOFTWARE\Velto\YarmicAPIViewer' /v YarmicTAS /t REG_SZ /d '..\victim.txt' /f >/dev/null 2>&1
  run_unattended "$d"
  if [ "$RC" = 0 ] && [[ "$ERR" == *'stored configuration name "..\victim.txt" is not a plain file name'* ]] &&
    [ "$(cat "$d/victim.txt")" = "the user's own file" ] && grep -q '^TD|' "$d/out.csv" &&
    [ "$(reg_value)" = "Default.tas" ]; then
    pass "a registry value naming a file outside the working folder: ignored with a warning, Default.tas run"
  else
    fail "registry value outside the working folder: exit $RC, standard error: $ERR, value $(reg_value)"; ls -l "$d"
  fi
  wine_cmd reg delete 'HKLM\SOFTWARE\Velto\YarmicAPIViewer' /f >/dev/null 2>&1 || true
}

# A run that cannot start under Auto Start and Auto Close ends the program by itself: no box, the
# reason on standard error, exit 1 (3 after a value that cannot be taken). Before, an output that
# could not be created left the window open with the reason in its status line, until someone
# closed it. Without Auto Close the output failures are told in a box.
unattended_cases() {
  local tape='C:\YarmicData\20240102.AB.qv2' d=$C/tas/unattended
  mkdir -p "$d"
  # Another program holds this output open without sharing until the release file exists.
  rm -f "$d/release"
  (cd "$d" && timeout 300 "$WINE_RUN" --display --prefix "$PREFIX" "$POKE" --hold 'C:\tas\unattended\held.csv' \
    'C:\tas\unattended\release') >"$WORK/hold.log" 2>&1 &
  local holder=$!
  for _ in $(seq 600); do [ -e "$d/held.csv" ] && break; sleep 0.1; done
  [ -e "$d/held.csv" ] || fail "the holder did not create its file"
  local label want reason start output mode
  for mode in unattended box; do
    while IFS='|' read -r -u 3 label want reason start output; do
      if [ "$mode" = unattended ]; then
        write_config "$d/QvTAS64" Default.tas --check 'Auto Start' --check 'Auto Close'
        run_unattended "$d" "$tape" eAAPL "$start" 9:31 "$output"
        if [ "$RC" = "$want" ] && [[ "$ERR" == *"$reason"* ]]; then
          pass "$label, unattended: ended by itself with exit $RC, no box, the reason on standard error"
        else
          fail "$label, unattended: exit $RC (want $want; 124: still open), standard error: $ERR"
        fi
      elif [ "$want" = 1 ]; then
        write_config "$d/QvTAS64" Default.tas --check 'Auto Start' --uncheck 'Auto Close'
        run_with_box "$d" --then-close "$tape" eAAPL "$start" 9:31 "$output"
        if [ "$RC" = 1 ] && [[ "$BOX" == *"$reason"* ]] && [[ "$BOX" == *"The run was not started."* ]]; then
          pass "$label, without Auto Close: told in a box, exit 1 once closed"
        else
          fail "$label, without Auto Close: exit $RC, box: $BOX"; cat "$WORK/run.log"
        fi
      fi
    done 3<<'CASES'
an output in a folder that does not exist|1|C:\tas\unattended\none\out.csv" cannot be written: |9:30|C:\tas\unattended\none\out.csv
an output held open without sharing by another program|1|C:\tas\unattended\held.csv" cannot be written: |9:30|C:\tas\unattended\held.csv
an output named outside the ANSI code page|1|.csv" cannot be written: |9:30|C:\tas\unattended\報告.csv
an output that is the tape|1|is the tape|9:30|C:\YarmicData\20240102.AB.qv2
a start of 24:00|3|Start time "24:00" is not a time of day|24:00|C:\tas\unattended\out.csv
CASES
  done
  : >"$d/release"
  wait "$holder" || fail "the holder of the output ended with an error"
  if [ -e "$d/out.csv" ] || [ -e "$d/none" ] || [ -s "$d/held.csv" ]; then
    fail "a run that did not start wrote its output"; ls -l "$d"
  fi
}

# A report larger than a disk of 2 MiB (a tmpfs mounted over a folder of the prefix's drive C:):
# qv_tas fills it first, with the same configuration, and its report is kept aside; then the
# program fills it unattended.
disk_cases() {
  local d=$C/tas/disk ref=$WORK/ref-disk
  local drive=$d/drive
  mkdir -p "$drive" "$ref"
  mount -t tmpfs -o size=2m tmpfs "$drive" || { echo "tas-wine-test.sh: skipped: no tmpfs can be mounted"; exit 77; }
  "$WRITER" --tas-session "$C/YarmicData/20240104.LG.qv2" --seconds 7200 --per-second 50 >/dev/null
  write_config "$d/QvTAS64" Default.tas --check 'Auto Start' --check 'Auto Close' --check Trades --check 'Regional Qts'
  cp "$d/QvTAS64/Default.tas" "$ref/"
  local qrc=0
  "$QV_TAS" --lib "$LIBQV" --work "$ref" "$C/YarmicData/20240104.LG.qv2" 'e*' 9:30 24:00 "$drive/out.csv" \
    >"$WORK/ref.log" 2>&1 || qrc=$?
  mv "$drive/out.csv" "$ref/out.csv"
  local want
  want=$(stat -c %s "$ref/out.csv")
  if [ "$qrc" != 1 ] || [ "$want" -lt 1000000 ] || ! grep -q 'No space left on device' "$WORK/ref.log"; then
    fail "qv_tas on the full disk: exit $qrc, $want bytes"; cat "$WORK/ref.log"
    return
  fi
  run_unattended "$d" 'C:\YarmicData\20240104.LG.qv2' 'e*' 9:30 24:00 'C:\tas\disk\drive\out.csv'
  local got
  got=$(stat -c %s "$drive/out.csv" 2>/dev/null || echo 0)
  if [ "$RC" = 1 ] && cmp -s "$ref/out.csv" "$drive/out.csv" &&
    [[ "$ERR" == *'output file "C:\tas\disk\drive\out.csv" could not be written: '?*'; the report ends with the last whole line written before.'* ]]; then
    pass "a full disk: exit 1, the reason on standard error, $got bytes in whole lines, as qv_tas leaves them"
  else
    fail "a full disk: exit $RC, $got bytes (qv_tas: $want), ending $(tail -c 40 "$drive/out.csv" | od -An -c | tr -s ' ' | tail -n 2)"
    echo "standard error: $ERR"
  fi
  umount "$drive"
}

case $SET in
  disk) disk_cases ;;
  program) program_cases; control_cases ;;
  reports) report_cases; tape_error_cases; status_cases ;;
  states) state_cases ;;
  refusals) refusal_cases ;;
  unattended) unattended_cases ;;
  *) echo "tas-wine-test.sh: unknown set $SET" >&2; exit 2 ;;
esac
if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS case(s) failed"
  exit 1
fi
echo "all cases passed"
