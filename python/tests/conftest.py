"""Shared fixtures: the built tool, the samples, frames built here, and loopback peers."""

from __future__ import annotations

import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import pytest

REPO = Path(__file__).resolve().parents[2]


def _path_from_env(name: str, default: Path) -> Path:
    v = os.environ.get(name)
    return Path(v) if v else default


SAMPLES = _path_from_env("NEBRIX_SAMPLES", REPO / "samples")
TEST_DATA = _path_from_env("NEBRIX_TEST_DATA", REPO / "tests" / "data")


def frame_files() -> List[Path]:
    """Every frame file the repository holds: the samples (all but their descriptions) and
    the tool's golden inputs."""
    files = sorted(p for p in SAMPLES.iterdir() if p.is_file() and p.suffix != ".json")
    if TEST_DATA.is_dir():
        files += sorted(TEST_DATA.glob("*.frames"))
    return files


@pytest.fixture(scope="session")
def tool() -> str:
    t = os.environ.get("NEBRIX_TOOL") or shutil.which("nebrix")
    if not t:
        pytest.fail("set NEBRIX_TOOL to the built nebrix tool")
    return t


# ---- the tool's listing and the package's, in one form ------------------------------------


def inspect_json(tool: str, path: Path, encode: str, key: Optional[str]) -> List[Dict[str, Any]]:
    """What `nebrix inspect --json` writes for the file, without the file names and the
    summary."""
    cmd = [tool, "inspect", "--json", "--no-progress", "--encode", encode, str(path)]
    if key is not None:
        cmd[2:2] = ["--key", key]
    r = subprocess.run(cmd, capture_output=True, timeout=120)
    assert r.returncode in (0, 1), r.stderr.decode(errors="replace")
    out = []
    for line in r.stdout.decode().splitlines():
        j = json.loads(line)
        if j["type"] == "summary":
            continue
        del j["file"]
        out.append(j)
    return out


def package_json(path: Path, encode: str, key: Optional[str]) -> List[Dict[str, Any]]:
    """The same listing, from the package's events."""
    import nebrix

    out: List[Dict[str, Any]] = []
    for ev in nebrix.frames(path, key=key).events():
        if isinstance(ev, nebrix.InvalidStretch):
            out.append({"type": "invalid", "offset": ev.offset, "skipped": ev.length})
            continue
        if isinstance(ev, nebrix.Truncated):
            out.append({"type": "truncated", "offset": ev.offset, "frame_len": ev.frame_len,
                        "available": ev.available})
            continue
        j: Dict[str, Any] = {
            "type": "frame", "offset": ev.offset, "frame_no": ev.number,
            "frame_len": ev.length, "payload_len": ev.payload_len, "attr": ev.attr,
            "param": ev.param, "ext_count": ev.ext_count, "ext_unit_len": ev.ext_unit_len,
            "flags": ev.flags, "head": ev.head.hex(), "encryption": ev.encryption.value}
        if ev.encrypted:
            with pytest.raises(nebrix.EncryptedFrameError):
                ev.user_data(encode)
            j["selection"] = "none"
            j["records"] = []
        else:
            recs = ev.user_data(encode)
            j["selection"] = recs.selection
            if recs.selection != "none":
                j["encode"] = recs.encode
                j["result"] = recs.result
            if recs.fragment is not None:
                j["fragment"] = recs.fragment
            j["records"] = [r.as_dict() for r in recs]
        out.append(j)
    return out


# ---- frames built here --------------------------------------------------------------------

H264_OLD = b"\x00\x00\x00\x01\x06\xf0"
H264_NEW = b"\x00\x00\x00\x01\x06\xf1"
H265_OLD = b"\x00\x00\x00\x01\x4e\x01\xf0"
H265_NEW = b"\x00\x00\x00\x01\x4e\x01\xf1"


def header(frame_len: int, payload_len: int, number: int = 1, attr: int = 0, param: int = 0,
           flags: int = 0, ext: Tuple[int, int, int] = (0, 0, 0), head: bytes = b"\0\0\0\0") -> bytes:
    return struct.pack("<4sIB3xiIIHH2xH", head, frame_len, attr, number, param, payload_len,
                       ext[0] << 8 | ext[1], ext[2], flags)


def frame(body: bytes, number: int = 1, **kw: Any) -> bytes:
    return header(32 + len(body), len(body), number, **kw) + body


def block(records: Sequence[Tuple[int, bytes]], flag: bytes = b"TDST",
          count: Optional[int] = None) -> bytes:
    data = b"".join(struct.pack("<HH", tag, len(d)) + d for tag, d in records)
    return flag + struct.pack("<HH", len(records) if count is None else count, len(data)) + data


def stored(raw: bytes) -> bytes:
    """The block as a stream carries it: an emulation-prevention byte 03 behind every two
    zero bytes that a byte of 00 to 03 follows."""
    out = bytearray()
    zeros = 0
    for b in raw:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def sei_size(n: int) -> bytes:
    return b"\xff" * (n // 255) + bytes([n % 255])


def container(pattern: bytes, raw_block: bytes) -> bytes:
    return pattern + sei_size(len(raw_block)) + stored(raw_block)


def write(tmp_path: Path, name: str, data: bytes) -> Path:
    p = tmp_path / name
    p.write_bytes(data)
    return p


# ---- loopback peers -----------------------------------------------------------------------


def announced_port(proc: subprocess.Popen, limit: float = 10.0) -> int:
    """The port that a `nebrix link listen/echo` run on port 0 tells on standard error.

    A port found free beforehand may be anybody's by the time a peer listens there: while
    TIME_WAIT connections crowd the ephemeral range (a loaded test run), the system hands
    the same few free ports to every caller."""
    assert proc.stderr is not None
    end = time.monotonic() + limit
    text = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stderr], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(proc.stderr.fileno(), 4096)
        if not chunk:
            break
        text += chunk
        m = re.search(rb"ing on .*?port (\d+)", text)
        if m and b"\n" in text[m.end():]:
            return int(m.group(1))
    raise AssertionError(f"the peer told no port after {limit} s "
                         f"(exit {proc.poll()}): {text.decode(errors='replace')}")


def wait_listening(port: int, proc: subprocess.Popen, limit: float = 10.0) -> None:
    """Until a connection to the port is taken (bounded); the probe is closed at once."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise AssertionError(f"the peer ended with {proc.returncode}: "
                                 f"{proc.stderr.read().decode(errors='replace') if proc.stderr else ''}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on port {port} after {limit} s")


@pytest.fixture
def echo_port(tool: str) -> Iterator[int]:
    """`nebrix link echo` on 127.0.0.1, on a port the system picks."""
    proc = subprocess.Popen([tool, "link", "echo", "0", "--bind", "127.0.0.1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        port = announced_port(proc)
        wait_listening(port, proc)
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
        if proc.stderr:
            proc.stderr.close()
