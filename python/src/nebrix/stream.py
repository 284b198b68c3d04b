"""Frame files: frames back to back, each as long as its header's uiFrameLen, read through a
bounded buffer (one chunk plus the largest frame, whatever the file's size). A stretch
without a valid header is skipped byte by byte up to the next valid header; a file that ends
inside a frame ends with a truncated tail. This is the reader of ``nebrix inspect``.
"""

from __future__ import annotations

import ctypes
import enum
import logging
import os
import struct
from dataclasses import dataclass
from typing import IO, Any, BinaryIO, Iterator, Optional, Union

from . import _lib
from ._speed import fast as _fast
from .errors import DecryptError, EncryptedFrameError, InvalidKeyError, WrongKeyError
from .userdata import Encode, FragmentBuffer, Records, decode

log = logging.getLogger("nebrix")

CHUNK = 1 << 20

Source = Union[str, "os.PathLike[str]", BinaryIO, IO[bytes]]
Key = Union[str, bytes]

_HEADER = struct.Struct("<4sIB3xiIIHH2xH")


class Encryption(str, enum.Enum):
    """A frame's encryption state, as ``nebrix inspect`` names it."""

    CLEAR = "clear"
    ENCRYPTED = "encrypted"  # encrypted and not (yet) decrypted
    DECRYPTED = "decrypted"
    WRONG_KEY = "wrong key"  # the key did not decrypt it to a start code
    TOO_SHORT = "too short"  # encrypted but shorter than 96 bytes
    UNDECRYPTABLE = "undecryptable"  # another refusal of SA_DecryptOneFrame

    def __str__(self) -> str:
        return self.value


_READABLE = (Encryption.CLEAR, Encryption.DECRYPTED)
_ENCRYPTED = Encryption.ENCRYPTED


def key_bytes(key: Key) -> bytes:
    """The key as the library takes it: 1 to 16 bytes (text as UTF-8), the first not 0."""
    k = key.encode() if isinstance(key, str) else bytes(key)
    if not 1 <= len(k) <= 16 or k[0] == 0:
        raise InvalidKeyError("a key is 1 to 16 bytes and does not start with a zero byte",
                              -2)
    return k


