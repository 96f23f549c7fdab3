import math
import pathlib

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator

import dizidoda as od
from conftest import raises

nn = od.nn
F32, F64 = TensorProto.FLOAT, TensorProto.DOUBLE


def tensor(a):
    a = np.asarray(a, dtype=np.float64)
    return od.Tensor(a.ravel().tolist(), shape=list(a.shape))


def array(t):
    return np.array(t.tolist(), dtype=np.float64).reshape(t.shape())


def model(nodes, inputs, outputs, initializers=(), elem=F32):
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info(n, elem, None) for n in inputs],
        [helper.make_tensor_value_info(n, elem, None) for n in outputs],
        list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def save(tmp_path, m, name="m.onnx"):
    path = tmp_path / name
    path.write_bytes(m.SerializeToString() if hasattr(m, "SerializeToString") else m)
    return str(path)


def load(tmp_path, m):
    return nn.load_onnx_model(save(tmp_path, m))


def raw_tensor(name, dims, values):
    """A float initializer whose values need not fill its dims."""
    t = TensorProto(name=name, data_type=F32)
    t.dims.extend(dims)
    t.float_data.extend(values)
    return t


def run_ort(m, feed):
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    return ort.InferenceSession(m.SerializeToString(), opts, providers=["CPUExecutionProvider"]).run(None, feed)[0]


RNG = np.random.default_rng(7)

ARITH_SHAPES = [([2, 3], [3]), ([2, 1], [1, 3]), ([], []), ([], [4]), ([4], []), ([3, 1, 2], [4, 1]),
                ([0], [1]), ([2, 3, 4], [2, 3, 4]), ([5, 1], [5, 1])]


@pytest.mark.parametrize("op", ["Add", "Sub", "Mul", "Div"])
@pytest.mark.parametrize("a_shape, b_shape", ARITH_SHAPES)
def test_arith_matches_onnxruntime_and_reference(tmp_path, op, a_shape, b_shape):
    a = RNG.uniform(0.5, 2, a_shape).astype(np.float32)
    b = RNG.uniform(0.5, 2, b_shape).astype(np.float32)
    # f32 model against onnxruntime (its arithmetic is f32, ours f64)
    m32 = model([helper.make_node(op, ["a", "b"], ["y"])], ["a"], ["y"], [numpy_helper.from_array(b, "b")])
    got = array(load(tmp_path, m32).forward(tensor(a)))
    np.testing.assert_allclose(got, run_ort(m32, {"a": a}), rtol=1e-6)
    # f64 model against the reference evaluator, exactly
    m64 = model([helper.make_node(op, ["a", "b"], ["y"])], ["a"], ["y"],
                [numpy_helper.from_array(b.astype(np.float64), "b")], elem=F64)
    want = ReferenceEvaluator(m64).run(None, {"a": a.astype(np.float64)})[0]
    got = array(load(tmp_path, m64).forward(tensor(a)))
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("a_shape, b_shape", [([2, 3], [2]), ([0], [2]), ([3], [2, 4])])
def test_shapes_that_do_not_broadcast(tmp_path, a_shape, b_shape):
    m = model([helper.make_node("Sub", ["a", "b"], ["y"])], ["a"], ["y"],
              [numpy_helper.from_array(np.ones(b_shape, np.float32), "b")])
    text = f'OnnxError("cannot broadcast shapes {a_shape} and {b_shape}")'
    with raises(RuntimeError, text, whole=True):
        load(tmp_path, m).forward(tensor(np.ones(a_shape)))


def test_division_follows_ieee(tmp_path):
    m = model([helper.make_node("Div", ["a", "b"], ["y"])], ["a"], ["y"],
              [numpy_helper.from_array(np.array([0, 0, 0, 4], np.float32), "b")])
    got = array(load(tmp_path, m).forward(tensor([1, -1, 0, 1])))
    assert got[0] == math.inf and got[1] == -math.inf and math.isnan(got[2]) and got[3] == 0.25


