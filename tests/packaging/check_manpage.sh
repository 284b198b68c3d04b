#!/usr/bin/env bash
# nebrix(1) renders with `man -l` without a warning and covers the tool: a subsection for
# every subcommand that --help lists (nested ones too), in it every option and positional
# argument of that subcommand's --help, the tool's own options under OPTIONS, and under
# EXIT STATUS exactly the exit codes of tools/nebrix/messages.h.
# Usage: check_manpage.sh TOOL PAGE MESSAGES_H
set -euo pipefail
tool=$1 page=$2 messages=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Wide enough that no option line wraps; col -b drops the overstrike of bold text.
MANWIDTH=250 MAN_KEEP_FORMATTING=0 man --warnings -l "$page" 2>"$tmp/warnings" |
  col -b >"$tmp/page.txt"
[ ! -s "$tmp/warnings" ] || { cat "$tmp/warnings" >&2; fail "man -l $page warns"; }
[ -s "$tmp/page.txt" ] || fail "man -l $page rendered nothing"

# The lines of one part of the page: a section (its heading at the margin) or a subsection
# "nebrix PATH" (indented by three blanks), up to the next heading.
part() {
  awk -v head="$1" '
    /^[A-Z]/ || /^   [^ ]/ { on = ($0 == head) ; next }
    on { print }' "$tmp/page.txt"
}
# Option names and positional arguments of one --help text: every entry of its
# "Options:" and "Positionals:" lists. An entry's name ends at column 30, where CLI11 sets
# the description, unless the name runs on past it.
arguments() {
  awk '
    /^(Options|Positionals):$/ { on = 1; next }
    /^[^ ]/ { on = 0 }
    on && /^  [^ ]/ {
      name = length($0) > 30 && substr($0, 30, 1) == " " ? substr($0, 1, 30) : $0
      split(name, words, " ")
      n = split(words[1], names, ",")
      for (i = 1; i <= n; i++) print names[i]
    }'
}
covers() {  # part's text file, argument
  grep -qE -- "(^|[^-A-Za-z0-9])$2([^-A-Za-z0-9]|\$)" "$1"
}

part OPTIONS >"$tmp/part.txt"
checked=0
while read -r a; do
  covers "$tmp/part.txt" "$a" || fail "OPTIONS does not show $a"
  checked=$((checked + 1))
done < <("$tool" --help | arguments)

# Depth first through the subcommands.
subcommands() {
  # shellcheck disable=SC2086
  "$tool" $1 --help | awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { on = 0 }
                           on && /^  [^ ]/ { print $1 }'
}
paths=()
walk() {
  local s
  for s in $(subcommands "$1"); do
    paths+=("${1:+$1 }$s")
    walk "${1:+$1 }$s"
  done
}
walk ""
[ ${#paths[@]} -gt 0 ] || fail "$tool lists no subcommands"
for p in "${paths[@]}"; do
  part "   nebrix $p" >"$tmp/part.txt"
  [ -s "$tmp/part.txt" ] || fail "no subsection \"nebrix $p\""
  # shellcheck disable=SC2086
  "$tool" $p --help >"$tmp/help.txt"
  while read -r a; do
    covers "$tmp/part.txt" "$a" || fail "\"nebrix $p\" does not show $a"
    checked=$((checked + 1))
  done < <(arguments <"$tmp/help.txt")
  # Its description, the first line of its --help, is there too.
  desc=$(sed -n 1p "$tmp/help.txt")
  tr -s ' \n' ' ' <"$tmp/part.txt" | grep -F -- "$desc" >/dev/null ||
    fail "\"nebrix $p\" does not say \"$desc\""
done

# EXIT STATUS names exactly the tool's exit codes.
want=$(sed -n 's/^ *kExit[A-Za-z]* *= *\([0-9]*\),.*/\1/p' "$messages" | sort -n | tr '\n' ' ')
have=$(part "EXIT STATUS" | sed -n 's/^       \([0-9][0-9]*\) .*/\1/p; s/^       \([0-9][0-9]*\)$/\1/p' |
       sort -n | tr '\n' ' ')
[ -n "$want" ] || fail "no exit codes found in $messages"
[ "$want" = "$have" ] || fail "EXIT STATUS shows codes '$have', the tool has '$want'"

echo "nebrix(1): ${#paths[@]} subcommands, $checked options and arguments, exit codes $want"
