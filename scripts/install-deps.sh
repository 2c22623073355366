#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, sanitizers, fuzzing,
# the Windows trees and their tests under wine64, with a virtual X display for the dialog program,
# the bindings). Safe to run again.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64
  xvfb xauth
  robin-map-dev
  python3 python3-dev python3-pytest
  default-jdk-headless g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
)
missing=()
for p in "${PKGS[@]}"; do
  grep -q "install ok installed" <<<"$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
