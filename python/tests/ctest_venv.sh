#!/usr/bin/env bash
# What CTest runs for the Python package.
#   setup VENV SOURCE         a virtual environment at VENV with the package of SOURCE in it
#   run VENV SOURCE ARGS...   pytest with that environment, from SOURCE, on ARGS
# pytest comes from Debian (python3-pytest; there is no package index to fetch it from), so
# the environment sees the system's packages. The package's own build backend needs nothing
# from an index and writes nothing into the source tree.
set -euo pipefail
mode=$1 venv=$2 src=$3
shift 3
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
case $mode in
setup)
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
