"""The runtime and the net link: command and data packets over TCP (optionally TLS).

The library calls back on its dispatcher thread. ctypes takes the GIL for each call; every
callback object the library may call lives as long as the module, and a callback finds its
link through a registry by a number, so a late call finds nothing rather than a freed
object. An exception in user code called back is logged on the "nebrix" logger and never
reaches the dispatcher.
"""

from __future__ import annotations

import atexit
import ctypes
import enum
import itertools
import logging
import os
import queue
import socket
import struct
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterator, Optional, Set, Union

from . import _lib
from .errors import LinkClosedError, LinkError, NebrixError

log = logging.getLogger("nebrix")

MAX_PAYLOAD = _lib.LINK_MAX_PAYLOAD
HEAD_LEN = _lib.LINK_HEAD_LEN

Buffer = Union[bytes, bytearray, memoryview, str]


class PacketKind(enum.IntEnum):
    CMD = 0  # a command packet: 20-byte header, at most 1440 payload bytes
    DATA = 1  # a data packet: 20-byte header, at most 1440 payload bytes
    ODNS = 2  # a length-prefixed ODNS packet
    MOBILE = 3  # a "MOBILEDEVICEIRRIHEAD" packet


@dataclass(frozen=True)
class Packet:
    """One whole packet as it arrived (``data``, header included)."""

    kind: PacketKind
    data: bytes

    @property
    def payload(self) -> bytes:
        """The bytes behind the header of a command or data packet; the whole packet for the
        other kinds."""
        if self.kind == PacketKind.CMD and len(self.data) >= HEAD_LEN:
            n = struct.unpack_from("<H", self.data, 18)[0]
            return self.data[HEAD_LEN:HEAD_LEN + n]
        if self.kind == PacketKind.DATA and len(self.data) >= HEAD_LEN:
            return self.data[HEAD_LEN:]
        return self.data

    @property
    def seq(self) -> Optional[int]:
        """The sender's sequence number (16 bits in command packets, 32 in data packets)."""
        if self.kind == PacketKind.CMD and len(self.data) >= HEAD_LEN:
            return int(struct.unpack_from("<H", self.data, 4)[0])
        if self.kind == PacketKind.DATA and len(self.data) >= HEAD_LEN:
            return int(struct.unpack_from("<I", self.data, 4)[0])
        return None


@dataclass(frozen=True)
class Tls:
    """TLS for links: the folder of "ca-cert.pem", "client-cert.pem" and "client-key.pem",
    the pass phrase of the key (None: the library's default), and whether the server's
    certificate must name the address connected to. TLS is one switch for the whole
    process: once a link used it, every link does."""

    folder: Union[str, "os.PathLike[str]"]
    passphrase: Optional[str] = field(default=None, repr=False)
    verify_identity: bool = True


PacketCallback = Callable[["Link", Packet], object]
DisconnectCallback = Callable[["Link"], object]

# ---- callbacks from the library -------------------------------------------------------------

_registry: Dict[int, "Link"] = {}
_tokens = itertools.count(1)
_in_callback = threading.local()


def _call_user(what: str, fn: Callable[..., object], *args: object) -> None:
    try:
        fn(*args)
    except BaseException:  # never into the dispatcher
        try:
            log.exception("nebrix: the %s callback raised", what)
        except BaseException:
            pass


def _on_parse(_link: Optional[int], udata: Optional[int], kind: int, data: Optional[int],
              length: int) -> int:
    try:
        link = _registry.get(udata or 0)
        if link is not None and data and length > 0:
            _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
            try:
                link._deliver(kind, ctypes.string_at(data, length))
            finally:
                _in_callback.depth -= 1
    except BaseException:
        try:
            log.exception("nebrix: a packet could not be delivered")
        except BaseException:
            pass
    return 0


def _on_disconnect(_link: Optional[int], udata: Optional[int]) -> int:
    try:
        link = _registry.get(udata or 0)
        if link is not None:
            _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
            try:
                link._disconnected()
            finally:
                _in_callback.depth -= 1
    except BaseException:
        try:
            log.exception("nebrix: a disconnect could not be delivered")
        except BaseException:
            pass
    return 0


