#!/usr/bin/env bash
# Installs the packages, builds everything and runs the main job: a synthetic trading session
# made by the tape writer, decoded by the example client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/examples/replay/qv_replay ] && [ -x build/tools/tapewriter/qv_tapewriter ]; then
  mkdir -p build/sample
  build/tools/tapewriter/qv_tapewriter --sample build/sample/20261211.sample.qv3
  build/tools/tapewriter/qv_tapewriter --session build/sample/20261211.session.qv1 --messages 100000
  build/examples/replay/qv_replay build/libqv.so build/sample/20261211.session.qv1
else
  echo "built build/libqv.so"
fi
