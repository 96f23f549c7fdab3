"""ONNX models: loading, per-call overhead and broadcasting arithmetic (ratio above 1: we are faster).

Peers: onnx.load plus an onnxruntime session (one intra-op thread) for loading and small runs,
numpy f64 for large arithmetic.
"""
import os
import tempfile

import numpy as np

from harness import Case, per_call


def _model(nodes, inputs, outputs, inits, elem):
    from onnx import helper
    vi = [helper.make_tensor_value_info(n, elem, None) for n in inputs]
    vo = [helper.make_tensor_value_info(n, elem, None) for n in outputs]
    graph = helper.make_graph(nodes, "bench", vi, vo, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def _write(directory, name, m):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(m.SerializeToString())
    return path


def _tensor(a):
    import dizidoda as od
    return od.Tensor(a.ravel().tolist(), shape=list(a.shape))


def cases():
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper

    import dizidoda as od

    nn = od.nn
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    directory = tempfile.mkdtemp(prefix="bench_onnx_")
    rng = np.random.default_rng(0)

    # About 100 MB of weights in four initializers, one Add reading each.
    weights = [rng.standard_normal(6_250_000).astype(np.float32) for _ in range(4)]
    nodes = [helper.make_node("Add", ["x" if i == 0 else f"h{i - 1}", f"w{i}"], [f"h{i}"]) for i in range(4)]
    big = _model(nodes, ["x"], ["h3"], [numpy_helper.from_array(w, f"w{i}") for i, w in enumerate(weights)],
                 TensorProto.FLOAT)
    big_path = _write(directory, "big.onnx", big)

    def peer_load():
        m = onnx.load(big_path)
        return ort.InferenceSession(m.SerializeToString(), opts, providers=["CPUExecutionProvider"])

    yield Case("load_onnx_model of a 100 MB model", lambda: nn.load_onnx_model(big_path), peer_load,
               peer_name="ort", repeat=3, target=1.0)

    small = _model([helper.make_node("Add", ["x", "b"], ["y"])], ["x"], ["y"],
                   [numpy_helper.from_array(np.arange(10, dtype=np.float64), "b")], TensorProto.DOUBLE)
    ours = nn.load_onnx_model(_write(directory, "small.onnx", small))
    sess = ort.InferenceSession(small.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    x10 = np.linspace(-1, 1, 10)
    t10 = _tensor(x10)
    yield Case("forward of one Add on 10 elements", per_call(lambda: ours.forward(t10), 20_000),
               per_call(lambda: sess.run(None, {"x": x10}), 20_000), peer_name="ort", target=1.0)

    a = rng.standard_normal((1000, 1000))
    ta = _tensor(a)
    for op, fn in (("Add", np.add), ("Mul", np.multiply)):
        for label, b in (("[1000]", rng.standard_normal(1000)), ("[1000, 1000]", rng.standard_normal((1000, 1000))),
                         ("scalar", np.array(1.5))):
            m = _model([helper.make_node(op, ["a", "b"], ["y"])], ["a"], ["y"], [numpy_helper.from_array(b, "b")],
                       TensorProto.DOUBLE)
            model = nn.load_onnx_model(_write(directory, f"{op}_{label}.onnx", m))
            b32 = b.astype(np.float32).astype(np.float64)  # initializers are kept in single precision
            assert np.array_equal(np.array(model.forward(ta).tolist()), fn(a, b32))
            yield Case(f"{op} of [1000, 1000] with {label}", lambda model=model: model.forward(ta),
                       lambda fn=fn, b32=b32: fn(a, b32), target=1.0)

    # Constant Adds listed consumers first: preparation folds them all. (10^5 nodes load in about
    # half a second here; the peer needs most of a minute for them, so the comparison uses fewer.)
    n = 20_000
    chain = [helper.make_node("Add", [f"c{i}", "one"], [f"c{i + 1}"]) for i in reversed(range(n))]
    chain.append(helper.make_node("Add", ["x", f"c{n}"], ["y"]))
    inits = [numpy_helper.from_array(np.array([1.0], np.float32), "one"),
             numpy_helper.from_array(np.array([0.0], np.float32), "c0")]
    chain_model = onnx.helper.make_model(
        helper.make_graph(chain, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits),
        opset_imports=[helper.make_opsetid("", 17)])
    chain_path = _write(directory, "chain.onnx", chain_model)
    yield Case("load_onnx_model of a reversed 2*10^4-node constant chain", lambda: nn.load_onnx_model(chain_path),
               lambda: ort.InferenceSession(chain_path, opts, providers=["CPUExecutionProvider"]),
               peer_name="ort", repeat=3, target=1.0)
