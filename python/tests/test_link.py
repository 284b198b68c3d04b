"""The runtime and the net link on loopback, against `nebrix link echo` and small peers."""

from __future__ import annotations

import ctypes
import errno
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

import nebrix
import nebrix.link

WAIT = 10.0  # seconds; every wait below is bounded by it


@pytest.fixture
def rt() -> Iterator[nebrix.Runtime]:
    with nebrix.Runtime() as r:
        yield r
    assert not nebrix.link._registry  # every link of the runtime went with it


def payload(n: int, seed: int) -> bytes:
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


def wait_until(cond: Callable[[], bool], limit: float = WAIT) -> bool:
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.005)
    return cond()


# ---- round trips through `nebrix link echo` ---------------------------------------------------

COMMAND_SIZES = [0, 1, 100, 1439, 1440]
DATA_SIZES = [1, 1439, 1440, 1441, 2880, 2881, 10_000, 100_000]


def test_commands_come_back_intact(rt: nebrix.Runtime, echo_port: int) -> None:
    link = rt.link("127.0.0.1", echo_port)
    sent = [payload(n, n) for n in COMMAND_SIZES]
    for p in sent:
        link.send_command(p)
    with pytest.raises(ValueError):
        link.send_command(bytes(1441))  # refused before anything is sent
    got = [link.receive(timeout=WAIT) for _ in sent]
    assert [p.kind for p in got] == [nebrix.PacketKind.CMD] * len(sent)
    assert [p.payload for p in got] == sent
    assert [len(p.data) for p in got] == [20 + n for n in COMMAND_SIZES]
    seqs = [p.seq for p in got]
    assert seqs == list(range(seqs[0], seqs[0] + len(sent)))
    with pytest.raises(TimeoutError):
        link.receive(timeout=0.2)  # and nothing else came


