import contextlib
import functools
import importlib
import math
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


class SeededRng:
    """Python transcription of the core generator: xoshiro256** seeded by
    SplitMix64, uniforms from the top 53 bits, Box-Muller normals with the
    second value kept for the next call."""

    M64 = (1 << 64) - 1

    def __init__(self, seed):
        self.s = []
        for k in range(1, 5):
            z = (seed + k * 0x9E3779B97F4A7C15) & self.M64
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.M64
            self.s.append(z ^ (z >> 31))
        self.spare = None

    def _rotl(self, x, k):
        return ((x << k) | (x >> (64 - k))) & self.M64

    def u64(self):
        s = self.s
        result = (self._rotl((s[1] * 5) & self.M64, 7) * 9) & self.M64
        t = (s[1] << 17) & self.M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = self._rotl(s[3], 45)
        return result

    def uniform(self):
        return (self.u64() >> 11) * 2.0 ** -53

    def normal(self):
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v
        while True:
            u1, u2 = self.uniform(), self.uniform()
            if u1 > 2.2250738585072014e-308:
                break
        r = math.sqrt(-2.0 * math.log(u1))
        theta = 6.283185307179586 * u2
        self.spare = r * math.sin(theta)
        return r * math.cos(theta)


@functools.cache
def gpu_device():
    """The one GPU device of the test session (creating one costs a compile of the layer's state)."""
    from dizidoda import _native
    return _native.gpu.Device()


@pytest.fixture(scope="session")
def device():
    """The session's GPU device."""
    return gpu_device()
