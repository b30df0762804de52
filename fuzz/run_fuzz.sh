#!/bin/sh
# Runs every fuzzing target of a libFuzzer build at the same time, each from its
# seed corpus (fuzz/corpus/<target>/; the files directly in fuzz/corpus/ for
# storage_open) and its findings (fuzz/findings/<target>/; the files directly in
# fuzz/findings/ for storage_open), in a scratch folder that keeps what the runs grow.
# The processors are shared out among the targets (FUZZ_WORKERS processes per
# target when set); FUZZ_TARGETS="a b" runs only those targets. At the end it prints, per target, the executions, the largest
# memory use and the inputs that crashed, leaked, hung or ran out of memory; the
# exit status is 1 when there was any.
# Usage: fuzz/run_fuzz.sh <build dir> [seconds per target, default 60] [scratch dir]
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
work=${3:-$build/fuzz-runs}
mkdir -p "$work"
work=$(cd "$work" && pwd)
# Undefined behaviour stops the run like a crash does.
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export UBSAN_OPTIONS

targets=""
for exe in "$build"/fuzz/kovard_*_fuzz; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe" _fuzz)
  name=${name#kovard_}
  case " ${FUZZ_TARGETS:-$name} " in
    *" $name "*) targets="$targets $name" ;;
  esac
done
count=$(echo $targets | wc -w)
if [ "$count" -eq 0 ]; then
  echo "no fuzzing targets in $build/fuzz" >&2
  exit 2
fi
cpus=$(nproc 2>/dev/null || echo 1)
workers=${FUZZ_WORKERS:-$(( cpus / count ))}
[ "$workers" -ge 1 ] || workers=1

# Seeds and findings of one target into its corpus folder.
seed() {
  corpus=$work/$1
  mkdir -p "$corpus" "$work/$1-artifacts"
  if [ "$1" = storage_open ]; then
    find "$src/corpus" "$src/findings" -maxdepth 1 -type f -exec cp -n {} "$corpus"/ \;
  else
    [ -d "$src/corpus/$1" ] && find "$src/corpus/$1" -type f -exec cp -n {} "$corpus"/ \;
  fi
  [ -d "$src/findings/$1" ] && find "$src/findings/$1" -type f -exec cp -n {} "$corpus"/ \;
  return 0
}

pids=""
for name in $targets; do
  seed "$name"
  i=1
  while [ "$i" -le "$workers" ]; do
    log=$work/$name.$i.log
    (cd "$work" && exec "$build/fuzz/kovard_${name}_fuzz" -max_total_time="$seconds" \
        -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -reload=1 \
        -artifact_prefix="$work/$name-artifacts/" "$work/$name" > "$log" 2>&1) &
    pids="$pids $!:$name.$i"
    i=$((i + 1))
  done
done
echo "fuzzing $count targets, $workers process(es) each, $seconds s, in $work"

status=0
failed=""
for entry in $pids; do
  pid=${entry%%:*}
  if ! wait "$pid"; then
    status=1
    failed="$failed ${entry#*:}"
  fi
done

printf '%-14s %12s %8s  %s\n' target executions rss_mb result
for name in $targets; do
  execs=0
  rss=0
  for log in "$work/$name".*.log; do
    e=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    r=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
    execs=$((execs + ${e:-0}))
    [ "${r:-0}" -gt "$rss" ] && rss=${r:-0}
  done
  result=ok
  for f in $failed; do
    [ "${f%.*}" = "$name" ] && result=FAILED
  done
  printf '%-14s %12s %8s  %s\n' "$name" "$execs" "$rss" "$result"
done
for f in $failed; do
  log=$work/$f.log
  echo "== $f failed: $log"
  grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|ALARM|out-of-memory|deadly signal' "$log" | head -5 || true
  sed -n 's/.*Test unit written to \(.*\)$/   input: \1/p' "$log"
done
exit $status
