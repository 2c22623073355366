#!/usr/bin/env bash
# Runs the Java tests under `java -Xcheck:jni` and fails on any JNI warning or fatal error.
#   run_suite.sh suite     - the main suite (YarmicTests) in one JVM
#   run_suite.sh variants  - each variant of the class in a JVM of its own
# Environment: JAVA, JAVA_CLASSES, JAVA_VARIANTS, YARMIC_JAVA_LIB, QV_FAKE_FULL, QV_FAKE_NOEXCL, QV_FAKE_JAVA,
# QV_LIBQV, QV_REPLAY, QV_TAPEWRITER, QV_MIXED_TAPE, QV_C_RESUME.
set -uo pipefail
java=${JAVA:-java}
mode=${1:-suite}
work=$(mktemp -d "${TMPDIR:-/tmp}/yarmic-java-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

check_log() {  # <log> : no JNI warnings
  if grep -E 'WARNING in native method|FATAL ERROR|JNI local refs|Warning: JNI|WARNING: JNI' "$1" >/dev/null; then
    echo "JNI check reported problems:"
    grep -n -E -A3 'WARNING in native method|FATAL ERROR|JNI local refs|Warning: JNI|WARNING: JNI' "$1" | head -40
    return 1
  fi
  return 0
}

run_jvm() {  # <log> <classpath> <main> args...
  local log=$1 cp=$2 main=$3
  shift 3
  "$java" -Xcheck:jni -Xss4m -Dyarmic.lib="$YARMIC_JAVA_LIB" -cp "$cp" "$main" "$@" >"$log" 2>&1
  local rc=$?
  cat "$log"
  return $rc
}

case "$mode" in
  suite)
    run_jvm "$work/suite.log" "$JAVA_CLASSES" net.velto.YarmicTests \
      "$QV_FAKE_FULL" "$QV_FAKE_NOEXCL" "$QV_FAKE_JAVA" "$QV_LIBQV" "$QV_REPLAY" "$QV_TAPEWRITER" "$QV_MIXED_TAPE" "$QV_C_RESUME" "$work" || status=1
    check_log "$work/suite.log" || status=1
    ;;
  variants)
    passed=0 failed=0
    for v in nomethod heap small bigendian readonly; do
      if run_jvm "$work/$v.log" "$JAVA_VARIANTS/$v/classes" net.velto.VariantMain "$QV_FAKE_FULL" "$v" &&
         check_log "$work/$v.log"; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
        status=1
      fi
    done
    echo "$passed passed, $failed failed"
    ;;
  *)
    echo "usage: run_suite.sh suite|variants" >&2
    exit 2
    ;;
esac
exit $status
