#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM [ARGUMENTS...]: runs a Windows test program
# under Wine in the prefix PREFIX, as ctest's emulator. Its output goes
# through a file, and is printed once it has ended: Wine's own processes
# (services, the desktop, rpcss), which the program may start, inherit its
# output and outlive it, and ctest would wait for a pipe until they end.
set -u
prefix=$1
shift
output=$(mktemp)
trap 'rm -f "$output"' EXIT
WINEPREFIX=$prefix WINEDEBUG=-all wine "$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
exit "$status"
