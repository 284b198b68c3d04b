"""Finding the library, and the records declared over ctypes against the C headers."""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import nebrix
from nebrix import _lib
from conftest import REPO, SAMPLES

PROBE = """
import nebrix, sys
print("imported")
try:
    nebrix.frames(sys.argv[1])
except nebrix.LibraryNotFoundError as e:
    print("error:", e)
"""


def run_probe(env: dict) -> str:
    r = subprocess.run([sys.executable, "-c", PROBE, str(SAMPLES / "demo.frames")],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout


def clean_env(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("NEBRIX_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


@pytest.mark.parametrize("value,why", [
    ("/nonexistent/libnebrix.so.1", "does not load"),
    ("libc.so.6", "is not a Nebrix library"),
])
def test_a_wrong_library_fails_clearly(value: str, why: str) -> None:
    out = run_probe(clean_env(NEBRIX_LIBRARY=value))
    first, second = out.splitlines()
    assert first == "imported"  # importing never needs the library
    assert second.startswith("error:") and why in second
    pkg = Path(nebrix.__file__).resolve().parent
    for place in ("NEBRIX_LIBRARY", str(pkg / "libnebrix.so.1"), "loader's path"):
        assert place in second
    # What each place held, and the line for a build tree.
    assert f"set to {value}" in second and "LD_LIBRARY_PATH not set" in second
    assert "NEBRIX_LIBRARY=BUILD/src/libnebrix.so.1" in second


def test_without_the_library_the_error_names_every_place() -> None:
    env = clean_env()
    probe = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libnebrix.so.1')"],
                           capture_output=True, env=env, timeout=60)
    if probe.returncode == 0:
        pytest.skip("libnebrix.so.1 is installed on the loader's path here")
    if (Path(nebrix.__file__).resolve().parent / "libnebrix.so.1").exists():
        pytest.skip("this installation carries the library next to the package")
    out = run_probe(env).splitlines()
    assert out[0] == "imported"
    assert "libnebrix.so.1 was not found" in out[1]
    for place in ("NEBRIX_LIBRARY", "next to the package", "loader's path", "not set",
                  "libnebrix.so.1: no such file"):
        assert place in out[1]


def test_the_library_answers(tool: str) -> None:
    # The tool prints the version of the library it runs on, this build's.
    shown = subprocess.run([tool, "--version"], capture_output=True, text=True, timeout=60)
    assert shown.stdout.strip() == f"nebrix {nebrix.library_version()}"
    assert Path(nebrix.library_path()).exists()


# Every record the package hands to the library, with the offsets of the fields it uses.
LAYOUT = {
    "StreamInfo": [],
    "UserDataInParam": ["iType", "pFrmHeader", "iFrameLen", "iEncode", "pfnCallback",
                        "pvUser", "iFragBufLen", "pFragBuf", "iTypeMask"],
    "UserDataOutSlot": ["iLen", "pvBuf"],
    "UserDataOutTable": list(_lib.OUT_SLOTS) + ["pucRemain", "iRemainLen"],
    "UserDataFragBuf": ["iFirstFrameNo", "iLastFrameNo", "iFragCount", "aiFragLen", "aaucFrag"],
    "UserDataAbsTime": ["usYear", "usMonth", "usDay", "usHour", "usMinute", "usSecond",
                        "uiSeconds"],
    "UserDataUserDefine": [],
    "UserDataLprInfo": ["iNumOutputs", "iEntryLimit", "aaucPlate"],
    "UserDataRegion": ["ausCoord"],
    "UserDataRegionList": ["usCount1", "atList1", "usCount2", "atList2", "iRawLen", "aucRaw"],
    "UserDataOsdEx": ["iOsdKind", "iTextLen", "aucText"],
    "UserDataAllInfo": ["tAbsTime", "tLpr"],
    "UserDataReport": ["iType", "iDataLen", "iFlags", "iNext"],
}
# The header's constants the package spells out again.
CONSTANTS = ["USERDATA_REPORT_NEW_CONTAINER", "USERDATA_REPORT_CONTINUED", "USERDATA_REPORT_STORED",
             "USERDATA_REPORT_TIME_KEPT", "USERDATA_REPORT_ALIGN", "USERDATA_END_OF_FRAME",
             "SA_USERDATA_UNUSABLE", "SA_USERDATA_FRAGMENT_STORED"]


def test_records_match_the_headers(tmp_path: Path) -> None:
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    include = REPO / "include"
    if not cc or not (include / "nebrix" / "userdata.h").exists():
        pytest.skip("needs a C compiler and the headers")
    lines = ["#include <stdio.h>", "#include <stddef.h>", "#include <nebrix/stream.h>",
             "#include <nebrix/userdata.h>", "int main(void) {"]
    for rec, fields in LAYOUT.items():
        lines.append(f'printf("{rec} %zu\\n", sizeof({rec}));')
        for f in fields:
            lines.append(f'printf("{rec}.{f} %zu\\n", offsetof({rec}, {f}));')
    for name in CONSTANTS:
        lines.append(f'printf("{name} %ld\\n", (long)({name}));')
    lines += ["return 0;", "}"]
    src = tmp_path / "layout.c"
    src.write_text("\n".join(lines))
    exe = tmp_path / "layout"
    subprocess.run([cc, "-std=c99", "-I", str(include), str(src), "-o", str(exe)], check=True,
                   timeout=120)
    c = dict(line.rsplit(" ", 1) for line in
             subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout.split("\n")
             if line)
    py = {}
    for rec, fields in LAYOUT.items():
        cls = getattr(_lib, rec)
        py[rec] = str(ctypes.sizeof(cls))
        for f in fields:
            py[f"{rec}.{f}"] = str(getattr(cls, f).offset)
    for name in CONSTANTS:
        py[name] = str(getattr(_lib, name))
    assert py == c


# ---- the build backend and the compiled part -------------------------------------------------

BACKEND = REPO / "python" / "buildsys"


def build_wheel(tmp_path: Path, **env: str) -> subprocess.CompletedProcess:
    """The backend's build_wheel in a process of its own, with env added; prints the
    wheel's file name."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import nebrix_build as b; "
            "print(b.build_wheel(sys.argv[2]))")
    e = dict(os.environ)
    e.update(env)
    return subprocess.run([sys.executable, "-c", code, str(BACKEND), str(tmp_path)],
                          capture_output=True, text=True, timeout=300, env=e)


@pytest.mark.parametrize("mode,compiler,outcome", [
    ("auto", "", "compiled"),
    ("auto", "false", "pure, warned"),
    ("no", "false", "pure"),
    ("required", "false", "refused"),
], ids=["auto", "auto-without-compiler", "no", "required-without-compiler"])
def test_the_wheel_has_the_compiled_part_when_it_can(tmp_path: Path, mode: str, compiler: str,
                                                    outcome: str) -> None:
    import zipfile
    if outcome == "compiled" and os.environ.get("NEBRIX_EXPECT_FAST") == "no":
        pytest.skip("this build tests the package without its compiled part")
    env = {"NEBRIX_WHEEL_FAST": mode}
    if compiler:
        env["CC"] = compiler  # a compiler that fails, as where Python.h or gcc is missing
    r = build_wheel(tmp_path, **env)
    if outcome == "refused":
        assert r.returncode != 0
        assert "the compiled part (nebrix._fast) cannot be built" in r.stderr
        assert not list(tmp_path.glob("*.whl"))
        return
    assert r.returncode == 0, r.stderr
    wheel = tmp_path / r.stdout.split()[-1]
    names = zipfile.ZipFile(wheel).namelist()
    fast = [n for n in names if n.startswith("nebrix/_fast") and n.endswith(".so")]
    assert "nebrix/_fast.c" not in names
    if outcome == "compiled":
        assert len(fast) == 1, names
        assert "-cp3" in wheel.name and not wheel.name.endswith("-none-any.whl"), wheel.name
    else:
        assert fast == [] and wheel.name.endswith("-py3-none-any.whl"), (wheel.name, names)
        warned = "the package runs in Python only" in r.stderr
        assert warned == (outcome == "pure, warned"), r.stderr
