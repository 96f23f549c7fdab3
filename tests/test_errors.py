"""Every error type of every library reaches Python as its mapped exception,
never as an internal fault."""
import pathlib
import re

import pytest

import dizidoda as od
from conftest import _test_module, gpu_device

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
EXCEPTION_BASE = re.compile(
    r"class\s+(\w+)\s*(?:final\s*)?:\s*public\s+(?:std::(?:exception|runtime_error|logic_error|invalid_argument"
    r"|out_of_range|domain_error|range_error)\b|base::error::Error<)"
)
# Internal faults are broken invariants, not library errors: the boundary
# raises them as dizidoda.InternalFault by design. A cancelled call needs a
# signal during the call: test_hardening.py sends one from a parent process.
# base::error::Error is the template every library's error type derives from.
NOT_LIBRARY_ERRORS = {"InternalFault", "Cancelled", "Error"}


def library_error_types():
    """The exception classes the libraries under src/ define (the bindings excluded)."""
    found = set()
    for header in SRC.rglob("*.hpp"):
        if header.relative_to(SRC).parts[0] == "dizidoda":
            continue
        found.update(EXCEPTION_BASE.findall(header.read_text()))
    return found - NOT_LIBRARY_ERRORS


def _too_deep():
    e = od._native.sym.var("x")
    for _ in range(9999):
        e = -e
    return e


# One call per library error type that fails with it, and the exception it maps to.
CASES = {
    "CoreError": (lambda tmp: od.Tensor([1.0, 2.0]).reshape([3]), ValueError, r"shape"),
    "FrameError": (lambda tmp: od.DataFrame({"a": [1.0]}).column("b"), ValueError, r'^column not found: "b"$'),
    "IoError": (lambda tmp: od.io.read_csv(str(tmp / "missing.csv")), OSError, r"^I/O error: No such file or directory"),
    "ImageError": (lambda tmp: od.image.Image([0] * 11, 2, 2), ValueError, r"^data length mismatch: expected 12, got 11$"),
    "SignalError": (lambda tmp: od.signal.convolve([], [1.0]), RuntimeError, r"^EmptyInput$"),
    "StatsError": (lambda tmp: od.stats.quantile([], 0.5), ValueError, r"^input is empty$"),
    # Plotting has no Python API yet: its test probe installs the same row.
    "VizError": (lambda tmp: _test_module("_viz_probe").from_hex("#abc"), ValueError,
                 r"^invalid parameter `hex`: expected 6 or 8 hex digits$"),
    "MlError": (lambda tmp: od.ml.mae([], []), ValueError, r"^input data is empty$"),
    "OptimError": (lambda tmp: od.optim.minimize(lambda x: 0.0, od.Tensor([[1.0]])), ValueError,
                   r"^invalid parameter `x0`: must be a 1-D tensor$"),
    "NnError": (lambda tmp: od.nn.mse_loss(od.nn.Variable([1.0]), od.nn.Variable([1.0, 2.0])), RuntimeError,
                r"^ShapeMismatch \{ expected: \[2\], got: \[1\] \}$"),
    "NlpError": (lambda tmp: od.nlp.CountVectorizer().transform(["a"]), ValueError, r"^model has not been fitted$"),
    "GraphError": (lambda tmp: od.graph.Graph().degree(0), ValueError, r"^node 0 not found$"),
    "SymError": (lambda tmp: od._native.sym.var("x").eval({}), ValueError, r"^undefined variable: x$"),
    "RlError": (lambda tmp: od.rl.GridWorld(0), ValueError, r"^invalid parameter: grid size must be positive$"),
    "GpuError": (lambda tmp: od.gpu.GpuTensor(gpu_device(), [1.0], [2]), ValueError,
                 r"^invalid shape: data length does not match shape$"),
    "MemoryLimit": (lambda tmp: od.graph.Graph.from_edges([(0, 2 ** 40, 1.0)]), MemoryError,
                    r"^a graph of 1099511627777 node slots needs "),
    "LimitError": (lambda tmp: od._native.sym.constant(1.0) ** _too_deep(), ValueError,
                   r"^expression is too deep$"),
}


def test_every_library_error_type_has_a_case():
    assert SRC.is_dir()
    assert library_error_types() == set(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_library_error_maps_to_its_exception(name, tmp_path):
    call, exc, text = CASES[name]
    with pytest.raises(exc, match=text) as info:
        call(tmp_path)
    assert type(info.value) is exc