class Frame:
    """One frame. The header fields are those read from the file (``flags`` keeps the
    encryption state the frame came with). ``data`` is the whole frame and ``payload`` the
    uiPayloadLen bytes after the header, both read-only views of the frame's own bytes,
    which a decryption changes in place."""

    __slots__ = ("offset", "number", "length", "payload_len", "attr", "param", "ext_count",
                 "ext_unit_len", "flags", "head", "encryption", "decrypt_result", "_buf",
                 "_cbuf", "_fragments", "__weakref__")

    offset: int
    number: int
    length: int
    payload_len: int
    attr: int
    param: int
    ext_count: int
    ext_unit_len: int
    flags: int
    head: bytes
    encryption: Encryption
    decrypt_result: Optional[int]

    def __init__(self, buf: bytearray, offset: int = 0,
                 fragments: Optional[FragmentBuffer] = None) -> None:
        (self.head, self.length, self.attr, self.number, self.param, self.payload_len,
         self.ext_count, self.ext_unit_len, self.flags) = _HEADER.unpack_from(buf, 0)
        self.offset = offset
        self._buf = buf
        self._cbuf: Optional[ctypes.c_char] = None
        self._fragments = fragments
        self.encryption = Encryption.ENCRYPTED if self.flags & 3 == 2 else Encryption.CLEAR
        self.decrypt_result = None

    @classmethod
    def from_bytes(cls, data: Union[bytes, bytearray, memoryview], offset: int = 0,
                   fragments: Optional[FragmentBuffer] = None) -> "Frame":
        """A frame from its bytes (a copy is kept). The header must be valid and the bytes
        exactly as long as it says."""
        buf = bytearray(data)
        if len(buf) < _lib.FRAME_HEADER_LEN or not valid_header(buf, 0):
            raise ValueError("not a frame: the first 32 bytes are no valid frame header")
        length = _HEADER.unpack_from(buf, 0)[1]
        if length != len(buf):
            raise ValueError(f"the header says {length} bytes, {len(buf)} were given")
        return cls(buf, offset, fragments)

    @property
    def data(self) -> memoryview:
        return memoryview(self._buf).toreadonly()

    @property
    def payload(self) -> memoryview:
        return memoryview(self._buf)[32:32 + self.payload_len].toreadonly()

    @property
    def encrypted(self) -> bool:
        """True while the frame's bytes are encrypted."""
        return self.encryption not in _READABLE

    def _address(self) -> int:
        # The first byte's object pins the buffer (a bytearray with an export cannot move)
        # and gives its address; an array type per frame length would cost more than the
        # frame's query.
        if self._cbuf is None:
            self._cbuf = ctypes.c_char.from_buffer(self._buf)
        return ctypes.addressof(self._cbuf)

    def decrypt(self, key: Key) -> None:
        """Decrypts the frame in place. Raises WrongKeyError (-4) when the key does not give
        a start code, DecryptError for other refusals (-3: not encrypted, -104: shorter than
        96 bytes), InvalidKeyError for a key the library does not take."""
        k = key_bytes(key)
        r = _lib.lib().SA_DecryptOneFrame(self._address(), len(self._buf), k, len(k))
        self._set_decrypted(r)
        if r == -4:
            raise WrongKeyError("wrong key: the frame does not decrypt to a start code", r,
                                "SA_DecryptOneFrame")
        if r == -3:
            raise DecryptError("the frame is not encrypted", r, "SA_DecryptOneFrame")
        if r == -104:
            raise DecryptError("encrypted frame shorter than 96 bytes, cannot decrypt", r,
                               "SA_DecryptOneFrame")
        if r != 0:
            raise DecryptError("cannot decrypt", r, "SA_DecryptOneFrame")

    def _set_decrypted(self, r: int) -> None:
        if r == -3:
            return  # nothing changed: clear, or decrypted already
        self.decrypt_result = r
        if r == 0:
            self.encryption = Encryption.DECRYPTED
        elif r == -4:
            self.encryption = Encryption.WRONG_KEY
        elif r == -104:
            self.encryption = Encryption.TOO_SHORT
        else:
            self.encryption = Encryption.UNDECRYPTABLE

    def user_data(self, encode: Encode = "auto",
                  fragments: Optional[FragmentBuffer] = None) -> Records:
        """The user-data records, as ``nebrix inspect --json --encode ENCODE`` lists them.
        ``encode`` "auto" tries H.264 and then H.265 container patterns. ``fragments``
        defaults to the buffer of the stream the frame came from (frames of one stream go
        through it in order). Raises EncryptedFrameError for a frame still encrypted and
        UserDataError when the library refuses the query; an unusable block (-105) or a
        stored fragment (-106) is told by the result's ``result`` and ``fragment``."""
        if self.encryption not in _READABLE:
            raise EncryptedFrameError(f"frame {self.number} at offset {self.offset} is "
                                      f"{self.encryption.value}; decrypt it first")
        return decode(self._buf, self._address, encode,
                      fragments if fragments is not None else self._fragments)

    def __len__(self) -> int:
        return len(self._buf)

    def __repr__(self) -> str:
        return (f"<Frame {self.number} @{self.offset} {self.length} bytes attr {self.attr} "
                f"param {self.param} {self.encryption.value}>")


@dataclass(frozen=True)
class InvalidStretch:
    """``length`` bytes from ``offset`` hold no valid header; ``to_end``: they run to the end
    of the file, else a valid header follows at offset + length."""

    offset: int
    length: int
    to_end: bool


@dataclass(frozen=True)
class Truncated:
    """The file ends inside a frame whose header says ``frame_len`` bytes (0: inside a
    header); ``available`` bytes were left from ``offset``."""

    offset: int
    frame_len: int
    available: int


Event = Union[Frame, InvalidStretch, Truncated]

_descriptor = ctypes.create_string_buffer(_lib.STREAM_DESCRIPTOR_MIN)
# The information itself is not wanted, only the verdict.
_info = _lib.StreamInfo()
_info_ref = ctypes.byref(_info)
_stream_info: Optional[Any] = None


def _get_stream_info() -> Any:
    global _stream_info
    if _stream_info is None:
        _stream_info = _lib.raw_function("SA_GetStreamInfo")
    return _stream_info


