#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build needs when one is missing (as root), or prints the
# apt-get line to run.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libssl-dev clang libclang-rt-14-dev
          libbenchmark-dev)
if [ -f "$(dirname "$0")/extra-packages" ]; then
  mapfile -t extra < <(grep -v '^#' "$(dirname "$0")/extra-packages" | awk 'NF')
  packages+=("${extra[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${missing[@]}" >/dev/null || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
else
  echo "missing build packages; run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