def _reason(client: int) -> str:
    """The text of the errno the client's last attempt failed with, after ": "; or nothing."""
    err = _lib.lib().net_tcp_client_get_error(client)
    return f": {os.strerror(err)}" if err > 0 else ""


def _on_drained(_link: Optional[int], udata: Optional[int]) -> int:
    try:
        link = _registry.get(udata or 0)
        if link is not None:
            link._drained.set()
    except BaseException:
        pass
    return 0


def _on_connect(_client: Optional[int], arg: Optional[int]) -> int:
    try:
        link = _registry.get(arg or 0)
        if link is not None:
            link._up.set()
    except BaseException:
        pass
    return 0


# Alive as long as the module: the library may call them until the last link is destroyed.
_PARSE = _lib.LINK_PARSE_CALLBACK(_on_parse)
_DISCONNECT = _lib.LINK_DISCONNECT_CALLBACK(_on_disconnect)
_CONNECT = _lib.TCP_CLIENT_CALLBACK(_on_connect)
# The drained callback has the disconnect callback's signature (link, udata).
_DRAINED = _lib.LINK_DISCONNECT_CALLBACK(_on_drained)


def _accounts(L: ctypes.CDLL) -> ctypes.CDLL:
    """The library with the send queue's accounts declared (library 1.2 and later)."""
    if not hasattr(L, "net_link_get_queued"):
        raise LinkError("the send queue's accounts need the nebrix library 1.2 or later")
    if L.net_link_get_queued.restype is not ctypes.c_int64:
        for name in ("net_link_get_queued", "net_link_get_discarded"):
            fn = getattr(L, name)
            fn.argtypes = [ctypes.c_void_p]
            fn.restype = ctypes.c_int64
        L.net_link_bind_drained.argtypes = [ctypes.c_void_p, _lib.LINK_DISCONNECT_CALLBACK]
        L.net_link_bind_drained.restype = ctypes.c_int
    return L


def in_callback() -> bool:
    """True on the dispatcher thread inside a callback of this package."""
    return getattr(_in_callback, "depth", 0) > 0


def _bytes(data: Buffer) -> bytes:
    if isinstance(data, str):
        return data.encode()
    return bytes(data)


# ---- TLS, one process-wide switch -----------------------------------------------------------

_tls_lock = threading.Lock()
_tls_on = False


def _apply_tls(tls: Optional[Tls]) -> None:
    global _tls_on
    with _tls_lock:
        if tls is None:
            if _tls_on:
                raise LinkError("TLS is on for the whole process since a link used it; every "
                                "link runs over it, so give tls= for this one too")
            return
        folder = os.fsdecode(os.fspath(tls.folder))
        if not folder.endswith("/"):
            folder += "/"
        for name in ("ca-cert.pem", "client-cert.pem", "client-key.pem"):
            p = folder + name
            if not os.access(p, os.R_OK):
                raise LinkError(f"TLS: {p} cannot be read")
        L = _lib.lib()
        if L.sdk_os_set_cur_path(folder.encode()) != 0:
            raise LinkError("TLS: the folder's name is too long (at most 244 characters with "
                            "its final '/')", -1, "sdk_os_set_cur_path")
        if tls.passphrase is not None and L.sdk_os_set_ssl_passphrase(
                tls.passphrase.encode()) != 0:
            raise LinkError("TLS: the pass phrase is too long (at most 1023 characters)", -1,
                            "sdk_os_set_ssl_passphrase")
        L.sdk_os_set_ssl_verify_identity(1 if tls.verify_identity else 0)
        if not _tls_on:
            r = L.sdk_os_set_usr_flag(1)
            if r != 0:
                raise LinkError("TLS cannot be switched on: OpenSSL did not initialise", r,
                                "sdk_os_set_usr_flag")
            _tls_on = True


