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
from helpers import f64_array, require, tensor

nn = od.nn
F32, F64 = TensorProto.FLOAT, TensorProto.DOUBLE


def model(nodes, inputs, outputs, initializers=(), elem=F32, opset=17, out_elem=None):
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info(n, elem, None) for n in inputs],
        [helper.make_tensor_value_info(n, out_elem or elem, None) for n in outputs],
        list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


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
    got = f64_array(load(tmp_path, m32).forward(tensor(a)))
    np.testing.assert_allclose(got, run_ort(m32, {"a": a}), rtol=1e-6)
    # f64 model against the reference evaluator, exactly
    m64 = model([helper.make_node(op, ["a", "b"], ["y"])], ["a"], ["y"],
                [numpy_helper.from_array(b.astype(np.float64), "b")], elem=F64)
    want = ReferenceEvaluator(m64).run(None, {"a": a.astype(np.float64)})[0]
    got = f64_array(load(tmp_path, m64).forward(tensor(a)))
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
    got = f64_array(load(tmp_path, m).forward(tensor([1, -1, 0, 1])))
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
    got = f64_array(load(tmp_path, m).forward(tensor(c)))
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
    got = f64_array(load(tmp_path, m).forward(tensor([0.0])))
    assert got[0] == float(np.float32(a + b)) != 0.1 + 0.2


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int8, np.uint8, np.bool_, np.float64])
def test_initializers_stored_as_raw_bytes(tmp_path, dtype):
    values = np.array([[1, 0, 3], [4, 5, 0]]).astype(dtype)
    init = numpy_helper.from_array(values, "k")
    assert init.raw_data  # as the onnx package writes them
    m = model([helper.make_node("Mul", ["x", "k"], ["y"])], ["x"], ["y"], [init])
    got = f64_array(load(tmp_path, m).forward(tensor([2.0])))
    np.testing.assert_array_equal(got, 2.0 * values.astype(np.float64))


def test_nodes_run_in_dependency_order(tmp_path):
    # A chain listed backwards: each node reads what a later-listed node makes.
    nodes = [helper.make_node("Mul", ["t2", "k"], ["y"]), helper.make_node("Sub", ["t1", "k"], ["t2"]),
             helper.make_node("Add", ["x", "k"], ["t1"])]
    k = [numpy_helper.from_array(np.array([3.0]), "k")]
    m = model(nodes, ["x"], ["y"], k, elem=F64)
    x = np.array([1.0, 2.0, -5.0])
    want = ReferenceEvaluator(model(nodes[::-1], ["x"], ["y"], k, elem=F64)).run(None, {"x": x})[0]
    np.testing.assert_array_equal(f64_array(load(tmp_path, m).forward(tensor(x))), want)


