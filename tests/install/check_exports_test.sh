#!/usr/bin/env bash
# scripts/check_exports.sh on a small library: each line of the table is the list of
# exported names it is compared with ("," between names) and the verdict it must give.
# The library exports f(int), the C function g and a standard template instance (not
# compared); h(int) is hidden.
set -euo pipefail
check=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/lib.cpp" <<'CPP'
#include <string>
__attribute__((visibility("default"))) int f(int x) { return x + 1; }
extern "C" __attribute__((visibility("default"))) int g() { return 2; }
int h(int x) { return x * 2; }
template class std::basic_string<char16_t>;
CPP
c++ -std=c++20 -O2 -shared -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -o "$dir/lib.so" "$dir/lib.cpp"
failures=0
while IFS='|' read -r verdict names; do
  [[ -z $verdict || $verdict == \#* ]] && continue
  tr ',' '\n' <<< "$names" | sed '/^$/d' > "$dir/list.txt"
  if bash "$check" "$dir/lib.so" "$dir/list.txt" > /dev/null 2>&1; then got=pass; else got=fail; fi
  if [[ $got != "$verdict" ]]; then
    echo "expected $verdict, got $got with the list: $names"
    failures=$((failures + 1))
  fi
done <<'TABLE'
pass|f(int),g
fail|f(int)
fail|
fail|f(int),g,h(int)
TABLE
exit $((failures > 0))
