"""User-data records of one frame, read with SA_GetUserDataReports (the query of
SA_GetUserDataInfoEx with every report handed back in one list) the way ``nebrix inspect``
reads them: mask selection with every kind bit (and iType 255) when the payload starts with a
container, type selection with 255 (the combined record) when an old container lies further
into the first 64 bytes. Record names and values are those of ``nebrix inspect --json``.
"""

from __future__ import annotations

import ctypes
import functools
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, ClassVar, Dict, List, Optional, Tuple, Union

from . import _lib
from ._speed import fast as _fast
from .errors import UserDataError

# ---- the records ----------------------------------------------------------------------------


@dataclass
class Record:
    """One record. ``container`` is "old" or "new"; ``tag`` the record tag; ``type`` the
    type code the library reported it with (None for records read from its outputs)."""

    container: str
    tag: int
    type: Optional[int]
    kind: ClassVar[str] = ""

    def _fields(self) -> Dict[str, Any]:
        return {}

    def as_dict(self) -> Dict[str, Any]:
        """The record as ``nebrix inspect --json`` writes it."""
        d: Dict[str, Any] = {"kind": self.kind, "container": self.container,
                             "tag": f"0x{self.tag & 0xFFFF:04X}"}
        if self.type is not None:
            d["type"] = self.type
        d.update(self._fields())
        return d


@dataclass
class Time(Record):
    """Absolute time: ``value`` ISO-8601 UTC text, ``seconds`` since 1970 as sent."""

    value: str = ""
    seconds: int = 0
    kind: ClassVar[str] = "time"

    def _fields(self) -> Dict[str, Any]:
        return {"value": self.value, "seconds": self.seconds}


@dataclass
class Plates(Record):
    """Licence plates, one text per plate the library reported."""

    plates: List[str] = field(default_factory=list)
    kind: ClassVar[str] = "plates"

    def _fields(self) -> Dict[str, Any]:
        return {"plates": list(self.plates)}


Region = Tuple[int, int, int, int]


@dataclass
class Regions(Record):
    """A region list: (x, y, x, y) as sent."""

    regions: List[Region] = field(default_factory=list)
    kind: ClassVar[str] = "regions"

    def _fields(self) -> Dict[str, Any]:
        return {"regions": [list(r) for r in self.regions]}


@dataclass
class ScaledRegions(Regions):
    """Scaled regions as the library stores them, on its 176 x 144 grid. They have no report
    of their own, so consecutive ones come as one record, and ``type`` is None."""

    kind: ClassVar[str] = "scaled_regions"


@dataclass
class Osd(Record):
    """Extended on-screen text."""

    osd_kind: int = 0
    text: str = ""
    kind: ClassVar[str] = "osd"

    def _fields(self) -> Dict[str, Any]:
        return {"osd_kind": self.osd_kind, "text": self.text}


@dataclass
class ByteRecord(Record):
    """A record reported as bytes; ``hex`` is the form ``nebrix inspect`` shows."""

    data: bytes = b""

    @property
    def hex(self) -> str:
        return self.data.hex()

    def _fields(self) -> Dict[str, Any]:
        return {"hex": self.data.hex()}


@dataclass
class User(ByteRecord):
    kind: ClassVar[str] = "user"


@dataclass
class VitalSigns(ByteRecord):
    kind: ClassVar[str] = "vital_signs"


@dataclass
class Demographics(ByteRecord):
    kind: ClassVar[str] = "demographics"


@dataclass
class Ldc(ByteRecord):
    kind: ClassVar[str] = "ldc"


@dataclass
class ZfMark(ByteRecord):
    kind: ClassVar[str] = "zf_mark"


@dataclass
class VcaSrcVideo(ByteRecord):
    kind: ClassVar[str] = "vca_src_video"


@dataclass
class VcaTimestamp(ByteRecord):
    kind: ClassVar[str] = "vca_timestamp"


@dataclass
class VcaTarget(ByteRecord):
    kind: ClassVar[str] = "vca_target"


@dataclass
class Ptz(ByteRecord):
    kind: ClassVar[str] = "ptz"


@dataclass
class LawCase(ByteRecord):
    kind: ClassVar[str] = "law_case"


@dataclass
class WatermarkVideo(ByteRecord):
    kind: ClassVar[str] = "watermark_video"


@dataclass
class WatermarkUser(ByteRecord):
    kind: ClassVar[str] = "watermark_user"


