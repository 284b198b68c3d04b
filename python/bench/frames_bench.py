"""Frames per second through nebrix.frames with user data decoded, beside the C tool
(`nebrix inspect --json` on the same file), and the ratio package / tool.

    python3 frames_bench.py [--tool PATH] [--frames N] [--runs R] [FILE]

Without FILE it repeats the repository's sample (seven frames: containers of both codecs,
an encrypted frame, a block split over three frames) to N frames. The two are timed in turns,
R times each; the best run of each counts. The tool comes from --tool, NEBRIX_TOOL or PATH.
Run it with the interpreter of an installation (a virtual environment with the package
installed, such as the build tree's build/tests/python/venv): the sources alone (PYTHONPATH) have
no compiled part and measure the Python-only path. Each record is built in full either way.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import nebrix
import nebrix._speed

KEY = "nebrix-demo"


def package_run(path: str) -> tuple:
    t0 = time.perf_counter()
    frames = records = 0
    for frame in nebrix.frames(path, key=KEY):
        frames += 1
        if not frame.encrypted:
            records += len(frame.user_data())
    return time.perf_counter() - t0, frames, records


def tool_run(tool: str, path: str) -> float:
    t0 = time.perf_counter()
    with open(os.devnull, "wb") as null:
        r = subprocess.run([tool, "inspect", "--json", "--no-progress", "--encode", "auto",
                            "--key", KEY, path], stdout=null, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t0
    if r.returncode not in (0, 1):
        sys.exit(f"{tool} inspect failed with {r.returncode}")
    return elapsed


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file", nargs="?")
    ap.add_argument("--tool", default=os.environ.get("NEBRIX_TOOL") or shutil.which("nebrix"))
    ap.add_argument("--frames", type=int, default=70_000)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    if not a.tool:
        sys.exit("give --tool or set NEBRIX_TOOL to the nebrix tool")

    tmp = None
    path = a.file
    if path is None:
        sample = Path(__file__).resolve().parents[2] / "samples" / "demo.frames"
        data = sample.read_bytes()
        tmp = tempfile.NamedTemporaryFile(suffix=".frames", delete=False)
        tmp.write(data * max(1, a.frames // 7))
        tmp.close()
        path = tmp.name
    try:
        size = os.path.getsize(path)
        best_py = best_c = float("inf")
        frames = records = 0
        for _ in range(a.runs):
            elapsed, frames, records = package_run(path)
            best_py = min(best_py, elapsed)
            best_c = min(best_c, tool_run(a.tool, path))
        print(f"file: {size} bytes, {frames} frames, {records} records; compiled part: "
              f"{'yes' if nebrix._speed.compiled() else 'no (Python only)'}")
        print(f"nebrix.frames + user_data: {frames / best_py:12.0f} frames/s  ({best_py:.3f} s)")
        print(f"nebrix inspect --json:     {frames / best_c:12.0f} frames/s  ({best_c:.3f} s)")
        print(f"ratio package / tool: {best_c / best_py:.2f}x (target 0.60x)")
    finally:
        if tmp is not None:
            os.unlink(tmp.name)


if __name__ == "__main__":
    main()
