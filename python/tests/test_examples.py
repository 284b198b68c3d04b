"""The examples run as their docstrings say."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from conftest import SAMPLES

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def run(*args: str) -> str:
    r = subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_frames_example() -> None:
    out = run(str(EXAMPLES / "frames_example.py"), str(SAMPLES / "demo.frames"), "nebrix-demo")
    lines = out.splitlines()
    assert lines[0] == "@0 frame 1: 394 bytes, attr 1, param 25, clear"
    assert "    old plates NB-1234, XY-987" in lines
    assert "    old osd 7 'this block travels in three frames'" in lines
    assert "    fragment completed" in lines and lines[-1] == "7 frames"


def test_link_example(echo_port: int) -> None:
    out = run(str(EXAMPLES / "link_example.py"), "127.0.0.1", str(echo_port))
    lines = out.splitlines()
    assert lines[0].startswith("CMD packet, seq ") and lines[0].endswith(": b'hello'")
    assert [l.split(": ")[1] for l in lines[1:4]] == ["1440 bytes", "1440 bytes", "1216 bytes"]
    assert lines[-1] == "the data came back intact"


def test_link_example_without_a_peer_prints_its_usage() -> None:
    for args in ([], ["127.0.0.1"], ["127.0.0.1", "port"], ["127.0.0.1", "70000"]):
        r = subprocess.run([sys.executable, str(EXAMPLES / "link_example.py"), *args],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, args
        assert r.stderr.startswith("usage: ") and "HOST PORT" in r.stderr, args
        assert "Traceback" not in r.stderr, args
