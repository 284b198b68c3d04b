"""Loading libnebrix.so.1 and the ctypes declarations of the functions and records used.

The library is loaded on first use, not at import, so that ``import nebrix`` works on a
machine without it and the first call says where it was looked for.
"""

from __future__ import annotations

import ctypes
import os
import struct
import threading
from pathlib import Path
from typing import Any, Optional

from .errors import LibraryNotFoundError

LIBRARY_NAME = "libnebrix.so.1"
ENV_VAR = "NEBRIX_LIBRARY"
# The oldest library whose records and functions match these declarations.
MIN_VERSION = 10200

c_int32 = ctypes.c_int32
c_uint16 = ctypes.c_uint16
c_uint32 = ctypes.c_uint32
c_void_p = ctypes.c_void_p
c_ubyte = ctypes.c_ubyte

# ---- records of nebrix/stream.h and nebrix/userdata.h ------------------------------------

FRAME_HEADER_LEN = 32
MAX_FRAME_LEN = 0x300000
STREAM_DESCRIPTOR_MIN = 88

USERDATA_ENCODE_H264 = 21
USERDATA_ENCODE_H265 = 23
USERDATA_END_OF_FRAME = 0xFFFFFF
GET_USERDATA_INFO_ALL = 255
SA_USERDATA_UNUSABLE = -105
SA_USERDATA_FRAGMENT_STORED = -106
USERDATA_BLOCK_MAX = 10240
USERDATA_FRAG_SLOTS = 10
USERDATA_FRAG_SLOT_LEN = 1024
USERDATA_LPR_PLATES = 10
USERDATA_LPR_PLATE_LEN = 120
USERDATA_REGION_LIST1_MAX = 32
USERDATA_REGION_LIST2_MAX = 128
USERDATA_REPORT_NEW_CONTAINER = 0x1
USERDATA_REPORT_CONTINUED = 0x2
USERDATA_REPORT_STORED = 0x4
USERDATA_REPORT_TIME_KEPT = 0x8
USERDATA_REPORT_ALIGN = 8


class UserDataReport(ctypes.Structure):
    """The header of a report list's entry; its data follows. Read with USERDATA_REPORT."""

    _fields_ = [("iType", c_int32), ("iDataLen", c_int32), ("iFlags", c_int32),
                ("iNext", c_int32)]


USERDATA_REPORT = struct.Struct("<iiii")


class StreamInfo(ctypes.Structure):
    _fields_ = [(name, c_int32) for name in (
        "iDescWord1", "iDescWord2", "iFrameParam", "iFrameAttr", "iAlwaysOne", "iDescWord0",
        "iAlwaysZero")]


# int (*)(int32_t id, int32_t type, const void* data, int32_t len,
#         const UserDataFrameInfo* info, void* user)
USERDATA_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, c_int32, c_int32, c_void_p, c_int32,
                                     c_void_p, c_void_p)


class UserDataInParam(ctypes.Structure):
    _fields_ = [
        ("iSize", c_int32),
        ("iType", c_int32),
        ("pFrmHeader", c_void_p),
        ("iFrameLen", c_int32),
        ("iEncode", c_int32),
        ("iCallbackId", c_int32),
        ("iReserved1", c_int32),
        ("pfnCallback", USERDATA_CALLBACK),
        ("pvUser", c_void_p),
        ("iFragBufLen", c_int32),
        ("iReserved2", c_int32),
        ("pFragBuf", c_void_p),
        ("iTypeMask", c_int32),
        ("iReserved3", c_int32),
    ]


class UserDataOutSlot(ctypes.Structure):
    _fields_ = [("iLen", c_int32), ("iReserved", c_int32), ("pvBuf", c_void_p)]


OUT_SLOTS = (
    "tOsdEx", "tRegionList", "tAbsTime", "tLpr", "tDemographics", "tVitalSigns", "tLdc",
    "tZFMark", "tVcaTimestampOld", "tUserDefine", "tVcaTargetAttrOld", "tVcaTimestampNew",
    "tVcaTargetAttrNew", "tWaterMarkVideo", "tWaterMarkUser")


class UserDataOutTable(ctypes.Structure):
    _fields_ = [(name, UserDataOutSlot) for name in OUT_SLOTS] + [
        ("pucRemain", c_void_p),
        ("iRemainLen", c_int32),
        ("iReserved", c_int32),
    ]


class UserDataFragBuf(ctypes.Structure):
    _fields_ = [
        ("iFirstFrameNo", c_int32),
        ("iLastFrameNo", c_int32),
        ("iFragCount", c_int32),
        ("aiFragLen", c_int32 * USERDATA_FRAG_SLOTS),
        ("aaucFrag", (c_ubyte * USERDATA_FRAG_SLOT_LEN) * USERDATA_FRAG_SLOTS),
    ]


