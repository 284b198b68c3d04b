#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds C-only consumers with
# find_package(Nebrix), of the shared and of the static target, and with pkg-config, shared
# and --static; all must run.
set -euo pipefail
build=$1 consumer=$2 cmake=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp/prefix"/lib*/ | head -n 1)

"$cmake" -S "$consumer" -B "$tmp/cm" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
"$cmake" --build "$tmp/cm" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cm/consumer"
if readelf -d "$tmp/cm/consumer_static" | grep -q 'libnebrix'; then
  echo "consumer_static needs the shared library: the static target was not used"
  exit 1
fi
"$tmp/cm/consumer_static"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
version="-DNEBRIX_EXPECTED_VERSION=\"$(pkg-config --modversion nebrix)\""
cc -std=c99 "$version" "$consumer/consumer.c" -o "$tmp/pc_consumer" \
  $(pkg-config --cflags --libs nebrix)
LD_LIBRARY_PATH="$libdir" "$tmp/pc_consumer"
cc -std=c99 "$version" "$consumer/consumer.c" -o "$tmp/pc_static" \
  $(pkg-config --cflags nebrix) "$libdir/libnebrix.a" $(pkg-config --static --libs nebrix | sed 's/-lnebrix//')
"$tmp/pc_static"
echo "installed consumers built and ran"
