"""nebrix.frames and Frame.user_data against `nebrix inspect --json`, and the frame API."""

from __future__ import annotations

import ctypes
import io
import os
import random
import struct
import threading
from pathlib import Path
from typing import Any, List, Optional, Tuple

import pytest

import nebrix
import nebrix._speed
import nebrix.stream
from nebrix import _lib
from conftest import (H264_NEW, H264_OLD, H265_NEW, H265_OLD, SAMPLES, block, container,
                      frame, frame_files, header, inspect_json, package_json, write)

DEMO_KEY = "nebrix-demo"
ENCODES = ["auto", "h264", "h265"]


@pytest.mark.parametrize("key", [None, DEMO_KEY], ids=["no-key", "key"])
@pytest.mark.parametrize("encode", ENCODES)
@pytest.mark.parametrize("path", frame_files(), ids=lambda p: p.name)
def test_listing_agrees_with_inspect(tool: str, path: Path, encode: str,
                                     key: Optional[str]) -> None:
    assert package_json(path, encode, key) == inspect_json(tool, path, encode, key)


# ---- damaged files ------------------------------------------------------------------------


def demo() -> bytes:
    return (SAMPLES / "demo.frames").read_bytes()


def garbage(n: int, seed: int) -> bytes:
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


def near_header() -> bytes:
    # Lengths under the largest frame whose sum is one byte off: invalid, and only the
    # library's rule tells.
    return header(100, 67)


DAMAGE = [
    # name, bytes, key, events expected besides frames: (type, offset, length-ish)
    ("stretch", lambda d: d[:394] + garbage(300, 1) + d[394:], DEMO_KEY,
     [("invalid", 394, 300)]),
    ("zeros", lambda d: d[:394] + bytes(700) + d[394:], DEMO_KEY, [("invalid", 394, 700)]),
    ("near-header", lambda d: d[:394] + near_header() * 3 + d[394:], DEMO_KEY,
     [("invalid", 394, 96)]),
    ("stretch-to-end", lambda d: d + garbage(50, 2), DEMO_KEY, [("invalid", 1293, 50)]),
    ("truncated-frame", lambda d: d[:1000], DEMO_KEY, [("truncated", 883, 117)]),
    ("truncated-header", lambda d: d[:1151 + 10], DEMO_KEY, [("truncated", 1151, 10)]),
    ("wrong-key", lambda d: d, "wrong", []),
    ("all-at-once", lambda d: garbage(5, 3) + d[:394] + garbage(1000, 4) + d[394:1000], "wrong",
     [("invalid", 0, 5), ("invalid", 399, 1000), ("truncated", 1888, 117)]),
]