def test_data_comes_back_intact_in_chunks(rt: nebrix.Runtime, echo_port: int) -> None:
    link = rt.link("127.0.0.1", echo_port)
    sent = [payload(n, n) for n in DATA_SIZES]
    for p in sent:
        link.send_data(p)
    with pytest.raises(ValueError):
        link.send_data(b"")
    for p in sent:
        chunks = [link.receive(timeout=WAIT) for _ in range((len(p) + 1439) // 1440)]
        assert all(c.kind == nebrix.PacketKind.DATA for c in chunks)
        assert [len(c.payload) for c in chunks[:-1]] == [1440] * (len(chunks) - 1)
        assert b"".join(c.payload for c in chunks) == p
    with pytest.raises(TimeoutError):
        link.receive(timeout=0.2)


def test_mixed_traffic_keeps_its_order(rt: nebrix.Runtime, echo_port: int) -> None:
    link = rt.link("127.0.0.1", echo_port)
    rnd = random.Random(7)
    expected: List[tuple] = []
    for i in range(200):
        if rnd.random() < 0.5:
            p = payload(rnd.randrange(0, 1441), i)
            link.send_command(p)
            expected.append((nebrix.PacketKind.CMD, p))
        else:
            p = payload(rnd.randrange(1, 3000), i)
            link.send_data(p)
            expected += [(nebrix.PacketKind.DATA, p[o:o + 1440]) for o in range(0, len(p), 1440)]
    got = [(q.kind, q.payload) for q in (link.receive(timeout=WAIT) for _ in expected)]
    assert got == expected


def test_packet_callback_runs_on_the_dispatcher_and_may_send(
        rt: nebrix.Runtime, echo_port: int, caplog: pytest.LogCaptureFixture) -> None:
    got: List[bytes] = []
    threads = set()
    done = threading.Event()

    def on_packet(link: nebrix.Link, packet: nebrix.Packet) -> None:
        threads.add(threading.get_ident())
        got.append(packet.payload)
        if len(got) < 20:
            link.send_command(b"%d" % len(got))
        else:
            done.set()
        if len(got) == 1:
            raise RuntimeError("a callback that fails")

    with caplog.at_level("ERROR", logger="nebrix"):
        link = rt.link("127.0.0.1", echo_port, on_packet=on_packet)
        link.send_command(b"0")
        assert done.wait(WAIT)
    assert got == [b"%d" % i for i in range(20)]
    assert threading.get_ident() not in threads
    failures = [r for r in caplog.records if r.exc_info]
    assert len(failures) == 1 and "a callback that fails" in str(failures[0].exc_info[1])


def test_a_callback_may_close_its_link(rt: nebrix.Runtime, echo_port: int) -> None:
    closed = threading.Event()
    errors: List[BaseException] = []

    def on_packet(link: nebrix.Link, packet: nebrix.Packet) -> None:
        link.close()
        try:
            rt.close()  # not from here: the dispatcher would wait for itself
        except RuntimeError as e:
            errors.append(e)
        closed.set()

    link = rt.link("127.0.0.1", echo_port, on_packet=on_packet)
    link.send_command(b"bye")
    assert closed.wait(WAIT)
    assert link.closed and len(errors) == 1 and rt.running
    with pytest.raises(nebrix.LinkClosedError):
        link.send_command(b"again")
    with pytest.raises(nebrix.LinkClosedError):
        link.receive(timeout=WAIT)


def test_close_waits_for_senders_on_other_threads(rt: nebrix.Runtime, echo_port: int) -> None:
    link = rt.link("127.0.0.1", echo_port)
    outcome: List[str] = []

    def sender() -> None:
        try:
            for i in range(100_000):  # bounded; ends on the close long before
                link.send_command(b"x" * (i % 1441))
        except nebrix.LinkClosedError:
            outcome.append("closed")
        else:
            outcome.append("ran out")

    threads = [threading.Thread(target=sender) for _ in range(3)]
    for t in threads:
        t.start()
    assert link.receive(timeout=WAIT).kind == nebrix.PacketKind.CMD
    link.close()
    for t in threads:
        t.join(WAIT)
    assert outcome == ["closed"] * 3


# ---- small peers ------------------------------------------------------------------------------


@pytest.fixture
def listener() -> Iterator[socket.socket]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # inherited by what it accepts
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    s.settimeout(WAIT)
    yield s
    s.close()


def command_packet(p: bytes, seq: int = 9) -> bytes:
    return struct.pack("<IHHIIHH", 0xF5EAF5F1, seq, 20 + len(p), 0, 0, 0, len(p)) + p


@pytest.mark.parametrize("close_there", [False, True], ids=["kept", "closed-in-callback"])
def test_the_peer_ending_ends_the_packets(rt: nebrix.Runtime, listener: socket.socket,
                                          close_there: bool) -> None:
    gone = threading.Event()

    def on_disconnect(link: nebrix.Link) -> None:
        if close_there:
            link.close()  # the disconnect callback may destroy its link
        gone.set()

    link = rt.link("127.0.0.1", listener.getsockname()[1], on_disconnect=on_disconnect)
    conn, _ = listener.accept()
    conn.sendall(command_packet(b"first") + command_packet(b"last", 10))
    conn.close()
    assert [(p.payload, p.seq) for p in link.packets(timeout=WAIT)] == [(b"first", 9),
                                                                        (b"last", 10)]
    assert gone.wait(WAIT) and not link.connected and link.closed == close_there
    with pytest.raises(nebrix.LinkClosedError):
        link.receive(timeout=WAIT)
    link.close()


def test_a_refused_connection_is_an_error(rt: nebrix.Runtime) -> None:
    with socket.socket() as closed:  # bound and never listening: nobody else listens there
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        t0 = time.monotonic()
        with pytest.raises(nebrix.LinkError, match="no connection") as e:
            rt.link("127.0.0.1", port, connect_timeout=WAIT)
        assert time.monotonic() - t0 < WAIT
    assert str(e.value).endswith(f"port {port}: {os.strerror(errno.ECONNREFUSED)}")


@pytest.mark.parametrize("host,port", [("localhost", 80), ("1.2.3", 80), ("127.0.0.1", 0),
                                       ("::1", 70000)])
def test_addresses_the_link_does_not_take(rt: nebrix.Runtime, host: str, port: int) -> None:
    with pytest.raises(ValueError):
        rt.link(host, port)


def test_ipv6_link(rt: nebrix.Runtime) -> None:
    try:
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    s.listen(1)
    s.settimeout(WAIT)
    with s:
        link = rt.link("::1", s.getsockname()[1])
        conn, _ = s.accept()
        with conn:
            link.send_command(b"six")
            data = b""
            while len(data) < 23:
                data += conn.recv(100)
    magic, _, total, remote, local, _, size = struct.unpack_from("<IHHIIHH", data)
    # A link over IPv6 has no IPv4 addresses to put in its headers.
    assert (magic, total, remote, local, size, data[20:]) == (0xF5EAF5F1, 23, 0, 0, 3, b"six")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _in_use() -> int:
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    m = libc.mallinfo2()
    return int(m.uordblks + m.hblkhd)


def _count(path: str) -> int:
    return len(os.listdir(path))


def test_closing_the_runtime_with_packets_queued_leaks_nothing(listener: socket.socket) -> None:
    if _in_use() == 0:
        pytest.skip("malloc is not glibc's here (a sanitizer's?): no counters to compare")
    port = listener.getsockname()[1]
    # Made before anything is measured; the kernel takes a few MB of it on loopback.
    data = bytes(8_000_000)
    fds, tasks = _count("/proc/self/fd"), _count("/proc/self/task")

    def cycle() -> tuple:
        before = _in_use()
        with nebrix.Runtime() as rt:
            # The peer never reads: what its buffers do not take waits in the link's queue.
            link = rt.link("127.0.0.1", port)
            link.send_data(data)
            queued = _in_use() - before
        return queued, _in_use() - before

    cycle()  # the first start-up makes what lasts (the library's tables, ctypes' types)
    for _ in range(3):
        queued, left = cycle()
        assert queued > 2_000_000, "too little was queued for the test to tell anything"
        assert left < 200_000, f"{left} bytes stayed allocated after the runtime closed"
    assert not nebrix.link._registry
    assert wait_until(lambda: _count("/proc/self/fd") == fds and
                      _count("/proc/self/task") == tasks)


# ---- TLS, in a process of its own (it is one switch for the whole process) --------------------


def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def certs(tmp_path_factory: pytest.TempPathFactory) -> Path:
    if not shutil_which("openssl"):
        pytest.skip("openssl is not installed")
    d = tmp_path_factory.mktemp("tls")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca-cert.pem", "-days", "2", "-subj", "/CN=test-ca", cwd=d)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
             "server.csr", "-subj", "/CN=device", cwd=d)
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca-cert.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem", cwd=d)
    _openssl("req", "-newkey", "rsa:2048", "-passout", "pass:open sesame", "-keyout",
             "client-key.pem", "-out", "client.csr", "-subj", "/CN=client", cwd=d)
    _openssl("x509", "-req", "-in", "client.csr", "-CA", "ca-cert.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-out", "client-cert.pem", cwd=d)
    return d


def shutil_which(name: str) -> bool:
    import shutil
    return shutil.which(name) is not None


def _tls_echo(certs: Path, listener: socket.socket) -> threading.Thread:
    """A TLS peer that wants the client's certificate and sends every byte back."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs / "server.pem", certs / "server.key")
    ctx.load_verify_locations(certs / "ca-cert.pem")
    ctx.verify_mode = ssl.CERT_REQUIRED

    def serve() -> None:
        try:
            conn, _ = listener.accept()
            conn.settimeout(WAIT)
            with ctx.wrap_socket(conn, server_side=True) as t:
                while True:
                    b = t.recv(65536)
                    if not b:
                        return
                    t.sendall(b)
        except (OSError, ssl.SSLError):
            return

    th = threading.Thread(target=serve, daemon=True)
    th.start()
    return th


CLIENT = textwrap.dedent("""
    import sys, nebrix
    folder, port, phrase = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with nebrix.Runtime() as rt:
        link = rt.link("127.0.0.1", port, nebrix.Tls(folder, passphrase=phrase))
        link.send_command(b"over tls")
        link.send_data(bytes(range(256)) * 12)
        print(link.receive(timeout=10).payload.decode())
        print(sum(len(link.receive(timeout=10).payload) for _ in range(3)))
        try:
            rt.link("127.0.0.1", port)
        except nebrix.LinkError as e:
            print("plain refused:", "every link runs over it" in str(e))
""")


def test_tls_round_trip(certs: Path, listener: socket.socket) -> None:
    th = _tls_echo(certs, listener)
    r = subprocess.run([sys.executable, "-c", CLIENT, str(certs), str(listener.getsockname()[1]),
                        "open sesame"], capture_output=True, timeout=60, text=True)
    th.join(WAIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["over tls", "3072", "plain refused: True"]
    assert "open sesame" not in r.stderr  # the pass phrase is never shown


def test_tls_needs_its_files(rt: nebrix.Runtime, tmp_path: Path) -> None:
    with pytest.raises(nebrix.LinkError, match="ca-cert.pem cannot be read"):
        rt.link("127.0.0.1", 1, nebrix.Tls(tmp_path))
    assert "secret" not in repr(nebrix.Tls(tmp_path, passphrase="secret"))


def _reader(conn: socket.socket, stop: threading.Event, got: list) -> threading.Thread:
    def run() -> None:
        conn.settimeout(0.05)
        while not stop.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            got.append(len(data))

    t = threading.Thread(target=run)
    t.start()
    return t


COUNT = 6000  # 8.8 MB: more than the socket buffers of both ends hold


@pytest.mark.parametrize("limit,lost", [(20000, False), (8, True)], ids=["kept", "overflowed"])
def test_flush_waits_for_the_queue_and_counts_what_was_lost(
        rt: nebrix.Runtime, listener: socket.socket, limit: int, lost: bool) -> None:
    L = nebrix._lib.lib()
    assert L.sdk_os_set_max_package_buf(limit) == 1
    try:
        link = rt.link("127.0.0.1", listener.getsockname()[1])
        conn, _ = listener.accept()
        # The peer reads nothing yet: the queue grows (and overflows at the small limit).
        for i in range(COUNT):
            link.send_command(payload(1440, i))
        if lost:
            # A queue of 8 records may have drained into the socket's buffer meanwhile; what
            # the socket could not take was thrown away.
            assert link.discarded > 0
        else:
            assert link.queued > 0
            with pytest.raises(nebrix.LinkError, match="still queued after"):
                link.flush(timeout=0.2)
        stop, got = threading.Event(), []
        reader = _reader(conn, stop, got)
        try:
            if lost:
                with pytest.raises(nebrix.LinkError, match=r"^\d+ bytes were thrown away") as e:
                    link.flush(timeout=WAIT)
                assert str(link.discarded) in str(e.value)
            else:
                link.flush(timeout=WAIT)
                assert link.discarded == 0
            assert link.queued == 0
            assert wait_until(lambda: sum(got) + link.discarded == COUNT * 1460)
            link.flush(timeout=WAIT)  # nothing new lost: no error
        finally:
            stop.set()
            reader.join()
            conn.close()
        link.close()
    finally:
        L.sdk_os_set_max_package_buf(20000)
