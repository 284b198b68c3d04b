"""Nebrix for Python: frame files and their user data, and the net link, over libnebrix.so.1.

    import nebrix
    for frame in nebrix.frames("camera.frames", key="secret"):
        for record in frame.user_data():
            print(frame.number, record.kind, record.as_dict())

    with nebrix.Runtime() as rt:
        link = rt.link("127.0.0.1", 7000)
        link.send_command(b"hello")
        print(link.receive(timeout=5).payload)

The library is found through the NEBRIX_LIBRARY environment variable (a path to the file),
next to this package, or on the loader's path; it is loaded on first use.
"""

from __future__ import annotations

from . import _lib
from .errors import (DecryptError, EncryptedFrameError, InvalidKeyError, LibraryNotFoundError,
                     LinkClosedError, LinkError, NebrixError, UserDataError, WrongKeyError)
from .stream import (Encryption, Event, Frame, FrameStream, InvalidStretch, Truncated, frames,
                     valid_header)
from .link import Link, Packet, PacketKind, Runtime, Tls
from .userdata import (RECORD_CLASSES, ByteRecord, Demographics, FragmentBuffer, LawCase, Ldc,
                       Osd, Plates, Ptz, Raw, Record, Records, Regions, ScaledRegions, Time,
                       User, VcaSrcVideo, VcaTarget, VcaTimestamp, VitalSigns, WatermarkUser,
                       WatermarkVideo, ZfMark)

__version__ = "1.2.0"


def library_version() -> str:
    """The version of the loaded library ("1.2.0")."""
    return str(_lib.lib().nebrix_version_string().decode())


def library_path() -> str:
    """The file the library was loaded from (as given to the loader)."""
    return _lib.path()


__all__ = [
    "ByteRecord", "DecryptError", "Demographics", "EncryptedFrameError", "Encryption", "Event",
    "FragmentBuffer", "Frame", "FrameStream", "InvalidKeyError", "InvalidStretch", "LawCase",
    "Ldc", "LibraryNotFoundError", "Link", "LinkClosedError", "LinkError", "NebrixError", "Osd",
    "Packet", "PacketKind", "Plates", "Ptz", "RECORD_CLASSES", "Raw", "Record", "Records",
    "Regions", "Runtime", "ScaledRegions", "Time", "Tls", "Truncated", "User", "UserDataError",
    "VcaSrcVideo", "VcaTarget", "VcaTimestamp", "VitalSigns", "WatermarkUser", "WatermarkVideo",
    "WrongKeyError", "ZfMark", "frames", "library_path", "library_version", "valid_header",
]
