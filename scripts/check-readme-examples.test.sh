#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example checker on small pages: pages that show both examples whole pass, each way of
# letting C code drift from the examples fails with its own message. A case's text is one
# page, or several: a line "@@ NAME" starts the page NAME.
# Usage: check-readme-examples.test.sh [CHECKER]
set -euo pipefail
checker=$(realpath "${1:-$(dirname "$0")/check-readme-examples.sh}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/examples"
printf 'int main(void) {\n    return 0;\n}\n' >"$tmp/examples/a.c"
printf '/* b */\nint main(void) { return 0; }\n' >"$tmp/examples/b.c"

F='```'
A="<!-- example: examples/a.c -->
${F}c
$(cat "$tmp/examples/a.c")
$F"
B="<!-- example: examples/b.c -->
${F}c
$(cat "$tmp/examples/b.c")
$F"

# name | expected message (empty: passes) | the pages' text
cases=(
  "both shown||# T

$A

text

$B"
  "other blocks are fine||${F}sh
make
$F
$A
${F}text
\`\`\`c in a text block is text
$F
$B"
  "unmarked C block|without an example marker|$A
$B
${F}c
int x;
$F"
  "unmarked upper-case C block|without an example marker|$A
$B
${F}C
int x;
$F"
  "unmarked tilde C block|without an example marker|$A
$B
~~~c
int x;
~~~"
  "a line changed|the block differs from examples/a.c|${A/return 0/return 1}
$B"
  "a line missing|the block differs from examples/a.c|${A/    return 0;
/}
$B"
  "an example not shown|examples/b.c is not shown|$A"
  "an example shown twice|examples/a.c is shown 2 times|$A
$A
$B"
  "a blank line after the marker|is not followed by a C block|<!-- example: examples/a.c -->

${F}c
$(cat "$tmp/examples/a.c")
$F
$B"
  "a marker before a shell block|followed by a block that is not C|<!-- example: examples/a.c -->
${F}sh
make
$F
$A
$B"
  "a marker for no file|examples/c.c: no such example|$A
$B
<!-- example: examples/c.c -->
${F}c
int x;
$F"
  "a malformed marker|a malformed example marker|<!-- example examples/a.c -->
$A
$B"
  "a block never closed|a block that is never closed|$A
$B
${F}c"
  "shown across pages||@@ README.md
$A
@@ b.md
# B

$B"
  "shown in two pages|examples/a.c is shown 2 times|@@ README.md
$A
@@ a.md
$A
$B"
  "a changed block named by its page|b.md:2: the block differs from examples/b.c|@@ README.md
$A
@@ b.md
${B/return 0/return 1}"
  "a marker at the end of a page|README.md:7: the example marker for examples/b.c is not followed|@@ README.md
$A
<!-- example: examples/b.c -->
@@ b.md
${B#*-->
}"
  "a block open at the end of a page|README.md:7: a block that is never closed|@@ README.md
$A
${F}sh
@@ b.md
$B"
)

failed=0
for c in "${cases[@]}"; do
  name=${c%%|*}
  rest=${c#*|}
  want=${rest%%|*}
  text=${rest#*|}
  rm -rf "$tmp/pages"
  mkdir "$tmp/pages"
  [[ $text == "@@ "* ]] || text="@@ README.md
$text"
  # Splits the text into its pages, in order.
  printf '%s\n' "$text" | awk -v dir="$tmp/pages" '
    /^@@ / { page = dir "/" substr($0, 4); print page > (dir "/.list"); next }
    { print > page }'
  mapfile -t pages <"$tmp/pages/.list"
  rc=0
  (cd "$tmp/pages" && "$checker" --examples "$tmp/examples" "${pages[@]##*/}") >"$tmp/out" 2>&1 || rc=$?
  ok=1
  if [[ -z $want ]]; then
    [[ $rc -eq 0 ]] && grep -qF "show the 2 examples whole" "$tmp/out" || ok=0
  else
    [[ $rc -ne 0 ]] && grep -qF -- "$want" "$tmp/out" || ok=0
  fi
  if [[ $ok -eq 0 ]]; then
    echo "FAIL: $name (exit $rc, wanted ${want:-success}):" >&2
    sed 's/^/  /' "$tmp/out" >&2
    failed=1
  else
    echo "ok: $name"
  fi
done
exit $failed
