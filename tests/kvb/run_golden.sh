#!/bin/sh
# run_golden.sh KVB FIXTURES TMP TRANSCRIPT
# Runs the commands of TRANSCRIPT (its lines that start with "$ ") with @DIR@ standing
# for the fixture folder, @TMP@ for a scratch folder and @SRC@ for the source tree
# (kovard-sim runs as "sim" when KOVARD_SIM names it, kovard-demo as "demo" when
# KOVARD_DEMO does), and compares what they print
# (stdout and stderr, then "[exit N]") with the transcript. Dates print as DATE.
# KVB_UPDATE_GOLDEN=1 writes the new transcript instead.
set -u
KVB=$1 DIR=$2 TMP=$3 GOLDEN=$4
rm -rf "$TMP" && mkdir -p "$TMP" || exit 1
SRC=${KOVARD_SOURCE_DIR:-/nonexistent}
kvb() { "$KVB" "$@"; }
sim() { "${KOVARD_SIM:?}" "$@"; }
demo() { "${KOVARD_DEMO:?}" "$@"; }
actual=$TMP/transcript.txt
: >"$actual"
grep '^\$ ' "$GOLDEN" | while IFS= read -r line; do
  cmd=$(printf '%s\n' "${line#\$ }" | sed -e "s|@DIR@|$DIR|g" -e "s|@TMP@|$TMP|g" -e "s|@SRC@|$SRC|g")
  printf '%s\n' "$line" >>"$actual"
  eval "$cmd" >"$TMP/out" 2>&1
  code=$?
  sed -e "s|$DIR|@DIR@|g" -e "s|$TMP|@TMP@|g" -e "s|$SRC|@SRC@|g" -e "s#^\(kvb\|kovard-demo\) ${KVB_VERSION:-}\$#\1 @VERSION@#" \
      -e 's/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]/DATE/g' \
      "$TMP/out" >>"$actual"
  printf '[exit %s]\n' "$code" >>"$actual"
done
if [ "${KVB_UPDATE_GOLDEN:-0}" = 1 ]; then
  cp "$actual" "$GOLDEN"
  exit 0
fi
if ! diff -u "$GOLDEN" "$actual"; then
  echo "transcript differs: $GOLDEN" >&2
  exit 1
fi
rm -rf "$TMP"
