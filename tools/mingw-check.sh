#!/usr/bin/env bash
# Compiles the portable decoder sources (runtime, later the LZ codec and the decoder core's
# portable units) with the mingw-w64 cross compilers, 64-bit and 32-bit, into static libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
srcs=(decoder/runtime/*.cpp)
# Other folders name their portable units in a portable.list (one path per line).
for list in decoder/*/portable.list; do
  [ -f "$list" ] || continue
  while IFS= read -r line; do
    [ -n "$line" ] && [ "${line#\#}" = "$line" ] && srcs+=("$line")
  done < "$list"
done
for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  objs=()
  for s in "${srcs[@]}"; do
    [ -f "$s" ] || continue
    o="$out/$triple-$(basename "$s" .cpp).o"
    $triple-g++-posix -std=c++20 -Wall -Wextra -Werror=format -O2 -I. -Iinclude -c "$s" -o "$o"
    objs+=("$o")
  done
  $triple-ar rcs "$out/libqv_runtime_$triple.a" "${objs[@]}"
  echo "$triple: ${#objs[@]} portable units compiled"
done
# The time-and-sales core (the Windows program is 64-bit only).
ts=0
for s in timeandsales/core/*.cpp; do
  x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror=format -O2 -DYARMIC_WRAPPER_REDUCED \
    -Iinclude -Isdk -Itimeandsales/core -c "$s" -o "$out/ts-$(basename "$s" .cpp).o"
  ts=$((ts + 1))
done
echo "x86_64-w64-mingw32: $ts time-and-sales core units compiled"
