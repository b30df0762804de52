#!/usr/bin/env bash
# Builds Kovard and runs the main job: the simulator kovard-sim records every bundled
# example model into a results database next to the model, and the tool kvb reads
# each database back, shows what it holds, plots two of them, exports one to
# HDF5, overlays the runs of the stepped sweep in one plot; then three lines of
# Python read a curve.
#   scripts/demo.sh [DIRECTORY]     (default: ${TMPDIR:-/tmp}/kovard-demo)
# The setting KOVARD_BUILD_DIR names the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${KOVARD_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target kovard-sim
cmake --build "$build" -j"$(nproc)" --target _kovard >/dev/null 2>&1 || true
kvb=""
if [ -f tools/kvb/CMakeLists.txt ] && cmake --build "$build" -j"$(nproc)" --target kvb >/dev/null; then
  kvb="$build/tools/kvb/kvb"
fi

out=${1:-${TMPDIR:-/tmp}/kovard-demo}
mkdir -p "$out"
for model in tools/sim/examples/*.kvm; do
  name=$(basename "$model" .kvm)
  cp "$model" "$out/$name.kvm"
  rm -f "$out/$name.kvb"
  echo
  echo "=== $name: $(sed -n 's/^\.title //p' "$model")"
  "$build/tools/sim/kovard-sim" "$out/$name.kvm"
  if [ -n "$kvb" ]; then
    echo "--- read back: kvb info, kvb tree"
    "$kvb" info "$out/$name.kvb"
    "$kvb" tree "$out/$name.kvb" > "$out/$name.tree"
    head -n 24 "$out/$name.tree"
  fi
done

if [ -n "$kvb" ]; then
  task=$(sed -n 's/^\.title //p' tools/sim/examples/rc_step.kvm)
  echo
  echo "=== the first steps of the RC step response, v(out) = 1 - exp(-t / 1 ms)"
  "$kvb" cat "$out/rc_step.kvb" "$task" "v(out)" > "$out/rc_step.csv"
  head -n 8 "$out/rc_step.csv"
  echo
  echo "=== plots and an HDF5 export"
  "$kvb" plot "$out/rc_step.kvb" "$task" "v(out)" "v(in)" -o "$out/rc_step.png" --force
  ac=$(sed -n 's/^\.title //p' tools/sim/examples/rc_lowpass_ac.kvm)
  "$kvb" plot "$out/rc_lowpass_ac.kvb" "$ac" "v(out)" -o "$out/rc_lowpass_ac.png" --force
  # The stepped sweep: its three runs overlaid in one plot.
  sweep=$(sed -n 's/^\.title //p' tools/sim/examples/rc_step_sweep.kvm)
  "$kvb" plot "$out/rc_step_sweep.kvb" "$sweep" "v(out)" --run all -o "$out/rc_step_sweep.png" --force
  "$kvb" export "$out/rc_step.kvb" "$out/rc_step.h5" --force
  ls -l "$out"/*.png "$out"/*.h5
  if compgen -G "$build/python/kovard/_kovard*.so" >/dev/null; then
    echo
    echo "=== Python"
    PYTHONPATH="$build/python" /usr/bin/python3 - "$out/rc_step.kvb" "$task" <<'PY'
import sys, kovard
with kovard.open(sys.argv[1]) as db:
    v = db.read(sys.argv[2], "v(out)")
print(f"v(out): {len(v)} samples, {v.dtype}, last {v[-1]:.4f} V")
PY
  fi
else
  echo "(kvb is not built: the databases are in $out)"
fi
echo
echo "Results databases: $out/*.kvb"