WHERE_CASES = [
    ([3], [3], [3]), ([], [3], [3]), ([2, 1], [3], []), ([2, 3], [1, 3], [2, 1]), ([0, 3], [3], [1]),
]


@pytest.mark.parametrize("c_shape, x_shape, y_shape", WHERE_CASES)
def test_where_selects_x_where_the_condition_is_positive(tmp_path, c_shape, x_shape, y_shape):
    c = RNG.choice(np.array([1, 0, -1, 0.5, -0.0, np.nan, 2]), c_shape)
    x = RNG.uniform(size=x_shape).astype(np.float32)
    y = RNG.uniform(size=y_shape).astype(np.float32)
    m = model([helper.make_node("Where", ["c", "x", "y"], ["out"])], ["c"], ["out"],
              [numpy_helper.from_array(x, "x"), numpy_helper.from_array(y, "y")])
    got = array(load(tmp_path, m).forward(tensor(c)))
    want = np.where(c > 0, x.astype(np.float64), y.astype(np.float64))
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("c_shape, x_shape, y_shape, named", [
    ([3], [2], [3], "[2] and [3]"), ([4], [3], [3], "[4] and [3]"), ([4], [3], [1], "[4] and [3]"),
])
def test_where_broadcast_errors(tmp_path, c_shape, x_shape, y_shape, named):
    m = model([helper.make_node("Where", ["c", "x", "y"], ["out"])], ["c"], ["out"],
              [numpy_helper.from_array(np.ones(x_shape, np.float32), "x"),
               numpy_helper.from_array(np.ones(y_shape, np.float32), "y")])
    with raises(RuntimeError, f'OnnxError("cannot broadcast shapes {named}")', whole=True):
        load(tmp_path, m).forward(tensor(np.ones(c_shape)))


def test_folded_constants_are_single_precision(tmp_path):
    a, b = np.float32(0.1), np.float32(0.2)
    m = model([helper.make_node("Add", ["a", "b"], ["s"]), helper.make_node("Add", ["x", "s"], ["y"])],
              ["x"], ["y", "s"],
              [numpy_helper.from_array(np.array([a]), "a"), numpy_helper.from_array(np.array([b]), "b")])
    got = array(load(tmp_path, m).forward(tensor([0.0])))
    assert got[0] == float(np.float32(a + b)) != 0.1 + 0.2


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int8, np.uint8, np.bool_, np.float64])
def test_initializers_stored_as_raw_bytes(tmp_path, dtype):
    values = np.array([[1, 0, 3], [4, 5, 0]]).astype(dtype)
    init = numpy_helper.from_array(values, "k")
    assert init.raw_data  # as the onnx package writes them
    m = model([helper.make_node("Mul", ["x", "k"], ["y"])], ["x"], ["y"], [init])
    got = array(load(tmp_path, m).forward(tensor([2.0])))
    np.testing.assert_array_equal(got, 2.0 * values.astype(np.float64))


def test_nodes_run_in_dependency_order(tmp_path):
    # A chain listed backwards: each node reads what a later-listed node makes.
    nodes = [helper.make_node("Mul", ["t2", "k"], ["y"]), helper.make_node("Sub", ["t1", "k"], ["t2"]),
             helper.make_node("Add", ["x", "k"], ["t1"])]
    k = [numpy_helper.from_array(np.array([3.0]), "k")]
    m = model(nodes, ["x"], ["y"], k, elem=F64)
    x = np.array([1.0, 2.0, -5.0])
    want = ReferenceEvaluator(model(nodes[::-1], ["x"], ["y"], k, elem=F64)).run(None, {"x": x})[0]
    np.testing.assert_array_equal(array(load(tmp_path, m).forward(tensor(x))), want)


