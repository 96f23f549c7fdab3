"""dizidoda: tensors, data frames, file formats, statistics, ML and more.

Users write ``import dizidoda as od``; everything comes from the native module.
"""


class InternalFault(BaseException):
    """A broken internal invariant of dizidoda (a bug, never a user error).

    It derives directly from BaseException so that ``except Exception`` does not
    swallow it; a report was written to standard error before it was raised.
    """


def _load_native():
    """Imports the extension. It links the Arrow C++ libraries of the pyarrow
    wheel and looks for them in the pyarrow package beside it; where pyarrow
    lives in another site directory (a virtual environment over the system
    one, say), they are loaded from there first."""
    try:
        from . import _native
    except ImportError as e:
        if "libarrow" not in str(e) and "libparquet" not in str(e):
            raise
        import ctypes
        import importlib.util
        import os

        spec = importlib.util.find_spec("pyarrow")
        if spec is None or not spec.submodule_search_locations:
            raise
        where = list(spec.submodule_search_locations)[0]
        # Loaded privately: the extension's dependencies are then found by
        # name, while their symbols (they carry copies of other libraries)
        # stay out of the global scope.
        for name in ("libarrow.so.2600", "libparquet.so.2600"):
            ctypes.CDLL(os.path.join(where, name), mode=os.RTLD_LOCAL)
        from . import _native
    return _native


# The Arrow libraries the extension links carry their own copy of OpenSSL's
# functions, and the workbook library brings in the system OpenSSL after
# them: loaded together, the system library would bind its own internal calls
# to the other copy and crash the first hash computed afterwards. Loaded
# first, on its own, it keeps its calls to itself.
import hashlib  # noqa: E402,F401

del hashlib

_native = _load_native()
from ._native import *  # noqa: E402,F401,F403

__all__ = list(getattr(_native, "__all__", [])) + ["InternalFault"]
