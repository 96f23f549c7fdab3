import contextlib
import importlib
import os

import pytest


@pytest.fixture(scope="session")
def probe():
    """The binding-layer probe module (built with the C++ tests enabled)."""
    try:
        return importlib.import_module("dizidoda._layer_probe")
    except ImportError:
        if os.environ.get("DIZIDODA_REQUIRE_PROBE"):
            raise
        pytest.skip("dizidoda was built without the test probe (use `make test`)")


@contextlib.contextmanager
def raises(exc, text=None, *, whole=False):
    """The block raises `exc` itself (not a subclass) with a message that starts
    with `text`, or is `text` when `whole`; no text (None or "") checks the type only."""
    with pytest.raises(exc) as info:
        yield info
    assert type(info.value) is exc, f"{type(info.value).__name__} raised, {exc.__name__} expected"
    if text:
        message = str(info.value)
        assert message == text if whole else message.startswith(text), f"message: {message!r}"
