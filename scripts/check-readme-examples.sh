#!/usr/bin/env bash
# Checks that README.md shows the example programs whole, so that its C code is code that is
# built and run (examples/CMakeLists.txt). Each C block must be written as
#
#   <!-- example: examples/NAME.c -->
#   ```c
#   ...the whole of examples/NAME.c...
#   ```
#
# and every examples/*.c must be shown exactly once. A C block without the marker line right
# above it fails, and so does a marker that is not followed by a C block.
# Usage: check-readme-examples.sh [README.md [EXAMPLES_DIR]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme=${1:-$root/README.md}
examples=${2:-$root/examples}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Writes each marked block to $tmp/block.N and "N LINE NAME" to $tmp/blocks; problems with
# the README's structure go to standard error and make awk exit 1.
status=0
awk -v out="$tmp" '
  function fail(msg) { printf "%s:%d: %s\n", FILENAME, FNR, msg > "/dev/stderr"; bad = 1 }
  BEGIN { n = 0; fence = ""; marker = ""; marker_line = 0; bad = 0 }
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
        print n, FNR, marker > (out "/blocks")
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
    if (fence != "") fail("a block that is never closed")
    if (marker != "") fail("the example marker for " marker " is not followed by a C block")
    exit bad
  }
' "$readme" || status=1
touch "$tmp/blocks"

# Each marked block is its file, byte for byte.
declare -A shown=()
while read -r n line name; do
  file=$examples/${name#examples/}
  if [[ $name != examples/*.c || $name == */*/* || ! -f $file ]]; then
    echo "$readme:$line: $name: no such example" >&2
    status=1
    continue
  fi
  shown[$name]=$(( ${shown[$name]:-0} + 1 ))
  if ! cmp -s "$tmp/block.$n" "$file"; then
    echo "$readme:$line: the block differs from $name (- README, + file):" >&2
    diff -u --label README.md --label "$name" "$tmp/block.$n" "$file" >&2 || true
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
    0) echo "$readme: $name is not shown (add it under its marker)" >&2; status=1 ;;
    *) echo "$readme: $name is shown ${shown[$name]} times" >&2; status=1 ;;
  esac
done

if [[ $status -eq 0 ]]; then
  echo "$readme shows the $count examples whole and no other C code"
fi
exit $status
