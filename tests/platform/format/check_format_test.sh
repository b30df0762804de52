#!/usr/bin/env bash
# scripts/check_format.sh on small source trees: each line of the table is one file
# and whether the check must pass with it; then the files it leaves out, and --fix.
set -euo pipefail
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/core"
echo 'int x;' > "$root/core/a.cpp"
rc=0
bash "$check" "$root" > /dev/null || rc=$?
((rc != 77)) || { echo "no clang-format 14: not tested"; exit 77; }
bash "$(dirname "$0")/../check_on_trees.sh" "$check" <<'TABLE'
pass|core/kvbase.cpp|int Answer() { return 42; }
fail|core/kvbase.cpp|int Answer(){return 42;}
fail|include/kovard/kvbase.h|int  Answer();
fail|tools/kvb/main.cc|int* p =0;
fail|platform/fs/vfs.hpp|int x ;
fail|core/empty/none.txt|no sources at all
TABLE
# Build trees, hidden folders, outside code and other files are not looked at.
for f in build/generated.cpp build-asan/tests/x.cpp .git/hooks/x.c third_party/lib/x.cpp \
         vendor/x.h core/notes.txt; do
  mkdir -p "$root/$(dirname "$f")"
  echo 'int  x ;' > "$root/$f"
done
bash "$check" "$root" > /dev/null || { echo "a file outside the checked set was checked"; exit 1; }
printf 'int Answer(){return 42;}\nint  Other( int a ){ return a; }\n' > "$root/core/a.cpp"
if bash "$check" "$root" > /dev/null; then echo "an unformatted tree passed"; exit 1; fi
bash "$check" --fix "$root" > /dev/null
bash "$check" "$root" > /dev/null || { echo "the tree still fails after --fix"; exit 1; }
