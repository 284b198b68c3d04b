"""User-data records of one frame, read with SA_GetUserDataInfoEx the way ``nebrix inspect``
reads them: mask selection with every kind bit (and iType 255) when the payload starts with a
container, type selection with 255 (the combined record) when an old container lies further
into the first 64 bytes. Record names and values are those of ``nebrix inspect --json``.
"""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass, field
from typing import Any, ClassVar, Dict, List, Optional, Tuple, Union

from . import _lib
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


class Records(List[Record]):
    """The records of one frame, in the order the library reported them, with the outcome
    of the query: ``selection`` "mask", "type" or "none" (no container found, nothing
    asked); ``encode`` "h264" or "h265" (None without a container); ``result`` what
    SA_GetUserDataInfoEx returned (0, -105 unusable, -106 a fragment stored); ``fragment``
    None, "stored", "completed" or "refused"."""

    selection: str
    encode: Optional[str]
    result: int
    fragment: Optional[str]

    def __init__(self) -> None:
        super().__init__()
        self.selection = "none"
        self.encode = None
        self.result = 0
        self.fragment = None


# ---- the fragment buffer ---------------------------------------------------------------------


class FragmentBuffer:
    """Reassembles user-data blocks that a device split over consecutive frames: one per
    stream, handed to every frame's query in stream order. ``nebrix.frames`` keeps one per
    file for its frames."""

    def __init__(self) -> None:
        self._buf = _lib.UserDataFragBuf()
        self._lock = threading.Lock()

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

Encode = str  # "h264", "h265" or "auto"


def _selection_for(frame: Union[bytes, bytearray], code: int) -> Tuple[str, int]:
    """The selection for the payload behind the header and the payload offset of the old
    container (-1 when there is none)."""
    old_p, new_p = _PATTERNS[code]
    if frame.startswith(old_p, 32):
        return "mask", 0
    if frame.startswith(new_p, 32):
        return "mask", -1
    at = frame.find(old_p, 32, 32 + _TYPE_SEARCH)
    if at >= 0:
        return "type", at - 32
    return "none", -1


def _old_block_flag(frame: Union[bytes, bytearray], at: int, plen: int) -> bytes:
    """The block flag behind the old container's size field ("TDST", "TDSS", ...), or b""
    when the frame ends first. The flag holds no zero bytes, so no emulation-prevention byte
    can sit in it."""
    i = 32 + at + plen
    n = len(frame)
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


def _region(b: bytes, off: int) -> Region:
    return (b[off] | b[off + 1] << 8, b[off + 2] | b[off + 3] << 8,
            b[off + 4] | b[off + 5] << 8, b[off + 6] | b[off + 7] << 8)


def _iso_time(t: _lib.UserDataAbsTime) -> str:
    return (f"{t.usYear:04d}-{t.usMonth:02d}-{t.usDay:02d}T{t.usHour:02d}:{t.usMinute:02d}:"
            f"{t.usSecond:02d}Z")


