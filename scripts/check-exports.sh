#!/usr/bin/env bash
# The decoder library exports only sYarmic* names: no allocation operators, no std symbols.
# With --macos (the macOS configuration): the 24 sYarmic names and the six replaced allocation
# operators, new, new[], delete, delete[] and the sized deletes, and nothing else.
set -euo pipefail
macos=0
if [ "${1:-}" = "--macos" ]; then macos=1; shift; fi
lib=${1:-build/libqv.so}
operators='^(_Znwm|_Znam|_ZdlPv|_ZdaPv|_ZdlPvm|_ZdaPvm)$'
if [ $macos = 1 ]; then
  names=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$')
  count=$(grep -c '^sYarmic' <<<"$names" || true)
  [ "$count" = 24 ] || { echo "$lib exports $count sYarmic names, not 24"; exit 1; }
  ops=$(grep -cE "$operators" <<<"$names" || true)
  [ "$ops" = 6 ] || { echo "$lib exports $ops of the six allocation operators"; exit 1; }
fi
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^sYarmic' | grep -v '^$' || true)
if [ $macos = 1 ]; then bad=$(grep -vE "$operators" <<<"$bad" || true); fi
if [ -n "$bad" ]; then
  echo "unexpected exports in $lib:"; echo "$bad"; exit 1
fi
echo "$lib exports:"; nm -D --defined-only "$lib" | awk '{print "  " $3}'

# A library that clients dlopen must not need static TLS (glibc keeps only a small reserve for it).
# (grep -q reads a here-string: its early exit never breaks a pipe under pipefail.)
if grep -q STATIC_TLS <<<"$(readelf -dW "$lib")"; then
  echo "$lib needs static TLS (initial-exec thread-locals): dlopen would fail in many hosts"; exit 1
fi
