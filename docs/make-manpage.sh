#!/usr/bin/env bash
# Writes the manual page nebrix(1) from the tool's own --help output with help2man: the
# tool's help, then a COMMANDS section with the help of every subcommand, found by walking
# the "Subcommands:" lists, so a new subcommand or option reaches the page without an edit
# here. docs/nebrix.h2m adds what --help does not say (exit status, examples).
# Usage: make-manpage.sh TOOL STATIC_INCLUDE OUTPUT [HELP2MAN]
set -euo pipefail
tool=$(realpath "$1") static=$2 out=$3 help2man=${4:-help2man}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# help2man runs a program by name and takes that name for the page. The stand-in is called
# nebrix, shows the tool its own name (so usage lines say "nebrix", not a build path) and
# puts every option's description on a line of its own: CLI11 starts the description in
# column 31 of the name's line whenever the name fits before it, sometimes one blank after
# the name, where help2man wants two. A longer name has its description on the next line,
# indented by 30 blanks, and stays as it is.
cat >"$tmp/nebrix" <<WRAP
#!/usr/bin/env bash
set -o pipefail
exec -a nebrix "$tool" "\$@" | awk '
  function flush(next_line) {
    if (length(held) > 30 && substr(held, 1, 2) == "  " && substr(held, 3, 1) != " " &&
        substr(held, 30, 1) == " " && substr(next_line, 1, 30) != sprintf("%30s", "")) {
      name = substr(held, 1, 30); sub(/ +\$/, "", name)
      print name; printf "%30s%s\n", "", substr(held, 31)
    } else if (have) {
      print held
    }
  }
  { flush(\$0); held = \$0; have = 1 }
  END { flush("") }'
WRAP
chmod +x "$tmp/nebrix"
export PATH="$tmp:$PATH"

# The subcommands listed by "nebrix PATH --help", one per line.
subcommands() {
  # shellcheck disable=SC2086
  "$tool" $1 --help | awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { on = 0 }
                           on && /^  [^ ]/ { print $1 }'
}

# Depth first, in the order --help lists them.
paths=()
walk() {
  local sub
  for sub in $(subcommands "$1"); do
    paths+=("${1:+$1 }$sub")
    walk "${1:+$1 }$sub"
  done
}
walk ""
[ ${#paths[@]} -gt 0 ] || { echo "make-manpage: $tool lists no subcommands" >&2; exit 1; }

# Each subcommand's page, as help2man makes it, becomes one subsection: its synopsis, its
# description and its argument lists, with help2man's section headings turned into
# paragraph headings.
{
  echo "[COMMANDS]"
  echo "Each subcommand takes the options listed with it; \\fB\\-\\-help\\fR after a"
  echo "subcommand prints them."
  for p in "${paths[@]}"; do
    "$help2man" --no-info --no-discard-stderr --help-option="$p --help" nebrix >"$tmp/sub.1"
    awk -v path="$p" '
      /^\.SH SYNOPSIS/ { part = "synopsis"; printf ".SS \"nebrix %s\"\n", path; next }
      /^\.SH DESCRIPTION/ { part = "body"; print ".PP"; next }
      /^\.SH OPTIONS/ { print ".PP"; print ".B Options:"; next }
      /^\.SH / { part = "" }
      /^\.SS "[^"]*:"$/ && part == "body" {
        t = $0; sub(/^\.SS "/, "", t); sub(/"$/, "", t); print ".PP"; print ".B " t; next
      }
      part == "synopsis" && /^\.B nebrix$/ { print ".B nebrix"; next }
      part == "synopsis" {
        # help2man sets the subcommand words in italics like arguments: they are literal.
        lit = "\\fI\\," path " \\/\\fR"
        i = index($0, lit)
        if (i) $0 = substr($0, 1, i - 1) "\\fB" path "\\fR " substr($0, i + length(lit))
        print; next
      }
      part == "body" { print }
    ' "$tmp/sub.1"
  done
} >"$tmp/commands.h2m"

"$help2man" --no-info --no-discard-stderr --include="$tmp/commands.h2m" --include="$static" \
  --output="$tmp/nebrix.1" nebrix
mv "$tmp/nebrix.1" "$out"
