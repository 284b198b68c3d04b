"""The compiled part of the package (nebrix._fast), when the wheel or the installation
built it: the frame-header check and the user-data query with its records in C, the same
results as the Python code beside it. NEBRIX_PURE_PYTHON=1 in the environment keeps to the
Python code (the tests run both ways)."""

from __future__ import annotations

import os
from types import ModuleType
from typing import Optional


def _load() -> Optional[ModuleType]:
    if os.environ.get("NEBRIX_PURE_PYTHON", "") not in ("", "0"):
        return None
    try:
        from . import _fast
    except ImportError:
        return None
    return _fast


fast: Optional[ModuleType] = _load()


def compiled() -> bool:
    """True when the compiled part is in use."""
    return fast is not None
