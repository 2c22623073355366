#!/usr/bin/env bash
# Runs a 64-bit Windows program under wine64 with a private wine prefix, headless.
#
#   wine-run.sh --prefix DIR --init            make a fresh prefix in DIR and start its server
#   wine-run.sh --prefix DIR --shutdown        stop the prefix's server and remove DIR
#   wine-run.sh --prefix DIR PROGRAM [ARGS...] run PROGRAM (made on first use when missing)
#   wine-run.sh --display ...                  keep the caller's DISPLAY (a virtual X server for
#                                              programs with windows); without it there is none
#
# The prefix always lives where --prefix (or QV_WINE_PREFIX) says, never in the user's home.
# The build trees pass a folder inside themselves; CTest makes the prefix fresh at the start of
# each run and removes it at the end. The program's exit code is passed back (Windows exit codes
# above 255 arrive truncated to their low byte, as any Unix parent sees them).
set -euo pipefail

prefix=${QV_WINE_PREFIX:-}
mode=run
keep_display=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --display) keep_display=1; shift ;;
    --init) mode=init; shift ;;
    --shutdown) mode=shutdown; shift ;;
    *) break ;;
  esac
done
if [ -z "$prefix" ]; then
  echo "wine-run.sh: no prefix given (--prefix DIR or QV_WINE_PREFIX)" >&2
  exit 2
fi
mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")

find_tool() {
  local t
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then command -v "$t"; return 0; fi
    if [ -x "/usr/lib/wine/$t" ]; then echo "/usr/lib/wine/$t"; return 0; fi
  done
  return 1
}
WINE=$(find_tool wine64) || { echo "wine-run.sh: wine64 not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
WINESERVER=$(find_tool wineserver64 wineserver) || { echo "wine-run.sh: wineserver not found" >&2; exit 2; }

export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No display (unless asked for), no desktop integration, no offer to download Mono or Gecko.
unset WAYLAND_DISPLAY
[ "$keep_display" = 1 ] || unset DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# The server and the prefix's service processes must not hold the caller's output open (CTest
# waits for every writer of a test's output to close it), so they are started with null stdio,
# nor the prefix lock (fd 9), which would stay taken for the server's lifetime.
# A server left idle ends by itself after a minute, also when no --shutdown follows.
start_server() {
  "$WINESERVER" -p60 </dev/null >/dev/null 2>&1 9>&- || true
}

make_prefix() {
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$prefix"
  mkdir -p "$prefix"
  start_server
  if ! "$WINE" wineboot --init </dev/null >"$prefix.boot.log" 2>&1 9>&-; then
    echo "wine-run.sh: wineboot failed; see $prefix.boot.log" >&2
    return 1
  fi
  touch "$prefix/.qv-ready"
}

case $mode in
  init)
    exec 9>"$prefix.lock"
    flock 9
    make_prefix
    ;;
  shutdown)
    exec 9>"$prefix.lock"
    flock 9
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$prefix" "$prefix.boot.log"
    ;;
  run)
    [ $# -ge 1 ] || { echo "wine-run.sh: no program given" >&2; exit 2; }
    if [ ! -f "$prefix/.qv-ready" ]; then
      exec 9>"$prefix.lock"
      flock 9
      [ -f "$prefix/.qv-ready" ] || make_prefix
      exec 9>&-
    fi
    start_server
    exec "$WINE" "$@"
    ;;
esac
