#!/bin/sh
# ctest's runner for a unit test program: the program under Wine. Wine
# itself now and then dies of a segmentation fault while a process that
# has done its work exits, after the program has said that every test it
# ran passed; such a run is run once more, and says so. Any other outcome
# is the program's own.
output=$(mktemp) || exit 1
errors=$(mktemp) || exit 1
trap 'rm -f "$output" "$errors"' EXIT
wine "$@" >"$output" 2>"$errors"
code=$?
cat "$output"
cat "$errors" >&2
if [ "$code" -eq 139 ] && grep -q '^\[  PASSED  \]' "$output" &&
   ! grep -q '^\[  FAILED  \]' "$output"; then
  echo "runUnderWine: Wine died of SIGSEGV after the tests passed; running them once more" >&2
  wine "$@"
  exit $?
fi
exit "$code"
