#!/usr/bin/env bash
# What CTest runs for the Python package.
#   setup VENV SOURCE         a virtual environment at VENV with the package of SOURCE in it
#   run VENV SOURCE ARGS...   pytest with that environment, from SOURCE, on ARGS
#   asan DIR SOURCE ARGS...  pytest on ARGS with a copy of the package in DIR whose compiled
#                             part is built with AddressSanitizer and UBSan (preloaded)
#   wheel DIR SOURCE LIBRARY FRAMES
#                             a wheel of SOURCE carrying LIBRARY, installed into a fresh
#                             virtual environment in DIR with no NEBRIX_LIBRARY and nothing on
#                             the loader's path, lists the frames of FRAMES
# pytest comes from Debian (python3-pytest; there is no package index to fetch it from), so
# the environment sees the system's packages. The package's own build backend needs nothing
# from an index and writes nothing into the source tree.
set -euo pipefail
mode=$1 venv=$2 src=$3
shift 3
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
case $mode in
setup | wheel | asan)
  py=
  for cand in ${NEBRIX_PYTHON:-} /usr/bin/python3 python3; do
    if command -v "$cand" >/dev/null 2>&1 &&
       "$cand" -c 'import venv, ensurepip, pytest' 2>/dev/null; then
      py=$cand
      break
    fi
  done
  if [ -z "$py" ]; then
    echo "no python3 with venv and pytest; install python3-venv python3-pytest" \
         "(scripts/extra-packages)" >&2
    exit 1
  fi
  ;;
esac
case $mode in
wheel)
  dir=$venv library=$1 sample=$2
  rm -rf "$dir"
  mkdir -p "$dir/wheels"
  # Only the package's own backend builds it: nothing to fetch, nothing isolated.
  "$py" -m pip wheel --quiet --no-deps --no-index --no-build-isolation -w "$dir/wheels" \
    --config-settings "library=$library" "$src"
  whl=$(ls "$dir/wheels"/nebrix-*.whl)
  case $whl in *-none-any.whl) echo "a wheel with the library is not tagged for a platform: $whl" >&2; exit 1 ;; esac
  # The listing is read whole: grep -q would stop reading, and the writer's broken pipe
  # would fail the pipeline.
  listing=$("$py" -m zipfile -l "$whl")
  grep -q '^nebrix/libnebrix.so.1 ' <<<"$listing" ||
    { echo "no nebrix/libnebrix.so.1 in $whl" >&2; exit 1; }
  "$py" -m venv "$dir/venv"
  "$dir/venv/bin/python" -m pip install --quiet --no-index "$whl"
  # A machine without the library: nothing named, nothing on the loader's path (the build
  # tree's rpath does not reach the copy in the wheel).
  if env -u NEBRIX_LIBRARY -u LD_LIBRARY_PATH "$dir/venv/bin/python" -c \
      'import ctypes; ctypes.CDLL("libnebrix.so.1")' 2>/dev/null; then
    echo "note: libnebrix.so.1 is on this machine's loader path; the wheel's copy must still win"
  fi
  cd /
  env -u NEBRIX_LIBRARY -u LD_LIBRARY_PATH "$dir/venv/bin/python" - "$sample" <<'PY'
import sys
from pathlib import Path

import nebrix

frames = list(nebrix.frames(sys.argv[1]))
for f in frames:
    print(f.offset, f.number, f.length, f.encryption)
where = Path(nebrix.library_path()).resolve()
package = Path(nebrix.__file__).resolve().parent
assert where == package / "libnebrix.so.1", (where, package)
assert "/site-packages/" in str(package), package
assert frames, "no frames"
import os
import nebrix._speed
if os.environ.get("NEBRIX_WHEEL_FAST") == "required":
    assert nebrix._speed.compiled(), "the wheel's compiled part is not in use"
print(f"{len(frames)} frames with {where}, compiled part: {nebrix._speed.compiled()}")
PY
  ;;
asan)
  dir=$venv
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -r "$src/src/nebrix" "$dir/"
  rm -f "$dir"/nebrix/_fast*.so
  inc=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  cc=${CC:-gcc}
  "$cc" -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all \
    -fPIC -shared -I "$inc" "$src/src/nebrix/_fast.c" -o "$dir/nebrix/_fast$suffix"
  preload="$("$cc" -print-file-name=libasan.so) $("$cc" -print-file-name=libubsan.so)"
  cd "$src"
  # The interpreter's own allocations are not the part's: leaks are not looked for.
  PYTHONPATH=$dir LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS=print_stacktrace=1 NEBRIX_EXPECT_FAST=required \
    exec "$py" -m pytest -p no:cacheprovider -q "$@"
  ;;
setup)
  rm -rf "$venv"
  "$py" -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install --quiet --no-index "$src"
  # The tests must see the installed package, not the sources.
  (cd / && "$venv/bin/python" -c 'import nebrix, sys; sys.exit(0 if "/site-packages/" in nebrix.__file__ else 1)')
  ;;
run)
  cd "$src"
  exec "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@"
  ;;
*)
  echo "usage: $0 setup|run VENV SOURCE [ARGS...]" >&2
  exit 2
  ;;
esac
