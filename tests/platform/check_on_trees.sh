#!/usr/bin/env bash
# Runs a source check (scripts/check_*.sh) on small source trees. Standard input is a
# table, one line a tree of one file: "pass|PATH|TEXT" or "fail|PATH|TEXT", whether
# the check must pass with TEXT in PATH. Blank lines and lines starting with # are
# passed over. Usage: check_on_trees.sh CHECK < TABLE
set -euo pipefail
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
while IFS='|' read -r verdict file text; do
  [[ -z $verdict || $verdict == \#* ]] && continue
  rm -rf "${root:?}"/*
  mkdir -p "$root/$(dirname "$file")"
  printf '%s\n' "$text" > "$root/$file"
  if bash "$check" "$root" < /dev/null > /dev/null 2>&1; then got=pass; else got=fail; fi
  if [[ $got != "$verdict" ]]; then
    echo "expected $verdict, got $got: $file: $text"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
