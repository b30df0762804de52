#!/usr/bin/env bash
# The library's layers, bottom up: platform < outside < module < streams < core <
# recorder < automation. A source of a layer includes headers of its own layer and of
# the layers below it only; the public headers (include/kovard/) and the programs
# (tools/, which link libkovard.so) include no header of a layer at all. One file may reach one layer up, and says why in its first lines:
#   streams/kvb_database_access.cpp -> core/   (a record stream's database object)
# The build holds every layer to the same rule (each layer's include root sees only the
# folders below it); this check says it without a build, with the offending lines.
# Usage: scripts/check_layers.sh [SOURCE_ROOT]  (default: this repository)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers=(platform outside module streams core recorder automation)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
# file -> the one layer above its own that it may include
declare -A allowed_up=([streams/kvb_database_access.cpp]=core)

folders=()
for l in "${layers[@]}" include tools; do [[ -d $l ]] && folders+=("$l"); done
((${#folders[@]} > 0)) || { echo "no layer folders below $(pwd)"; exit 1; }
mapfile -t sources < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

failed=0
for f in "${sources[@]}"; do
  own=${f%%/*}
  # #include "<layer>/..." lines (a directive starts its line, so comments do not count)
  while IFS=: read -r line target; do
    [[ -n ${rank[$target]+x} ]] || continue
    if [[ $own == include ]]; then
      echo "$f:$line: public header includes a layer's header: $target/"
      failed=1
    elif [[ $own == tools ]]; then
      echo "$f:$line: program includes a layer's header: $target/ (it has the public headers)"
      failed=1
    elif ((rank[$target] > rank[$own])) && [[ ${allowed_up[$f]:-} != "$target" ]]; then
      echo "$f:$line: $own/ includes $target/, a layer above it"
      failed=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$f" |
           sed -E 's@^([0-9]+):[^"]*"([a-z_]+)/.*@\1:\2@' || true)
done

if ((failed)); then exit 1; fi
echo "layers: ${#sources[@]} library and program sources checked, no include upward"
