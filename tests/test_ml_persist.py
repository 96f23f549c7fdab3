"""save_model and load_model: the model file of the scalers, byte for byte,
the refusal of damaged files, and a save that fails or that Ctrl-C stops."""
import json
import math
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import model_header, reap

ml = _native.ml
T = _native.Tensor
IO_ERROR = "invalid parameter `io`: I/O error"
NOT_FOUND = "invalid parameter `io`: file not found"
NOT_MODEL = "invalid parameter `file`: not a valid ONDR model file"


def vector(values):
    return b"\x01" + struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}d", *values)


@pytest.fixture
def fitted():
    s = ml.MinMaxScaler()
    s.fit(T([[1.0, -2.0], [4.0, 6.0], [2.5, 0.0]]))
    return s


def test_unfitted_scaler_file_is_header_and_two_absent_flags(tmp_path):
    path = tmp_path / "m.ondr"
    ml.save_model("MinMaxScaler", str(path), ml.MinMaxScaler())
    data = path.read_bytes()
    assert len(data) == 26 and data == model_header(b"MinMaxScaler") + b"\x00\x00"
    with raises(ValueError, "model has not been fitted"):
        ml.load_model("MinMaxScaler", str(path)).transform(T([[1.0]]))


def test_fitted_scaler_file_layout(tmp_path, fitted):
    path = tmp_path / "m.ondr"
    ml.save_model("MinMaxScaler", str(path), fitted)
    data = path.read_bytes()
    x = np.array([[1.0, -2.0], [4.0, 6.0], [2.5, 0.0]])
    lo, hi = x.min(axis=0), x.max(axis=0)
    assert len(data) == 74
    assert data == model_header(b"MinMaxScaler") + vector(lo.tolist()) + vector((hi - lo).tolist())


@pytest.mark.parametrize("cls, name", [(ml.MinMaxScaler, "MinMaxScaler"), (ml.StandardScaler, "StandardScaler")])
def test_round_trip_transforms_alike(tmp_path, cls, name):
    x = T(np.random.default_rng(2).standard_normal((30, 3)).tolist())
    s = cls()
    s.fit(x)
    path = str(tmp_path / "m.ondr")
    ml.save_model(name, path, s)
    loaded = ml.load_model(name, path)
    assert type(loaded) is cls and loaded.transform(x).tolist() == s.transform(x).tolist()
    ml.save_model(name, path, loaded)  # a loaded model saves again


def test_nan_is_written_as_the_one_quiet_nan(tmp_path):
    s = ml.MinMaxScaler()
    s.fit(T([[math.nan]]))
    path = tmp_path / "m.ondr"
    ml.save_model("MinMaxScaler", str(path), s)
    data = path.read_bytes()
    # a column of NaN only: min +inf, range 1
    assert data[24:] == vector([math.inf]) + vector([1.0])
    negative_nan = struct.pack("<Q", 0xFFF0000000000001)
    path.write_bytes(model_header(b"MinMaxScaler") + vector([0.0])[:9] + negative_nan + vector([1.0]))
    ml.save_model("MinMaxScaler", str(path), ml.load_model("MinMaxScaler", str(path)))
    assert path.read_bytes()[33:41] == struct.pack("<Q", 0x7FF8000000000000)


def test_every_truncation_fails_cleanly(tmp_path, fitted):
    path = tmp_path / "m.ondr"
    ml.save_model("MinMaxScaler", str(path), fitted)
    data = path.read_bytes()
    for k in range(len(data)):
        path.write_bytes(data[:k])
        with raises(ValueError, IO_ERROR, whole=True):
            ml.load_model("MinMaxScaler", str(path))
    path.write_bytes(data + b"trailing bytes")
    assert ml.load_model("MinMaxScaler", str(path)).transform(T([[1.0, 6.0]])).tolist() == [[0.0, 1.0]]


