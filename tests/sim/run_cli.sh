#!/bin/sh
# run_cli.sh PROGRAM EXPECTED_EXIT_CODE EXPECTED_TEXT ARGS...: runs the program and
# checks its exit code and that its output (stdout and stderr) holds the text.
prog=$1; code=$2; text=$3; shift 3
out=$("$prog" "$@" 2>&1); rc=$?
if [ "$rc" -ne "$code" ]; then
  printf 'exit code %s, expected %s; output:\n%s\n' "$rc" "$code" "$out"; exit 1
fi
if ! printf '%s\n' "$out" | grep -qF -- "$text"; then
  printf 'output lacks "%s":\n%s\n' "$text" "$out"; exit 1
fi
