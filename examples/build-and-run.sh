#!/usr/bin/env bash
# Builds one example as its readers would (C99, warnings as errors, the public headers, the
# shared library) and runs it in a scratch directory (the log example writes its file there)
# with the arguments that follow the source.
# NEBRIX_EXAMPLE_FLAGS: further compiler and linker flags, given last (a sanitizer build's).
set -euo pipefail
cc=$1 inc=$2 lib=$3 src=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
read -r -a extra <<<"${NEBRIX_EXAMPLE_FLAGS:-}"
"$cc" -std=c99 -Wall -Wextra -Werror -I"$inc" "$src" -o "$tmp/example" \
  "$lib" -Wl,-rpath,"$(dirname "$lib")" "${extra[@]}"
cd "$tmp"
./example "$@"