@dataclass
class Raw(ByteRecord):
    """A tag the library has no decoder for; it reports the tag as the type code."""

    kind: ClassVar[str] = "raw"


# Type code -> (record class, tag) for the kinds the library decodes and reports.
_BY_TYPE_CODE: Dict[int, Tuple[type, int]] = {
    0: (Time, 0xFED3),
    3: (Regions, 0xFED2),
    4: (User, 0x0001),
    5: (VitalSigns, 0xFEDA),
    6: (Demographics, 0xFED9),
    7: (Plates, 0xFED5),
    8: (Osd, 0xFEDC),
    9: (Ldc, 0xFEDD),
    10: (ZfMark, 0xFEDE),
    11: (VcaSrcVideo, 0xFED8),
    12: (VcaTimestamp, 0xFEDF),
    13: (VcaTarget, 0xFEE0),
    15: (Ptz, 0xFEE2),
    28: (LawCase, 0xFEF1),
    29: (WatermarkVideo, 0xFEF2),
    30: (WatermarkUser, 0xFEF3),
}
_SCALED_REGION_TAG = 0xFEE3
_REGION_LIST_KIND = 3

RECORD_CLASSES: Tuple[type, ...] = tuple(c for c, _ in _BY_TYPE_CODE.values()) + (
    ScaledRegions, Raw)


# A plain list subclass: a subclass of typing.List goes through typing's machinery on every
# instantiation, which costs as much as building a record.
_RecordList = List[Record] if TYPE_CHECKING else list


class Records(_RecordList):
    """The records of one frame, in the order the library reported them, with the outcome
    of the query: ``selection`` "mask", "type" or "none" (no container found, nothing
    asked); ``encode`` "h264" or "h265" (None without a container); ``result`` what
    SA_GetUserDataInfoEx returned (0, -105 unusable, -106 a fragment stored); ``fragment``
    None, "stored", "completed" or "refused"."""

    selection: str = "none"
    encode: Optional[str] = None
    result: int = 0
    fragment: Optional[str] = None


# ---- the fragment buffer ---------------------------------------------------------------------


class FragmentBuffer:
    """Reassembles user-data blocks that a device split over consecutive frames: one per
    stream, handed to every frame's query in stream order. ``nebrix.frames`` keeps one per
    file for its frames."""

    def __init__(self) -> None:
        self._buf = _lib.UserDataFragBuf()
        self._lock = threading.Lock()
        self._addr = ctypes.addressof(self._buf)
        self._len = ctypes.sizeof(self._buf)

    def reset(self) -> None:
        """Forgets every stored fragment."""
        with self._lock:
            ctypes.memset(ctypes.addressof(self._buf), 0, ctypes.sizeof(self._buf))

    @property
    def first_frame(self) -> int:
        """Number of the frame that carried the first fragment; 0 when none is stored."""
        return int(self._buf.iFirstFrameNo)

    @property
    def last_frame(self) -> int:
        return int(self._buf.iLastFrameNo)

    @property
    def count(self) -> int:
        return int(self._buf.iFragCount)


# ---- the query --------------------------------------------------------------------------------

_END_OF_FRAME = _lib.USERDATA_END_OF_FRAME
_string_at = ctypes.string_at
_EVERY_KIND_BIT = 0x7FFFFFFF  # bits 0 to 30; bit 31 would make the mask negative
_TYPE_SEARCH = 64  # type selection looks this far for an old container
_OLD_SIZE_BYTES = 5

_PATTERNS = {
    _lib.USERDATA_ENCODE_H264: (b"\x00\x00\x00\x01\x06\xf0", b"\x00\x00\x00\x01\x06\xf1"),
    _lib.USERDATA_ENCODE_H265: (b"\x00\x00\x00\x01\x4e\x01\xf0", b"\x00\x00\x00\x01\x4e\x01\xf1"),
}
_ENCODE_NAMES = {_lib.USERDATA_ENCODE_H264: "h264", _lib.USERDATA_ENCODE_H265: "h265"}
_CANDIDATES = {
    "h264": (_lib.USERDATA_ENCODE_H264,),
    "h265": (_lib.USERDATA_ENCODE_H265,),
    "auto": (_lib.USERDATA_ENCODE_H264, _lib.USERDATA_ENCODE_H265),
}

