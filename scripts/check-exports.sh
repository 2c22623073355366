#!/usr/bin/env bash
# The decoder library exports only sYarmic* names: no allocation operators, no std symbols.
set -euo pipefail
lib=${1:-build/libqv.so}
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^sYarmic' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports in $lib:"; echo "$bad"; exit 1
fi
echo "$lib exports:"; nm -D --defined-only "$lib" | awk '{print "  " $3}'

# A library that clients dlopen must not need static TLS (glibc keeps only a small reserve for it).
if readelf -dW "$lib" | grep -q STATIC_TLS; then
  echo "$lib needs static TLS (initial-exec thread-locals): dlopen would fail in many hosts"; exit 1
fi
