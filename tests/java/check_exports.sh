#!/usr/bin/env bash
# The Java library exports exactly the natives that the JVM looks up for the test class: the
# names in the header `javac -h` made from it (both overloads of FilterSymbols and
# ExcludeSymbols in their long form, none in the short one), and nothing else; it does not link
# a decoder library. Environment: YARMIC_JAVA_LIB, JAVA_HEADER, NM (optional).
set -euo pipefail
lib=${YARMIC_JAVA_LIB:?} header=${JAVA_HEADER:?}
nm_tool=${NM:-nm}
fail=0
want=$(grep -o 'Java_net_velto_YarmicClass_[A-Za-z0-9_]*' "$header" | sort -u)
have=$("$nm_tool" -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
if [ "$want" != "$have" ]; then
  echo "exported names differ from the javac header:"
  diff <(echo "$want") <(echo "$have") || true
  fail=1
fi
n=$(echo "$want" | wc -l)
if [ "$n" -ne 26 ]; then
  echo "the header names $n natives, not 26"
  fail=1
fi
for m in FilterSymbols ExcludeSymbols; do
  for suffix in ___3Ljava_lang_String_2 __Ljava_lang_String_2; do
    grep -qx "Java_net_velto_YarmicClass_${m}${suffix}" <<<"$have" || { echo "missing ${m}${suffix}"; fail=1; }
  done
  if grep -qx "Java_net_velto_YarmicClass_${m}" <<<"$have"; then
    echo "short name ${m} exported"
    fail=1
  fi
done
if grep -q 'libqv' <<<"$(ldd "$lib")"; then
  echo "libYarmicJava links a decoder library"
  fail=1
fi
if [ $fail -eq 0 ]; then
  echo "26 natives exported, matching the javac header"
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
fi
exit $fail