@pytest.mark.parametrize("nodes, inits, message", [
    ([helper.make_node("Add", ["x", "q"], ["p"]), helper.make_node("Add", ["p", "x"], ["q"])], [],
     "graph contains a cycle; cannot topologically sort"),
    ([helper.make_node("Swish", ["x"], ["y"])], [], "unsupported ONNX operator: Swish"),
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


def test_gemm_weights_read_transposed(tmp_path):
    # Two Gemm nodes read w transposed, one reads w as A, and an initializer already holds the name
    # a transposed copy would first take: every product keeps its own values.
    x = RNG.standard_normal((3, 4))
    w = RNG.standard_normal((5, 4)).astype(np.float32)
    v = RNG.standard_normal((4, 5)).astype(np.float32)
    nodes = [helper.make_node("Gemm", ["x", "w"], ["a"], transB=1),
             helper.make_node("Gemm", ["x", "w"], ["b"], transB=1, alpha=2.0),
             helper.make_node("Gemm", ["x", "w^T"], ["c"]),
             helper.make_node("Gemm", ["w", "x"], ["e"], transB=1),
             helper.make_node("Transpose", ["e"], ["d"]),
             helper.make_node("Add", ["a", "b"], ["ab"]),
             helper.make_node("Add", ["ab", "c"], ["abc"]),
             helper.make_node("Add", ["abc", "d"], ["y"])]
    m = load(tmp_path, model(nodes, ["x"], ["y"], [numpy_helper.from_array(w, "w"),
                                                  numpy_helper.from_array(v, "w^T")]))
    w64, v64 = w.astype(np.float64), v.astype(np.float64)
    expected = x @ w64.T + (x @ w64.T) * 2.0 + x @ v64 + (w64 @ x.T).T
    np.testing.assert_allclose(f64_array(m.forward(tensor(x))), expected, rtol=1e-12, atol=1e-12)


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


# ---- neural-network operators ----

def node_model(op, x_shape, inits, attrs, elem, opset=17, seed=0):
    """A one-node model over input x and initializers named in `inits` (name -> shape)."""
    rng = np.random.default_rng(seed)
    dtype = np.float32 if elem == F32 else np.float64
    ranges = {"var": (0.5, 2), "lo": (-1, -0.2), "hi": (0.2, 1)}
    # Initializers are held in single precision whatever the file stores.
    arrays = {n: rng.uniform(*ranges.get(n, (-1, 1)), shp).astype(np.float32).astype(dtype)
              for n, shp in inits.items()}
    node = helper.make_node(op, ["x", *inits], ["y"], **attrs)
    x = rng.uniform(-2, 2, x_shape).astype(dtype)
    return model([node], ["x"], ["y"], [numpy_helper.from_array(a, n) for n, a in arrays.items()],
                 elem=elem, opset=opset), x


BN = {"scale": [3], "B": [3], "mean": [3], "var": [3]}
OP_CASES = [
    ("Relu", [2, 3], {}, {}, 17), ("Tanh", [4, 5], {}, {}, 17), ("Sigmoid", [7], {}, {}, 17),
    ("Clip", [3, 4], {"lo": [], "hi": []}, {}, 17),
    ("MatMul", [3, 4], {"b": [4, 5]}, {}, 17),
    ("Gemm", [3, 4], {"b": [4, 5]}, {}, 17),
    ("Gemm", [4, 3], {"b": [5, 4], "c": [3, 5]}, {"transA": 1, "transB": 1, "alpha": 0.5, "beta": 2.0}, 17),
    ("Gemm", [3, 4], {"b": [4, 5], "c": [5]}, {}, 17),
    ("Gemm", [3, 4], {"b": [4, 5], "c": [1, 5]}, {}, 17),
    ("Gemm", [3, 4], {"b": [4, 5], "c": [3, 1]}, {"beta": -1.5}, 17),
    ("Gemm", [3, 4], {"b": [4, 5], "c": []}, {}, 17),
    ("Conv", [2, 3, 7, 6], {"w": [4, 3, 3, 2], "bias": [4]}, {}, 17),
    ("Conv", [1, 3, 7, 6], {"w": [4, 3, 3, 3]}, {"pads": [2, 1, 0, 1]}, 17),
    ("Conv", [1, 4, 9, 8], {"w": [6, 2, 3, 3]}, {"group": 2, "strides": [2, 3], "dilations": [2, 1]}, 17),
    ("Conv", [1, 2, 8, 7], {"w": [2, 2, 3, 3]}, {"auto_pad": "SAME_UPPER", "strides": [2, 2]}, 17),
    ("Conv", [1, 2, 8, 7], {"w": [2, 2, 2, 2]}, {"auto_pad": "SAME_LOWER"}, 17),
    ("Conv", [1, 2, 8, 7], {"w": [2, 2, 3, 3]}, {"auto_pad": "VALID", "kernel_shape": [3, 3]}, 17),
    ("BatchNormalization", [2, 3, 4, 5], BN, {}, 17),
    ("BatchNormalization", [4, 3], BN, {"epsilon": 0.25}, 17),
    ("Softmax", [3, 4, 5], {}, {}, 17), ("Softmax", [3, 4, 5], {}, {"axis": 1}, 17),
    ("Softmax", [3, 4, 5], {}, {"axis": -3}, 17),
    ("MaxPool", [2, 2, 7, 6], {}, {"kernel_shape": [3, 2]}, 17),
    ("MaxPool", [1, 2, 7, 6], {}, {"kernel_shape": [3, 3], "pads": [2, 1, 0, 2], "strides": [2, 1]}, 17),
    ("MaxPool", [1, 2, 9, 8], {}, {"kernel_shape": [2, 3], "dilations": [2, 2]}, 17),
    ("MaxPool", [1, 2, 7, 6], {}, {"kernel_shape": [2, 3], "auto_pad": "SAME_LOWER"}, 17),
    ("AveragePool", [2, 2, 7, 6], {}, {"kernel_shape": [3, 2], "strides": [2, 2]}, 17),
    ("AveragePool", [1, 2, 7, 6], {}, {"kernel_shape": [3, 3], "pads": [2, 1, 0, 2]}, 17),
    ("AveragePool", [1, 2, 7, 6], {}, {"kernel_shape": [3, 3], "pads": [1, 2, 1, 0], "count_include_pad": 1}, 17),
    ("AveragePool", [1, 2, 7, 6], {}, {"kernel_shape": [3, 3], "auto_pad": "SAME_UPPER"}, 17),
    ("AveragePool", [1, 2, 9, 8], {}, {"kernel_shape": [2, 3], "dilations": [2, 2], "pads": [1, 1, 1, 1]}, 19),
]


@pytest.mark.parametrize("op, x_shape, inits, attrs, opset", OP_CASES)
def test_operators_match_onnxruntime_and_reference(tmp_path, op, x_shape, inits, attrs, opset):
    m32, x32 = node_model(op, x_shape, inits, attrs, F32, opset)
    np.testing.assert_allclose(f64_array(load(tmp_path, m32).forward(tensor(x32))), run_ort(m32, {"x": x32}),
                               rtol=2e-5, atol=2e-6)
    m64, x64 = node_model(op, x_shape, inits, attrs, F64, opset)
    want = ReferenceEvaluator(m64).run(None, {"x": x64})[0]
    got = f64_array(load(tmp_path, m64).forward(tensor(x64)))
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("op, x_shape, inits, attrs", [
    ("MatMul", [5, 7], {"b": [7, 3]}, {}),
    ("Conv", [2, 4, 9, 8], {"w": [6, 2, 3, 3], "bias": [6]},
     {"group": 2, "strides": [2, 1], "pads": [1, 2, 1, 2], "dilations": [1, 2]}),
    ("MaxPool", [2, 3, 9, 8], {}, {"kernel_shape": [3, 2], "strides": [2, 2], "pads": [1, 1, 1, 1]}),
    ("AveragePool", [2, 3, 9, 8], {}, {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1], "count_include_pad": 1}),
    ("AveragePool", [2, 3, 9, 8], {}, {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}),
    ("Softmax", [3, 4, 5], {}, {"axis": 1}),
    ("BatchNormalization", [2, 3, 4, 5], BN, {"epsilon": 0.5}),
])
def test_double_models_match_torch(tmp_path, op, x_shape, inits, attrs):
    torch = require("torch")
    tf = torch.nn.functional
    m, x = node_model(op, x_shape, inits, attrs, F64)
    init = {t.name: torch.from_numpy(numpy_helper.to_array(t).copy()) for t in m.graph.initializer}
    tx = torch.from_numpy(x)
    pads = attrs.get("pads", [0, 0, 0, 0])[:2]
    if op == "MatMul":
        want = tx @ init["b"]
    elif op == "Conv":
        want = tf.conv2d(tx, init["w"], init["bias"], stride=attrs["strides"], padding=pads,
                         dilation=attrs["dilations"], groups=attrs["group"])
    elif op == "MaxPool":
        want = tf.max_pool2d(tx, attrs["kernel_shape"], attrs["strides"], pads)
    elif op == "AveragePool":
        want = tf.avg_pool2d(tx, attrs["kernel_shape"], 1, pads,
                             count_include_pad=bool(attrs.get("count_include_pad", 0)))
    elif op == "Softmax":
        want = tf.softmax(tx, attrs["axis"])
    else:
        want = tf.batch_norm(tx, init["mean"], init["var"], init["scale"], init["B"], eps=attrs["epsilon"])
    np.testing.assert_allclose(f64_array(load(tmp_path, m).forward(tensor(x))), want.numpy(), rtol=1e-14, atol=1e-15)


def _ascending_product(a, b, dtype):
    """a @ b summed over ascending p with each product rounded, in dtype."""
    s = np.zeros((a.shape[0], b.shape[1]), dtype=dtype)
    for p in range(a.shape[1]):
        s = s + a[:, p:p + 1] * b[p:p + 1, :]
    return s


@pytest.mark.parametrize("elem, dtype", [(F32, np.float32), (F64, np.float64)])
def test_matrix_products_sum_in_ascending_order(tmp_path, elem, dtype):
    # Folded (both operands constant) in f32, run in f64; each must equal the
    # plain ascending sum in its precision bit for bit.
    a, b, c = (RNG.uniform(-1, 1, shp).astype(np.float32).astype(dtype) for shp in [(6, 40), (40, 5), (5,)])
    nodes = [helper.make_node("MatMul", ["a", "b"], ["p"]),
             helper.make_node("Gemm", ["a", "b", "c"], ["g"], alpha=0.75, beta=0.5)]
    inits = [numpy_helper.from_array(v, n) for n, v in [("b", b), ("c", c)]]
    if elem == F32:
        inits.append(numpy_helper.from_array(a, "a"))
        m = load(tmp_path, model(nodes, ["x"], ["p", "g"], inits, elem=elem))
        out = [f64_array(m.forward(tensor([0.0])))]
        m2 = load(tmp_path, model(nodes[1:], ["x"], ["g"], inits, elem=elem))
        out.append(f64_array(m2.forward(tensor([0.0]))))
    else:
        m = load(tmp_path, model(nodes[:1], ["a"], ["p"], inits, elem=elem))
        m2 = load(tmp_path, model(nodes[1:], ["a"], ["g"], inits, elem=elem))
        out = [f64_array(m.forward(tensor(a))), f64_array(m2.forward(tensor(a)))]
    want = _ascending_product(a, b, dtype)
    np.testing.assert_array_equal(out[0], want)
    np.testing.assert_array_equal(out[1], want * dtype(0.75) + dtype(0.5) * c)


def test_folded_operators_are_single_precision(tmp_path):
    x = RNG.uniform(-3, 3, (2, 3, 4)).astype(np.float32)
    scale, shift, mean = (RNG.uniform(-1, 1, 3).astype(np.float32) for _ in range(3))
    var = RNG.uniform(0.5, 2, 3).astype(np.float32)
    inits = [numpy_helper.from_array(v, n) for n, v in
             [("x", x), ("s", scale), ("b", shift), ("m", mean), ("v", var)]]
    nodes = [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["bn"], epsilon=0.1),
             helper.make_node("Softmax", ["x"], ["sm"], axis=1),
             helper.make_node("Sigmoid", ["x"], ["sg"])]
    outs = {}
    for n in nodes:
        outs[n.output[0]] = f64_array(load(tmp_path, model([n], ["z"], n.output, inits)).forward(tensor([0.0])))
    f = np.float32
    inv = f(1) / np.sqrt(var + f(0.1))
    bn = ((x - mean[:, None]) * inv[:, None]) * scale[:, None] + shift[:, None]
    np.testing.assert_array_equal(outs["bn"], bn)
    e = np.exp(x - x.max(axis=1, keepdims=True))
    np.testing.assert_allclose(outs["sm"], e / e.sum(axis=1, keepdims=True), rtol=3e-7)
    np.testing.assert_allclose(outs["sg"], f(1) / (np.exp(-x) + f(1)), rtol=3e-7)
    for v in outs.values():  # every value is a single-precision number
        np.testing.assert_array_equal(v, v.astype(np.float32))


