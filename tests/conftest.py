import contextlib
import importlib
import os

import pytest


def _test_module(name):
    """A test-only module built with the C++ tests enabled."""
    try:
        return importlib.import_module(f"dizidoda.{name}")
    except ImportError:
        if os.environ.get("DIZIDODA_REQUIRE_PROBE"):
            raise
        pytest.skip("dizidoda was built without the test probes (use `make test`)")


@pytest.fixture(scope="session")
def probe():
    """The binding-layer probe module."""
    return _test_module("_layer_probe")


@pytest.fixture(scope="session")
def viz():
    """The plotting library's probe: element lists, plot kinds, axes, figures, renderers."""
    return _test_module("_viz_probe")


@pytest.fixture(scope="session")
def ml_probe():
    """The machine-learning library's vector distances and kernels."""
    return _test_module("_ml_probe")


@pytest.fixture(scope="session")
def rl_probe():
    """The reinforcement-learning agents' parameters, buffers and generators."""
    return _test_module("_rl_probe")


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