# ---- the link ---------------------------------------------------------------------------------

_CLOSED = object()  # ends the packet queue


class Link:
    """One link over a TCP client; made by Runtime.link. Packets go to ``on_packet`` when
    one was given (on the dispatcher thread; it may send on the link and close it), else
    into a queue read by ``receive``, ``packets`` or iteration. Sends never wait: what the
    socket does not take is queued by the library and leaves in order."""

    def __init__(self, runtime: "Runtime", host: str, port: int,
                 on_packet: Optional[PacketCallback],
                 on_disconnect: Optional[DisconnectCallback]) -> None:
        self.runtime = runtime
        self.host = host
        self.port = port
        self._on_packet = on_packet
        self._on_disconnect = on_disconnect
        self._queue: "queue.Queue[object]" = queue.Queue()
        self._up = threading.Event()
        self._gone = threading.Event()
        self._cond = threading.Condition(threading.Lock())
        self._users = 0
        self._closed = False
        self._handle: Optional[int] = None
        self._client: Optional[int] = None
        self._token = next(_tokens)
        self._drained = threading.Event()
        self._discarded_seen = 0

    # ---- set-up (Runtime.link) ----

    def _open(self, v6: bool, connect_timeout: float) -> None:
        L = _lib.lib()
        client = L.net_tcp_client_create()
        handle = L.net_link_create()
        if not client or not handle:
            if client:
                L.net_tcp_client_destroy(client)
            if handle:
                L.net_link_destroy(handle)
            raise LinkError("out of memory for a link")
        L.net_tcp_client_set_ip_ver(client, b"\x01" if v6 else b"\x00")
        # From here on the link owns the client, even when binding fails half-way.
        if L.net_link_set_core(handle, client) != 0:
            L.net_link_destroy(handle)
            raise LinkError("the link refused its client", -1, "net_link_set_core")
        self._handle, self._client = handle, client
        _registry[self._token] = self
        L.net_link_set_ip_ver(handle, 1 if v6 else 0)
        L.net_link_set_udata(handle, self._token)
        L.net_link_bind_parase_protocol(handle, _PARSE)
        L.net_link_bind_disconnect(handle, _DISCONNECT)
        L.net_tcp_client_bind_connect(client, _CONNECT, self._token)
        if hasattr(L, "net_link_bind_drained"):
            _accounts(L).net_link_bind_drained(handle, _DRAINED)
        where = f"{self.host} port {self.port}"
        if not L.net_tcp_client_set_remote(client, self.host.encode(), self.port):
            self._fail(f"{self.host}: the library refused the address")
        if not L.net_tcp_client_open(client, -1):
            self._fail(f"cannot connect to {where}{_reason(client)}")
        # A connect that fails tells nobody: its client is simply closed again.
        end = time.monotonic() + connect_timeout
        while not self._up.wait(0.02):
            if L.net_tcp_client_get_status(client) == _lib.NET_TCP_CLIENT_CLOSED:
                if self._up.is_set():
                    break
                self._fail(f"no connection to {where}{_reason(client)}")
            if time.monotonic() >= end:
                self._fail(f"no connection to {where} within {connect_timeout:g} s")

    def _fail(self, message: str) -> None:
        self.close()
        raise LinkError(message)

    # ---- from the dispatcher ----

    def _deliver(self, kind: int, data: bytes) -> None:
        try:
            k: PacketKind = PacketKind(kind)
        except ValueError:
            k = kind  # type: ignore[assignment]
        packet = Packet(k, data)
        if self._on_packet is not None:
            _call_user("packet", self._on_packet, self, packet)
        else:
            self._queue.put(packet)

    def _disconnected(self) -> None:
        self._gone.set()
        self._queue.put(_CLOSED)
        if self._on_disconnect is not None:
            _call_user("disconnect", self._on_disconnect, self)

    # ---- use ----

    @property
    def connected(self) -> bool:
        """True while the connection is up (after the connect, before a disconnect or
        close)."""
        return self._up.is_set() and not self._gone.is_set() and not self._closed

    @property
    def closed(self) -> bool:
        return self._closed

    def _enter(self) -> int:
        with self._cond:
            if self._closed or self._handle is None:
                raise LinkClosedError("the link is closed")
            self._users += 1
            return self._handle

    def _leave(self) -> None:
        with self._cond:
            self._users -= 1
            if self._users == 0:
                self._cond.notify_all()

    def _send(self, fn_name: str, data: bytes) -> None:
        handle = self._enter()
        try:
            r = getattr(_lib.lib(), fn_name)(handle, data, len(data))
        finally:
            self._leave()
        if r < 0:
            raise LinkError("the link could not send: the connection failed", r, fn_name)

    @property
    def queued(self) -> int:
        """Bytes waiting in the link's send queue (not yet taken by the socket)."""
        handle = self._enter()
        try:
            return int(_accounts(_lib.lib()).net_link_get_queued(handle))
        finally:
            self._leave()

    @property
    def discarded(self) -> int:
        """Bytes the send queue threw away since the link was made (its limit was reached
        while the peer did not read, or the connection failed with bytes queued)."""
        handle = self._enter()
        try:
            return int(_accounts(_lib.lib()).net_link_get_discarded(handle))
        finally:
            self._leave()

    def flush(self, timeout: Optional[float] = None) -> None:
        """Waits until everything sent so far has left the send queue (the library's drained
        callback), at most ``timeout`` seconds (None: no limit). Raises LinkError when bytes
        were thrown away since the last flush (with their count), when the connection ended
        with bytes queued, or when the time ran out."""
        if in_callback():
            raise LinkError("flush waits for the dispatcher: not from a callback of the link")
        handle = self._enter()
        try:
            L = _accounts(_lib.lib())
            end = None if timeout is None else time.monotonic() + timeout
            while True:
                self._drained.clear()
                queued = int(L.net_link_get_queued(handle))
                if queued <= 0:
                    break
                if self._gone.is_set():
                    raise LinkError(f"the connection ended with {queued} bytes unsent")
                left = None if end is None else end - time.monotonic()
                if left is not None and left <= 0:
                    raise LinkError(f"{queued} bytes still queued after {timeout:g} s")
                # The callback ends the wait at once; the bound only guards a missed one.
                self._drained.wait(0.05 if left is None else min(0.05, left))
            discarded = int(L.net_link_get_discarded(handle))
        finally:
            self._leave()
        lost, self._discarded_seen = discarded - self._discarded_seen, discarded
        if lost > 0:
            raise LinkError(f"{lost} bytes were thrown away by the send queue's limit before "
                            "they were sent")

    def send_command(self, payload: Buffer) -> None:
        """One command packet with this payload (at most 1440 bytes)."""
        b = _bytes(payload)
        if len(b) > MAX_PAYLOAD:
            raise ValueError(f"a command packet carries at most {MAX_PAYLOAD} bytes, not {len(b)}")
        self._send("net_link_send_command", b)

    def send_data(self, data: Buffer) -> None:
        """The bytes as data packets of 1440 payload bytes (the last one shorter), with
        consecutive sequence numbers and nothing of another sender in between."""
        b = _bytes(data)
        if not b:
            raise ValueError("a data packet carries at least one byte")
        self._send("net_link_send_data", b)

    def send_raw(self, data: Buffer) -> None:
        """The bytes as they are, without a header."""
        b = _bytes(data)
        if b:
            self._send("net_link_send_package", b)

    def receive(self, timeout: Optional[float] = None) -> Packet:
        """The next packet. Raises TimeoutError when none came within ``timeout`` seconds,
        LinkClosedError once the link is closed or its connection ended and every packet
        that came was taken. Not for links with an ``on_packet`` callback."""
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no packet within {timeout:g} s") from None
        if item is _CLOSED:
            self._queue.put(_CLOSED)  # for every later call too
            raise LinkClosedError("the link is closed" if self._closed
                                  else "the connection ended")
        assert isinstance(item, Packet)
        return item

    def packets(self, timeout: Optional[float] = None) -> Iterator[Packet]:
        """The packets as they come, until the link is closed or its connection ended.
        ``timeout``: the most seconds to wait for each (TimeoutError after that)."""
        while True:
            try:
                yield self.receive(timeout)
            except LinkClosedError:
                return

    def __iter__(self) -> Iterator[Packet]:
        return self.packets()

    def close(self) -> None:
        """Destroys the link and its connection; what is still queued to send is dropped.
        No callback of the link runs once this returned (but for the one that called it)."""
        with self._cond:
            if self._closed:
                return
            self._closed = True
            # The library's destroy must not overlap another thread's send on the link.
            while self._users:
                self._cond.wait()
            handle, self._handle = self._handle, None
        if handle is not None:
            _lib.lib().net_link_destroy(handle)
        _registry.pop(self._token, None)
        self._queue.put(_CLOSED)
        self.runtime._forget(self)

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "connected" if self.connected else "down"
        return f"<Link {self.host} port {self.port} {state}>"