def run1(tmp_path, node, x, inits=(), elem=F64):
    return f64_array(load(tmp_path, model([node], ["x"], ["y"], list(inits), elem=elem)).forward(tensor(x)))


def f64(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float64), name)


def test_activation_examples(tmp_path):
    got = run1(tmp_path, helper.make_node("Relu", ["x"], ["y"]), [[-1.5, 0.0], [2.0, math.nan]])
    assert got.tolist() == [[0.0, 0.0], [2.0, 0.0]]
    assert run1(tmp_path, helper.make_node("Relu", ["x"], ["y"]), np.zeros((0, 3))).shape == (0, 3)
    assert run1(tmp_path, helper.make_node("Sigmoid", ["x"], ["y"]), [0.0]).tolist() == [0.5]
    # The quotient would be inf/inf once e^(2x) overflows; the limits hold at both ends.
    x = [0.0, -1000.0, 354.0, 355.0, 1000.0, math.inf, -math.inf]
    got = run1(tmp_path, helper.make_node("Tanh", ["x"], ["y"]), x)
    np.testing.assert_array_equal(got, np.tanh(x))
    # Folded in f32, the overflow comes at x ≈ 44.4.
    m = model([helper.make_node("Tanh", ["c"], ["y"])], ["z"], ["y"],
              [numpy_helper.from_array(np.array([44.0, 45.0, 100.0], dtype=np.float32), "c")])
    assert f64_array(load(tmp_path, m).forward(tensor([0.0]))).tolist() == [1.0, 1.0, 1.0]


def test_tanh_keeps_its_relative_precision_near_zero(tmp_path):
    # the recurrent layers share this tanh; a quotient of exponentials cancels here
    import mpmath
    x = np.concatenate([np.geomspace(1e-300, 20.0, 300), -np.geomspace(1e-300, 20.0, 300)])
    got = run1(tmp_path, helper.make_node("Tanh", ["x"], ["y"]), x)
    with mpmath.workdps(40):
        want = np.array([float(mpmath.tanh(mpmath.mpf(v))) for v in x])
    assert np.all(np.abs(got - want) <= 2 * np.spacing(np.abs(want)))


@pytest.mark.parametrize("inputs, attrs, inits, want", [
    (["x"], {}, [], [-3.0, 0.5, 7.0]),
    (["x", ""], {"min": 0.0}, [], [0.0, 0.5, 7.0]),
    (["x", "lo"], {"min": 0.0}, [f64("lo", [-1.0, 5.0])], [-1.0, 0.5, 7.0]),
    (["x", "absent"], {"min": 0.0}, [], [-3.0, 0.5, 7.0]),
    (["x", "lo", "hi"], {}, [f64("lo", [5.0]), f64("hi", [3.0])], [5.0, 5.0, 3.0]),
    (["x", "", "hi"], {"min": -1.0}, [f64("hi", np.zeros(0))], [-1.0, 0.5, 7.0]),
])
def test_clip_bounds(tmp_path, inputs, attrs, inits, want):
    assert run1(tmp_path, helper.make_node("Clip", inputs, ["y"], **attrs), [-3.0, 0.5, 7.0], inits).tolist() == want


CAST_TARGETS = [(TensorProto.INT8, np.int8), (TensorProto.UINT8, np.uint8), (TensorProto.INT16, np.int16),
                (TensorProto.UINT16, np.uint16), (TensorProto.INT32, np.int32), (TensorProto.UINT32, np.uint32),
                (TensorProto.INT64, np.int64), (TensorProto.UINT64, np.uint64), (TensorProto.BOOL, np.bool_),
                (TensorProto.FLOAT, np.float32), (TensorProto.DOUBLE, np.float64)]


@pytest.mark.parametrize("to, dtype", CAST_TARGETS)
def test_cast_targets(tmp_path, to, dtype):
    # In range: the same values as onnxruntime's conversion.
    x = np.array([1.7, -2.2, 0.0, 100.9, -0.6, 3.25], dtype=np.float32)
    if np.issubdtype(dtype, np.unsignedinteger):
        x = np.abs(x)
    m = model([helper.make_node("Cast", ["x"], ["y"], to=to)], ["x"], ["y"], out_elem=to)
    np.testing.assert_array_equal(f64_array(load(tmp_path, m).forward(tensor(x))), run_ort(m, {"x": x}).astype(np.float64))
    # Out of range: truncation toward zero, saturation at the type's range, NaN to 0.
    wide = np.array([1e30, -1e30, math.nan, math.inf, -math.inf, 2.0**70, -300.7, 300.7, 0.1])
    got = run1(tmp_path, helper.make_node("Cast", ["x"], ["y"], to=to), wide)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        want = np.clip(np.trunc(np.nan_to_num(wide, nan=0.0)), float(info.min), float(info.max))
    elif dtype == np.bool_:
        want = (wide != 0).astype(np.float64)
    else:
        want = wide.astype(dtype).astype(np.float64)
    np.testing.assert_array_equal(got, want)


def test_network_examples(tmp_path):
    ones = np.ones((1, 1, 3, 3))
    w = [f64("w", np.ones((1, 1, 2, 2)))]
    assert (run1(tmp_path, helper.make_node("Conv", ["x", "w"], ["y"]), ones, w) == 4).all()
    got = run1(tmp_path, helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1]), ones, w)
    assert got[0, 0].tolist() == [[1, 2, 2, 1], [2, 4, 4, 2], [2, 4, 4, 2], [1, 2, 2, 1]]
    bn = helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])
    got = run1(tmp_path, bn, np.full((2, 1, 2, 2), 5.0), [f64("s", [2]), f64("b", [1]), f64("m", [5]), f64("v", [4])])
    assert (got == 1).all()
    got = run1(tmp_path, helper.make_node("Softmax", ["x"], ["y"]), [[1000.0, 1001.0], [math.nan, 0.0]])
    np.testing.assert_allclose(got[0], [1 / (1 + math.e), math.e / (1 + math.e)], rtol=1e-15)
    assert np.isnan(got[1]).all()
    pool = dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1)
    got = run1(tmp_path, helper.make_node("AveragePool", ["x"], ["y"], **pool), ones)
    assert got[0, 0, 0, 0] == 4 / 9
    got = run1(tmp_path, helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2]),
               np.array([[[[1, math.nan], [-1, 0.5]]]]))
    assert got.tolist() == [[[[1.0]]]]
    assert run1(tmp_path, helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2]),
                np.zeros((0, 2, 3, 3))).shape == (0, 2, 2, 2)


