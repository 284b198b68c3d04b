#!/usr/bin/env bash
# Builds a C99 program against the public headers and links it with the shared library.
# With a fifth argument "format-probe", the program built with -DNBX_FORMAT_PROBE must fail
# to compile: the probe holds calls that the printf check is there to catch.
set -euo pipefail
cc=$1 inc=$2 lib=$3 src=$4 mode=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags=(-std=c99 -Wall -Wextra -Werror -pedantic -I"$inc")
"$cc" "${flags[@]}" -c "$src" -o "$tmp/consumer.o"
"$cc" "$tmp/consumer.o" -o "$tmp/consumer" "$lib" -Wl,-rpath,"$(dirname "$lib")"
"$tmp/consumer"
if [[ $mode == format-probe ]]; then
  if "$cc" "${flags[@]}" -DNBX_FORMAT_PROBE -c "$src" -o "$tmp/probe.o" 2>"$tmp/probe.err"; then
    echo "format probe compiled: the printf check is gone" >&2
    exit 1
  fi
  # Failed for the probe's reason (gcc: -Werror=format=, clang: -Werror,-Wformat).
  grep -qE -- '-Werror(=|,-W)format' "$tmp/probe.err" || { cat "$tmp/probe.err" >&2; exit 1; }
fi