# encode -> (code, name, old and new container pattern) of each candidate, in order.
_TRIES = {encode: tuple((code, _ENCODE_NAMES[code]) + _PATTERNS[code] for code in codes)
          for encode, codes in _CANDIDATES.items()}

Encode = str  # "h264", "h265" or "auto"


def _old_block_flag(frame: Union[bytes, bytearray], at: int, plen: int) -> bytes:
    """The block flag behind the old container's size field ("TDST", "TDSS", ...), or b""
    when the frame ends first. The flag holds no zero bytes, so no emulation-prevention byte
    can sit in it."""
    i = 32 + at + plen
    n = len(frame)
    if i + 5 <= n and frame[i] != 0xFF:
        return bytes(frame[i + 1:i + 5])  # the common one-byte size field
    for _ in range(_OLD_SIZE_BYTES):
        if i >= n:
            break
        b = frame[i]
        i += 1
        if b != 0xFF:
            break
    if i + 4 > n:
        return b""
    return bytes(frame[i:i + 4])


def _c_text(b: bytes) -> str:
    """Bytes up to the first zero byte, as text (invalid UTF-8 replaced, as the tool's JSON
    writer does)."""
    z = b.find(0)
    if z >= 0:
        b = b[:z]
    return b.decode("utf-8", "replace")


_REPORT = _lib.USERDATA_REPORT
_NEW_CONTAINER = _lib.USERDATA_REPORT_NEW_CONTAINER
_CONTINUED = _lib.USERDATA_REPORT_CONTINUED
_STORED = _lib.USERDATA_REPORT_STORED
_REGION = struct.Struct("<4H8x")
_REGION_LEN = 16
# Room for the reports of any ordinary frame; a larger list is asked for when one needs it.
_LIST_LEN = 1 << 16


def _regions(b: bytes) -> List[Region]:
    """(x, y, x, y) of each whole 16-byte region entry."""
    whole = len(b) - len(b) % _REGION_LEN
    return list(_REGION.iter_unpack(b[:whole] if whole != len(b) else b))


@functools.lru_cache(maxsize=1024)
def _iso_time(seconds: int) -> str:
    # In UTC, as the library breaks the seconds down (a proleptic Gregorian calendar).
    t = time.gmtime(seconds)
    return (f"{t.tm_year:04d}-{t.tm_mon:02d}-{t.tm_mday:02d}T{t.tm_hour:02d}:{t.tm_min:02d}:"
            f"{t.tm_sec:02d}Z")


class _Outputs(ctypes.Structure):
    """The outputs whose state a query's reports depend on, in one block so that one copy
    restores them for the next frame: the table (decoders write lengths back into it, the
    new container its last slot), the region lists (scaled regions are appended to them),
    and the time records (the report list tells a time that left them as they were)."""

    _fields_ = [("table", _lib.UserDataOutTable), ("regions", _lib.UserDataRegionList),
                ("abs_time", _lib.UserDataAbsTime), ("all", _lib.UserDataAllInfo)]