@pytest.mark.parametrize("node,inits,x_shape", [
    (helper.make_node("Conv", ["x", "w", "b"], ["h"], pads=[1, 1, 1, 1]),
     [f64("w", RNG.standard_normal((3, 2, 3, 3))), f64("b", RNG.standard_normal(3))], (2, 2, 5, 4)),
    (helper.make_node("Conv", ["x", "w"], ["h"], strides=[2, 2]),
     [f64("w", RNG.standard_normal((4, 2, 2, 2)))], (1, 2, 6, 6)),
    (helper.make_node("Conv", ["x", "w", "b"], ["h"]),
     [f64("w", RNG.standard_normal((3, 2, 1, 1))), f64("b", RNG.standard_normal(2))], (1, 2, 3, 3)),
    (helper.make_node("Gemm", ["x", "w", "c"], ["h"], alpha=0.7, beta=1.3, transB=1),
     [f64("w", RNG.standard_normal((5, 4))), f64("c", RNG.standard_normal((3, 5)))], (3, 4)),
    (helper.make_node("Gemm", ["x", "w", "c"], ["h"]),
     [f64("w", RNG.standard_normal((4, 5))), f64("c", RNG.standard_normal(5))], (3, 4)),
    (helper.make_node("Gemm", ["x", "w", "c"], ["h"], beta=-2.0),
     [f64("w", RNG.standard_normal((4, 5))), f64("c", [0.25])], (3, 4)),
    (helper.make_node("Gemm", ["x", "w"], ["h"], alpha=3.0),
     [f64("w", RNG.standard_normal((4, 5)))], (3, 4)),
])
def test_relu_after_conv_or_gemm(tmp_path, node, inits, x_shape):
    # A Relu that alone reads a Conv's or Gemm's output runs inside it: the same bits as the
    # product's output through a Relu of its own (kept apart when the product is an output too),
    # with NaN and -0 in the input.
    x = RNG.standard_normal(x_shape)
    x.flat[0], x.flat[1], x.flat[-1] = np.nan, -0.0, 0.0
    relu = helper.make_node("Relu", ["h"], ["y"])
    fused = f64_array(load(tmp_path, model([node, relu], ["x"], ["y"], inits, elem=F64)).forward(tensor(x)))
    apart = f64_array(load(tmp_path, model([node, relu], ["x"], ["y", "h"], inits, elem=F64)).forward(tensor(x)))
    h = run_out(tmp_path, node, x, inits)
    want = np.where(h > 0, h, 0.0)
    assert fused.tobytes() == apart.tobytes() == want.tobytes()
    assert np.isnan(h).any() and not np.isnan(fused).any()


def _node(op, inputs=("x",), **attrs):
    return helper.make_node(op, list(inputs), ["y"], **attrs)


@pytest.mark.parametrize("node, x_shape, inits, message", [
    (_node("Cast", to=TensorProto.STRING), [2], [], "Cast: unsupported target type 8"),
    (_node("Cast", to=99), [2], [], "Cast: unsupported target type 99"),
    (_node("Gemm", ["x", "b"], transA=1), [3], [("b", [3, 2])],
     "invalid argument: transpose() requires a 2-D tensor; use permute() for higher ranks"),
    (_node("Gemm", ["x", "b"]), [2, 3, 4], [("b", [3, 5])], "Gemm: expected 2-D tensors, got 3D and 2D"),
    (_node("Gemm", ["x", "b"]), [2, 3], [("b", [4, 5])], "Gemm: inner dimensions mismatch: 3 vs 4"),
    (_node("Gemm", ["x", "b", "c"]), [2, 3], [("b", [3, 4]), ("c", [2, 3])],
     "Gemm: bias of shape [2, 3] does not broadcast to [2, 4]"),
    (_node("MatMul", ["x", "b"]), [3], [("b", [3, 1])], "MatMul: expected 2-D tensors, got 1D and 2D"),
    (_node("MatMul", ["x", "b"]), [2, 3], [("b", [4, 5])], "MatMul: inner dimensions mismatch: 3 vs 4"),
    (_node("Conv", ["x", "w"]), [1, 3, 3], [("w", [1, 1, 2, 2])], "Conv: only 2-D convolution (NCHW) is supported"),
    (_node("Conv", ["x", "w"], strides=[0, 1]), [1, 1, 3, 3], [("w", [1, 1, 2, 2])],
     "Conv: strides must be positive, got 0"),
    (_node("Conv", ["x", "w"], group=0), [1, 1, 3, 3], [("w", [1, 1, 2, 2])], "Conv: group must be positive, got 0"),
    (_node("Conv", ["x", "w"], group=2), [1, 4, 3, 3], [("w", [3, 2, 2, 2])],
     "Conv: 3 output channels are not a multiple of group 2"),
    (_node("Conv", ["x", "w"], group=2), [1, 3, 3, 3], [("w", [2, 1, 2, 2])],
     "Conv: input has 3 channels, expected group 2 times 1"),
    (_node("Conv", ["x", "w"]), [1, 1, 3, 3], [("w", [1, 1, 4, 2])], "Conv: kernel larger than the padded input"),
    (_node("Conv", ["x", "w"], kernel_shape=[3, 3]), [1, 1, 3, 3], [("w", [1, 1, 2, 2])],
     "Conv: kernel_shape does not match the weight shape [1, 1, 2, 2]"),
    (_node("Conv", ["x", "w"], pads=[0, -1, 0, 0]), [1, 1, 3, 3], [("w", [1, 1, 2, 2])],
     "Conv: pads must not be negative, got -1"),
    (_node("Conv", ["x", "w"], auto_pad="SAME"), [1, 1, 3, 3], [("w", [1, 1, 2, 2])], "Conv: unsupported auto_pad SAME"),
    (_node("MaxPool", kernel_shape=[2, 2]), [1, 3, 3], [], "MaxPool: only 2-D pooling (NCHW) is supported"),
    (_node("AveragePool", kernel_shape=[3]), [1, 1, 3, 3], [], "AveragePool: kernel_shape must have 2 elements"),
    (_node("MaxPool", kernel_shape=[2, 2], strides=[1, 0]), [1, 1, 3, 3], [], "MaxPool: strides must be positive, got 0"),
    (_node("MaxPool", kernel_shape=[2, -1]), [1, 1, 3, 3], [], "MaxPool: kernel_shape must not be negative"),
    (_node("AveragePool", kernel_shape=[2, 2], pads=[0, 0, -2, 0]), [1, 1, 3, 3], [],
     "AveragePool: pads must not be negative, got -2"),
    (_node("AveragePool", kernel_shape=[5, 2], pads=[1, 0, 0, 0]), [1, 1, 3, 3], [],
     "AveragePool: kernel larger than the padded input"),
    # countable, but more bytes than memory holds: refused before allocating
    (_node("AveragePool", kernel_shape=[1, 1], pads=[2**31, 2**31, 0, 0]), [1, 1, 3, 3], [],
     f"AveragePool: result of shape [1, 1, {2**31 + 3}, {2**31 + 3}] is too large"),
    (_node("MaxPool", kernel_shape=[2, 2], ceil_mode=1), [1, 1, 3, 3], [], "MaxPool: ceil_mode is not supported"),
    (_node("BatchNormalization", ["x", "s", "b", "m", "v"]), [3], [("s", [3]), ("b", [3]), ("m", [3]), ("v", [3])],
     "BatchNormalization: input must have at least 2 dimensions"),
    (_node("BatchNormalization", ["x", "s", "b", "m", "v"]), [1, 3, 2], [("s", [3]), ("b", [3]), ("m", [2]), ("v", [3])],
     "BatchNormalization: mean has 2 values for 3 channels"),
    (_node("Softmax", axis=2), [2, 3], [], "Softmax: axis 2 out of range for ndim 2"),
    (_node("Softmax", axis=-3), [2, 3], [], "Softmax: axis -3 out of range for ndim 2"),
    (_node("Softmax"), [], [], "Softmax: axis -1 out of range for ndim 0"),
])
def test_operator_refusals(tmp_path, node, x_shape, inits, message):
    m = model([node], ["x"], ["y"], [f64(n, np.ones(shp)) for n, shp in inits], elem=F64)
    with raises(RuntimeError, f'OnnxError("{message}")', whole=True):
        load(tmp_path, m).forward(tensor(np.ones(x_shape)))