class UserDataAbsTime(ctypes.Structure):
    _fields_ = [
        ("usYear", c_uint16), ("usMonth", c_uint16), ("usDay", c_uint16),
        ("usHour", c_uint16), ("usMinute", c_uint16), ("usSecond", c_uint16),
        ("uiSeconds", c_uint32),
    ]


class UserDataUserDefine(ctypes.Structure):
    _fields_ = [("iSize", c_int32), ("aucData", c_ubyte * 64), ("iDataLen", c_int32)]


class UserDataLprInfo(ctypes.Structure):
    _fields_ = [
        ("iNumOutputs", c_int32),
        ("iEntryLimit", c_int32),
        ("aaucPlate", (c_ubyte * USERDATA_LPR_PLATE_LEN) * USERDATA_LPR_PLATES),
    ]


class UserDataRegion(ctypes.Structure):
    _fields_ = [("ausCoord", c_uint16 * 4), ("aucExtra", c_ubyte * 8)]


class UserDataRegionList(ctypes.Structure):
    _fields_ = [
        ("usCount1", c_uint16),
        ("atList1", UserDataRegion * USERDATA_REGION_LIST1_MAX),
        ("usCount2", c_uint16),
        ("atList2", UserDataRegion * USERDATA_REGION_LIST2_MAX),
        ("iRawLen", c_int32),
        ("aucRaw", c_ubyte * 1024),
    ]


class UserDataOsdEx(ctypes.Structure):
    _fields_ = [
        ("iOsdKind", c_int32),
        ("aucReserved", c_ubyte * 24),
        ("iTextLen", c_int32),
        ("aucText", c_ubyte * 512),
    ]


# Only the time record and the plate record's entry limit are read or written here; the
# rest of the combined record is kept as bytes of the right size.
ALL_INFO_LPR_OFFSET = 1176
ALL_INFO_SIZE = 5240


class UserDataAllInfo(ctypes.Structure):
    _fields_ = [
        ("tAbsTime", UserDataAbsTime),
        ("_before_lpr", c_ubyte * (ALL_INFO_LPR_OFFSET - ctypes.sizeof(UserDataAbsTime))),
        ("tLpr", UserDataLprInfo),
        ("_rest", c_ubyte * (ALL_INFO_SIZE - ALL_INFO_LPR_OFFSET - ctypes.sizeof(UserDataLprInfo))),
    ]


# ---- records and callbacks of nebrix/link.h and nebrix/tcp_client.h -----------------------

LINK_MAX_PAYLOAD = 1440
LINK_HEAD_LEN = 20
NET_TCP_CLIENT_CLOSED = 0
NET_TCP_CLIENT_CONNECTING = 1
NET_TCP_CLIENT_CONNECTED = 2

# int32_t (*)(net_link*, void* udata, int32_t kind, char* data, int32_t len)
LINK_PARSE_CALLBACK = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_int32, c_void_p, c_int32)
# int32_t (*)(net_link*, void* udata)
LINK_DISCONNECT_CALLBACK = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p)
# int (*)(net_tcp_client*, void* arg)
TCP_CLIENT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, c_void_p, c_void_p)


# ---- the functions ------------------------------------------------------------------------

