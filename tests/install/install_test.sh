#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds a small C consumer against it both ways
# (CMake's find_package and pkg-config) and runs both on a sample tape: each must decode it and
# both must report the same.
# Usage: install_test.sh BUILD_DIR TAPEWRITER
set -euo pipefail
build=$1
writer=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/qv/YarmicAPI.h"
test -L "$prefix/lib/libqv.so"
soname=$(objdump -p "$prefix/lib/libqv.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libqv.so.3" ] || { echo "soname $soname"; exit 1; }

cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
cc -std=c11 -Wall -Wextra -Werror -o "$work/pc-consumer" "$here/consumer/consumer.c" $(pkg-config --cflags --libs qv)

"$writer" --sample "$work/20240102.sample.qv1" >/dev/null
a=$(LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer" "$work/20240102.sample.qv1")
b=$(LD_LIBRARY_PATH=$prefix/lib "$work/pc-consumer" "$work/20240102.sample.qv1")
echo "find_package: $a"
echo "pkg-config:   $b"
[ "$a" = "$b" ]
case "$a" in *"result 0"*) ;; *) exit 1 ;; esac
