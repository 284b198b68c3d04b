#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every table of parameterised cases names its rows: a test whose name ends in
# the row's number ("/0", "/1", ...) comes from a table without a name generator, and ctest
# would show it as GoogleTest prints the parameter ("8-byte object <01-00 ...>").
# Usage: check_row_names.sh TEST_PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  # --gtest_list_tests: a suite line ("All/Suite."), then its tests indented, each perhaps
  # followed by "  # GetParam() = ...".
  if ! list=$("$program" --gtest_list_tests); then
    echo "$program: cannot list its tests" >&2
    exit 1
  fi
  unnamed=$(awk '
    /^[^ ]/ { suite = $1; next }
    { name = $1; if (name ~ /\/[0-9]+$/) print suite name }' <<<"$list")
  if [[ -n $unnamed ]]; then
    echo "$(basename "$program"): rows without a name (give the table a name generator):" >&2
    sed 's/^/  /' <<<"$unnamed" >&2
    status=1
  fi
done
[[ $status -ne 0 ]] || echo "every table of cases in $# programs names its rows"
exit $status