def _direct_conv(x, w, stride, pads, dil):
    """Each output summed over (c, kh, kw) ascending, taps on the padding skipped."""
    n_, c_, h, wd = x.shape
    m_, _, kh, kw = w.shape
    oh = (h + pads[0] + pads[2] - (kh - 1) * dil[0] - 1) // stride[0] + 1
    ow = (wd + pads[1] + pads[3] - (kw - 1) * dil[1] - 1) // stride[1] + 1
    y = np.zeros((n_, m_, oh, ow))
    for n, m, i, j in np.ndindex(n_, m_, oh, ow):
        s = 0.0
        for c, a, b in np.ndindex(c_, kh, kw):
            ih, iw = i * stride[0] + a * dil[0] - pads[0], j * stride[1] + b * dil[1] - pads[1]
            if 0 <= ih < h and 0 <= iw < wd:
                s = s + x[n, c, ih, iw] * w[m, c, a, b]
        y[n, m, i, j] = s
    return y


@pytest.mark.parametrize("stride, pads, dil", [([1, 1], [1, 1, 1, 1], [1, 1]), ([2, 1], [2, 0, 1, 2], [1, 2])])
@pytest.mark.parametrize("special", [1.0, math.inf])
def test_conv_sums_in_order_and_skips_padded_taps(tmp_path, stride, pads, dil, special):
    # A non-finite weight only reaches the outputs whose windows read it from the
    # input; a padded tap never meets it.
    x = RNG.uniform(-1, 1, (1, 2, 6, 5)).astype(np.float32).astype(np.float64)
    w = RNG.uniform(-1, 1, (3, 2, 3, 3)).astype(np.float32).astype(np.float64)
    w[1, 0, 0, 0] = special * 2
    node = helper.make_node("Conv", ["x", "w"], ["y"], strides=stride, pads=pads, dilations=dil)
    got = run1(tmp_path, node, x, [f64("w", w)])
    want = _direct_conv(x, w, stride, pads, dil)
    np.testing.assert_array_equal(got, want)
    assert np.isfinite(got[0, 1, 0, 0]) and np.isfinite(got[0, 0]).all()


# ---- shape operators, Concat, Gather, Split, Resize, reductions ----

def run_out(tmp_path, node, x, inits=(), out=None, elem=F64):
    """The node's output named `out` (its first by default) for input x."""
    outs = list(node.output)
    if out is not None:
        outs.remove(out)
        outs.insert(0, out)
    m = model([node], ["x"], outs, list(inits), elem=elem)
    return f64_array(load(tmp_path, m).forward(tensor(x)))


def refused(tmp_path, node, x, inits, message):
    m = model([node], ["x"], list(node.output), list(inits), elem=F64)
    with raises(RuntimeError, f'OnnxError("{message}")', whole=True):
        load(tmp_path, m).forward(tensor(x))


@pytest.mark.parametrize("op, x_shape, inputs, inits, attrs, want", [
    ("Reshape", [3, 4], ["x", "s"], [("s", [0, -1])], {}, [3, 4]),
    ("Reshape", [3, 4], ["x", "s"], [("s", [2, -1])], {}, [2, 6]),
    ("Reshape", [3, 4], ["x", "s"], [("s", [-1])], {}, [12]),
    ("Reshape", [3, 4], ["x", "s"], [("s", [0, 0, -1])], {}, [3, 4, 1]),
    ("Reshape", [3, 4], ["x", "s"], [("s", [2.9, 6.0])], {}, [2, 6]),
    ("Flatten", [2, 3, 4], ["x"], [], {}, [2, 12]),
    ("Flatten", [2, 3, 4], ["x"], [], {"axis": 0}, [1, 24]),
    ("Flatten", [2, 3, 4], ["x"], [], {"axis": 3}, [24, 1]),
    ("Flatten", [2, 3, 4], ["x"], [], {"axis": -1}, [6, 4]),
    ("Squeeze", [1, 3, 1, 5], ["x"], [], {}, [3, 5]),
    ("Squeeze", [1, 3, 1, 5], ["x"], [], {"axes": [0]}, [3, 1, 5]),
    ("Squeeze", [1, 3, 1, 5], ["x"], [], {"axes": [-2]}, [1, 3, 5]),
    ("Squeeze", [1, 3, 1, 5], ["x"], [], {"axes": [1]}, [1, 3, 1, 5]),
    ("Squeeze", [1, 3, 1, 5], ["x"], [], {"axes": [7]}, [1, 3, 1, 5]),
    ("Squeeze", [1, 1], ["x"], [], {}, [1]),
    ("Squeeze", [1, 1, 3], ["x"], [], {"axes": [0, 0]}, [3]),
    ("Squeeze", [1, 3, 1, 5], ["x", "a"], [("a", [2])], {"axes": [0]}, [1, 3, 5]),
    ("Squeeze", [1, 3, 1, 5], ["x", ""], [], {"axes": [0]}, [3, 1, 5]),
    ("Unsqueeze", [3, 4], ["x"], [], {"axes": [0, 3]}, [1, 3, 4, 1]),
    ("Unsqueeze", [3, 4], ["x"], [], {"axes": [3, 0]}, [1, 3, 4, 1]),
    ("Unsqueeze", [3, 4], ["x"], [], {"axes": [-1]}, [3, 4, 1]),
    ("Unsqueeze", [3, 4], ["x"], [], {"axes": [-2, -1]}, [3, 1, 4, 1]),
    ("Unsqueeze", [3, 4], ["x"], [], {"axes": [0, -1]}, [1, 3, 4, 1]),
    ("Unsqueeze", [3, 4], ["x"], [], {}, [3, 4]),
    ("Unsqueeze", [3], ["x"], [], {"axes": [0, 0]}, [1, 1, 3]),
    ("Unsqueeze", [3, 4], ["x", "a"], [("a", [1.0])], {}, [3, 1, 4]),
    ("Dropout", [2, 3], ["x", "r"], [("r", [0.5])], {}, [2, 3]),
])
def test_reshaping_operators_keep_the_data(tmp_path, op, x_shape, inputs, inits, attrs, want):
    x = RNG.normal(size=x_shape)
    got = run_out(tmp_path, helper.make_node(op, inputs, ["y"], **attrs), x, [f64(n, v) for n, v in inits])
    assert list(got.shape) == want
    np.testing.assert_array_equal(got.ravel(), x.ravel())


@pytest.mark.parametrize("perm", [None, [0, 2, 1], [1, 2, 0]])
def test_transpose_matches_numpy(tmp_path, perm):
    x = RNG.normal(size=(2, 3, 4))
    attrs = {} if perm is None else {"perm": perm}
    got = run_out(tmp_path, helper.make_node("Transpose", ["x"], ["y"], **attrs), x)
    np.testing.assert_array_equal(got, np.transpose(x, perm))


