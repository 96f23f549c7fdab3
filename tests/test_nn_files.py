"""nn files: the ODNN weight file and safetensors files, read back by ourselves and by the
safetensors package, and refused cleanly when hostile."""
import json
import math
import os
import struct

import numpy as np
import pytest
import safetensors.numpy as safetensors_numpy

from conftest import raises
from dizidoda import Tensor, _native

nn = _native.nn
Variable = nn.Variable

IO = 'InvalidParameter { name: "io", reason: "I/O error during weight persistence" }'
NOT_FOUND = "No such file or directory (os error 2)"
FULL = "No space left on device (os error 28)"


def io_failure(cause):
    """The weight file's refusal when the system names the cause of a failed create or write."""
    return f'InvalidParameter {{ name: "io", reason: "I/O error during weight persistence: {cause}" }}'


def weight_file(*records, version=1, count=None, magic=b"ODNN"):
    """A weight file from (shape, values) records."""
    out = magic + struct.pack("<IQ", version, len(records) if count is None else count)
    for shape, vals in records:
        out += struct.pack(f"<Q{len(shape)}Q", len(shape), *shape) + struct.pack(f"<{len(vals)}d", *vals)
    return out


# ---- weight file ----

def test_weight_file_layout(tmp_path):
    path = str(tmp_path / "w.odnn")
    nn.save_weights(path, [])
    assert open(path, "rb").read() == b"ODNN\x01\x00\x00\x00" + bytes(8)
    assert nn.load_weights(path) == []
    nn.save_weights(path, [Variable([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])])
    data = open(path, "rb").read()
    assert data == weight_file(((2, 3), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]))
    assert len(data) == 88


def test_weight_round_trip(tmp_path):
    path = str(tmp_path / "w.odnn")
    special = [-0.0, math.inf, -math.inf, 5e-324, 1.7976931348623157e308, 0.1]
    params = [Variable([[1.5, -2.0, 3.0], [0.0, 4.0, 5.0]]), Variable(special), Variable(2.5), Variable([[], []])]
    nn.save_weights(path, params)
    loaded = nn.load_weights(path)
    assert [t.shape() for t in loaded] == [[2, 3], [6], [], [2, 0]]
    assert all(t.dtype == "f64" for t in loaded)
    for t, p in zip(loaded, params):
        assert struct.pack("<%dd" % len(np.ravel(t.tolist())), *np.ravel(t.tolist())) == \
            struct.pack("<%dd" % len(np.ravel(p.data().tolist())), *np.ravel(p.data().tolist()))


def test_nan_is_stored_as_the_quiet_nan(tmp_path):
    path = str(tmp_path / "w.odnn")
    payload = struct.unpack("<d", struct.pack("<Q", 0xFFF0000000000001))[0]
    nn.save_weights(path, [Variable([1.0, float("nan"), payload])])
    raw = open(path, "rb").read()[-24:]
    assert struct.unpack("<3Q", raw)[1:] == (0x7FF8000000000000, 0x7FF8000000000000)
    assert math.isnan(nn.load_weights(path)[0].tolist()[1])


@pytest.mark.parametrize("data, text", [
    (b"", IO),
    (b"ODN", IO),
    (b"NNDO" + bytes(100), 'InvalidParameter { name: "file", reason: "not a valid ODNN weight file" }'),
    (b"ODNN\x01\x00", IO),
    (weight_file(version=2), 'InvalidParameter { name: "version", reason: "file version is newer than supported" }'),
    (weight_file(count=1), IO),
    (weight_file(((2, 2), [1.0, 2.0, 3.0, 4.0]))[:-4], IO),
    (weight_file(count=2**64 - 1), IO),
    (weight_file(count=2**60), IO),
    (b"ODNN" + struct.pack("<IQQ", 1, 1, 2**62), IO),  # ndim far beyond the file
    (b"ODNN" + struct.pack("<IQQQQ", 1, 1, 2, 2**32, 2**32), IO),  # sizes overflow 64 bits
    (b"ODNN" + struct.pack("<IQQQQ", 1, 1, 2, 2**31, 2**31), IO),  # count far beyond the file
])
def test_hostile_weight_files(tmp_path, data, text):
    path = tmp_path / "bad"
    path.write_bytes(data)
    with raises(RuntimeError, text, whole=True):
        nn.load_weights(str(path))


