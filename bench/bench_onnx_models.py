"""ONNX sessions on whole small models against onnxruntime on one thread (ratio above 1: we are
faster): a CNN (two Conv, BatchNormalization, two MaxPool, Gemm), an MLP and a small CNN, built with
the onnx helper API the way a torch export lays them out (Gemm with transB, Flatten before it).

Our executor computes in f64: against onnxruntime's f32 kernels the arithmetic alone bounds the
ratio near 0.5; the f64 rows run the same graph in double precision where onnxruntime has the
kernels for it.
"""
import os
import tempfile

import numpy as np

from harness import Case


def _tensor(a):
    import dizidoda as od
    return od.Tensor(a.ravel().tolist(), shape=list(a.shape))


def model_graphs(helper, numpy_helper, TensorProto, elem):
    """(name, model, input) for each of the three models in the given element type."""
    dtype = np.float64 if elem == TensorProto.DOUBLE else np.float32
    rng = np.random.default_rng(0)

    def init(name, *shape, scale=0.1):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(dtype), name)

    def model(name, nodes, inits):
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", elem, None)],
                                  [helper.make_tensor_value_info("y", elem, None)], inits)
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])

    def gemm(x, w, b, y):
        return helper.make_node("Gemm", [x, w, b], [y], transB=1)

    pool = {"kernel_shape": [2, 2], "strides": [2, 2]}
    conv = {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}
    n = helper.make_node
    cnn = model("cnn", [
        n("Conv", ["x", "w1", "b1"], ["c1"], **conv),
        n("BatchNormalization", ["c1", "s", "bb", "m", "v"], ["n1"]),
        n("Relu", ["n1"], ["r1"]),
        n("MaxPool", ["r1"], ["p1"], **pool),
        n("Conv", ["p1", "w2", "b2"], ["c2"], **conv),
        n("Relu", ["c2"], ["r2"]),
        n("MaxPool", ["r2"], ["p2"], **pool),
        n("Flatten", ["p2"], ["f"]),
        gemm("f", "w3", "b3", "y"),
    ], [init("w1", 16, 3, 3, 3), init("b1", 16), init("s", 16), init("bb", 16), init("m", 16),
        numpy_helper.from_array(rng.uniform(0.5, 2, 16).astype(dtype), "v"),
        init("w2", 32, 16, 3, 3), init("b2", 32), init("w3", 10, 32 * 8 * 8), init("b3", 10)])
    yield "CNN 32x32, batch 8 (2 conv, BN, 2 pool, FC)", cnn, rng.standard_normal((8, 3, 32, 32))

    mlp = model("mlp", [gemm("x", "w1", "b1", "h"), n("Relu", ["h"], ["r"]), gemm("r", "w2", "b2", "y")],
                [init("w1", 256, 784), init("b1", 256), init("w2", 10, 256), init("b2", 10)])
    yield "MLP 784-256-10, batch 256", mlp, rng.standard_normal((256, 784))

    small = model("small_cnn", [
        n("Conv", ["x", "w1", "b1"], ["c1"], **conv),
        n("Relu", ["c1"], ["r1"]),
        n("MaxPool", ["r1"], ["p1"], **pool),
        n("Flatten", ["p1"], ["f"]),
        gemm("f", "w2", "b2", "y"),
    ], [init("w1", 8, 3, 3, 3), init("b1", 8), init("w2", 10, 8 * 14 * 14), init("b2", 10)])
    yield "small CNN 3x28x28, batch 2", small, rng.standard_normal((2, 3, 28, 28))


def cases():
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper

    import dizidoda as od

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    directory = tempfile.mkdtemp(prefix="bench_onnx_models_")
    for elem, label, target in ((TensorProto.FLOAT, "f32", 0.45), (TensorProto.DOUBLE, "f64", 1.0)):
        dtype = np.float64 if elem == TensorProto.DOUBLE else np.float32
        for name, m, x in model_graphs(helper, numpy_helper, TensorProto, elem):
            path = os.path.join(directory, f"{m.graph.name}_{label}.onnx")
            with open(path, "wb") as f:
                f.write(m.SerializeToString())
            ours = od.nn.load_onnx_model(path)
            try:
                sess = ort.InferenceSession(m.SerializeToString(), opts, providers=["CPUExecutionProvider"])
                xp = x.astype(dtype)
                sess.run(None, {"x": xp})
            except Exception as e:  # onnxruntime lacks some f64 kernels (Conv)
                print(f"{name} vs ort {label}: onnxruntime cannot run it ({type(e).__name__})")
                continue
            tx = _tensor(x.astype(dtype).astype(np.float64))
            yield Case(f"{name} vs ort {label}", lambda ours=ours, tx=tx: ours.forward(tx),
                       lambda sess=sess, xp=xp: sess.run(None, {"x": xp}), peer_name="ort", repeat=21,
                       target=target)
