#!/bin/sh
# Runs every fuzzing target of a libFuzzer build for a while, each from its seed
# corpus (fuzz/corpus/<target>/; the files directly in fuzz/corpus/ for storage_open)
# and its findings, in a scratch folder that keeps what the runs grow.
# Usage: fuzz/run_fuzz.sh <build dir> [seconds per target, default 60] [scratch dir]
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
work=${3:-$build/fuzz-runs}
status=0
for exe in "$build"/fuzz/kovard_*_fuzz; do
  name=$(basename "$exe" _fuzz)
  name=${name#kovard_}
  corpus=$work/$name
  mkdir -p "$corpus"
  if [ -d "$src/corpus/$name" ]; then
    cp -n "$src/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  elif [ "$name" = storage_open ]; then
    find "$src/corpus" -maxdepth 1 -type f -exec cp -n {} "$corpus"/ \;
  fi
  [ -d "$src/findings/$name" ] && cp -n "$src/findings/$name"/* "$corpus"/ 2>/dev/null || true
  echo "== $name: $seconds s"
  if ! (cd "$work" && "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 "$corpus" > "$work/$name.log" 2>&1); then
    echo "   FAILED: see $work/$name.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done
exit $status