def test_weight_file_tolerates_version_0_and_trailing_bytes(tmp_path):
    path = tmp_path / "w"
    path.write_bytes(weight_file(((), [7.0]), ((3,), [1.0, 2.0, 3.0]), version=0) + b"junk")
    a, b = nn.load_weights(str(path))
    assert (a.shape(), a.tolist(), b.tolist()) == ([], 7.0, [1.0, 2.0, 3.0])


def test_weight_file_errors(tmp_path):
    with raises(RuntimeError, IO, whole=True):
        nn.load_weights(str(tmp_path / "missing"))
    with raises(RuntimeError, io_failure(NOT_FOUND), whole=True):
        nn.save_weights(str(tmp_path / "no" / "dir"), [])
    with raises(TypeError, "argument 'path': "):
        nn.load_weights(tmp_path / "w")
    with raises(TypeError, "argument 'params': ") as info:
        nn.save_weights(str(tmp_path / "w"), (Variable([1.0]),))
    assert "PyList" in str(info.value)
    with raises(TypeError, "expected list of Variable", whole=True):
        nn.save_weights(str(tmp_path / "w"), [Tensor([1.0])])


# ---- safetensors ----

def header_of(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack("<Q", data[:8])
    return data, n, data[8:8 + n]


def test_safetensors_layout(tmp_path):
    path = str(tmp_path / "a.safetensors")
    nn.save_safetensors(path, {"w": Tensor([1.0, 2.0])})
    data, n, header = header_of(path)
    assert (n, len(data)) == (55, 79)
    assert json.loads(header) == {"w": {"dtype": "F64", "shape": [2], "data_offsets": [0, 16]}}
    assert data[-16:] == struct.pack("<2d", 1.0, 2.0)
    nn.save_safetensors(path, {"s": Tensor(3.0), "m": Tensor([[1.0] * 3] * 2)})
    entries = json.loads(header_of(path)[2])
    assert entries["s"] == {"dtype": "F64", "shape": [], "data_offsets": [0, 8]}
    assert entries["m"]["data_offsets"] == [8, 56]


NAMES = ['quote"d', "back\\slash", "tab\tnew\nline\rcr", "ctl\x01\x1f\x7f", "ünïcødé 名前 🙂", "", "/slash"]


def test_names_round_trip_through_the_safetensors_package(tmp_path):
    path = str(tmp_path / "n.safetensors")
    nn.save_safetensors(path, {name: Tensor([float(i)]) for i, name in enumerate(NAMES)})
    json.loads(header_of(path)[2])  # strict JSON
    theirs = safetensors_numpy.load_file(path)
    assert sorted(theirs) == sorted(NAMES)
    assert list(nn.load_safetensors(path)) == NAMES
    safetensors_numpy.save_file({name: np.array([1.0]) for name in NAMES}, path)
    assert sorted(nn.load_safetensors(path)) == sorted(NAMES)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
def test_safetensors_both_ways(tmp_path, dtype):
    rng = np.random.default_rng(1)
    arrays = {"a": (rng.normal(size=(3, 4)) * 1000).astype(dtype), "b": np.array(7, dtype=dtype),
              "c": np.zeros((2, 0), dtype=dtype)}
    path = str(tmp_path / "x.safetensors")
    safetensors_numpy.save_file(arrays, path)
    ours = nn.load_safetensors(path)
    for name, arr in arrays.items():
        assert ours[name].dtype == "f64" and ours[name].shape() == list(arr.shape)
        np.testing.assert_array_equal(np.array(ours[name].tolist()), arr.astype(np.float64))
    nn.save_safetensors(path, {"t": Tensor(arrays["a"].tolist(), dtype={np.float32: "f32", np.float64: "f64",
                                                                       np.int32: "i32", np.int64: "i64"}[dtype])})
    back = safetensors_numpy.load_file(path)
    assert back["t"].dtype == np.float64
    np.testing.assert_array_equal(back["t"], arrays["a"].astype(np.float64))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
def test_safetensors_of_many_pieces(tmp_path, dtype):
    # Data sections of many 1 MiB pieces (moved piece by piece between
    # questions to Ctrl-C), read in file order and, with two records sharing
    # their bytes, through the copy of the whole section.
    a = (np.random.default_rng(3).normal(size=3 * 10**6 + 7) * 1000).astype(dtype)
    path = str(tmp_path / "big.safetensors")
    safetensors_numpy.save_file({"a": a, "z": a[:5]}, path)
    got = nn.load_safetensors(path)
    assert np.array_equal(np.array(got["a"].tolist()), a.astype(np.float64))
    assert got["z"].tolist() == a[:5].astype(np.float64).tolist()
    kind = {np.float32: "F32", np.float64: "F64", np.int64: "I64"}[dtype]
    span = [0, a.nbytes]
    with open(path, "wb") as f:
        f.write(raw_file(json.dumps({"p": {"dtype": kind, "shape": [a.size], "data_offsets": span},
                                     "q": {"dtype": kind, "shape": [a.size], "data_offsets": span}}), a.tobytes()))
    got = nn.load_safetensors(path)
    for name in "pq":
        assert np.array_equal(np.array(got[name].tolist()), a.astype(np.float64))
    nn.save_safetensors(path, {"t": got["p"], "u": Tensor([1.5])})
    back = safetensors_numpy.load_file(path)
    assert np.array_equal(back["t"], a.astype(np.float64)) and back["u"].tolist() == [1.5]


def test_dict_order_and_i64_rounding(tmp_path):
    path = str(tmp_path / "o.safetensors")
    nn.save_safetensors(path, {"b": Tensor([1.0]), "a": Tensor([2.0])})
    assert list(nn.load_safetensors(path)) == ["b", "a"]
    safetensors_numpy.save_file({"big": np.array([2**53 + 1], dtype=np.int64),
                                 "f": np.array([1.5], dtype=np.float32)}, path)
    got = nn.load_safetensors(path)
    assert got["big"].tolist() == [float(2**53)] and got["f"].tolist() == [1.5]


def raw_file(header, data=b""):
    h = header.encode() if isinstance(header, str) else header
    return struct.pack("<Q", len(h)) + h + data


F64_2 = '"t":{"dtype":"F64","shape":[2],"data_offsets":[0,16]}'


@pytest.mark.parametrize("content, names", [
    (raw_file("{}"), []),
    (raw_file('{"__metadata__":{"a":"b","c":"}"},' + F64_2 + "}", bytes(16)), ["t"]),
    (raw_file('{"x":{"dtype":"F64","shape":[],"data_offsets":[0,8]} "y":{"dtype":"F64","shape":[],'
              '"data_offsets":[0,8]},}', bytes(8)), ["x", "y"]),
    (raw_file(' { "t" : { "shape" : [ 2 ] , "extra" : [1, {"k": null}], "dtype" : "F64" ,'
              ' "data_offsets" : [ 0 , 16 ] } } trailing', bytes(16) + b"more"), ["t"]),
    (raw_file('{"\\u00e9\\ud83d\\ude42\\/\\b\\f":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}}', bytes(4)),
     ["\u00e9\U0001F642/\b\f"]),
    (raw_file('{"\\ud800x":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}}', bytes(4)), ["\ufffdx"]),
    (raw_file(b'{"a\xffb":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}}', bytes(4)), ["a\ufffdb"]),
])
def test_lenient_headers(tmp_path, content, names):
    path = tmp_path / "h"
    path.write_bytes(content)
    assert list(nn.load_safetensors(str(path))) == names


@pytest.mark.parametrize("order", ["gaps", "overlap"])
def test_ranges_out_of_order_with_gaps_or_overlaps(tmp_path, order):
    data = struct.pack("<i", -7) + b"pad!" + struct.pack("<2f", 0.25, 3.0) + struct.pack("<2d", 1.5, -2.5)
    second = "[0,8]" if order == "overlap" else "[8,16]"
    header = ('{"b":{"dtype":"F64","shape":[2],"data_offsets":[16,32]},'
              '"a":{"dtype":"I32","shape":[],"data_offsets":[0,4]},'
              '"c":{"dtype":"F32","shape":[2],"data_offsets":' + second + '}}')
    path = tmp_path / "r"
    path.write_bytes(raw_file(header, data))
    got = nn.load_safetensors(str(path))
    assert list(got) == ["b", "a", "c"]
    assert got["b"].tolist() == [1.5, -2.5] and got["a"].tolist() == -7.0
    expected_c = np.frombuffer(data[:8] if order == "overlap" else data[8:16], dtype="<f4").astype(float)
    np.testing.assert_array_equal(got["c"].tolist(), expected_c)


@pytest.mark.parametrize("content, message", [
    (b"\x01\x02\x03\x04", "cannot read header size"),
    (raw_file("{}")[:-1], "cannot read header"),
    (struct.pack("<Q", 2**64 - 1) + b"{}", "cannot read header"),
    (raw_file("{" + F64_2 + "}", bytes(15)), "cannot read tensor data"),
    (raw_file('{"t":{"dtype":"F64","shape":[],"data_offsets":[0,18446744073709551615]}}'),
     "cannot read tensor data"),
    (raw_file('[]'), "expected '{' at position 0"),
    (raw_file('{"t" 1}'), "expected ':' at position 5"),
    (raw_file('{"t":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}}', bytes(2)), "unsupported dtype: F16"),
    (raw_file('{"t":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}}', bytes(4)), "unsupported dtype: f32"),
    (raw_file('{"t":{"shape":[1],"data_offsets":[0,4]}}', bytes(4)), "unsupported dtype: "),
    (raw_file('{"t":{"dtype":"F32","shape":[1],"data_offsets":[0]}}'), "data_offsets must have exactly 2 elements"),
    (raw_file('{"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}}', bytes(20)),
     "tensor data length mismatch"),
    (raw_file('{"t":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,0]}}'),
     "tensor data length mismatch"),
    (raw_file('{"t":{"dtype":"F64","shape":[2305843009213693952],"data_offsets":[0,0]}}'),
     "tensor data length mismatch"),
    (raw_file('{"t":{"dtype":"F64","shape":[1],"data_offsets":[16,8]}}', bytes(16)), "tensor data out of bounds"),
    (raw_file('{"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}}'), "expected number"),
    (raw_file('{"t":{"dtype":"F32","shape":[1,],"data_offsets":[0,4]}}'), "expected number"),
    (raw_file('{"t":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}}'), "expected ']' at position 30"),
    (raw_file('{"t":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,4]}}'), "invalid number"),
    (raw_file('{"t\\q":{}}'), "invalid escape"),
    (raw_file('{"t\\u12G4":{}}'), "invalid escape"),
    (raw_file('{"t\\u12'), "invalid escape"),
    (raw_file('{"abc'), "unterminated string"),
    (raw_file('{"abc\\'), "unterminated escape"),
    (raw_file('{"t":{"dtype":"F64"'), "expected '\"' at position 19"),
])
def test_hostile_safetensors(tmp_path, content, message):
    path = tmp_path / "bad"
    path.write_bytes(content)
    with raises(RuntimeError, f"SerializeError({json.dumps(message)})", whole=True):
        nn.load_safetensors(str(path))


def test_safetensors_call_errors(tmp_path):
    with raises(RuntimeError, 'SerializeError("cannot open file")', whole=True):
        nn.load_safetensors(str(tmp_path / "missing"))
    with raises(RuntimeError, f'SerializeError("cannot create file: {NOT_FOUND}")', whole=True):
        nn.save_safetensors(str(tmp_path / "no" / "x"), {})
    target = tmp_path / "untouched"
    for bad in [{1: Tensor([1.0])}, {"a": [1.0]}]:
        with raises(TypeError, "'"):
            nn.save_safetensors(str(target), bad)
    assert not target.exists()
    with raises(TypeError, "argument 'tensors': ") as info:
        nn.save_safetensors(str(target), [("a", Tensor([1.0]))])
    assert "PyDict" in str(info.value)


# A full disk: what fits the 8 KiB buffer fails when it is flushed at the
# end, a larger tensor while it is written; either way the system's cause is named.
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("size, save, text", [
    (3, lambda p, x: nn.save_weights(p, [Variable(x)]), io_failure(FULL)),
    (10_000, lambda p, x: nn.save_weights(p, [Variable(x)]), io_failure(FULL)),
    (3, lambda p, x: nn.save_safetensors(p, {"w": Tensor(x)}), f'SerializeError("flush error: {FULL}")'),
    (10_000, lambda p, x: nn.save_safetensors(p, {"w": Tensor(x)}), f'SerializeError("write error: {FULL}")'),
])
def test_writers_name_a_full_disk(size, save, text):
    with raises(RuntimeError, text, whole=True):
        save("/dev/full", [1.0] * size)