class _Decoder:
    """The output records and the report list of the queries of one thread. Every slot of
    the output table has a buffer, so every decoder of the library writes somewhere. One
    call per frame hands back every report (SA_GetUserDataReports); the records are built
    from that list."""

    def __init__(self) -> None:
        L = _lib
        self.outputs = _Outputs()
        self.table = self.outputs.table
        self.osd = L.UserDataOsdEx()
        self.abs_time = self.outputs.abs_time
        self.lpr = L.UserDataLprInfo()
        # The most bytes a plate gets; the decoders never change it.
        self.lpr.iEntryLimit = L.USERDATA_LPR_PLATE_LEN
        self.all = self.outputs.all
        self.all.tLpr.iEntryLimit = L.USERDATA_LPR_PLATE_LEN
        small = {name: (ctypes.c_ubyte * n)() for name, n in (
            ("tDemographics", 536), ("tVitalSigns", 552), ("tLdc", 136), ("tZFMark", 12),
            ("tVcaTimestampOld", 4), ("tVcaTimestampNew", 4))}
        large = {name: (ctypes.c_ubyte * L.USERDATA_BLOCK_MAX)() for name in (
            "tVcaTargetAttrOld", "tVcaTargetAttrNew", "tWaterMarkVideo", "tWaterMarkUser")}
        self.user = L.UserDataUserDefine()
        self._keep = (small, large)
        bufs: Dict[str, Any] = {"tOsdEx": self.osd, "tRegionList": self.outputs.regions,
                                "tAbsTime": self.abs_time, "tLpr": self.lpr,
                                "tUserDefine": self.user, **small, **large}
        for name in L.OUT_SLOTS:
            slot = getattr(self.table, name)
            slot.pvBuf = ctypes.addressof(bufs[name])
            slot.iLen = ctypes.sizeof(bufs[name])
        self._outputs_view = memoryview(self.outputs).cast("B")  # type: ignore[arg-type]
        self._mask_len = _Outputs.all.offset
        self._mask_image = self._outputs_view[:self._mask_len].tobytes()
        self._all_time_at = _Outputs.all.offset
        self._all_time_end = self._all_time_at + ctypes.sizeof(L.UserDataAbsTime)
        self._table_len = ctypes.sizeof(self.table)
        self._all_len = ctypes.sizeof(self.all)

        self.param = L.UserDataInParam()
        self.param.iSize = ctypes.sizeof(self.param)
        self.param.iType = L.GET_USERDATA_INFO_ALL
        self._param_view = memoryview(self.param).cast("B")  # type: ignore[arg-type]
        self._list = (ctypes.c_uint64 * (_LIST_LEN // 8))()  # 8-byte aligned
        self._list_view = memoryview(self._list).cast("B")  # type: ignore[arg-type]
        self._used = ctypes.c_int32()
        self._need = ctypes.c_int32()
        # The arguments as ctypes objects made once, and a function object of its own without
        # argument types: checking them on every call costs more than the query of a small
        # frame.
        self._query = L.raw_function("SA_GetUserDataReports")
        tail = (ctypes.byref(self._list), _LIST_LEN, ctypes.byref(self._used),
                ctypes.byref(self._need))
        self._mask_args = (ctypes.byref(self.param), 72, ctypes.byref(self.table),
                           self._table_len) + tail
        self._type_args = (ctypes.byref(self.param), 72, ctypes.byref(self.all),
                           self._all_len) + tail
        # The compiled query over the same buffers, when the package has it.
        self.fast: Any = None
        if _fast is not None:
            P = L.UserDataInParam
            self.fast = _fast.Query(
                ctypes.cast(self._query, ctypes.c_void_p).value, ctypes.addressof(self.param),
                ctypes.sizeof(self.param),
                (P.pFrmHeader.offset, P.iFrameLen.offset, P.iEncode.offset,
                 P.iFragBufLen.offset, P.pFragBuf.offset, P.iTypeMask.offset),
                ctypes.addressof(self.outputs), self._mask_image, self._all_time_at,
                self._all_time_end - self._all_time_at, ctypes.addressof(self.table),
                self._table_len, ctypes.addressof(self.all), self._all_len, _LIST_LEN, Records,
                (Time, Regions, ScaledRegions, Plates, Osd, Raw), _AS_BYTES)

    def run(self, frame: Union[bytes, bytearray], address: int, encode: Encode,
            fragments: Optional[FragmentBuffer]) -> Records:
        tries = _TRIES.get(encode) if isinstance(encode, str) else None
        if tries is None:
            raise ValueError(f"encode must be 'h264', 'h265' or 'auto', not {encode!r}")
        records = Records()
        n = len(frame)
        if n <= _lib.FRAME_HEADER_LEN:
            return records
        # Mask selection when the payload starts with a container, type selection when an
        # old container lies further into its first bytes; the first candidate that has
        # either decides.
        for code, name, old_p, new_p in tries:
            if frame.startswith(old_p, 32):
                mask, old_at = True, 0
                break
            if frame.startswith(new_p, 32):
                mask, old_at = True, -1
                break
            old_at = frame.find(old_p, 32, 32 + _TYPE_SEARCH)
            if old_at >= 0:
                mask = False
                old_at -= 32
                break
        else:
            return records  # no container: selection "none", nothing asked
        records.selection = "mask" if mask else "type"
        records.encode = name
        flag = b""
        if old_at >= 0:
            i = 32 + old_at + len(old_p)
            if i + 5 <= n and frame[i] != 0xFF:
                flag = bytes(frame[i + 1:i + 5])
            else:
                flag = _old_block_flag(frame, old_at, len(old_p))

        if fragments is not None:
            _PARAM_TAIL.pack_into(self._param_view, 8, address, n, code, fragments._len,
                                  fragments._addr, _EVERY_KIND_BIT if mask else 0)
        else:
            _PARAM_TAIL.pack_into(self._param_view, 8, address, n, code, 0, 0,
                                  _EVERY_KIND_BIT if mask else 0)
        # Decoders never clear what they fill, so what a frame's reports depend on is
        # cleared first: under mask selection the table, the region lists and the time
        # record, under type selection the combined record's time.
        if mask:
            self._outputs_view[:self._mask_len] = self._mask_image
            args = self._mask_args
        else:
            self._outputs_view[self._all_time_at:self._all_time_end] = _CLEAR_TIME
            args = self._type_args
        if fragments is not None:
            # A piece of a split block changes the fragment buffer: a query asked again
            # starts from a copy of it.
            saved = bytes(fragments._buf) if flag in _PIECES else None
            with fragments._lock:
                result = self._query(*args)
                if self._need.value <= _LIST_LEN:
                    raw = self._list_view[:self._used.value].tobytes()
                else:
                    result, raw = self._again(args, fragments, saved)
        else:
            result = self._query(*args)
            if self._need.value <= _LIST_LEN:
                raw = self._list_view[:self._used.value].tobytes()
            else:
                result, raw = self._again(args, None, None)
        records.result = result
        if -104 <= result <= -100:
            raise UserDataError("the library refused the frame's user-data query", result,
                                "SA_GetUserDataInfoEx")
        if raw:
            _build(records, raw)

        if flag:
            if flag in (b"TDSS", b"TDSC") and result == _lib.SA_USERDATA_FRAGMENT_STORED:
                records.fragment = "stored"
            elif flag == b"TDSE" and result == 0:
                records.fragment = "completed"
            elif flag in (b"TDSC", b"TDSE") and result == _lib.SA_USERDATA_UNUSABLE:
                records.fragment = "refused"
        return records

    def _again(self, args: Tuple[Any, ...], fragments: Optional[FragmentBuffer],
               saved: Optional[bytes]) -> Tuple[int, bytes]:
        """The query once more with a list that holds every report, from the state the
        first one started from: the outputs, and the fragment buffer when it was changed."""
        if fragments is not None and saved is not None:
            ctypes.memmove(fragments._addr, saved, len(saved))
        if args is self._mask_args:
            self._outputs_view[:self._mask_len] = self._mask_image
        else:
            self._outputs_view[self._all_time_at:self._all_time_end] = _CLEAR_TIME
        bigger = (ctypes.c_uint64 * ((self._need.value + 7) // 8))()
        result = self._query(*args[:4], ctypes.byref(bigger), ctypes.sizeof(bigger),
                             ctypes.byref(self._used), ctypes.byref(self._need))
        return result, bytes(bigger)[:self._used.value]


# UserDataInParam from pFrmHeader on: the frame, its length, iEncode, no callback
# (the report list takes the reports), the fragment buffer and iTypeMask.
_PARAM_TAIL = struct.Struct("<Qii8x16xi4xQi4x")
_PIECES = (b"TDSS", b"TDSC", b"TDSE")
_CLEAR_TIME = bytes(ctypes.sizeof(_lib.UserDataAbsTime))


def _plates_record(container: str, type_code: int, raw: bytes, start: int, length: int,
                   flags: int, records: Records) -> Optional[Record]:
    # One report per plate; a plate that continues the one before belongs to its record.
    if flags & _CONTINUED and records and isinstance(records[-1], Plates):
        records[-1].plates.append(_c_text(raw[start:start + length]))
        return None
    return Plates(container, 0xFED5, type_code, [_c_text(raw[start:start + length])])


def _regions_record(container: str, type_code: int, raw: bytes, start: int, length: int,
                    flags: int, records: Records) -> Optional[Record]:
    regions: List[Region] = []
    if length >= 2:
        count = min(raw[start] | raw[start + 1] << 8, (length - 2) // 16)
        regions = _regions(raw[start + 2:start + 2 + 16 * count])
    return Regions(container, 0xFED2, type_code, regions)


def _scaled_record(container: str, type_code: int, raw: bytes, start: int, length: int,
                   flags: int, records: Records) -> Optional[Record]:
    # Scaled regions have no report of their own: the list holds what they stored.
    if flags & _STORED:
        return ScaledRegions(container, _SCALED_REGION_TAG, None,
                             _regions(raw[start:start + length]))
    return Raw(container, type_code, type_code, raw[start:start + length])


_I32 = struct.Struct("<i").unpack_from


def _osd_record(container: str, type_code: int, raw: bytes, start: int, length: int,
                flags: int, records: Records) -> Optional[Record]:
    # Read in place: the record is far longer than the text it holds.
    osd_kind = _I32(raw, start)[0] if length >= 4 else 0
    text = ""
    if length >= 32:
        count = min(max(_I32(raw, start + 28)[0], 0), length - 32, 512)
        text = _c_text(raw[start + 32:start + 32 + count])
    return Osd(container, 0xFEDC, type_code, osd_kind, text)


# The kinds whose records hold the reported bytes as they are: type code -> (class, tag).
_AS_BYTES: Dict[int, Tuple[type, int]] = {
    code: entry for code, entry in _BY_TYPE_CODE.items() if issubclass(entry[0], ByteRecord)}
# The others, built by a function: (container, type code, the list, where the report's data
# starts in it, its length, flags, the records so far) -> the new record, or None when the
# report added to the last one.
_BUILDERS: Dict[int, Callable[[str, int, bytes, int, int, int, Records], Optional[Record]]] = {
    3: _regions_record, 7: _plates_record, 8: _osd_record, _SCALED_REGION_TAG: _scaled_record}
_TIME_KIND = 0
_TIME_KEPT = _lib.USERDATA_REPORT_TIME_KEPT
_NO_TIME = ("0000-00-00T00:00:00Z", 0)  # a cleared time record
_TIME_TAG = 0xFED3
_SECONDS = struct.Struct("<I").unpack_from


def _build(records: Records, raw: bytes) -> None:
    """The records of a report list, as ``nebrix inspect`` makes them of the reports."""
    unpack = _REPORT.unpack_from
    as_bytes = _AS_BYTES.get
    builder = _BUILDERS.get
    append = records.append
    held = _NO_TIME
    pos, end = 0, len(raw)
    while pos < end:
        type_code, length, flags, step = unpack(raw, pos)
        start = pos + 16
        pos += step
        # The kinds held as bytes come most often, so they are looked up first.
        entry = as_bytes(type_code)
        if entry is not None:
            cls, tag = entry
            append(cls("new" if flags & _NEW_CONTAINER else "old", tag, type_code,
                       raw[start:start + length]))
            continue
        if type_code == _END_OF_FRAME:
            continue
        container = "new" if flags & _NEW_CONTAINER else "old"
        if type_code == _TIME_KIND:
            # The time the output holds after the report, as the tool reads it: the record's
            # seconds (missing high bytes 0: the entry's zero padding fills a shorter
            # record), or what it held before when the report left it (tag 0 has no decoder
            # and comes with type code 0 too).
            if not flags & _TIME_KEPT:
                seconds = _SECONDS(raw, start)[0]
                held = (_iso_time(seconds), seconds)
            append(Time(container, _TIME_TAG, type_code, held[0], held[1]))
            continue
        build = builder(type_code)
        if build is None:
            # Tags without a decoder come with the tag itself as their type code.
            append(Raw(container, type_code, type_code, raw[start:start + length]))
            continue
        record = build(container, type_code, raw, start, length, flags, records)
        if record is not None:
            append(record)


_local = threading.local()


def _decoder() -> _Decoder:
    d: Optional[_Decoder] = getattr(_local, "decoder", None)
    if d is None:
        d = _Decoder()
        _local.decoder = d
    return d


def decode(frame: Union[bytes, bytearray], address: Callable[[], int], encode: Encode,
           fragments: Optional[FragmentBuffer]) -> Records:
    """The records of a whole frame in the clear; ``address()`` tells where its bytes lie
    (the compiled query finds them itself)."""
    d = _decoder()
    fast = d.fast
    if fast is None:
        return d.run(frame, address(), encode, fragments)
    tries = _TRIES.get(encode) if isinstance(encode, str) else None
    if tries is None:
        raise ValueError(f"encode must be 'h264', 'h265' or 'auto', not {encode!r}")
    if fragments is not None:
        with fragments._lock:
            records: Records = fast.run(frame, tries, fragments._addr, fragments._len)
    else:
        records = fast.run(frame, tries, 0, 0)
    if -104 <= records.result <= -100:
        raise UserDataError("the library refused the frame's user-data query", records.result,
                            "SA_GetUserDataInfoEx")
    return records
