#!/usr/bin/env bash
# Builds a C99 program against the public headers and links it with the shared library.
set -euo pipefail
cc=$1 inc=$2 lib=$3 src=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$inc" -c "$src" -o "$tmp/consumer.o"
"$cc" "$tmp/consumer.o" -o "$tmp/consumer" "$lib" -Wl,-rpath,"$(dirname "$lib")"
"$tmp/consumer"
