#!/usr/bin/env bash
# How the soak itself ends, as a scheduler meets it: a numeric option that is not a whole number in
# its range is refused with exit 2 and a line that names the option (it used to abort with an
# uncaught exception, or, for --seconds -1, to test nothing and report "faults: none"); a soak
# that gets SIGTERM while it runs ends every process it started, prints its figures with a line
# that says it was stopped, removes /tmp/qvsoak<pid>, and ends by SIGTERM (or with 1 when it found
# faults), never with 0 (it used to die at once, leaving an empty /tmp/qvsoak<pid> and no figures).
#
#   soak-ends.sh QV_SOAK [SOAK OPTIONS...]   (the options go to the run that gets SIGTERM)
set -u
soak=$1
shift
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# ---- bad values: exit 2 before anything is set up
for args in "--seconds abc" "--seconds -1" "--seconds 0" "--seconds 1.5" "--seed 12x" "--readers -3" \
  "--readers 62" "--ring x" "--ring 1" "--messages 1e6" "--pace-ms 0" "--namespaces 0" "--silence-ms ''"; do
  err=$(eval "\"$soak\" $args" 2>&1 >/dev/null)
  code=$?
  option=${args%% *}
  [ "$code" -eq 2 ] || fail "$args: exit $code, not 2"
  case $err in
    *"$option"*"is not a whole number from"*) ;;
    *) fail "$args: no line that names $option: $err" ;;
  esac
done

# ---- SIGTERM while it runs (needs root and namespaces: skipped where the soak is)
out=$(mktemp /tmp/qvsoakends.XXXXXX)
"$soak" --seconds 600 --seed 5 "$@" >"$out" 2>&1 &
pid=$!
started=0
for _ in $(seq 1 1200); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if grep -q "feed start 1 " "$out"; then
    started=1
    break
  fi
  sleep 0.1
done
if [ "$started" -eq 0 ]; then
  wait "$pid"
  code=$?
  if [ "$code" -eq 77 ]; then
    cat "$out"
    rm -f "$out"
    [ "$failed" -eq 0 ] && exit 77
    exit 1
  fi
  fail "the soak did not start its feed (exit $code)"
  cat "$out"
  rm -f "$out"
  exit 1
fi
[ -d "/tmp/qvsoak$pid" ] || fail "no work folder /tmp/qvsoak$pid while the soak runs"
sleep 2
kill -TERM "$pid"
# It ends within a minute, whatever the load (every wait of its end is bounded).
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the soak still runs a minute after its SIGTERM"
  kill -KILL "$pid"
fi
wait "$pid"
code=$?
[ "$code" -eq 143 ] || [ "$code" -eq 1 ] || fail "after SIGTERM: exit $code (not ended by SIGTERM, nor 1 for faults)"
grep -q "^qv_soak summary" "$out" || fail "no figures after SIGTERM"
grep -q "^stopped by SIGTERM after [0-9]* s of the 600 s asked" "$out" || fail "the figures do not say the soak was stopped"
[ "$code" -ne 1 ] || grep -q "^faults by kind" "$out" || fail "exit 1 without faults listed"
[ ! -e "/tmp/qvsoak$pid" ] || fail "/tmp/qvsoak$pid is left behind"
if [ "$failed" -ne 0 ]; then
  cat "$out"
fi
rm -f "$out"
exit "$failed"