def _compiled_header_check() -> Any:
    global _fast_header
    assert _fast is not None
    _fast.set_stream_info(ctypes.cast(_get_stream_info(), ctypes.c_void_p).value)
    _fast_header = _fast.valid_header
    return _fast_header


_fast_header: Optional[Any] = None


def valid_header(buf: Union[bytes, bytearray], pos: int) -> bool:
    """True when the 32 bytes at pos form a valid frame header (the library's rule)."""
    if _fast is not None:
        check = _fast_header if _fast_header is not None else _compiled_header_check()
        return check(buf, pos)  # type: ignore[no-any-return]
    if pos < 0 or len(buf) - pos < _lib.FRAME_HEADER_LEN:
        return False
    # Most bytes of a damaged stretch fail here already: a frame length above the largest
    # frame has a non-zero top byte. The library decides the rest.
    if buf[pos + 7] != 0:
        return False
    frame_len = buf[pos + 4] | buf[pos + 5] << 8 | buf[pos + 6] << 16
    if frame_len > _lib.MAX_FRAME_LEN or frame_len < _lib.FRAME_HEADER_LEN:
        return False
    fn = _stream_info if _stream_info is not None else _get_stream_info()
    return fn(_descriptor, _lib.STREAM_DESCRIPTOR_MIN, bytes(buf[pos:pos + 32]), 0,
              _info_ref, 28) == 0  # type: ignore[no-any-return]


