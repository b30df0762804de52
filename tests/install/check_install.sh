#!/usr/bin/env bash
set -euo pipefail
build=$1 work=$2 src=$3
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=(lib/libkovard.so include/kovard/kovard.h lib/cmake/Kovard/KovardConfig.cmake
           lib/pkgconfig/kovard.pc)
# The programs and their manuals are there when they are built (KOVARD_TOOLS).
if grep -q '^KOVARD_TOOLS:BOOL=ON' "$build/CMakeCache.txt"; then
  installed+=(bin/kovard-demo share/man/man1/kvb.1 share/man/man1/kovard-sim.1
              share/man/man5/kvm.5 share/doc/kovard/model-reference.md)
fi
for f in "${installed[@]}"; do
  [ -e "$work/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
# Every public header compiles on its own.
for h in "$work"/prefix/include/kovard/*.h; do
  echo "#include \"kovard/$(basename "$h")\"" | c++ -std=c++20 -fsyntax-only -x c++ -I"$work/prefix/include" - \
    || { echo "header does not compile on its own: $h"; exit 1; }
done
cmake -S "$src" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer" "$work/consumer/a.kvb"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c++ -std=c++20 "$src/consumer.cpp" -o "$work/pc-consumer" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs kovard)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc-consumer" "$work/b.kvb"
# The installed programs find the installed library by themselves.
if grep -q '^KOVARD_TOOLS:BOOL=ON' "$build/CMakeCache.txt"; then
  for p in kvb kovard-sim; do
    env -u LD_LIBRARY_PATH "$work/prefix/bin/$p" --version >/dev/null \
      || { echo "the installed $p does not start"; exit 1; }
  done
fi
echo "install ok"
