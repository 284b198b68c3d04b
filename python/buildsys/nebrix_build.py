"""The package's build backend (PEP 517 and PEP 660), standard library only.

A wheel is a zip of src/nebrix with its metadata, and the compiled part (nebrix._fast, one C
file built with the interpreter's own compiler settings) when it can be built: it makes user
data about three times faster, and the package runs without it. The config setting `fast`
(pip's `-C fast=...`, or NEBRIX_WHEEL_FAST) is "auto" (the default: built when Python.h and a
compiler are there, else a warning and a pure wheel), "required" (a failure stops the build)
or "no". A backend of its own needs nothing downloaded: `pip install ./python` works offline in a fresh virtual
environment, with or without build isolation, whereas setuptools before 70.1 needs the
separate `wheel` package to build one, and a fresh environment does not have it.

A wheel may also carry the library: with the config setting `library` (pip's
`-C library=PATH`) or the environment variable NEBRIX_WHEEL_LIBRARY naming a built
libnebrix.so.1, the file goes into the wheel next to the package, where the package looks
first, and the wheel is tagged for this platform instead of every one.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "nebrix"
SOURCE = ROOT / "src" / PACKAGE
# Zip entries need a date; a fixed one makes the same sources give the same wheel.
EPOCH = (2024, 1, 1, 0, 0, 0)


def _project() -> Dict[str, Any]:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib  # Python 3.11 and later
        return dict(tomllib.loads(text)["project"])
    except ImportError:
        pass
    # Older interpreters: the [project] table's plain strings and lists of strings.
    table = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    project: Dict[str, Any] = {}
    for m in re.finditer(r'^(\w[\w-]*)\s*=\s*("(?:[^"\\]|\\.)*"|\[[^\]]*\])', table.group(1) if table else "",
                         re.M | re.S):
        value = m.group(2)
        if value.startswith("["):
            project[m.group(1)] = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
        else:
            project[m.group(1)] = value[1:-1]
    return project


def _names() -> Tuple[str, str]:
    p = _project()
    return str(p["name"]), str(p["version"])


def _metadata() -> str:
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}"]
    if p.get("description"):
        lines.append(f"Summary: {p['description']}")
    if p.get("license"):
        lines.append(f"License: {p['license']}")
    if p.get("requires-python"):
        lines.append(f"Requires-Python: {p['requires-python']}")
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    readme = ROOT / str(p.get("readme", "README.md"))
    body = ""
    if readme.is_file():
        lines.append("Description-Content-Type: text/markdown")
        body = readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + body


LIBRARY_NAME = "libnebrix.so.1"
LIBRARY_SETTING = "library"
LIBRARY_ENV = "NEBRIX_WHEEL_LIBRARY"


def _library(config_settings: Optional[Dict[str, Any]]) -> Optional[Path]:
    """The library to carry, or None for the pure wheel."""
    value = (config_settings or {}).get(LIBRARY_SETTING) or os.environ.get(LIBRARY_ENV)
    if not value:
        return None
    if isinstance(value, list):  # the setting given more than once: the last one counts
        value = value[-1]
    path = Path(str(value)).expanduser().resolve()
    if not path.is_file():
        raise FileNotFoundError(f"{LIBRARY_SETTING}={value}: no such file")
    with path.open("rb") as f:
        if f.read(4) != b"\x7fELF":
            raise ValueError(f"{LIBRARY_SETTING}={value}: {path} is not a shared library")
    return path


def _platform() -> str:
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _platform_tag() -> str:
    return "py3-none-" + _platform()


def _interpreter_tag() -> str:
    """The tag of a wheel with the compiled part: this interpreter and its ABI only."""
    v = f"{sys.version_info[0]}{sys.version_info[1]}"
    return f"cp{v}-cp{v}{sys.abiflags}-{_platform()}"


FAST_SOURCE = SOURCE / "_fast.c"
FAST_SETTING = "fast"
FAST_ENV = "NEBRIX_WHEEL_FAST"
FAST_MODES = ("auto", "required", "no")


def _fast_mode(config_settings: Optional[Dict[str, Any]]) -> str:
    value = (config_settings or {}).get(FAST_SETTING) or os.environ.get(FAST_ENV) or "auto"
    if isinstance(value, list):
        value = value[-1]
    if value not in FAST_MODES:
        raise ValueError(f"{FAST_SETTING}={value}: give one of {', '.join(FAST_MODES)}")
    return str(value)


def _fast_possible() -> Optional[str]:
    """Why the compiled part cannot be built here, or None when it can be tried."""
    if sys.implementation.name != "cpython":
        return f"{sys.implementation.name} is not CPython"
    include = sysconfig.get_paths()["include"]
    if not (Path(include) / "Python.h").is_file():
        return f"no Python.h in {include} (Debian: python3-dev)"
    if not FAST_SOURCE.is_file():
        return f"no {FAST_SOURCE}"
    return None


def _compile_fast(mode: str) -> Optional[Tuple[str, bytes]]:
    """(path in the wheel, contents) of the compiled part, or None for a pure wheel."""
    if mode == "no":
        return None
    problem = _fast_possible()
    if problem is None:
        suffix = str(sysconfig.get_config_var("EXT_SUFFIX") or ".so")
        cc = (os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc").split()
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / f"_fast{suffix}"
            cmd = cc + ["-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-Wall",
                        "-I", sysconfig.get_paths()["include"], str(FAST_SOURCE), "-o", str(out)]
            try:
                r = subprocess.run(cmd, capture_output=True, text=True)
            except OSError as e:
                problem = f"{cc[0]}: {e}"
            else:
                if r.returncode == 0:
                    return f"{PACKAGE}/_fast{suffix}", out.read_bytes()
                problem = f"{' '.join(cmd)} failed: {r.stderr.strip()[-2000:]}"
    if mode == "required":
        raise RuntimeError(f"the compiled part (nebrix._fast) cannot be built: {problem}")
    sys.stderr.write(f"nebrix: the compiled part is not built ({problem}); the package runs "
                     "in Python only, about three times slower on user data\n")
    return None


def _tag(library: Optional[Path], fast: bool) -> str:
    if fast:
        return _interpreter_tag()
    return _platform_tag() if library else "py3-none-any"


def _wheel_file(tag: str = "py3-none-any") -> str:
    purelib = "true" if tag == "py3-none-any" else "false"
    return (f"Wheel-Version: 1.0\nGenerator: nebrix_build\nRoot-Is-Purelib: {purelib}\n"
            f"Tag: {tag}\n")


def _package_files() -> List[Path]:
    # A library or a compiled part put beside the sources goes into no wheel or sdist
    # unless asked for.
    return sorted(p for p in SOURCE.rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
                  and p.name != LIBRARY_NAME
                  and not (p.name.startswith("_fast") and p.suffix == ".so"))


def _digest(data: bytes) -> str:
    d = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"sha256={d}"


def _write_wheel(directory: str, files: List[Tuple[str, bytes]], tag: str = "py3-none-any",
                 executable: Tuple[str, ...] = ()) -> str:
    name, version = _names()
    dist_info = f"{name}-{version}.dist-info"
    files = files + [(f"{dist_info}/METADATA", _metadata().encode()),
                     (f"{dist_info}/WHEEL", _wheel_file(tag).encode()),
                     (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode())]
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in files)
    record += f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode()))
    filename = f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            info = zipfile.ZipInfo(path, EPOCH)
            info.external_attr = (0o755 if path in executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return filename


# ---- the hooks ---------------------------------------------------------------------------------


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, Any]] = None) -> str:
    name, version = _names()
    dist_info = Path(metadata_directory) / f"{name}-{version}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    fast = _fast_mode(config_settings) != "no" and _fast_possible() is None
    tag = _tag(_library(config_settings), fast)
    (dist_info / "WHEEL").write_text(_wheel_file(tag), encoding="utf-8")
    (dist_info / "top_level.txt").write_text(f"{PACKAGE}\n", encoding="utf-8")
    return dist_info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    # The C source is for building: the wheel holds what it built.
    files = [(f"{PACKAGE}/{p.relative_to(SOURCE).as_posix()}", p.read_bytes())
             for p in _package_files() if p != FAST_SOURCE]
    library = _library(config_settings)
    fast = _compile_fast(_fast_mode(config_settings))
    executable: Tuple[str, ...] = ()
    if fast is not None:
        files.append(fast)
        executable += (fast[0],)
    if library is not None:
        inside = f"{PACKAGE}/{LIBRARY_NAME}"
        files.append((inside, library.read_bytes()))
        executable += (inside,)
    return _write_wheel(wheel_directory, files, _tag(library, fast is not None), executable)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # The sources stay where they are: a path entry points the interpreter at them. Nothing
    # is compiled into the source tree, so an editable installation runs in Python only.
    pth = (str(SOURCE.parent) + "\n").encode()
    return _write_wheel(wheel_directory, [(f"_{PACKAGE}_editable.pth", pth)])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    name, version = _names()
    base = f"{name}-{version}"
    filename = f"{base}.tar.gz"
    members = [ROOT / "pyproject.toml", ROOT / "README.md", *sorted((ROOT / "buildsys").glob("*.py")),
               *_package_files()]
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as t:
        def add(arcname: str, data: bytes) -> None:
            info = tarfile.TarInfo(f"{base}/{arcname}")
            info.size = len(data)
            info.mtime = int(time.mktime(EPOCH + (0, 0, -1)))
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))

        for p in members:
            if p.is_file():
                add(p.relative_to(ROOT).as_posix(), p.read_bytes())
        add("PKG-INFO", _metadata().encode())
    return filename