class _Decoder:
    """The output records and the callback of the queries of one thread. Every slot of the
    output table has a buffer, so every decoder of the library writes somewhere."""

    def __init__(self) -> None:
        L = _lib
        self.table = L.UserDataOutTable()
        self.osd = L.UserDataOsdEx()
        self.regions = L.UserDataRegionList()
        self.abs_time = L.UserDataAbsTime()
        self.lpr = L.UserDataLprInfo()
        self.all = L.UserDataAllInfo()
        small = {name: (ctypes.c_ubyte * n)() for name, n in (
            ("tDemographics", 536), ("tVitalSigns", 552), ("tLdc", 136), ("tZFMark", 12),
            ("tVcaTimestampOld", 4), ("tVcaTimestampNew", 4))}
        large = {name: (ctypes.c_ubyte * L.USERDATA_BLOCK_MAX)() for name in (
            "tVcaTargetAttrOld", "tVcaTargetAttrNew", "tWaterMarkVideo", "tWaterMarkUser")}
        self.user = L.UserDataUserDefine()
        self._keep = (small, large)
        bufs: Dict[str, Any] = {"tOsdEx": self.osd, "tRegionList": self.regions,
                                "tAbsTime": self.abs_time, "tLpr": self.lpr,
                                "tUserDefine": self.user, **small, **large}
        for name in L.OUT_SLOTS:
            slot = getattr(self.table, name)
            slot.pvBuf = ctypes.addressof(bufs[name])
            slot.iLen = ctypes.sizeof(bufs[name])
        # Decoders write lengths back into the table, so it is restored for every frame.
        self._table_image = ctypes.string_at(ctypes.addressof(self.table),
                                             ctypes.sizeof(self.table))
        self._table_addr = ctypes.addressof(self.table)
        self._regions_addr = ctypes.addressof(self.regions)
        self._abs_time_addr = ctypes.addressof(self.abs_time)
        self._lpr_addr = ctypes.addressof(self.lpr)
        self._all_addr = ctypes.addressof(self.all)
        self._sizes = (ctypes.sizeof(self.regions), ctypes.sizeof(self.abs_time),
                       ctypes.sizeof(self.lpr), ctypes.sizeof(self.table),
                       ctypes.sizeof(self.all))

        self.callback = L.USERDATA_CALLBACK(self._on_report)
        self.param = L.UserDataInParam()
        self.param.iSize = ctypes.sizeof(self.param)
        self.param.iType = L.GET_USERDATA_INFO_ALL
        self.param.pfnCallback = self.callback
        self._param_addr = ctypes.addressof(self.param)
        self._query = L.lib().SA_GetUserDataInfoEx

        # State of the query under way.
        self.records: Records = Records()
        self.mask = False
        self.scaled_mark1 = 0
        self.scaled_mark2 = 0
        self.plate_end = -1  # behind the latest plate, while the latest record is plates
        self.error: Optional[BaseException] = None

    def run(self, frame: Union[bytes, bytearray], address: int, encode: Encode,
            fragments: Optional[FragmentBuffer]) -> Records:
        try:
            candidates = _CANDIDATES[encode]
        except (KeyError, TypeError):
            raise ValueError(f"encode must be 'h264', 'h265' or 'auto', not {encode!r}") from None
        records = Records()
        n = len(frame)
        if n <= _lib.FRAME_HEADER_LEN:
            return records
        selection, old_at, code = "none", -1, 0
        for candidate in candidates:
            selection, old_at = _selection_for(frame, candidate)
            if selection != "none":
                code = candidate
                break
        records.selection = selection
        if selection == "none":
            return records
        records.encode = _ENCODE_NAMES[code]

        p = self.param
        p.pFrmHeader = address
        p.iFrameLen = n
        p.iEncode = code
        if fragments is not None:
            p.iFragBufLen = ctypes.sizeof(fragments._buf)
            p.pFragBuf = ctypes.addressof(fragments._buf)
        else:
            p.iFragBufLen = 0
            p.pFragBuf = None
        # Decoders never clear what they fill, so the records read back are cleared first.
        regions_len, abs_time_len, lpr_len, table_len, all_len = self._sizes
        if selection == "mask":
            p.iTypeMask = _EVERY_KIND_BIT
            ctypes.memmove(self._table_addr, self._table_image, table_len)
            ctypes.memset(self._regions_addr, 0, regions_len)
            ctypes.memset(self._abs_time_addr, 0, abs_time_len)
            ctypes.memset(self._lpr_addr, 0, lpr_len)
            self.lpr.iEntryLimit = _lib.USERDATA_LPR_PLATE_LEN
            out, out_len = self._table_addr, table_len
        else:
            p.iTypeMask = 0
            ctypes.memset(self._all_addr, 0, all_len)
            self.all.tLpr.iEntryLimit = _lib.USERDATA_LPR_PLATE_LEN
            out, out_len = self._all_addr, all_len
        self.records = records
        self.mask = selection == "mask"
        self.scaled_mark1 = self.scaled_mark2 = 0
        self.plate_end = -1
        self.error = None
        if fragments is not None:
            with fragments._lock:
                result = self._query(self._param_addr, 72, out, out_len)
        else:
            result = self._query(self._param_addr, 72, out, out_len)
        self.records = Records()
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        records.result = result
        if -104 <= result <= -100:
            raise UserDataError("the library refused the frame's user-data query", result,
                                "SA_GetUserDataInfoEx")

        if old_at >= 0:
            flag = _old_block_flag(frame, old_at, len(_PATTERNS[code][0]))
            if flag in (b"TDSS", b"TDSC") and result == _lib.SA_USERDATA_FRAGMENT_STORED:
                records.fragment = "stored"
            elif flag == b"TDSE" and result == 0:
                records.fragment = "completed"
            elif flag in (b"TDSC", b"TDSE") and result == _lib.SA_USERDATA_UNUSABLE:
                records.fragment = "refused"
        return records

    # ---- reports, on the calling thread inside the query ----

    def _on_report(self, _id: int, type_code: int, data: Optional[int], length: int,
                   _info: Optional[int], _user: Optional[int]) -> int:
        try:
            self._report(type_code, data or 0, max(length, 0) if data else 0)
        except BaseException as e:  # raised again once the query returned
            if self.error is None:
                self.error = e
        return 0

    def _flush_scaled_regions(self, region_list_replaced: bool) -> None:
        # Scaled region lists are stored without a report; entries that appeared in the
        # output since the last report become one record.
        if not self.mask:
            return
        rl = self.regions
        c1 = min(rl.usCount1, _lib.USERDATA_REGION_LIST1_MAX)
        if region_list_replaced:
            self.scaled_mark1 = c1  # a region list replaced the first list
        elif c1 > self.scaled_mark1:
            self._emit_scaled(rl.atList1, self.scaled_mark1, c1, "old")
            self.scaled_mark1 = c1
        c2 = min(rl.usCount2, _lib.USERDATA_REGION_LIST2_MAX)
        if c2 > self.scaled_mark2:
            self._emit_scaled(rl.atList2, self.scaled_mark2, c2, "new")
            self.scaled_mark2 = c2

    def _emit_scaled(self, lst: Any, start: int, stop: int, container: str) -> None:
        regions = [tuple(lst[i].ausCoord) for i in range(start, stop)]
        self.plate_end = -1
        self.records.append(ScaledRegions(container, _SCALED_REGION_TAG, None, regions))

    def _report(self, type_code: int, data: int, length: int) -> None:
        if self.mask:
            self._flush_scaled_regions(type_code == _REGION_LIST_KIND)
        if type_code == _END_OF_FRAME:
            self.plate_end = -1
            return
        b = _string_at(data, length) if length else b""
        # Only the new container writes the table's last slot, and it does so before its walk.
        container = "new" if self.mask and self.table.pucRemain else "old"
        records = self.records
        entry = _BY_TYPE_CODE.get(type_code)
        if entry is None:
            # Tags without a decoder come with the tag itself as their type code.
            self.plate_end = -1
            records.append(Raw(container, type_code, type_code, b))
            return
        cls, tag = entry
        if cls is Plates:
            # One report per plate. The plates of one record are reported back to back, each
            # starting where the one before ended; the first plate of the next record lies at
            # least 8 bytes further on, behind that record's tag, length and count.
            if self.plate_end < 0 or data != self.plate_end:
                records.append(Plates(container, tag, type_code, []))
            last = records[-1]
            assert isinstance(last, Plates)
            last.plates.append(_c_text(b))
            self.plate_end = data + length
            return
        self.plate_end = -1
        if cls is Time:
            t = self.abs_time if self.mask else self.all.tAbsTime
            records.append(Time(container, tag, type_code, _iso_time(t), int(t.uiSeconds)))
        elif cls is Regions:
            regions: List[Region] = []
            if length >= 2:
                count = min(b[0] | b[1] << 8, (length - 2) // 16)
                regions = [_region(b, 2 + 16 * i) for i in range(count)]
            records.append(Regions(container, tag, type_code, regions))
        elif cls is Osd:
            osd_kind = int.from_bytes(b[:4], "little", signed=True) if length >= 4 else 0
            text = ""
            if length >= 32:
                text_len = int.from_bytes(b[28:32], "little", signed=True)
                count = min(max(text_len, 0), length - 32, 512)
                text = _c_text(b[32:32 + count])
            records.append(Osd(container, tag, type_code, osd_kind, text))
        else:
            records.append(cls(container, tag, type_code, b))


_local = threading.local()


def _decoder() -> _Decoder:
    d: Optional[_Decoder] = getattr(_local, "decoder", None)
    if d is None:
        d = _Decoder()
        _local.decoder = d
    return d


def decode(frame: Union[bytes, bytearray], address: int, encode: Encode,
           fragments: Optional[FragmentBuffer]) -> Records:
    """The records of a whole frame in the clear; ``address`` is where its bytes lie."""
    return _decoder().run(frame, address, encode, fragments)
