"""dizidoda: tensors, data frames, file formats, statistics, ML and more.

Users write ``import dizidoda as od``; everything comes from the native module.
"""


class InternalFault(BaseException):
    """A broken internal invariant of dizidoda (a bug, never a user error).

    It derives directly from BaseException so that ``except Exception`` does not
    swallow it; a report was written to standard error before it was raised.
    """


from . import _native  # noqa: E402
from ._native import *  # noqa: E402,F401,F403

__all__ = list(getattr(_native, "__all__", [])) + ["InternalFault"]
