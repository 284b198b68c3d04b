"""The exceptions of the package. Failures the library reports carry its result code."""

from __future__ import annotations

from typing import Optional


class NebrixError(Exception):
    """A call into the library failed. ``code`` is the library's result (None when the
    failure was found before the library was asked); ``function`` the library function."""

    def __init__(self, message: str, code: Optional[int] = None,
                 function: Optional[str] = None) -> None:
        super().__init__(message)
        self.code = code
        self.function = function

    def __str__(self) -> str:
        text = super().__str__()
        if self.code is not None and self.function:
            return f"{text} ({self.function}: {self.code})"
        if self.code is not None:
            return f"{text} ({self.code})"
        return text


class LibraryNotFoundError(NebrixError, OSError):
    """libnebrix.so.1 could not be loaded; the message names every place looked at."""


class InvalidKeyError(NebrixError, ValueError):
    """A key the library does not take: 1 to 16 bytes whose first byte is not zero."""


class DecryptError(NebrixError):
    """SA_DecryptOneFrame refused the frame (too short, not encrypted, ...)."""


class WrongKeyError(DecryptError):
    """The frame does not decrypt to a start code with this key (code -4)."""


class EncryptedFrameError(NebrixError):
    """The frame is still encrypted, so its user data cannot be read."""


class UserDataError(NebrixError):
    """SA_GetUserDataInfoEx refused the request or the frame (codes -100 to -104)."""


class LinkError(NebrixError):
    """A net-link operation failed."""


class LinkClosedError(LinkError):
    """The link was closed, or its connection ended and every packet was taken."""