@pytest.mark.parametrize("name,make,key,expected", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_file_agrees_with_inspect(tool: str, tmp_path: Path, name: str, make: Any,
                                          key: str, expected: List[Tuple[str, int, int]]) -> None:
    path = write(tmp_path, name + ".frames", make(demo()))
    mine = package_json(path, "auto", key)
    assert mine == inspect_json(tool, path, "auto", key)
    got = [(e["type"], e["offset"], e.get("skipped", e.get("available")))
           for e in mine if e["type"] != "frame"]
    assert got == expected
    if key == "wrong":
        states = {e["frame_no"]: e["encryption"] for e in mine if e["type"] == "frame"}
        assert states[2] == "wrong key"


def test_stretch_over_many_chunks_agrees_with_inspect(tool: str, tmp_path: Path) -> None:
    # Longer than the reader's chunk, so the scan goes on across refills.
    d = demo()
    data = d[:526] + garbage(int(2.5 * nebrix.stream.CHUNK), 5) + d[526:]
    path = write(tmp_path, "long-stretch.frames", data)
    mine = package_json(path, "auto", DEMO_KEY)
    assert mine == inspect_json(tool, path, "auto", DEMO_KEY)
    assert [e["type"] for e in mine].count("invalid") == 1


@pytest.mark.parametrize("chunk", [1, 7, 31, 32, 33, 394, 4096])
def test_small_chunks_read_the_same_events(tmp_path: Path, chunk: int) -> None:
    d = demo()
    path = write(tmp_path, "mixed.frames", garbage(40, 6) + d[:700] + bytes(90) + d[700:1200])
    whole = [repr(e) for e in nebrix.FrameStream(path, DEMO_KEY).events()]
    small = [repr(e) for e in nebrix.FrameStream(path, DEMO_KEY, chunk=chunk).events()]
    assert small == whole
    assert any("Truncated" in e for e in whole) and any("InvalidStretch" in e for e in whole)


def test_memory_stays_bounded(tmp_path: Path) -> None:
    d = demo()
    chunk = 4096
    path = write(tmp_path, "big.frames", (d + bytes(10_000)) * 50)
    s = nebrix.FrameStream(path, DEMO_KEY, chunk=chunk)
    most = 0
    n = 0
    for _ in s.events():
        most = max(most, len(s._buf))
        n += 1
    assert s.frames == 7 * 50 and len(s.invalid) == 50 and n == 400
    # One chunk beyond what the reader needs at most: a whole frame (here at most 394 bytes).
    assert most <= chunk + 394


def test_file_objects_read_like_paths(tmp_path: Path) -> None:
    d = demo()
    path = write(tmp_path, "f.frames", b"\xff" * 3 + d)
    from_path = [repr(e) for e in nebrix.frames(path, DEMO_KEY).events()]
    with open(path, "rb") as f:
        from_file = [repr(e) for e in nebrix.frames(f, DEMO_KEY).events()]
        assert not f.closed  # the caller's file stays the caller's
    from_memory = [repr(e) for e in nebrix.frames(io.BytesIO(b"\xff" * 3 + d), DEMO_KEY).events()]
    assert from_path == from_file == from_memory
    # Iterating yields the frames only; the stretch is kept aside.
    s = nebrix.frames(path)
    assert [f.number for f in s] == [1, 2, 3, 4, 5, 6, 7]
    assert s.invalid == [nebrix.InvalidStretch(0, 3, False)] and s.truncated is None


def test_problems_are_logged_as_inspect_words_them(tmp_path: Path,
                                                   caplog: pytest.LogCaptureFixture) -> None:
    d = demo()
    path = write(tmp_path, "bad.frames", d[:394] + bytes(8) + d[394:1000])
    empty = write(tmp_path, "empty.frames", b"")
    with caplog.at_level("WARNING", logger="nebrix"):
        list(nebrix.frames(path, key="wrong"))
        assert list(nebrix.frames(empty)) == []
    assert [r.getMessage() for r in caplog.records] == [
        f"{path}: offset 394: invalid frame header; skipped 8 bytes to the next valid header "
        "at offset 402",
        f"{path}: offset 402: frame 2: wrong key: the frame does not decrypt to a start code",
        f"{path}: offset 891: truncated frame: the header says 130 bytes, the file holds 117",
        f"{empty}: empty file, no frames",
    ]


# ---- random frames, both ways ---------------------------------------------------------------

TAGS = [0x0001, 0xFED1, 0xFED2, 0xFED3, 0xFED4, 0xFED5, 0xFED6, 0xFED8, 0xFED9, 0xFEDA,
        0xFEDC, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0, 0xFEE1, 0xFEE2, 0xFEE3, 0xFEE8, 0xFEEE,
        0xFEF1, 0xFEF2, 0xFEF3, 0x1234]
TEXTS = [b"AB-123", b"caf\xc3\xa9", b"\xff\xfebad", b"\xe2\x82", b"ok\x00hidden", b"\xed\xa0\x80x",
         b""]


def random_record(rnd: random.Random) -> Tuple[int, bytes]:
    tag = rnd.choice(TAGS)
    if tag == 0xFED3:
        return tag, struct.pack("<I", rnd.getrandbits(32))[:rnd.choice([4, 4, 2, 1])]
    if tag == 0xFED5:
        count = rnd.choice([0, 1, 2, 3, 12, -1])
        plates = b"".join(rnd.choice(TEXTS).ljust(rnd.choice([8, 12]), b"\0")
                          for _ in range(max(count, 0)))
        return tag, struct.pack("<i", count) + plates
    if tag == 0xFEDC:
        text = rnd.choice(TEXTS)
        n = rnd.choice([len(text), 0, -3, 600])
        return tag, struct.pack("<i24si", rnd.choice([1, 2, 3, 4, 7]), bytes(24), n) + text
    if tag == 0xFED2:
        n = rnd.choice([0, 1, 2, 20])
        entries = b"".join(struct.pack("<4H8x", *(rnd.randrange(400) for _ in range(4)))
                           for _ in range(min(n, 3)))
        return tag, struct.pack("<H", n) + entries
    if tag == 0xFEE3:
        k = rnd.choice([1, 2, 3])
        entries = b"".join(struct.pack("<4H10x", *(rnd.randrange(10001) for _ in range(4)))
                           for _ in range(k))
        return tag, struct.pack("<H", 18) + entries
    return tag, bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 40)))


