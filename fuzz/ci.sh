#!/bin/sh
# The fuzzing step of CI: builds the libFuzzer targets (clang) in the folder given
# and runs every target once, all at the same time, for SECONDS each (default 60)
# from its seed corpus and findings. Exits non-zero when a target crashed, leaked,
# hung or ran out of memory, after printing the input that did it.
# Usage: fuzz/ci.sh <build dir> [seconds]
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 <build dir> [seconds]" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
seconds=${2:-60}
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DKOVARD_FUZZ=ON -DKOVARD_TESTS=OFF \
  -DKOVARD_BENCH=OFF -DKOVARD_PYTHON=OFF > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
targets=$(for f in "$src"/fuzz/*_fuzz.cpp; do n=$(basename "$f" .cpp); printf 'kovard_%s ' "$n"; done)
cmake --build "$build" --target $targets
work=$build/fuzz-ci
rm -rf "$work"
FUZZ_WORKERS=1 exec "$src/fuzz/run_fuzz.sh" "$build" "$seconds" "$work"
