#!/usr/bin/env bash
# Compares the dynamic symbol table of the shared library with the committed export list.
set -euo pipefail
lib=$1 dir=$2
expected=$(cat "$dir"/*.txt | sed 's/#.*//' | awk 'NF' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^NEBRIX_1$' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $dir (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols match"