class FrameStream:
    """The frames of one file or stream, in file order. Iterating yields the frames;
    ``events()`` yields the invalid stretches and a truncated tail too, in their place.
    Either way every stretch lands in ``invalid`` and a truncated tail in ``truncated``,
    and each is logged on the "nebrix" logger as ``nebrix inspect`` reports it.

    Encrypted frames are decrypted with ``key`` when one is given; a frame that does not
    decrypt is yielded all the same, its ``encryption`` telling why (no exception)."""

    def __init__(self, source: Source, key: Optional[Key] = None,
                 chunk: int = CHUNK) -> None:
        self.key = key_bytes(key) if key is not None else None
        _lib.lib()  # the library is needed for the headers: fail now if it is missing
        if isinstance(source, (str, bytes, os.PathLike)):
            self.name = os.fsdecode(source)
            self._file: IO[bytes] = open(source, "rb")
            self._owned = True
        else:
            self.name = str(getattr(source, "name", "<stream>"))
            self._file = source
            self._owned = False
        self._chunk = max(int(chunk), 1)
        self._buf = bytearray()
        self._pos = 0  # index of the next unread byte in _buf
        self._offset = 0  # file offset of _buf[_pos]
        self._eof = False
        self._started = False
        self.fragments = FragmentBuffer()
        self.invalid: list[InvalidStretch] = []
        self.truncated: Optional[Truncated] = None
        self.frames = 0

    # ---- reading ----

    def _fill(self, need: int) -> None:
        buf = self._buf
        while len(buf) - self._pos < need and not self._eof:
            if self._pos:
                del buf[:self._pos]
                self._pos = 0
            data = self._file.read(self._chunk)
            if not data:
                self._eof = True
                break
            buf += data

    def _consume(self, n: int) -> None:
        self._pos += n
        self._offset += n

    def _next(self) -> Optional[Event]:
        # The way of a frame right behind the last is written out: it runs once per frame.
        buf, pos = self._buf, self._pos
        if len(buf) - pos < 32:
            self._fill(32)
            buf, pos = self._buf, self._pos
        avail = len(buf) - pos
        offset = self._offset
        if avail == 0:
            return None
        if avail < 32:
            self._consume(avail)
            return Truncated(offset, 0, avail)
        if valid_header(buf, pos):
            length = buf[pos + 4] | buf[pos + 5] << 8 | buf[pos + 6] << 16
            if avail < length:
                self._fill(length)
                buf, pos = self._buf, self._pos
                avail = len(buf) - pos
                if avail < length:
                    self._consume(avail)
                    return Truncated(offset, length, avail)
            self._pos = pos + length
            self._offset = offset + length
            return Frame(buf[pos:pos + length], offset, self.fragments)
        # Forward byte by byte to the next valid header; everything before it is one
        # stretch. Only places with a zero where a frame length has its top byte can hold
        # one, so the scan jumps from one such place to the next.
        self._consume(1)
        skipped = 1
        while True:
            self._fill(32)
            buf = self._buf
            end = len(buf)
            if end - self._pos < 32:
                rest = end - self._pos
                self._consume(rest)
                return InvalidStretch(offset, skipped + rest, True)
            last = end - 32  # the last place a whole header fits
            z = buf.find(0, self._pos + 7, last + 8)
            if z < 0:
                n = last + 1 - self._pos
                self._consume(n)
                skipped += n
                continue
            at = z - 7
            if at > self._pos:
                skipped += at - self._pos
                self._consume(at - self._pos)
            if valid_header(buf, self._pos):
                return InvalidStretch(offset, skipped, False)
            self._consume(1)
            skipped += 1

    def _decrypt(self, ev: Frame, key: bytes) -> None:
        r = _lib.lib().SA_DecryptOneFrame(ev._address(), len(ev._buf), key, len(key))
        ev._set_decrypted(r)
        if r == -4:
            log.warning("%s: offset %d: frame %d: wrong key: the frame does not decrypt to a "
                        "start code", self.name, ev.offset, ev.number)
        elif r == -104:
            log.warning("%s: offset %d: frame %d: encrypted frame shorter than 96 bytes, "
                        "cannot decrypt", self.name, ev.offset, ev.number)
        elif r != 0:
            log.warning("%s: offset %d: frame %d: cannot decrypt (%d)", self.name, ev.offset,
                        ev.number, r)

    def _report(self, ev: Union[InvalidStretch, Truncated]) -> None:
        if isinstance(ev, InvalidStretch):
            self.invalid.append(ev)
            if ev.to_end:
                log.warning("%s: offset %d: invalid frame header; no valid header in the last "
                            "%d bytes", self.name, ev.offset, ev.length)
            else:
                log.warning("%s: offset %d: invalid frame header; skipped %d bytes to the "
                            "next valid header at offset %d", self.name, ev.offset, ev.length,
                            ev.offset + ev.length)
        else:
            self.truncated = ev
            if ev.frame_len:
                log.warning("%s: offset %d: truncated frame: the header says %d bytes, the "
                            "file holds %d", self.name, ev.offset, ev.frame_len, ev.available)
            else:
                log.warning("%s: offset %d: truncated: %d bytes left, too few for a frame "
                            "header", self.name, ev.offset, ev.available)

    def events(self) -> Iterator[Event]:
        """Frames, invalid stretches and a truncated tail, in file order."""
        return self._walk(False)

    def __iter__(self) -> Iterator[Frame]:
        return self._walk(True)  # type: ignore[return-value]

    def _walk(self, frames_only: bool) -> Iterator[Event]:
        # One generator for both ways of reading: a frame passes one yield, not two.
        if self._started:
            raise RuntimeError("a frame stream is read once")
        self._started = True
        try:
            while True:
                ev = self._next()
                if ev is None:
                    if self._offset == 0:
                        log.warning("%s: empty file, no frames", self.name)
                    return
                if isinstance(ev, Frame):
                    self.frames += 1
                    if ev.encryption is _ENCRYPTED and self.key is not None:
                        self._decrypt(ev, self.key)
                    yield ev
                    continue
                self._report(ev)
                if not frames_only:
                    yield ev
        finally:
            self.close()

    @property
    def position(self) -> int:
        """Bytes of the file behind the events delivered so far."""
        return self._offset

    def close(self) -> None:
        """Closes the file if the stream opened it."""
        self._buf = bytearray()
        self._pos = 0
        if self._owned:
            self._file.close()

    def __enter__(self) -> "FrameStream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def frames(source: Source, key: Optional[Key] = None) -> FrameStream:
    """The frames of a file (a path, or a binary file object read from where it stands):
    ``for frame in nebrix.frames("camera.frames", key="secret"): ...``. See FrameStream."""
    return FrameStream(source, key)


__all__ = ["Encryption", "Event", "Frame", "FrameStream", "InvalidStretch", "Truncated",
           "frames", "key_bytes", "valid_header", "CHUNK"]
