#!/usr/bin/env bash
# Compares the dynamic symbol table of the shared library, symbol and version node, with the
# committed export list. A line "[NODE]" in a list file puts the names after it in that node;
# names before any such line are in NEBRIX_1.
set -euo pipefail
lib=$1 dir=$2
expected=$(for f in "$dir"/*.txt; do
  sed 's/#.*//' "$f" | awk -v node=NEBRIX_1 '
    /^\[.*\]$/ { node = substr($1, 2, length($1) - 2); next }
    NF { print $1 "@" node }'
done | sort -u)
# The version nodes themselves show up as absolute symbols; "@@" marks a default version.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@@*/@/' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $dir (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols match"
