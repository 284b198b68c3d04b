#!/usr/bin/env bash
# check_manpage.sh against pages that each miss one thing it must catch; the page as made
# must pass, each spoilt copy must fail.
# Usage: check_manpage.test.sh CHECKER TOOL PAGE MESSAGES_H
set -euo pipefail
checker=$1 tool=$2 page=$3 messages=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [[ $page == *.gz ]]; then gzip -dc "$page" >"$tmp/page.1"; else cp "$page" "$tmp/page.1"; fi
"$checker" "$tool" "$tmp/page.1" "$messages" >/dev/null || { echo "FAIL: the page itself"; exit 1; }

# name | sed program that spoils the page
cases=(
  'an option of a subcommand left out|/^\\fB\\-\\-passphrase\\-file\\fR/,/^\.TP/d'
  'a subcommand left out|/^\.SS "nebrix link echo"/,$ { /^\.SH "EXIT STATUS"/!d }'
  'an exit code more than the tool has|/^\.SH "EXIT STATUS"/a .TP\n.B 3\nnever.'
  'an exit code left out|/^\.B 2$/,/^\.SH/ { /^\.SH/!d }'
  'the tool option --library-log left out|/^\\fB\\-\\-library\\-log\\fR/,+1d'
  'a macro groff does not know|1a .XX'
)
failed=0
for c in "${cases[@]}"; do
  name=${c%%|*} prog=${c#*|}
  sed -e "$prog" "$tmp/page.1" >"$tmp/spoilt.1"
  if cmp -s "$tmp/page.1" "$tmp/spoilt.1"; then
    echo "FAIL: $name: the sed program changed nothing"; failed=1
  elif "$checker" "$tool" "$tmp/spoilt.1" "$messages" >"$tmp/out" 2>&1; then
    echo "FAIL: $name: passed"; failed=1
  else
    echo "ok: $name: $(grep FAIL "$tmp/out" | head -n 1)"
  fi
done
exit $failed