def random_block(rnd: random.Random) -> bytes:
    b = block([random_record(rnd) for _ in range(rnd.randrange(0, 6))])
    if rnd.random() < 0.1:  # now and then a damaged block: the library decides
        i = rnd.randrange(len(b))
        b = b[:i] + bytes([rnd.getrandbits(8)]) + b[i + 1:]
    return b


def random_frames(seed: int, count: int, key: bytes) -> bytes:
    rnd = random.Random(seed)
    lib = _lib.lib()
    lib.SA_DecryptAES.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                  ctypes.c_char_p, ctypes.c_int32]
    out = bytearray()
    number = 1
    while count > 0:
        h265 = rnd.random() < 0.4
        old_p, new_p = (H265_OLD, H265_NEW) if h265 else (H264_OLD, H264_NEW)
        shape = rnd.choice(["old", "old+new", "new", "lead", "split", "video", "garbage"])
        bodies: List[bytes] = []
        if shape == "old":
            bodies.append(container(old_p, random_block(rnd)))
        elif shape == "old+new":
            # The new container is looked for one byte behind the old one: the SEI's end.
            bodies.append(container(old_p, random_block(rnd)) + b"\x80" +
                          container(new_p, random_block(rnd)))
        elif shape == "new":
            bodies.append(container(new_p, random_block(rnd)))
        elif shape == "lead":
            lead = b"\x00\x00\x00\x01\x09\x10" + bytes(rnd.randrange(0, 54))
            bodies.append(lead + container(old_p, random_block(rnd)))
        elif shape == "split":
            whole = block([random_record(rnd) for _ in range(rnd.randrange(1, 6))])
            data = whole[8:]
            cuts = sorted(rnd.sample(range(1, max(len(data), 3)), 2)) if len(data) > 3 else [1, 2]
            parts = [data[:cuts[0]], data[cuts[0]:cuts[1]], data[cuts[1]:]]
            pieces = [whole[:8] + parts[0],
                      b"TDSC" + struct.pack("<HH", 1, len(parts[1])) + parts[1],
                      b"TDSE" + struct.pack("<HH", 0, len(parts[2])) + parts[2]]
            if rnd.random() < 0.2:
                del pieces[1]  # the last piece then comes out of order
            bodies += [container(old_p, b"TDSS" + p[4:] if i == 0 else p)
                       for i, p in enumerate(pieces)]
        elif shape == "video":
            bodies.append(bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 80))))
        else:
            out += bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 50)))
            continue
        for body in bodies:
            encrypt = rnd.random() < 0.15
            if encrypt and len(body) < 64:
                body += bytes(64 - len(body))
            f = bytearray(frame(body, number, attr=rnd.randrange(3), param=rnd.getrandbits(16),
                                flags=2 if encrypt else 0))
            if encrypt:
                span = (ctypes.c_char * 64).from_buffer(f, 32)
                assert lib.SA_DecryptAES(ctypes.addressof(span), 64, number, key, len(key)) == 0
                del span
            out += f
            number += 1
            count -= 1
    return bytes(out)


@pytest.mark.parametrize("seed", range(4))
def test_random_frames_agree_with_inspect(tool: str, tmp_path: Path, seed: int) -> None:
    path = write(tmp_path, f"random-{seed}.frames", random_frames(seed, 150, b"k3y"))
    for encode in ENCODES:
        for key in ("k3y", "other", None):
            assert package_json(path, encode, key) == inspect_json(tool, path, encode, key), \
                (encode, key)


