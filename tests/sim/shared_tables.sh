#!/bin/sh
# shared_tables.sh KOVARD_SIM KVB MODEL SCRATCH: records MODEL as the task "Filter",
# then again as "filter" into the same results file. The file does not tell the two
# tasks' table names apart, so the second recording must be refused with the reason
# (exit 1), the file must stay byte for byte as the first recording left it, and it
# must still check and read.
sim=$1; kvb=$2; model=$3; dir=$4
rm -rf "$dir" && mkdir -p "$dir" || exit 1
fail() { printf '%s\n' "$*"; exit 1; }
sed 's/^\.title .*/.title Filter/' "$model" >"$dir/a.kvm"
sed 's/^\.title .*/.title filter/' "$model" >"$dir/b.kvm"
"$sim" "$dir/a.kvm" --out "$dir/r.kvb" >"$dir/out" 2>&1 || fail "first recording failed: $(cat "$dir/out")"
cp "$dir/r.kvb" "$dir/before.kvb"
"$sim" "$dir/b.kvm" --out "$dir/r.kvb" >"$dir/out" 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "second recording: exit code $rc, expected 1: $(cat "$dir/out")"
for text in "error 1815: Cannot create KVB ! the task 'filter'" "of the task 'Filter'" \
            "letter case" "the recording did not start"; do
  grep -qF -- "$text" "$dir/out" || fail "output lacks \"$text\": $(cat "$dir/out")"
done
cmp -s "$dir/r.kvb" "$dir/before.kvb" || fail "the refused recording changed the file"
"$kvb" check "$dir/r.kvb" >"$dir/out" 2>&1 || fail "kvb check: $(cat "$dir/out")"
"$kvb" tree "$dir/r.kvb" >"$dir/out" 2>&1 || fail "kvb tree: $(cat "$dir/out")"
grep -q '^Filter ' "$dir/out" || fail "task Filter missing: $(cat "$dir/out")"
! grep -q '^filter ' "$dir/out" || fail "task filter recorded: $(cat "$dir/out")"
rm -rf "$dir"