@pytest.mark.parametrize("nodes, inits, message", [
    ([helper.make_node("Add", ["x", "q"], ["p"]), helper.make_node("Add", ["p", "x"], ["q"])], [],
     "graph contains a cycle; cannot topologically sort"),
    ([helper.make_node("Relu", ["x"], ["y"])], [], "unsupported ONNX operator: Relu"),
    ([helper.make_node("Add", ["x"], ["y"])], [], "Add: missing input at index 1"),
    ([helper.make_node("Add", ["x", ""], ["y"])], [], "Add: input tensor '' not found"),
    ([helper.make_node("Add", ["x", "z"], ["y"])], [], "Add: input tensor 'z' not found"),
    ([helper.make_node("Add", ["x", "x"], [])], [], "Add: missing output at index 0"),
    ([helper.make_node("Add", ["x", "x"], ["w"])], [], "output tensor 'y' not found in execution environment"),
    ([], [raw_tensor("y", [2, 3], [1.0] * 5)], "initializer 'y': data length 5 != shape product 6"),
    ([], [raw_tensor("y", [-1, 3], [1.0] * 3)],
     f"initializer 'y': data length 3 != shape product {2**64 - 1}"),
    ([], [raw_tensor("y", [2**40, 2**40], [1.0])],
     f"initializer 'y': data length 1 != shape product {2**64 - 1}"),
    ([], [raw_tensor("y", [], [])], "initializer 'y': data length 0 != shape product 1"),
])
def test_preparation_and_run_errors(tmp_path, nodes, inits, message):
    m = model(nodes, ["x"], ["y"], inits)
    with raises(RuntimeError, f'OnnxError("{message}")', whole=True):
        load(tmp_path, m).forward(tensor([1.0]))


def test_outputs_straight_from_initializers_and_inputs(tmp_path):
    init = helper.make_tensor("w", F32, [2, 1], [1.5, 2.5])
    m = load(tmp_path, model([], ["x"], ["w", "x"], [init]))
    assert m.forward(tensor([7.0])).tolist() == [[1.5], [2.5]]
    # An input named like an initializer replaces it.
    m = load(tmp_path, model([], ["w"], ["w"], [init]))
    assert m.forward(tensor([3.0])).tolist() == [3.0]
    # Nodes reading only initializers are computed at load, even when the file also lists them as inputs.
    m = load(tmp_path, model([helper.make_node("Add", ["w", "w"], ["y"])], ["w"], ["y"], [init]))
    assert m.forward(tensor([1.0])).tolist() == [[3.0], [5.0]]


# ---- hand-made bytes ----

def _key(field, wire):
    return _varint(field << 3 | wire)


def _varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _bytes(field, payload):
    return _key(field, 2) + _varint(len(payload)) + payload


