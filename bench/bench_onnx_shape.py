"""ONNX shape operators, Concat, Gather, Resize and reductions (ratio above 1: we are faster).

Peers, one thread each: numpy f64 (views are materialised where numpy would return
one, since our operators always hand back a tensor of their own), torch f64
`interpolate` for Resize.
"""
import os
import tempfile

import numpy as np

from harness import Case


def _tensor(a):
    import dizidoda as od
    return od.Tensor(a.ravel().tolist(), shape=list(a.shape))


def cases():
    import torch
    from onnx import TensorProto, helper, numpy_helper

    import dizidoda as od

    torch.set_num_threads(1)
    directory = tempfile.mkdtemp(prefix="bench_onnx_shape_")
    rng = np.random.default_rng(0)

    def load(op, inputs, inits, attrs):
        node = helper.make_node(op, inputs, ["y"], **attrs)
        graph = helper.make_graph(
            [node], op, [helper.make_tensor_value_info("x", TensorProto.DOUBLE, None)],
            [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)],
            [numpy_helper.from_array(np.asarray(v, dtype=np.float64), k) for k, v in inits.items()])
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        path = os.path.join(directory, f"{op}_{len(os.listdir(directory))}.onnx")
        with open(path, "wb") as f:
            f.write(m.SerializeToString())
        return od.nn.load_onnx_model(path)

    def case(name, x, op, inputs, inits, attrs, peer, peer_name="numpy", target=1.0):
        model = load(op, inputs, inits, attrs)
        tx = _tensor(x)
        return Case(name, lambda: model.forward(tx), peer, peer_name=peer_name, repeat=5, target=target)

    x = rng.normal(size=(100, 100, 1000))
    yield case("Transpose [100,100,1000] perm 0,2,1", x, "Transpose", ["x"], {}, {"perm": [0, 2, 1]},
               lambda: np.ascontiguousarray(x.transpose(0, 2, 1)))
    yield case("Reshape 1e7 (numpy: view)", x, "Reshape", ["x", "s"], {"s": [100, -1]}, {},
               lambda: x.reshape(100, -1))
    yield case("Reshape 1e7 (numpy: copy)", x, "Reshape", ["x", "s"], {"s": [100, -1]}, {},
               lambda: x.reshape(100, -1).copy())
    x1 = x.reshape(100, 1, 100, 1000)
    yield case("Squeeze 1e7 (numpy: copy)", x1, "Squeeze", ["x"], {}, {}, lambda: np.squeeze(x1).copy())
    half = rng.normal(size=(100, 50, 1000))
    yield case("Concat 2 x 5e6 axis 1", half, "Concat", ["x", "x"], {}, {"axis": 1},
               lambda: np.concatenate([half, half], axis=1))
    idx = rng.integers(0, 100, size=100)
    yield case("Gather 100 rows of [100,100,1000] axis 1", x, "Gather", ["x", "i"], {"i": idx}, {"axis": 1},
               lambda: np.take(x, idx, axis=1))
    for axis in (0, 1, 2):
        yield case(f"ReduceSum axis {axis} of 1e7", x, "ReduceSum", ["x"], {}, {"axes": [axis]},
                   lambda a=axis: x.sum(axis=a, keepdims=True), target=None if axis == 2 else 1.0)
        yield case(f"ReduceMean axis {axis} of 1e7", x, "ReduceMean", ["x"], {}, {"axes": [axis]},
                   lambda a=axis: x.mean(axis=a, keepdims=True), target=None if axis == 2 else 1.0)
    img = rng.normal(size=(8, 32, 128, 128))
    it = torch.from_numpy(img)
    tf = torch.nn.functional
    yield case("Resize nearest x2 [8,32,128,128]", img, "Resize", ["x", "", "s"], {"s": [1, 1, 2, 2]},
               {"mode": "nearest"}, lambda: tf.interpolate(it, scale_factor=2, mode="nearest-exact"), "torch")
    yield case("Resize bilinear x2 [8,32,128,128]", img, "Resize", ["x", "", "s"], {"s": [1, 1, 2, 2]},
               {"mode": "linear", "coordinate_transformation_mode": "align_corners"},
               lambda: tf.interpolate(it, scale_factor=2, mode="bilinear", align_corners=True), "torch")