_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "nebrix_version": (ctypes.c_int, []),
    "nebrix_version_string": (ctypes.c_char_p, []),
    "SA_GetStreamInfo": (c_int32, [c_void_p, c_int32, ctypes.c_char_p, c_int32, c_void_p,
                                   c_int32]),
    "SA_DecryptOneFrame": (c_int32, [c_void_p, c_int32, ctypes.c_char_p, c_int32]),
    "SA_GetUserDataInfoEx": (c_int32, [c_void_p, c_int32, c_void_p, c_int32]),
    "SA_GetUserDataReports": (c_int32, [c_void_p, c_int32, c_void_p, c_int32, c_void_p, c_int32,
                                        ctypes.POINTER(c_int32), ctypes.POINTER(c_int32)]),
    "sdk_os_startup": (ctypes.c_int, [c_uint32, c_uint32]),
    "sdk_os_cleanup": (ctypes.c_int, []),
    "sdk_main_lock": (ctypes.c_int, []),
    "sdk_main_unlock": (ctypes.c_int, []),
    "sdk_os_set_usr_flag": (ctypes.c_int, [ctypes.c_int]),
    "sdk_os_set_cur_path": (ctypes.c_int, [ctypes.c_char_p]),
    "sdk_os_set_ssl_passphrase": (ctypes.c_int, [ctypes.c_char_p]),
    "sdk_os_set_ssl_verify_identity": (ctypes.c_int, [ctypes.c_int]),
    "net_tcp_client_create": (c_void_p, []),
    "net_tcp_client_destroy": (ctypes.c_int, [c_void_p]),
    "net_tcp_client_set_ip_ver": (ctypes.c_int, [c_void_p, ctypes.c_char]),
    "net_tcp_client_set_remote": (ctypes.c_int, [c_void_p, ctypes.c_char_p, ctypes.c_ushort]),
    "net_tcp_client_get_status": (ctypes.c_int, [c_void_p]),
    "net_tcp_client_get_error": (ctypes.c_int, [c_void_p]),
    "net_tcp_client_open": (ctypes.c_int, [c_void_p, ctypes.c_int]),
    "net_tcp_client_bind_connect": (ctypes.c_int, [c_void_p, TCP_CLIENT_CALLBACK, c_void_p]),
    "net_link_create": (c_void_p, []),
    "net_link_destroy": (ctypes.c_int, [c_void_p]),
    "net_link_set_core": (ctypes.c_int, [c_void_p, c_void_p]),
    "net_link_set_udata": (ctypes.c_int, [c_void_p, c_void_p]),
    "net_link_bind_parase_protocol": (ctypes.c_int, [c_void_p, LINK_PARSE_CALLBACK]),
    "net_link_bind_disconnect": (ctypes.c_int, [c_void_p, LINK_DISCONNECT_CALLBACK]),
    "net_link_set_ip_ver": (ctypes.c_int, [c_void_p, ctypes.c_int]),
    "net_link_send_command": (ctypes.c_int, [c_void_p, ctypes.c_char_p, ctypes.c_int]),
    "net_link_send_data": (ctypes.c_int, [c_void_p, ctypes.c_char_p, ctypes.c_int]),
    "net_link_send_package": (ctypes.c_int, [c_void_p, ctypes.c_char_p, ctypes.c_int]),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def package_dir() -> Path:
    return Path(__file__).resolve().parent


def _places() -> str:
    """Every place the library is looked for, as it stands now."""
    env = os.environ.get(ENV_VAR)
    beside = package_dir() / LIBRARY_NAME
    ld_path = os.environ.get("LD_LIBRARY_PATH")
    return (f"looked for {LIBRARY_NAME} in the {ENV_VAR} environment variable (a path to the "
            f"file; {'set to ' + env if env else 'not set'}), next to the package ({beside}: "
            f"{'present' if beside.exists() else 'no such file'}) and on the loader's path "
            f"(LD_LIBRARY_PATH {'= ' + ld_path if ld_path else 'not set'}, the rpath, "
            f"/etc/ld.so.cache); with a build tree, set {ENV_VAR}=BUILD/src/{LIBRARY_NAME}, "
            f"or install a wheel that carries it")


def _declare(lib: ctypes.CDLL, where: str) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError as e:
            raise LibraryNotFoundError(
                f"{where} has no {name}: it is not a Nebrix library, or one older than this "
                f"package needs; {_places()}") from e
        fn.restype = restype
        fn.argtypes = argtypes
    version = lib.nebrix_version()
    if version < MIN_VERSION:
        raise LibraryNotFoundError(
            f"{where} is Nebrix {lib.nebrix_version_string().decode()}; this package needs "
            f"1.2.0 or later; {_places()}")


def _load() -> ctypes.CDLL:
    env = os.environ.get(ENV_VAR)
    if env:
        # Named explicitly: a wrong name is an error, not a reason to look elsewhere.
        try:
            lib = ctypes.CDLL(env)
        except OSError as e:
            raise LibraryNotFoundError(f"{ENV_VAR}={env} does not load ({e}); {_places()}") from e
        _declare(lib, env)
        return lib
    beside = package_dir() / LIBRARY_NAME
    if beside.exists():
        try:
            lib = ctypes.CDLL(str(beside))
        except OSError as e:
            raise LibraryNotFoundError(f"{beside} does not load ({e}); {_places()}") from e
        _declare(lib, str(beside))
        return lib
    try:
        lib = ctypes.CDLL(LIBRARY_NAME)
    except OSError as e:
        raise LibraryNotFoundError(f"{LIBRARY_NAME} was not found: {_places()}") from e
    _declare(lib, LIBRARY_NAME)
    return lib


def lib() -> ctypes.CDLL:
    """The loaded library, loading it on the first call."""
    global _lib
    loaded = _lib
    if loaded is not None:
        return loaded
    with _lock:
        if _lib is None:
            _lib = _load()
        return _lib


def raw_function(name: str) -> Any:
    """A function object of its own for a hot path: result int32_t and no argument types
    (checking them costs more than a small call), so every argument is passed as its C type
    already: ctypes objects, byref(), bytes for const char*, ints that fit an int."""
    fn = lib()[name]
    fn.restype = ctypes.c_int32
    return fn


def path() -> str:
    """Where the loaded library came from."""
    return str(lib()._name)