@pytest.mark.parametrize("data, message", [
    (b"\x07", "unsupported protobuf wire type: 7"),
    (b"\x0b", "unsupported protobuf wire type: 3"),
    (b"\x0c", "unsupported protobuf wire type: 4"),
    (b"\x0e", "unsupported protobuf wire type: 6"),
    (b"\x80", "unexpected end of buffer while decoding varint"),
    (b"\x08" + b"\xff" * 9 + b"\x80", "varint too long"),
    (b"\x3a\x05abcd", "length-delimited field extends past buffer"),
    (b"\x3a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "length-delimited field extends past buffer"),
    (_bytes(7, _bytes(5, b"\x09\x01")), "unexpected end of buffer reading fixed64"),
    (_bytes(7, _bytes(5, b"\x25\x01\x02")), "unexpected end of buffer reading fixed32"),
    (_bytes(7, _bytes(5, _bytes(1, b"\x96"))), "unexpected end of buffer while decoding varint"),
])
def test_malformed_files(tmp_path, data, message):
    with raises(RuntimeError, f'OnnxError("{message}")', whole=True):
        nn.load_onnx_model(save(tmp_path, data))


def test_every_truncation_of_a_model_loads_or_is_refused(tmp_path):
    m = model([helper.make_node("Add", ["x", "b"], ["y"], name="n")], ["x"], ["y"],
              [numpy_helper.from_array(np.arange(6, dtype=np.int64).reshape(2, 3), "b")])
    data = m.SerializeToString()
    outcomes = set()
    for n in range(len(data)):
        try:
            nn.load_onnx_model(save(tmp_path, data[:n]))
            outcomes.add("loaded")
        except RuntimeError as e:
            assert str(e).startswith("OnnxError(")
            outcomes.add("refused")
    assert outcomes == {"loaded", "refused"}


def test_hand_made_model_with_packed_and_unpacked_fields(tmp_path):
    # Initializer k: dims [3] as one packed record, values as three fixed32 records.
    k = (_bytes(1, _varint(3)) + _key(2, 0) + _varint(1) + _bytes(8, b"k")
         + b"".join(_key(4, 5) + np.float32(v).tobytes() for v in (1, 2, 3)))
    node = _bytes(1, b"x") + _bytes(1, b"k") + _bytes(2, b"y") + _bytes(4, b"Add")
    graph = _bytes(1, node) + _bytes(5, k) + _bytes(11, _bytes(1, b"x")) + _bytes(12, _bytes(1, b"y"))
    data = _key(1, 0) + _varint(8) + _bytes(2, b"hand") + _bytes(7, graph) + _bytes(7, b"\x0b")  # second graph unread
    m = nn.load_onnx_model(save(tmp_path, data))
    assert m.input_names() == ["x"] and m.output_names() == ["y"]
    assert m.forward(tensor([10.0])).tolist() == [11.0, 12.0, 13.0]


# ---- the Python class ----

def test_model_names_and_repr(tmp_path):
    m = load(tmp_path, model([helper.make_node("Add", ["x", "x"], ["y"]), helper.make_node("Sub", ["x", "x"], ["z"])],
                             ["x", 'q"\\\n'], ["y", "z"]))
    assert m.input_names() == ["x", 'q"\\\n'] and m.output_names() == ["y", "z"]
    assert m.input_names() is not m.input_names()
    assert repr(m) == 'OnnxModel(inputs=["x", "q\\"\\\\\\n"], outputs=["y", "z"])'
    out = m.forward(tensor([1.0, 2.0]).to_dtype("i32"))
    assert out.dtype == "f64" and out.tolist() == [2.0, 4.0]
    assert m.forward(tensor([1.0, 2.0])).tolist() == out.tolist()


def test_empty_file_gives_a_model_without_inputs(tmp_path):
    m = nn.load_onnx_model(save(tmp_path, b""))
    assert m.input_names() == [] and m.output_names() == [] and repr(m) == "OnnxModel(inputs=[], outputs=[])"
    with raises(RuntimeError, "ONNX model has no declared inputs", whole=True):
        m.forward(tensor([1.0]))


def test_model_without_outputs(tmp_path):
    m = load(tmp_path, model([], ["x"], []))
    with raises(RuntimeError, "ONNX model produced no outputs", whole=True):
        m.forward(tensor([1.0]))


def test_loader_and_class_argument_errors(tmp_path):
    path = save(tmp_path, model([], ["x"], ["x"]))
    with raises(TypeError, "argument 'path'"):
        nn.load_onnx_model(pathlib.Path(path))
    with raises(OSError, "cannot read ONNX file: No such file or directory (os error 2)", whole=True):
        nn.load_onnx_model(str(tmp_path / "missing.onnx"))
    with raises(OSError, "cannot read ONNX file: Is a directory (os error 21)", whole=True):
        nn.load_onnx_model(str(tmp_path))
    with raises(TypeError, "No constructor defined for OnnxModel", whole=True):
        nn.OnnxModel()
    with raises(TypeError, "argument 'input'"):
        nn.load_onnx_model(path).forward([1.0])
