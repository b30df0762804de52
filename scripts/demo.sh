#!/usr/bin/env bash
# Builds Kovard and runs the main job: record a small simulation into a results
# database and read it back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kovard-demo
out=${1:-${TMPDIR:-/tmp}/kovard-demo.kvb}
./build/tools/demo/kovard-demo "$out"