@pytest.mark.parametrize(
    "content, text",
    [
        (b"ONDR" + struct.pack("<II", 1, 0xFFFFFFFF) + b"MinMaxScaler", IO_ERROR),
        (model_header(b"MinMaxScaler") + b"\x01" + struct.pack("<Q", 2**61) + b"\x00" * 16, IO_ERROR),
        (model_header(b"MinMaxScaler") + b"\x01" + struct.pack("<Q", 2**64 - 1), IO_ERROR),
        (model_header(b"MinMaxScaler") + vector([1.0, 2.0]) + vector([1.0]), NOT_MODEL),
        (b"ONDX" + struct.pack("<II", 7, 12) + b"MinMaxScaler", NOT_MODEL),
        (model_header(b"MinMaxScaler", version=2) + b"\x00\x00", "invalid parameter `version`: file version is newer than supported"),
        (model_header(b"\xffinMaxScaler") + b"\x00\x00", "invalid parameter `tag`: invalid UTF-8 model tag"),
        (model_header(b"StandardScaler") + b"\x00\x00", "invalid parameter `model_type`: model type mismatch"),
        (b"", IO_ERROR),
    ],
)
def test_damaged_files_are_refused(tmp_path, content, text):
    path = tmp_path / "m.ondr"
    path.write_bytes(content)
    with raises(ValueError, text, whole=True):
        ml.load_model("MinMaxScaler", str(path))