def test_shape_operators_match_onnxruntime(tmp_path):
    x = RNG.normal(size=(2, 1, 3, 4)).astype(np.float32)
    i64 = lambda n, v: numpy_helper.from_array(np.array(v, dtype=np.int64), n)
    cases = [
        (helper.make_node("Reshape", ["x", "s"], ["y"]), [i64("s", [0, -1, 2])], [f64("s", [0, -1, 2])]),
        (helper.make_node("Unsqueeze", ["x", "a"], ["y"]), [i64("a", [0, -1])], [f64("a", [0, -1])]),
        (helper.make_node("Squeeze", ["x", "a"], ["y"]), [i64("a", [1])], [f64("a", [1])]),
        (helper.make_node("Flatten", ["x"], ["y"], axis=-2), [], []),
        (helper.make_node("Transpose", ["x"], ["y"], perm=[3, 0, 2, 1]), [], []),
        (helper.make_node("Gather", ["x", "i"], ["y"], axis=3), [i64("i", [[3, 0], [-1, 1]])],
         [f64("i", [[3, 0], [-1, 1]])]),
        (helper.make_node("ReduceSum", ["x", "a"], ["y"], keepdims=0), [i64("a", [0, 2])], [f64("a", [0, 2])]),
        (helper.make_node("ReduceMean", ["x"], ["y"], axes=[-1, 1]), [], []),
    ]
    for node, ort_inits, our_inits in cases:
        want = run_ort(model([node], ["x"], ["y"], ort_inits, opset=13), {"x": x})
        got = run_out(tmp_path, node, x, our_inits)
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=node.op_type)


@pytest.mark.parametrize("shapes, axis, want", [
    ([[2, 3], [2, 5]], 1, [2, 8]),
    ([[2, 3], [2, 5]], -1, [2, 8]),
    ([[2, 3], [4, 3]], None, [6, 3]),
    ([[2, 3]], 0, [2, 3]),
    ([[2, 3], [2, 0], [2, 1]], 1, [2, 4]),
])
def test_concat_matches_numpy(tmp_path, shapes, axis, want):
    # Initializer-only nodes fold in f32, so the values are f32 ones.
    arrays = [RNG.normal(size=s).astype(np.float32).astype(np.float64) for s in shapes]
    names = [f"c{i}" for i in range(len(arrays))]
    attrs = {} if axis is None else {"axis": axis}
    node = helper.make_node("Concat", names, ["y"], **attrs)
    m = model([node], ["x"], ["y"], [f64(n, a) for n, a in zip(names, arrays)], elem=F64)
    got = f64_array(load(tmp_path, m).forward(tensor([0.0])))
    assert list(got.shape) == want
    np.testing.assert_array_equal(got, np.concatenate(arrays, axis=axis or 0))


@pytest.mark.parametrize("x_shape, idx, axis, want_shape", [
    ([3, 4], [2, 0], 0, [2, 4]),
    ([3, 4], [-1], 0, [1, 4]),
    ([3, 4], [[1, 2], [0, 3]], 1, [3, 2, 2]),
    ([3, 4], 1, 0, [4]),
    ([5], 2, 0, [1]),
    ([3, 4], [1.9, -0.5, math.nan, 1], 0, [4, 4]),
    ([0, 4], [5], 1, [0, 1]),
])
def test_gather(tmp_path, x_shape, idx, axis, want_shape):
    x = RNG.normal(size=x_shape)
    got = run_out(tmp_path, helper.make_node("Gather", ["x", "i"], ["y"], axis=axis), x, [f64("i", idx)])
    assert list(got.shape) == want_shape
    if x.size:
        i = np.trunc(np.nan_to_num(np.asarray(idx, dtype=float))).astype(int)
        np.testing.assert_array_equal(got.ravel(), np.take(x, i, axis=axis).ravel())


@pytest.mark.parametrize("x_shape, attrs, inputs, inits, n_out, want", [
    ([6], {}, ["x"], [], 3, [[0, 1], [2, 3], [4, 5]]),
    ([7], {}, ["x"], [], 3, [[0, 1, 2], [3, 4, 5], [6]]),
    ([2, 4], {"axis": 1, "split": [1, 3]}, ["x"], [], 2, [[[0], [4]], [[1, 2, 3], [5, 6, 7]]]),
    ([2, 4], {"axis": -1}, ["x"], [], 2, [[[0, 1], [4, 5]], [[2, 3], [6, 7]]]),
    ([3], {"split": [0, 3]}, ["x"], [], 2, [[], [0, 1, 2]]),
    ([5], {}, ["x", "s"], [("s", [1.9, 4])], 2, [[0], [1, 2, 3, 4]]),
    ([4], {}, ["x", ""], [], 2, [[0, 1], [2, 3]]),
    ([4], {}, ["x", "absent"], [], 2, [[0, 1], [2, 3]]),
])
def test_split_pieces(tmp_path, x_shape, attrs, inputs, inits, n_out, want):
    x = np.arange(math.prod(x_shape), dtype=float).reshape(x_shape)
    outs = [f"p{k}" for k in range(n_out)]
    node = helper.make_node("Split", inputs, outs, **attrs)
    for k, piece in enumerate(want):
        got = run_out(tmp_path, node, x, [f64(n, v) for n, v in inits], out=outs[k])
        assert got.tolist() == piece


def test_split_matches_onnxruntime_opset_18(tmp_path):
    x = RNG.normal(size=(3, 10)).astype(np.float32)
    node = helper.make_node("Split", ["x"], ["a", "b", "c"], axis=1, num_outputs=3)
    sess_outs = ["a", "b", "c"]
    for k, name in enumerate(sess_outs):
        want = run_ort(model([node], ["x"], sess_outs[k:] + sess_outs[:k], opset=18), {"x": x})
        got = run_out(tmp_path, helper.make_node("Split", ["x"], sess_outs, axis=1), x, out=name)
        np.testing.assert_array_equal(got, want)


def _op(op, inputs=("x",), outputs=("y",), **attrs):
    return helper.make_node(op, list(inputs), list(outputs), **attrs)


