"""ONNX network operators: matrix products, Conv, pooling, Softmax, BatchNormalization
(ratio above 1: we are faster).

Peers, one thread each: torch f64 (our precision), and onnxruntime on the f32 model
(single precision with fused multiply-add, so its ratio is only indicative).
"""
import os
import tempfile

import numpy as np

from harness import Case


def _tensor(a):
    import dizidoda as od
    return od.Tensor(a.ravel().tolist(), shape=list(a.shape))


def cases():
    import onnxruntime as ort
    import torch
    from onnx import TensorProto, helper, numpy_helper

    import dizidoda as od

    torch.set_num_threads(1)
    tf = torch.nn.functional
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    directory = tempfile.mkdtemp(prefix="bench_onnx_nn_")
    rng = np.random.default_rng(0)

    def build(name, op, x, inits, attrs, elem):
        dtype = np.float64 if elem == TensorProto.DOUBLE else np.float32
        node = helper.make_node(op, ["x", *inits], ["y"], **attrs)
        graph = helper.make_graph(
            [node], name, [helper.make_tensor_value_info("x", elem, None)],
            [helper.make_tensor_value_info("y", elem, None)],
            [numpy_helper.from_array(v.astype(dtype), k) for k, v in inits.items()])
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])

    def both(name, op, x, inits, attrs, torch_fn, target):
        m64 = build(name, op, x, inits, attrs, TensorProto.DOUBLE)
        path = os.path.join(directory, f"{op}_{len(os.listdir(directory))}.onnx")
        with open(path, "wb") as f:
            f.write(m64.SerializeToString())
        model = od.nn.load_onnx_model(path)
        tx = _tensor(x)
        # initializers are held in single precision: feed torch the same values
        tinit = {k: torch.from_numpy(v.astype(np.float32).astype(np.float64)) for k, v in inits.items()}
        xt = torch.from_numpy(x)
        ours = lambda: model.forward(tx)  # noqa: E731
        yield Case(f"{name} vs torch f64", ours, lambda: torch_fn(xt, tinit), peer_name="torch", target=target)
        m32 = build(name, op, x, inits, attrs, TensorProto.FLOAT)
        sess = ort.InferenceSession(m32.SerializeToString(), opts, providers=["CPUExecutionProvider"])
        x32 = x.astype(np.float32)
        yield Case(f"{name} vs ort f32", ours, lambda: sess.run(None, {"x": x32}), peer_name="ort")

    a = rng.standard_normal((512, 512))
    b = rng.standard_normal((512, 512))
    yield from both("MatMul 512", "MatMul", a, {"b": b}, {}, lambda x, i: torch.matmul(x, i["b"]), 0.5)
    yield from both("Gemm 512", "Gemm", a, {"b": b}, {"alpha": 0.5},
                    lambda x, i: torch.matmul(x, i["b"]) * 0.5, 0.5)

    x = rng.standard_normal((1, 64, 56, 56))
    w = rng.standard_normal((64, 64, 3, 3)) * 0.05
    bias = rng.standard_normal(64)
    yield from both("Conv 1x64x56x56 3x3 pad 1", "Conv", x, {"w": w, "b": bias}, {"pads": [1, 1, 1, 1]},
                    lambda x, i: tf.conv2d(x, i["w"], i["b"], padding=1), 0.5)

    big = rng.standard_normal((4, 64, 112, 112))  # 3.2e6 elements
    yield from both("MaxPool 3x3/2 pad 1 on 3.2e6", "MaxPool", big, {},
                    {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]},
                    lambda x, i: tf.max_pool2d(x, 3, 2, 1), 1.0)
    yield from both("AveragePool 2x2/2 on 3.2e6", "AveragePool", big, {},
                    {"kernel_shape": [2, 2], "strides": [2, 2]},
                    lambda x, i: tf.avg_pool2d(x, 2, 2), 1.0)
    c = 64
    params = {"s": rng.uniform(0.5, 2, c), "bb": rng.standard_normal(c), "m": rng.standard_normal(c),
              "v": rng.uniform(0.5, 2, c)}
    yield from both("BatchNormalization on 3.2e6", "BatchNormalization", big, params, {},
                    lambda x, i: tf.batch_norm(x, i["m"], i["v"], i["s"], i["bb"], eps=float(np.float32(1e-5))),
                    1.0)
    logits = rng.standard_normal((4000, 1000))
    yield from both("Softmax [4000, 1000] axis -1", "Softmax", logits, {}, {},
                    lambda x, i: tf.softmax(x, -1), 1.0)
    yield from both("Softmax [4000, 1000] axis 0", "Softmax", logits, {}, {"axis": 0},
                    lambda x, i: tf.softmax(x, 0), 1.0)
