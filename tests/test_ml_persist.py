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


# ---- a save writes the path itself ----

# Saves a StandardScaler fitted over `features` columns of zeros, with the size
# of the files it writes capped at `cap` bytes when not 0, and reports how the
# save ended and when (time.monotonic, the clock the whole system shares).
SAVE_CHILD = r"""
import json, resource, signal, sys, time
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
print(json.dumps({"outcome": outcome, "ended": time.monotonic()}), flush=True)
"""


def size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


# Ctrl-C stops a 128 MB model once 64 KiB of it are in the file; the cap
# fails the writes of a 3 MB model past 1 MiB; a completed save writes 3 columns.
@pytest.mark.parametrize(
    "case, previous, outcome, after",
    [
        ("completes", True, "returned", "new model"),
        ("ctrl-c", False, "KeyboardInterrupt", "empty"),
        ("ctrl-c", True, "KeyboardInterrupt", "empty"),
        ("file size cap", False, "ValueError: " + IO_ERROR, "empty"),
        ("file size cap", True, "ValueError: " + IO_ERROR, "empty"),
        ("read-only", True, "ValueError: " + IO_ERROR, "previous model"),
    ],
    ids=["completes-over-a-model", "ctrl-c-new", "ctrl-c-over-a-model", "cap-new", "cap-over-a-model",
         "read-only-model"],
)
def test_a_save_truncates_and_writes_the_path_in_place(tmp_path, case, previous, outcome, after):
    if case == "read-only" and os.geteuid() == 0:
        pytest.skip("root opens a file for writing whatever its permission bits")
    path, link = tmp_path / "m.ondr", tmp_path / "link.ondr"
    if previous:
        old = ml.StandardScaler()
        old.fit(T([[1.0, 2.0], [3.0, 5.0]]))
        ml.save_model("StandardScaler", str(path), old)
        os.link(path, link)
        if case == "read-only":
            path.chmod(0o444)
        inode, old_bytes = path.stat().st_ino, path.read_bytes()
    features, cap = {"ctrl-c": (8_000_000, 0), "file size cap": (200_000, 1 << 20)}.get(case, (3, 0))
    child = subprocess.Popen([sys.executable, "-c", SAVE_CHILD, str(path), str(features), str(cap)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "go", child.stderr.read()[-2000:]
        if case == "ctrl-c":
            # a save that ends first reports "returned"
            while child.poll() is None and size(path) < 1 << 16:
                time.sleep(0.001)
            stopped = time.monotonic()
            child.send_signal(signal.SIGINT)
        # read through the buffered streams: the readline above may hold the report already
        child.wait(timeout=60)
        assert child.returncode == 0, child.stderr.read()[-2000:]
        report = json.loads(child.stdout.read())
    finally:
        reap(child)
    assert report["outcome"] == outcome
    if case == "ctrl-c":
        assert report["ended"] - stopped < 0.5, "the save ends promptly once stopped"
    if previous:
        # the same file, which every link to it shows
        assert path.stat().st_ino == inode and link.read_bytes() == path.read_bytes()
    if after == "new model":
        assert ml.load_model("StandardScaler", str(link)).transform(T([[3.0, 5.0, 7.0]])).tolist() == [[3.0, 5.0, 7.0]]
    elif after == "empty":
        assert path.stat().st_size == 0
        with raises(ValueError, IO_ERROR, whole=True):
            ml.load_model("StandardScaler", str(path))
    else:
        assert path.read_bytes() == old_bytes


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