def in_a_thread(fn: Any) -> Any:
    """fn() on a thread of its own, which gets a decoder of its own."""
    out: List[Any] = []
    err: List[BaseException] = []

    def run() -> None:
        try:
            out.append(fn())
        except BaseException as e:  # raised again here
            err.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join(120)
    assert not t.is_alive()
    if err:
        raise err[0]
    return out[0]


def split_with_new_containers(pieces: List[bytes]) -> bytes:
    """Frames 1, 2, ...: each an old container with one piece of a split block, followed by
    a new container with a record, so that a stored fragment comes with reports."""
    out = b""
    for i, p in enumerate(pieces):
        new = container(H264_NEW, block([(0xFEF1, bytes([i]) * 5)]))  # law-case data
        out += frame(container(H264_OLD, p) + b"\x80" + new, i + 1)  # behind the SEI's end
    return out


def plates_split(n: int) -> List[bytes]:
    """One block holding a plate record of n one-byte plates, split into pieces of at most
    1000 bytes of records: a first, continuations (numbered), a last."""
    whole = block([(0xFED5, struct.pack("<i", n) + b"P" * n)])
    data = whole[8:]
    parts = [data[i:i + 1000] for i in range(0, len(data), 1000)]
    pieces = [b"TDSS" + whole[4:8] + parts[0]]
    pieces += [b"TDSC" + struct.pack("<HH", i, len(p)) + p for i, p in enumerate(parts[1:-1], 1)]
    pieces.append(b"TDSE" + struct.pack("<HH", 0, len(parts[-1])) + parts[-1])
    return pieces