@pytest.mark.parametrize("node, x_shape, inits, message", [
    (_op("Reshape", ["x", "s"]), [3, 4], [("s", [5, -1])],
     "invalid shape [5, 2]: new shape has different number of elements"),
    (_op("Reshape", ["x", "s"]), [3, 4], [("s", [-1, -1])], "Reshape: invalid shape [-1, -1]"),
    (_op("Reshape", ["x", "s"]), [3, 4], [("s", [-2, 6])], "Reshape: invalid shape [-2, 6]"),
    (_op("Reshape", ["x", "s"]), [0, 4], [("s", [0, 0, -1])], "Reshape: invalid shape [0, 4, -1]"),
    (_op("Flatten", axis=4), [2, 3, 4], [], "Flatten: axis 4 out of range for ndim 3"),
    (_op("Flatten", axis=-4), [2, 3, 4], [], "Flatten: axis -4 out of range for ndim 3"),
    (_op("Flatten"), [], [], "Flatten: axis 1 out of range for ndim 0"),
    (_op("Unsqueeze", axes=[3]), [3, 4], [], "Unsqueeze: axis 3 out of range for ndim 2"),
    (_op("Unsqueeze", axes=[-4]), [3, 4], [], "Unsqueeze: axis -4 out of range for ndim 2"),
    (_op("Transpose", perm=[0, 0, 1]), [2, 3, 4], [], "invalid argument: duplicate axis in permutation"),
    (_op("Transpose", perm=[0, 1]), [2, 3, 4], [], "invalid argument: axes length must match tensor rank"),
    (_op("Transpose", perm=[0, 3, 1]), [2, 3, 4], [], "axis 3 out of bounds for tensor with 3 dimensions"),
    (_op("Concat", ["x", "c"]), [2, 3], [("c", np.ones((2, 5)))], "dimension mismatch: expected [2, 3], got [2, 5]"),
    (_op("Concat", ["x", "c"], axis=2), [2, 3], [("c", np.ones((2, 3)))],
     "axis 2 out of bounds for tensor with 2 dimensions"),
    (_op("Concat", ["x", "c"], axis=-3), [2, 3], [("c", np.ones((2, 3)))],
     f"axis {2**64 - 1} out of bounds for tensor with 2 dimensions"),
    (_op("Concat", [], axis=0), [2], [], "Concat: no inputs"),
    (_op("Concat"), [], [], "axis 0 out of bounds for tensor with 0 dimensions"),
    (_op("Gather", ["x", "i"]), [3, 4], [("i", [3])], "Gather: index 3 out of bounds for axis size 3"),
    (_op("Gather", ["x", "i"]), [3, 4], [("i", [0, -4])], "Gather: index -4 out of bounds for axis size 3"),
    (_op("Gather", ["x", "i"], axis=2), [3, 4], [("i", [0])], "Gather: axis 2 out of range for ndim 2"),
    (_op("Gather", ["x", "i"], axis=-3), [3, 4], [("i", [0])], "Gather: axis -3 out of range for ndim 2"),
    (_op("Gather", ["x", "i"], axis=1), [2**28, 0, 2**28], [("i", np.zeros(512))],
     f"Gather: result of shape [{2**28}, 512, {2**28}] is too large"),
    (_op("Split", axis=2, outputs=["a", "b"]), [2, 4], [], "Split: axis 2 out of range for ndim 2"),
    (_op("Split", axis=-3, outputs=["a", "b"]), [2, 4], [], "Split: axis -3 out of range for ndim 2"),
    (_op("Split", outputs=["a", "b"], split=[2, 2]), [6], [], "Split: sizes [2, 2] do not add up to axis size 6"),
    (_op("Split", outputs=["a", "b"], split=[4, 4]), [6], [], "Split: sizes [4, 4] do not add up to axis size 6"),
    (_op("Split", outputs=["a", "b"], split=[2, 2, 2]), [6], [], "Split: 3 sizes for 2 outputs"),
    (_op("Split", outputs=["a", "b"], split=[8, -2]), [6], [], "Split: negative size -2 in [8, -2]"),
    (_op("Split", ["x", "s"], outputs=["a", "b", "c"]), [6], [("s", [1.9, -3, 4])],
     "Split: negative size -3 in [1, -3, 4]"),
    (_op("Split", ["x", "s"], outputs=["a"]), [6], [("s", np.zeros(0))], "Split: sizes [] do not add up to axis size 6"),
    (_op("Split", outputs=["a", "b", "c"]), [1], [], "Split: axis size 1 cannot be cut into 3 pieces"),
    (_op("Split", outputs=["a", "b"], split=[-1, 2**62, 2**62, 2**62]), [6], [], "Split: negative size -1 in "
     f"[-1, {2**62}, {2**62}, {2**62}]"),
    (_op("Split", outputs=["a", "b"], split=[2**63 - 1, 2**63 - 1, 2]), [6], [],
     f"Split: sizes [{2**63 - 1}, {2**63 - 1}, 2] do not add up to axis size 6"),
])
def test_shape_operator_refusals(tmp_path, node, x_shape, inits, message):
    refused(tmp_path, node, np.ones(x_shape), [f64(n, v) for n, v in inits], message)


def test_split_without_outputs_or_sizes_is_refused(tmp_path):
    m = model([_op("Split", outputs=[]), _op("Relu")], ["x"], ["y"], elem=F64)
    with raises(RuntimeError, 'OnnxError("Split: no outputs and no sizes")', whole=True):
        load(tmp_path, m).forward(tensor([1.0, 2.0]))


# ---- Resize ----

torch = None


def _torch():
    global torch
    if torch is None:
        import torch as t
        t.set_num_threads(1)
        torch = t
    return torch


@pytest.mark.parametrize("mode, how, size", [
    ("nearest", "sizes", (7, 5)), ("nearest", "sizes", (2, 3)), ("nearest", "scales", (2.0, 3.0)),
    ("linear", "sizes", (7, 5)), ("bilinear", "sizes", (3, 9)), ("linear", "scales", (0.5, 1.5)),
])
def test_resize_matches_torch(tmp_path, mode, how, size):
    t = _torch()
    x = RNG.normal(size=(2, 3, 4, 6))
    attrs = {"mode": mode}
    if mode == "linear":
        attrs["coordinate_transformation_mode"] = "align_corners"
    if how == "sizes":
        inputs, inits, out = ["x", "", "", "z"], [f64("z", [2, 3, *size])], size
    else:
        inputs, inits = ["x", "", "s"], [f64("s", [1, 1, *size])]
        out = (int(4 * size[0]), int(6 * size[1]))
    got = run_out(tmp_path, helper.make_node("Resize", inputs, ["y"], **attrs), x, inits)
    xt = t.from_numpy(x)
    if mode == "nearest":
        want = t.nn.functional.interpolate(xt, size=out, mode="nearest-exact")
    else:
        want = t.nn.functional.interpolate(xt, size=out, mode="bilinear", align_corners=True)
    np.testing.assert_allclose(got, want.numpy(), rtol=1e-13, atol=1e-14)


def test_resize_examples(tmp_path):
    x = np.array([[[[1.0, 2.0], [3.0, 4.0]]]])
    near = [[1, 1, 2, 2], [1, 1, 2, 2], [3, 3, 4, 4], [3, 3, 4, 4]]
    sizes = [f64("z", [1, 1, 4, 4])]
    assert run_out(tmp_path, _op("Resize", ["x", "", "", "z"], mode="nearest"), x, sizes)[0, 0].tolist() == near
    assert run_out(tmp_path, _op("Resize", ["x", "", "s"]), x, [f64("s", [1, 1, 2, 2])])[0, 0].tolist() == near
    lin = run_out(tmp_path, _op("Resize", ["x", "", "", "z"], mode="bilinear"), x, sizes)[0, 0]
    np.testing.assert_allclose(lin[0], [1, 4 / 3, 5 / 3, 2], rtol=1e-15)
    np.testing.assert_allclose(lin[3], [3, 10 / 3, 11 / 3, 4], rtol=1e-15)
    # Fewer than three inputs, or none usable, keep the size; an integer mode is nearest.
    for node, inits in [(_op("Resize", ["x", "roi"]), []), (_op("Resize", ["x", "", "", ""]), []),
                        (_op("Resize", ["x", "", "s", ""], mode=3), [f64("s", [9, 9, 1, 1])])]:
        np.testing.assert_array_equal(run_out(tmp_path, node, x, inits), x)
    # Scales 1.5 on 3 rows give 4; sizes 2.7 give 2; entries 0 and 1 never change n and c.
    x3 = RNG.normal(size=(1, 2, 3, 3))
    assert run_out(tmp_path, _op("Resize", ["x", "", "s"]), x3, [f64("s", [5, 5, 1.5, 1])]).shape == (1, 2, 4, 3)
    assert run_out(tmp_path, _op("Resize", ["x", "", "", "z"]), x3, [f64("z", [5, 5, 2.7, 3])]).shape == (1, 2, 2, 3)
    # One output row under bilinear takes input row 0.
    got = run_out(tmp_path, _op("Resize", ["x", "", "", "z"], mode="bilinear"), x3, [f64("z", [1, 2, 1, 3])])
    np.testing.assert_array_equal(got[:, :, 0], x3[:, :, 0])
    # Folded in f32: bilinear computed in double, rounded once.
    xf = RNG.normal(size=(1, 1, 3, 3)).astype(np.float32)
    m = model([_op("Resize", ["c", "", "", "z"], mode="bilinear")], ["x"], ["y"],
              [numpy_helper.from_array(xf, "c"), numpy_helper.from_array(np.array([1, 1, 5, 4], np.float32), "z")])
    want = _torch().nn.functional.interpolate(_torch().from_numpy(xf.astype(np.float64)), size=(5, 4),
                                              mode="bilinear", align_corners=True).numpy().astype(np.float32)
    np.testing.assert_allclose(f64_array(load(tmp_path, m).forward(tensor([0.0]))), want, rtol=2e-7)


