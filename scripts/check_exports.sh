#!/usr/bin/env bash
# What libkovard.so exports is what the library means to export: the dynamic symbols
# it defines, demangled, are compared with the list kept in the tree
# (scripts/exported-symbols.txt). A name exported but not listed fails (an internal
# that lost its hidden visibility, or an addition to the interface that the list must
# take in); a listed name that is no longer exported fails too (the interface lost it).
# Instances of standard templates over the library's types (std::...) and guard
# variables come with the compiler's choices and are not compared.
# Usage: scripts/check_exports.sh LIBRARY [LIST]
#        scripts/check_exports.sh --write LIBRARY [LIST]   (rewrites the list)
set -euo pipefail
write=0
if [[ ${1:-} == --write ]]; then write=1; shift; fi
lib=${1:?usage: check_exports.sh [--write] LIBRARY [LIST]}
list=${2:-$(dirname "$0")/exported-symbols.txt}

exported() {
  nm -D --defined-only "$lib" | awk '{print $NF}' | c++filt |
    grep -vE '^(std::|guard variable for |(typeinfo|typeinfo name|vtable|VTT) for std::)' | LC_ALL=C sort -u
}

if ((write)); then
  exported > "$list"
  echo "$(wc -l < "$list") exported names written to $list"
  exit 0
fi
[[ -f $list ]] || { echo "no list of exported names: $list"; exit 1; }
new=$(LC_ALL=C comm -23 <(exported) <(LC_ALL=C sort -u "$list"))
gone=$(LC_ALL=C comm -13 <(exported) <(LC_ALL=C sort -u "$list"))
if [[ -n $new ]]; then
  echo "exported by $lib but not in $list:"
  echo "$new"
fi
if [[ -n $gone ]]; then
  echo "in $list but no longer exported by $lib:"
  echo "$gone"
fi
[[ -z $new && -z $gone ]] || exit 1
echo "exports: $(wc -l < "$list") names, as listed"
