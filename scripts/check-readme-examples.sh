#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the documentation (README.md and docs/*.md) shows the example programs whole, so
# that its C code is code that is built and run (examples/CMakeLists.txt). Each C block must
# be written as
#
#   <!-- example: examples/NAME.c -->
#   ```c
#   ...the whole of examples/NAME.c...
#   ```
#
# and every examples/*.c must be shown exactly once, in one of the pages. A C block without
# the marker line right above it fails, and so does a marker that is not followed by a C block.
# Usage: check-readme-examples.sh [--examples DIR] [PAGE.md...]
#   (default: the repository's examples/, README.md and docs/*.md)
set -euo pipefail
shopt -s nullglob
root=$(cd "$(dirname "$0")/.." && pwd)
examples=$root/examples
if [[ ${1:-} == --examples ]]; then
  examples=$2
  shift 2
fi
pages=("$@")
[[ ${#pages[@]} -gt 0 ]] || pages=("$root/README.md" "$root"/docs/*.md)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Writes each marked block to $tmp/block.N and "N PAGE:LINE NAME" to $tmp/blocks; problems
# with a page's structure go to standard error and make awk exit 1. A page is read on its
# own: a marker or a block left open at its end does not reach into the next page.
status=0
awk -v out="$tmp" '
  function fail(msg) { printf "%s:%d: %s\n", FILENAME, FNR, msg > "/dev/stderr"; bad = 1 }
  function end_page() {
    if (fence != "") fail_at(page, page_lines, "a block that is never closed")
    if (marker != "") fail_at(page, marker_line, "the example marker for " marker " is not followed by a C block")
    if (file != "") close(file)
    fence = ""; marker = ""; file = ""
  }
  function fail_at(name, n, msg) { printf "%s:%d: %s\n", name, n, msg > "/dev/stderr"; bad = 1 }
  BEGIN { n = 0; fence = ""; marker = ""; marker_line = 0; bad = 0; page = "" }
  FNR == 1 { if (page != "") end_page(); page = FILENAME }
  { page_lines = FNR }
  fence != "" {
    # Inside a block: a bare fence of the same kind closes it.
    line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t\r]+$/, "", line)
    if (substr(line, 1, 3) == fence && line ~ /^(```+|~~~+)$/) {
      if (file != "") close(file)
      fence = ""; file = ""
    } else if (file != "") {
      print $0 > file
    }
    next
  }
  {
    line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t\r]+$/, "", line)
    if (line ~ /^(```|~~~)/) {
      fence = substr(line, 1, 3)
      info = line; sub(/^(`+|~+)[ \t]*/, "", info); sub(/[ \t{].*$/, "", info)
      is_c = tolower(info) == "c"
      if (is_c && marker != "" && marker_line == FNR - 1) {
        n++; file = out "/block." n
        printf "" > file
        print n, FILENAME ":" FNR, marker > (out "/blocks")
      } else {
        file = ""
        if (is_c) fail("a C block without an example marker on the line above")
        else if (marker != "") fail("the example marker for " marker " is followed by a block that is not C")
      }
      marker = ""
      next
    }
    if (marker != "") { fail("the example marker for " marker " is not followed by a C block"); marker = "" }
    if (match(line, /^<!-- example: [^ ]+ -->$/)) {
      marker = substr(line, 15, length(line) - 18)
      marker_line = FNR
    } else if (line ~ /<!-- *example/) {
      fail("a malformed example marker (write <!-- example: examples/NAME.c -->)")
    }
  }
  END {
    if (page != "") end_page()
    exit bad
  }
' "${pages[@]}" || status=1
touch "$tmp/blocks"

# Each marked block is its file, byte for byte.
declare -A shown=()
while read -r n where name; do
  file=$examples/${name#examples/}
  if [[ $name != examples/*.c || $name == */*/* || ! -f $file ]]; then
    echo "$where: $name: no such example" >&2
    status=1
    continue
  fi
  shown[$name]=$(( ${shown[$name]:-0} + 1 ))
  if ! cmp -s "$tmp/block.$n" "$file"; then
    echo "$where: the block differs from $name (- page, + file):" >&2
    diff -u --label "${where%:*}" --label "$name" "$tmp/block.$n" "$file" >&2 || true
    status=1
  fi
done <"$tmp/blocks"

# Each example is shown exactly once.
count=0
for f in "$examples"/*.c; do
  [[ -e $f ]] || continue
  name=examples/$(basename "$f")
  count=$((count + 1))
  case ${shown[$name]:-0} in
    1) ;;
    0) echo "$name is not shown in any page (add it under its marker)" >&2; status=1 ;;
    *) echo "$name is shown ${shown[$name]} times" >&2; status=1 ;;
  esac
done

if [[ $status -eq 0 ]]; then
  echo "${#pages[@]} pages show the $count examples whole and no other C code"
fi
exit $status
