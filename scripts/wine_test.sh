#!/usr/bin/env bash
# Runs one cross-built test suite under Wine for CTest.
#   bash scripts/wine_test.sh program.exe [arguments...]
# Once a program's last thread has ended, wineserver gives its Unix process
# about half a second to go, then kills it; on a busy machine a suite that
# has finished and reported can be killed so on its way out. Only then, and
# only when the suite's own report counts no failure and no error, the run
# counts as passed; any other end keeps its status.
set -uo pipefail
report=$(mktemp --suffix=.xml)
trap 'rm -f "$report"' EXIT
# Wine's drive Z: is the Unix root.
wine "$@" "--gtest_output=xml:Z:${report//\//\\}"
status=$?
if ((status == 128 + 9)) && grep -q '<testsuites [^>]*failures="0"[^>]*errors="0"' "$report"; then
  echo "wine_test: $(basename "$1") ended with its report written and no failure;" \
    "wineserver killed its Unix process on the way out" >&2
  exit 0
fi
exit "$status"
