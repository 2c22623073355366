#!/usr/bin/env bash
# Checks the link map of a Windows DLL that links the C++ runtime and the threads library
# statically: none of the parts that keep per-thread values in a thread-local slot that no unload
# gives back may be linked in. A host may load, use and free the DLL any number of times; each
# load that ran one of them would cost the host process a slot (and with it a handle or two and
# some memory) for good, until the process has none left and the threads library aborts it.
#
#   check-dll-runtime.sh MAP DLL_NAME
#
# The parts: the threads library's thread object (its slot for the calling thread's record is
# taken on first use and never freed; once-only calls, thread-specific keys and condition waits
# all take it), the emulated thread-local variables (C++ thread_local, and the runtime's own
# per-thread exception record, which the DLLs replace: decoder/windows/win32/QvWinDllRuntime.cpp)
# and the runtime's lock for function-local statics (it runs a once-only call). The map's list of
# archive members names each one with the first object that called for it.
set -euo pipefail
map=$1
name=${2:-$(basename "$map" .map)}
[ -f "$map" ] || { echo "check-dll-runtime: no link map $map" >&2; exit 1; }
members=$(awk '/^Archive member included/ {p = 1; next} /^(Discarded input sections|Memory Configuration)/ {p = 0} p' "$map")
found=$(printf '%s\n' "$members" |
  awk '/^[^ \t].*\((libwinpthread_la-thread\.o|emutls\.o|guard\.o)\)/ {
         print; if ($0 ~ /\)$/ && (getline why) > 0) { gsub(/^[ \t]+/, "", why); print "    called for by " why } }')
if [ -n "$found" ]; then
  echo "check-dll-runtime: $name links runtime parts that take thread-local slots no unload frees:" >&2
  printf '%s\n' "$found" | sed 's/^/  /' >&2
  exit 1
fi