def test_version_zero_and_any_nonzero_flag_are_accepted(tmp_path):
    path = tmp_path / "m.ondr"
    path.write_bytes(model_header(b"StandardScaler", version=0) + b"\x07" + vector([2.0])[1:] + b"\x07" + vector([4.0])[1:])
    assert ml.load_model("StandardScaler", str(path)).transform(T([[6.0]])).tolist() == [[1.0]]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: ml.load_model("MinMaxScaler", str(p / "missing")), ValueError, NOT_FOUND),
        (lambda p: ml.save_model("MinMaxScaler", str(p / "no" / "dir"), ml.MinMaxScaler()), ValueError, NOT_FOUND),
        (lambda p: ml.load_model("MinMaxScaler", str(p)), ValueError, IO_ERROR),
        (lambda p: ml.save_model("MinMaxScaler", "/dev/full", ml.MinMaxScaler()), ValueError, IO_ERROR),
        (lambda p: ml.save_model("minmaxscaler", str(p / "m"), ml.MinMaxScaler()), ValueError,
         "unsupported model type for persistence: minmaxscaler"),
        (lambda p: ml.save_model("Lasso", str(p / "m"), 3), ValueError, "unsupported model type for persistence: Lasso"),
        (lambda p: ml.load_model("standardscaler", str(p / "m")), ValueError,
         "unsupported model type for loading: standardscaler"),
        (lambda p: ml.save_model("StandardScaler", str(p / "m"), ml.MinMaxScaler()), TypeError,
         "'MinMaxScaler' object cannot be converted to 'StandardScaler'"),
        (lambda p: ml.load_model("MinMaxScaler", p / "m"), TypeError, "argument 'path': "),
        (lambda p: ml.save_model(1, str(p / "m"), ml.MinMaxScaler()), TypeError, "argument 'model_type': "),
    ],
)
def test_persistence_errors(tmp_path, call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call(tmp_path)
    assert not (tmp_path / "m").exists()


# ---- a save that fails or is stopped part-way ----

# Saves a StandardScaler fitted over `features` columns, with the size of the
# files it writes capped at `cap` bytes when not 0, and reports how the save ended.
SAVE_CHILD = r"""
import json, resource, signal, sys
from dizidoda import _native as n
path, features, cap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = n.ml.StandardScaler()
s.fit(n.Tensor.zeros([1, features]))
if cap:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the cap then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (cap, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    print("go", flush=True)  # inside: a signal that comes before the call is caught as well
    n.ml.save_model("StandardScaler", path, s)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
print(json.dumps(outcome), flush=True)
"""


def grown_files(folder, known):
    """Whether a file the folder did not hold before (`known`) has bytes in it."""
    for name in os.listdir(folder):
        if name not in known:
            try:
                if os.stat(folder / name).st_size > 0:
                    return True
            except FileNotFoundError:
                pass
    return False


@pytest.mark.parametrize("stop", ["ctrl-c", "file size cap"])
@pytest.mark.parametrize("previous", [False, True], ids=["absent", "previous-model"])
def test_a_stopped_or_failed_save_leaves_the_path_as_it_was(tmp_path, stop, previous):
    # Ctrl-C: a 128 MB model, stopped once its bytes have started to reach the
    # disk; the cap: a 3 MB model whose writes fail past 1 MiB.
    path = tmp_path / "m.ondr"
    if previous:
        old = ml.StandardScaler()
        old.fit(T([[1.0, 2.0], [3.0, 5.0]]))
        ml.save_model("StandardScaler", str(path), old)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    features, cap = (8_000_000, 0) if stop == "ctrl-c" else (200_000, 1 << 20)
    child = subprocess.Popen([sys.executable, "-c", SAVE_CHILD, str(path), str(features), str(cap)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "go", child.stderr.read()[-2000:]
        if stop == "ctrl-c":
            # a save that ends first reports "returned"
            while child.poll() is None and not grown_files(tmp_path, before):
                time.sleep(0.001)
            child.send_signal(signal.SIGINT)
        # read through the buffered streams: the readline above may hold the report already
        child.wait(timeout=60)
        assert child.returncode == 0, child.stderr.read()[-2000:]
        outcome = json.loads(child.stdout.read())
    finally:
        reap(child)
    assert outcome == ("KeyboardInterrupt" if stop == "ctrl-c" else "ValueError: " + IO_ERROR)
    # sizes first: a save that went through leaves 128 MB to compare
    assert {p.name: p.stat().st_size for p in tmp_path.iterdir()} == {name: len(b) for name, b in before.items()}
    assert {name: (tmp_path / name).read_bytes() for name in before} == before
    if previous:
        assert ml.load_model("StandardScaler", str(path)).transform(T([[3.0, 5.0]])).tolist() == [[1.0, 1.0]]


# ---- linear regression and ridge ----


def test_linear_regression_files(tmp_path):
    path = tmp_path / "m.ondr"
    ml.save_model("LinearRegression", str(path), ml.LinearRegression())
    assert path.read_bytes() == model_header(b"LinearRegression") + b"\x00\x00"
    assert ml.load_model("LinearRegression", str(path)).weights() is None
    path.write_bytes(model_header(b"LinearRegression") + vector([2.0]) + b"\x01" + struct.pack("<d", 1.0))
    m = ml.load_model("LinearRegression", str(path))
    assert type(m) is ml.LinearRegression and m.predict(T([[3.0]])).tolist() == [7.0]
    ml.save_model("LinearRegression", str(path), m)
    data = path.read_bytes()
    assert data[len(model_header(b"LinearRegression")):] == vector([2.0]) + b"\x01" + struct.pack("<d", 1.0)
    assert len(data) - len(model_header(b"LinearRegression")) == 26
    for k in range(len(data)):
        path.write_bytes(data[:k])
        with raises(ValueError, IO_ERROR, whole=True):
            ml.load_model("LinearRegression", str(path))


def test_ridge_round_trip_is_bit_exact(tmp_path):
    x = np.random.default_rng(4).standard_normal((20, 3))
    m = ml.Ridge(0.3)
    m.fit(T(x.tolist()), T((x @ [1.0, 2.0, 3.0]).tolist()))
    path = tmp_path / "m.ondr"
    ml.save_model("Ridge", str(path), m)
    data = path.read_bytes()
    assert data[len(model_header(b"Ridge")):][:8] == struct.pack("<d", 0.3)
    loaded = ml.load_model("Ridge", str(path))
    assert loaded.predict(T(x.tolist())).tolist() == m.predict(T(x.tolist())).tolist()
    ml.save_model("Ridge", str(path), loaded)
    assert path.read_bytes() == data
    with raises(ValueError, "invalid parameter `model_type`: model type mismatch", whole=True):
        ml.load_model("LinearRegression", str(path))


def test_weights_without_bias_load_as_unfitted(tmp_path):
    path = tmp_path / "m.ondr"
    path.write_bytes(model_header(b"LinearRegression") + vector([1.0, 2.0]) + b"\x00")
    with raises(ValueError, "model has not been fitted", whole=True):
        ml.load_model("LinearRegression", str(path)).predict(T([[1.0, 2.0]]))