# ---- the runtime ----------------------------------------------------------------------------

_runtimes: "weakref.WeakSet[Runtime]" = weakref.WeakSet()


class Runtime:
    """The library's runtime (its dispatcher thread): started here, stopped by close() or at
    the end of a ``with`` block, which first closes every link made through it. Start-ups
    are counted by the library; the runtime stops with the last close."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._links: Set[Link] = set()
        r = _lib.lib().sdk_os_startup(0, 0)
        if r != 1:
            raise NebrixError("the library's runtime did not start", r, "sdk_os_startup")
        self._running = True
        _runtimes.add(self)

    @property
    def running(self) -> bool:
        return self._running

    def link(self, host: str, port: int, tls: Optional[Tls] = None, *,
             on_packet: Optional[PacketCallback] = None,
             on_disconnect: Optional[DisconnectCallback] = None,
             connect_timeout: float = 10.0) -> Link:
        """A link connected to ``host`` (an IPv4 or IPv6 address text) and ``port``; returns
        once the connection is up, raises LinkError when it does not come up within
        ``connect_timeout`` seconds."""
        if not self._running:
            raise LinkError("the runtime is closed")
        if not isinstance(port, int) or not 1 <= port <= 65535:
            raise ValueError(f"port must be 1 to 65535, not {port!r}")
        v6 = _family(host)
        _apply_tls(tls)
        link = Link(self, host, port, on_packet, on_disconnect)
        with self._lock:
            self._links.add(link)
        try:
            link._open(v6, connect_timeout)
        except BaseException:
            link.close()
            raise
        return link

    def _forget(self, link: Link) -> None:
        with self._lock:
            self._links.discard(link)

    def close(self) -> None:
        """Closes every link made through this runtime, then stops the runtime."""
        if in_callback():
            raise RuntimeError("the runtime cannot be closed from one of its callbacks")
        with self._lock:
            if not self._running:
                return
            self._running = False
            links = list(self._links)
        for link in links:
            link.close()
        _lib.lib().sdk_os_cleanup()
        _runtimes.discard(self)

    def __enter__(self) -> "Runtime":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_running", False) and not in_callback():
                self.close()
        except Exception:
            pass


def _family(host: str) -> bool:
    """True for an IPv6 address text, False for IPv4; ValueError for anything else."""
    if not isinstance(host, str):
        raise ValueError(f"host must be an IPv4 or IPv6 address text, not {host!r}")
    try:
        socket.inet_pton(socket.AF_INET, host)
        return False
    except OSError:
        pass
    try:
        socket.inet_pton(socket.AF_INET6, host)
        return True
    except OSError:
        raise ValueError(f"{host!r} is not an IPv4 or IPv6 address") from None


@atexit.register
def _close_all() -> None:
    # A runtime left running would call into an interpreter that is going away.
    for rt in list(_runtimes):
        try:
            rt.close()
        except Exception:
            pass
