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