@pytest.mark.parametrize("node, x_shape, inits, message", [
    (_op("Resize"), [1, 3, 3], [], "Resize: only 4-D (NCHW) tensors supported"),
    (_op("Resize", ["x", "", "s"]), [1, 1, 3, 3], [("s", [2, 2])], "Resize: scales tensor must have 4 elements"),
    (_op("Resize", ["x", "", "", "z"]), [1, 1, 3, 3], [("z", [4, 4])], "Resize: sizes tensor must have 4 elements"),
    (_op("Resize", ["x", "", "s"]), [1, 1, 3, 3], [("s", [1, 1, 0.3, 1])], "Resize: output dimensions must be > 0"),
    (_op("Resize", mode="cubic"), [1, 1, 3, 3], [], "Resize: unsupported mode cubic"),
    (_op("Resize", mode="Linear"), [1, 1, 3, 3], [], "Resize: unsupported mode Linear"),
    (_op("Resize", mode="linear"), [1, 1, 3, 3], [],
     "Resize: linear mode supports only coordinate_transformation_mode align_corners, got half_pixel"),
    (_op("Resize", mode="linear", coordinate_transformation_mode="asymmetric"), [1, 1, 3, 3], [],
     "Resize: linear mode supports only coordinate_transformation_mode align_corners, got asymmetric"),
    (_op("Resize", ["x", "", "", "z"]), [1, 1, 0, 3], [("z", [1, 1, 2, 2])],
     "Resize: cannot resize an empty 0x3 plane to 2x2"),
    (_op("Resize", ["x", "", "", "z"]), [2, 1, 3, 3], [("z", [1, 1, 2**40, 2**40])],
     f"Resize: result of shape [2, 1, {2**40}, {2**40}] is too large"),
    (_op("Resize", ["x", "", "s"]), [1, 1, 3, 3], [("s", [1, 1, 1e9, 1e9])],
     "Resize: result of shape [1, 1, 3000000000, 3000000000] is too large"),
])
def test_resize_refusals(tmp_path, node, x_shape, inits, message):
    refused(tmp_path, node, np.ones(x_shape), [f64(n, v) for n, v in inits], message)


# ---- ReduceSum, ReduceMean ----

def _reduce_want(op, x, axes, keep):
    f = np.sum if op == "ReduceSum" else np.mean
    y = f(x, axis=axes, keepdims=keep) if x.size or op == "ReduceSum" else np.sum(x, axis=axes, keepdims=keep)
    y = np.asarray(y, dtype=float) + 0.0
    return y.reshape(1) if y.ndim == 0 else y


@pytest.mark.parametrize("op", ["ReduceSum", "ReduceMean"])
@pytest.mark.parametrize("x_shape, attrs, inputs, inits, axes", [
    ([2, 3], {"axes": [1]}, ["x"], [], (1,)),
    ([2, 3], {"axes": [1], "keepdims": 0}, ["x"], [], (1,)),
    ([2, 3], {"axes": [0]}, ["x"], [], (0,)),
    ([2, 3], {}, ["x"], [], (0, 1)),
    ([2, 3], {"keepdims": 0}, ["x"], [], (0, 1)),
    ([2, 3], {"axes": [1, 1, -1]}, ["x"], [], (1,)),
    ([2, 3], {"axes": [5]}, ["x"], [], ()),
    ([2, 3], {}, ["x", "a"], [("a", [1.7])], (1,)),
    ([2, 3], {}, ["x", "a"], [("a", [-1.2])], (1,)),
    ([2, 3], {}, ["x", "a"], [("a", np.zeros(0))], ()),
    ([2, 3], {}, ["x", "absent"], [], (0, 1)),
    ([2, 3], {"noop_with_empty_axes": 1}, ["x"], [], ()),
    ([2, 3], {"noop_with_empty_axes": 1, "axes": [0]}, ["x"], [], (0,)),
    ([2, 0], {"axes": [1]}, ["x"], [], (1,)),
    ([2, 0], {"axes": [0]}, ["x"], [], (0,)),
    ([3, 4, 5, 6], {"axes": [0, 2], "keepdims": 0}, ["x"], [], (0, 2)),
    ([3, 4, 5, 6], {"axes": [1, 3]}, ["x"], [], (1, 3)),
])
def test_reductions(tmp_path, op, x_shape, attrs, inputs, inits, axes):
    x = RNG.normal(size=x_shape)
    got = run_out(tmp_path, helper.make_node(op, inputs, ["y"], **attrs), x, [f64(n, v) for n, v in inits])
    keep = attrs.get("keepdims", 1) == 1
    want = _reduce_want(op, x, axes, keep)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize("op", ["ReduceSum", "ReduceMean"])
def test_reductions_add_in_ascending_order(tmp_path, op):
    # Row-major order per output, so a sum over axis 0 is a plain loop over rows.
    x = RNG.normal(size=(7, 5)) * 10.0 ** RNG.integers(-8, 8, size=(7, 5))
    for axis in (0, 1):
        want = np.zeros(5 if axis == 0 else 7)
        for i in range(x.shape[axis]):
            want = want + (x[i] if axis == 0 else x[:, i])
        if op == "ReduceMean":
            want = want / x.shape[axis]
        got = run_out(tmp_path, helper.make_node(op, ["x"], ["y"], axes=[axis], keepdims=0), x)
        np.testing.assert_array_equal(got, want)
    # A 0-d input gives shape [1]; folding sums in single precision.
    assert run_out(tmp_path, helper.make_node(op, ["x"], ["y"]), np.array(-0.0)).tolist() == [0.0]
    xf = RNG.normal(size=(4, 6)).astype(np.float32)
    for axis in (0, 1):
        m = model([helper.make_node(op, ["c"], ["y"], axes=[axis])], ["x"], ["y"], [numpy_helper.from_array(xf, "c")])
        got = f64_array(load(tmp_path, m).forward(tensor([0.0])))
        acc = np.zeros(xf.shape[1 - axis], np.float32)
        for i in range(xf.shape[axis]):
            acc = acc + (xf[i] if axis == 0 else xf[:, i])
        if op == "ReduceMean":
            acc = acc / np.float32(xf.shape[axis])
        np.testing.assert_array_equal(got.ravel(), acc)
