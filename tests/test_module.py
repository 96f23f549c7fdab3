"""The module entry: one module per process, fixed order, submodules as attributes."""
import importlib
import subprocess
import sys
import textwrap

import dizidoda
from dizidoda import _native

FULL_ORDER = [
    "Tensor", "DataFrame", "LazyFrame", "Series", "mean", "variance", "std_dev", "median", "pearson",
    "LinearRegression", "KMeans", "Figure", "linalg", "fft", "random", "io", "stats", "ml", "optim",
    "nn", "signal", "image", "nlp", "graph", "sym", "rl", "gpu", "viz",
]


def test_registered_names_follow_the_fixed_order():
    names = list(getattr(_native, "__all__", []))
    assert names == [n for n in FULL_ORDER if n in names]
    for n in names:
        assert hasattr(_native, n)
    assert _native.__doc__.startswith("Python module: `import dizidoda._native`")


def test_submodules_are_attributes_not_imported_modules():
    for name in _native.__dict__.get("__all__", []):
        sub = getattr(_native, name)
        if type(sub) is type(sys):
            assert sub.__name__ == name and sub.__doc__ is None
            assert f"dizidoda._native.{name}" not in sys.modules


def run(script):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)


def test_reimport_returns_the_identical_module():
    out = run(
        """
        import sys, importlib
        import dizidoda._native as first
        del sys.modules["dizidoda._native"]
        second = importlib.import_module("dizidoda._native")
        print(first is second)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


def test_second_interpreter_gets_import_error():
    out = run(
        """
        import dizidoda._native
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import dizidoda._native")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("imported")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout


def test_package_reexports_native():
    for name in getattr(_native, "__all__", []):
        assert getattr(dizidoda, name) is getattr(_native, name)
    assert importlib.import_module("dizidoda") is dizidoda


def test_hashing_and_tls_work_after_the_import():
    # The extension's Arrow libraries carry their own copy of OpenSSL's
    # functions; the system library loaded afterwards must still use its own.
    out = run(
        """
        import dizidoda, hashlib, ssl
        print(hashlib.sha256(b"abc").hexdigest()[:8], ssl.create_default_context() is not None)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ba7816bf", "True"]


def test_package_namespace_holds_only_the_api():
    # In a fresh interpreter: the suite's other tests import the test probes,
    # which become attributes of the package.
    out = run(
        """
        import dizidoda
        print([k for k, v in vars(dizidoda).items()
               if type(v).__name__ == "module" and not hasattr(dizidoda._native, k)])
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['_native']"
