"""Fixtures: the test probes and the GPU device. The plain functions the tests
share are in helpers.py."""
import functools

import pytest

from helpers import raises, require  # noqa: F401 - the test files import raises from here too


def _test_module(name):
    """A test-only module built with the C++ tests enabled."""
    return require(f"dizidoda.{name}", "dizidoda was built without the test probes (use `make test`)")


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


@functools.cache
def gpu_device():
    """The one GPU device of the test session (creating one costs a compile of the layer's state)."""
    from dizidoda import _native
    return _native.gpu.Device()


@pytest.fixture(scope="session")
def device():
    """The session's GPU device."""
    return gpu_device()