def test_report_lists_longer_than_the_buffer_agree_with_inspect(
        tool: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # A thread's decoder takes the list length of its day: a tiny one here, so that nearly
    # every frame asks again with room for its reports, the pieces of a split block from the
    # fragment buffer as it was.
    from nebrix import userdata
    monkeypatch.setattr(userdata, "_LIST_LEN", 16)
    files = [
        (SAMPLES / "demo.frames", DEMO_KEY),
        (write(tmp_path, "random.frames", random_frames(11, 150, b"k3y")), "k3y"),
        (write(tmp_path, "split.frames", split_with_new_containers(plates_split(3000))), None),
    ]
    for path, key in files:
        got = in_a_thread(lambda: package_json(path, "auto", key))
        assert got == inspect_json(tool, path, "auto", key), path.name
    results = in_a_thread(lambda: [(r.result, r.fragment) for r in
                                   (f.user_data() for f in nebrix.frames(files[2][0]))])
    assert results == [(-106, "stored"), (-106, "stored"), (-106, "stored"), (0, "completed")]


def test_a_block_of_thousands_of_plates_agrees_with_inspect(tool: str, tmp_path: Path) -> None:
    # Nine thousand one-byte plates: 9000 reports, more than the list holds at first.
    path = write(tmp_path, "plates.frames", split_with_new_containers(plates_split(9000)))
    got = package_json(path, "auto", None)
    assert got == inspect_json(tool, path, "auto", None)
    last = got[-1]["records"]
    assert last[0]["kind"] == "plates" and last[0]["plates"] == ["P"] * 9000


# ---- the frame API --------------------------------------------------------------------------


def demo_frames() -> List[nebrix.Frame]:
    return list(nebrix.frames(SAMPLES / "demo.frames"))


def test_decrypt_in_place() -> None:
    f = demo_frames()[1]
    before = bytes(f.data)
    assert f.encryption == "encrypted" and f.encrypted
    with pytest.raises(nebrix.EncryptedFrameError):
        f.user_data()
    with pytest.raises(nebrix.WrongKeyError) as e:
        f.decrypt("wrong")
    assert e.value.code == -4 and f.encryption == "wrong key"
    assert bytes(f.data) == before  # a refused key changes nothing
    f.decrypt(DEMO_KEY)
    assert f.encryption == "decrypted" and not f.encrypted
    assert bytes(f.payload[:4]) == b"\x00\x00\x00\x01"
    assert f.flags == 2  # as read from the file
    assert [r.kind for r in f.user_data()][:2] == ["time", "vital_signs"]
    with pytest.raises(nebrix.DecryptError) as e:
        f.decrypt(DEMO_KEY)  # decrypted already
    assert e.value.code == -3


@pytest.mark.parametrize("key", ["", b"", "x" * 17, b"\0abc"])
def test_keys_the_library_does_not_take(key: Any) -> None:
    with pytest.raises(nebrix.InvalidKeyError) as e:
        nebrix.frames(io.BytesIO(b""), key=key)
    assert e.value.code == -2
    with pytest.raises(ValueError):  # also a ValueError
        demo_frames()[1].decrypt(key)


def test_short_encrypted_frame() -> None:
    f = nebrix.Frame.from_bytes(frame(b"\x00\x00\x00\x01" + bytes(40), flags=2))
    with pytest.raises(nebrix.DecryptError) as e:
        f.decrypt("k")
    assert e.value.code == -104 and f.encryption == "too short"


def test_views_are_read_only_and_cover_the_frame() -> None:
    f = demo_frames()[0]
    assert len(f.data) == f.length == 394 and len(f.payload) == f.payload_len == 362
    assert bytes(f.payload) == bytes(f.data[32:])
    with pytest.raises(TypeError):
        f.payload[0] = 1  # type: ignore[index]


def test_from_bytes_wants_one_whole_frame() -> None:
    f = bytes(demo_frames()[0].data)
    assert nebrix.Frame.from_bytes(f).number == 1
    for bad in (f[:100], f + b"x", b"\xff" * 32, b""):
        with pytest.raises(ValueError):
            nebrix.Frame.from_bytes(bad)


def test_fragment_buffer_carries_split_blocks() -> None:
    pieces = [bytes(f.data) for f in demo_frames()[4:7]]  # frames 5, 6 and 7: one block
    buf = nebrix.FragmentBuffer()
    got = [nebrix.Frame.from_bytes(p).user_data(fragments=buf) for p in pieces]
    assert [(r.result, r.fragment) for r in got] == [(-106, "stored"), (-106, "stored"),
                                                     (0, "completed")]
    assert [r.kind for r in got[2]] == ["time", "plates", "osd"]
    assert buf.first_frame == 5 and buf.last_frame == 6
    # Without a buffer the pieces are refused; out of order too.
    alone = [nebrix.Frame.from_bytes(p).user_data() for p in pieces]
    assert [(r.result, r.fragment, list(r)) for r in alone] == [
        (-105, None, []), (-105, "refused", []), (-105, "refused", [])]
    buf.reset()
    assert buf.first_frame == 0
    skip = [nebrix.Frame.from_bytes(p).user_data(fragments=buf) for p in (pieces[0], pieces[2])]
    assert [(r.result, r.fragment) for r in skip] == [(-106, "stored"), (-105, "refused")]


def test_records_are_typed() -> None:
    first = demo_frames()[0].user_data()
    t = first[0]
    assert isinstance(t, nebrix.Time) and t.value == "2024-05-01T12:00:00Z"
    assert t.seconds == 1714564800 and t.tag == 0xFED3 and t.type == 0 and t.container == "old"
    p = first[1]
    assert isinstance(p, nebrix.Plates) and p.plates == ["NB-1234", "XY-987"]
    u = first[4]
    assert isinstance(u, nebrix.User) and u.data == b"hello" and u.hex == "68656c6c6f"
    s = first[5]
    assert isinstance(s, nebrix.ScaledRegions) and s.type is None and s.container == "new"
    assert s.regions == [(0, 0, 176, 144), (44, 36, 88, 72)]
    assert isinstance(demo_frames()[2].user_data()[-1], nebrix.Raw)


def test_user_data_refuses_an_unknown_encode() -> None:
    with pytest.raises(ValueError):
        demo_frames()[0].user_data("h266")


@pytest.mark.skipif(nebrix._speed.compiled(),
                    reason="the compiled part builds its records without these functions")
def test_an_exception_inside_the_query_comes_back(monkeypatch: pytest.MonkeyPatch) -> None:
    # A failure while a report is turned into a record reaches the caller after the query.
    from nebrix import userdata

    def broken(b: bytes) -> str:
        raise RuntimeError("broken decoder")

    monkeypatch.setattr(userdata, "_c_text", broken)
    with pytest.raises(RuntimeError, match="broken decoder"):
        demo_frames()[0].user_data()
    monkeypatch.undo()
    assert len(demo_frames()[0].user_data()) == 10  # and the next query is whole again


# ---- the compiled part and the Python code give the same -----------------------------------


def test_the_compiled_part_is_in_use_as_the_build_asked() -> None:
    # CTest says what it built: a test run must not fall back to Python unnoticed.
    expect = os.environ.get("NEBRIX_EXPECT_FAST")
    if not expect:
        pytest.skip("NEBRIX_EXPECT_FAST is not set")
    assert nebrix._speed.compiled() == (expect == "required")


def mutated(raw: bytes, rnd: random.Random) -> bytes:
    """The frame with a few bytes changed (the header's now and then), or cut short."""
    b = bytearray(raw)
    for _ in range(rnd.choice([1, 2, 4, 16])):
        i = rnd.randrange(0 if rnd.random() < 0.1 else 32, len(b))
        b[i] = rnd.choice([0, 0xFF, 3, 1, rnd.getrandbits(8)])
    if rnd.random() < 0.2:
        del b[rnd.randrange(33, len(b) + 1):]
    return bytes(b)


def query_outcome(run: Any) -> Tuple[Any, ...]:
    try:
        r = run()
    except nebrix.UserDataError as e:
        return ("refused", e.code)
    return (list(r), r.selection, r.encode, r.result, r.fragment)


@pytest.mark.skipif(not nebrix._speed.compiled(), reason="the compiled part is not built")
@pytest.mark.parametrize("seed", range(3))
def test_the_compiled_query_gives_what_the_python_one_gives(tmp_path: Path, seed: int) -> None:
    # The same frames, whole and damaged, through both, each with a fragment buffer of its
    # own: the same records (class and fields), outcome and fragment buffer afterwards.
    from nebrix import userdata
    d = userdata._decoder()
    assert d.fast is not None
    rnd = random.Random(7000 + seed)
    path = write(tmp_path, "r.frames", random_frames(seed, 200, b"k3y"))
    frag_py, frag_c = nebrix.FragmentBuffer(), nebrix.FragmentBuffer()
    compared = records = 0
    for f in nebrix.frames(path, key="k3y"):
        if f.encrypted:
            continue
        base = bytes(f.data)
        for raw in [base, mutated(base, rnd), mutated(base, rnd), base[:rnd.randrange(0, 40)]]:
            buf = bytearray(raw)
            pin = ctypes.c_char.from_buffer(buf) if buf else None
            address = ctypes.addressof(pin) if pin is not None else 0
            for encode in ENCODES:
                py = query_outcome(lambda: d.run(buf, address, encode, frag_py))
                c = query_outcome(lambda: userdata.decode(buf, lambda: 0, encode, frag_c))
                assert c == py, (f.number, encode, raw.hex())
                assert bytes(frag_c._buf) == bytes(frag_py._buf), (f.number, encode)
                compared += 1
                records += len(py[0]) if py[0] != "refused" else 0
            del pin
    assert compared > 1000 and records > 500, (compared, records)


@pytest.mark.skipif(not nebrix._speed.compiled(), reason="the compiled part is not built")
def test_compiled_header_check_agrees_with_the_python_one(tmp_path: Path) -> None:
    # Every position of a file with damage in it, the ends included.
    data = random_frames(11, 40, b"k3y")
    rnd = random.Random(11)
    data = mutated(data, rnd) + garbage(64, 5) + demo()[:45]
    saved = nebrix.stream._fast
    try:
        fast = [nebrix.valid_header(data, pos) for pos in range(-2, len(data) + 2)]
        nebrix.stream._fast = None
        slow = [nebrix.valid_header(data, pos) for pos in range(-2, len(data) + 2)]
    finally:
        nebrix.stream._fast = saved
    assert fast == slow
    assert sum(fast) > 30
