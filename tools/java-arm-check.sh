#!/usr/bin/env bash
# Cross-compiles the Java library (libYarmicJava.so, the delivered 64-bit ARM build) with Debian's
# aarch64 cross compiler, then checks with the cross binutils that the file is AArch64 and that it
# exports exactly the natives the JVM looks up for the test class net.velto.YarmicClass (the names
# in the header `javac -h` makes from it). JNI headers are the same on every architecture, so the
# host JDK's are used; the cross toolchain lacks the header-only hash maps, so their folder is
# added on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${AARCH64_CXX:-aarch64-linux-gnu-g++}
NM=${AARCH64_NM:-aarch64-linux-gnu-nm}
READELF=${AARCH64_READELF:-aarch64-linux-gnu-readelf}
for tool in "$CXX" "$NM" "$READELF" javac; do
  command -v "$tool" >/dev/null || { echo "java-arm-check: $tool not found" >&2; exit 1; }
done
java_home=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
[ -f "$java_home/include/jni.h" ] || { echo "java-arm-check: no jni.h under $java_home" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/hashmap" "$out/classes" "$out/include"
ln -s /usr/include/tsl "$out/hashmap/tsl"

"$CXX" -std=c++20 -O2 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra -Werror \
  -I. -Isdk -Iinclude -I"$java_home/include" -I"$java_home/include/linux" -I"$out/hashmap" \
  -shared -o "$out/libYarmicJava.so" bindings/java/YarmicJava.cpp bindings/java/YarmicJavaBridge.cpp \
  -Wl,--version-script=bindings/java/YarmicJava.map -Wl,--no-undefined -ldl

machine=$("$READELF" -h "$out/libYarmicJava.so" | awk -F: '/Machine:/ {gsub(/^ +/, "", $2); print $2}')
if [ "$machine" != "AArch64" ]; then
  echo "java-arm-check: built for '$machine', not AArch64" >&2
  exit 1
fi

javac -d "$out/classes" -h "$out/include" tests/java/net/velto/YarmicClass.java
want=$(grep -o 'Java_net_velto_YarmicClass_[A-Za-z0-9_]*' "$out/include/net_velto_YarmicClass.h" | sort -u)
have=$("$NM" -D --defined-only "$out/libYarmicJava.so" | awk '{print $3}' | grep -v '^$' | sort -u)
if [ "$want" != "$have" ]; then
  echo "java-arm-check: exported names differ from the javac header:" >&2
  diff <(echo "$want") <(echo "$have") >&2 || true
  exit 1
fi
echo "libYarmicJava.so for AArch64: $(echo "$have" | wc -l) natives exported, matching the javac header"
