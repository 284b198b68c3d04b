#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a consumer with find_package(Nebrix)
# and another with pkg-config; both must run.
set -euo pipefail
build=$1 consumer=$2 cmake=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp/prefix"/lib*/ | head -n 1)

"$cmake" -S "$consumer" -B "$tmp/cm" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
"$cmake" --build "$tmp/cm" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cm/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 "$consumer/consumer.c" -o "$tmp/pc_consumer" $(pkg-config --cflags --libs nebrix)
LD_LIBRARY_PATH="$libdir" "$tmp/pc_consumer"
cc -std=c99 "$consumer/consumer.c" -o "$tmp/pc_static" \
  $(pkg-config --cflags nebrix) "$libdir/libnebrix.a" $(pkg-config --static --libs nebrix | sed 's/-lnebrix//')
"$tmp/pc_static"
echo "installed consumers built and ran"
