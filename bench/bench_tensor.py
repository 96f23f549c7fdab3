"""The Tensor class against numpy: per-call overhead, list conversion, element-wise work,
sorting, sums, creation and shape operations, matrix products."""
import os
import tempfile

import numpy as np

from harness import Case, per_call

N = 10_000_000


def cases():
    from dizidoda import _native

    T = _native.Tensor

    # per-call overhead of small methods on a one-element tensor
    t, a = T([1.0]), np.array([1.0])
    yield Case("numel() vs ndarray.size", per_call(t.numel), per_call(lambda: a.size), target=1 / 1.5)
    yield Case("shape() vs ndarray.shape", per_call(t.shape), per_call(lambda: a.shape), target=1 / 1.5)
    yield Case("get([0]) vs ndarray.item(0)", per_call(lambda: t.get([0])), per_call(lambda: a.item(0)),
               target=1 / 1.5)
    yield Case("t + 1.0 (one element)", per_call(lambda: t + 1.0), per_call(lambda: a + 1.0), target=1 / 1.5)

    # conversion from and to Python lists, 10^6 floats
    flat = np.random.default_rng(0).standard_normal(1_000_000).tolist()
    nested = np.random.default_rng(1).standard_normal((1000, 1000)).tolist()
    tf, af = T(flat), np.array(flat)
    yield Case("Tensor(list of 1e6 floats)", lambda: T(flat), lambda: np.array(flat), repeat=5, target=1.0)
    yield Case("Tensor(1000 x 1000 nested list)", lambda: T(nested), lambda: np.array(nested), repeat=5, target=1.0)
    yield Case("tolist() of 1e6 floats", tf.tolist, af.tolist, repeat=5, target=1.0)

    # element-wise work and reductions on 10^7 elements
    x = np.random.default_rng(2).random(N) + 0.5
    tx = T(x.tolist())
    small = x[:1_000_000].copy()
    tsmall = T(small.tolist())
    yield Case("sqrt 1e6 f64", tsmall.sqrt, lambda: np.sqrt(small), target=1.0)
    yield Case("exp 1e6 f64", tsmall.exp, lambda: np.exp(small), target=1.0)
    yield Case("ln 1e6 f64", tsmall.ln, lambda: np.log(small))
    yield Case("powf 2.5 1e6 f64", lambda: tsmall.powf(2.5), lambda: small ** 2.5)
    yield Case("sqrt 1e7 f64", tx.sqrt, lambda: np.sqrt(x), repeat=5, target=1.0)
    yield Case("exp 1e7 f64", tx.exp, lambda: np.exp(x), repeat=5, target=1.0)
    yield Case("t * 2.5 1e7 f64", lambda: tx * 2.5, lambda: x * 2.5, repeat=5)
    yield Case("t + 1.0 1e7 f64", lambda: tx + 1.0, lambda: x + 1.0, repeat=5, target=1.0)
    yield Case("t + t 1e7 f64", lambda: tx + tx, lambda: x + x, repeat=5)
    yield Case("sum 1e7 f64 (sequential)", tx.sum, x.sum, repeat=5)
    # exact integer sums (numpy's wrap) and f32 axis sums in f64 accumulators, each lane in storage order
    rng = np.random.default_rng(8)
    for dtype, values in (("i64", rng.integers(-10**9, 10**9, N)), ("i32", rng.integers(-10**6, 10**6, N).astype(np.int32))):
        t = T(values.tolist(), dtype=dtype)
        yield Case(f"sum 1e7 {dtype} (exact)", t.sum, values.sum, repeat=5, target=1 / 1.1)
    m32 = rng.standard_normal((1000, 10_000)).astype(np.float32)
    tm32 = T(m32.ravel().tolist(), dtype="f32").reshape([1000, 10_000])
    for axis in (0, 1):
        yield Case(f"sum_axis({axis}) [1000, 10000] f32", lambda a=axis: tm32.sum_axis(a),
                   lambda a=axis: m32.sum(axis=a), repeat=5, target=1 / 1.1)

    # sorting: random values of each type at 10^3 to 10^7
    def sort_inputs(n, seed):
        s = np.random.default_rng(seed).standard_normal(n)
        return (("f64", s), ("f32", s.astype(np.float32)), ("i64", (s * 1e9).astype(np.int64)),
                ("i32", (s * 1e8).astype(np.int32)))

    for n, label, repeat, target in ((1_000, "1e3", 7, None), (100_000, "1e5", 7, 0.9), (1_000_000, "1e6", 5, 1.0),
                                     (N, "1e7", 3, 1.0)):
        calls = max(1, 100_000 // n)  # one timing covers many sorts of a short run
        for dtype, peer in sort_inputs(n, 3 if n != N else 5):
            t = T(peer.tolist(), dtype=dtype)
            yield Case(f"sort {label} {dtype}", per_call(t.sort, calls), per_call(lambda p=peer: np.sort(p), calls),
                       repeat=repeat, target=target)
    # Inputs real columns are full of, at 10^5 to 10^7: few distinct values, one value throughout, zeros of both
    # signs, NaNs of both signs in half the places, mostly subnormals, small integers with zero among them (flags,
    # counts and labels held as floats) and a tenth zeros among numbers (the floats' kinds for floats only). Each is
    # timed against numpy, and against random input of the same size (peer "random": at least 1/2 wanted, that is no
    # input above twice random input's time).
    def repeated_inputs(dtype, n, rng):
        t = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32}[dtype]
        if dtype[0] == "f":
            values = (rng.standard_normal(16) * 1000).astype(t)
        else:
            values = rng.integers(-10**6, 10**6, 16).astype(t)
        yield "4 distinct", values[rng.integers(0, 4, n)]
        yield "16 distinct", values[rng.integers(0, 16, n)]
        yield "all equal", np.full(n, values[0])
        if dtype[0] == "i":
            return
        yield "zeros of both signs", rng.choice(np.array([0.0, -0.0], dtype=t), n)
        x = rng.standard_normal(n).astype(t)
        at = rng.random(n) < 0.5
        x[at] = rng.choice(np.array([np.nan, -np.nan], dtype=t), int(at.sum()))
        yield "half NaN", x
        x = (rng.random(n) * float(np.finfo(t).smallest_normal)).astype(t) * rng.choice(np.array([-1, 1], dtype=t), n)
        at = rng.random(n) < 0.1
        x[at] = rng.standard_normal(int(at.sum())).astype(t)
        yield "mostly subnormals", x
        for d in (2, 4, 16):
            yield f"0 to {d - 1}", rng.integers(0, d, n).astype(t)
        x = rng.standard_normal(n).astype(t)
        x[rng.random(n) < 0.1] = 0
        yield "a tenth zeros", x

    for n, label, repeat in ((100_000, "1e5", 7), (1_000_000, "1e6", 5), (N, "1e7", 3)):
        calls = max(1, 100_000 // n)
        for dtype in ("f64", "f32", "i64", "i32"):
            rng = np.random.default_rng(n + len(dtype))
            random_input = T(dict(sort_inputs(n, 3 if n != N else 5))[dtype].tolist(), dtype=dtype)
            for kind, peer in repeated_inputs(dtype, n, rng):
                t = T(peer.tolist(), dtype=dtype)
                yield Case(f"sort {label} {dtype}: {kind}", per_call(t.sort, calls),
                           per_call(lambda p=peer: np.sort(p), calls), repeat=repeat, target=0.9)
                yield Case(f"sort {label} {dtype}: {kind} (peer: random input)", per_call(t.sort, calls),
                           per_call(random_input.sort, calls), peer_name="random", repeat=repeat, target=0.5)
    # An input built against the pivot choices of one sort (the test probe's
    # McIlroy adversary), sorted again, against random input of the same size:
    # the ratio is random time / adversary time, at least 1/2 wanted.
    try:
        from dizidoda import _sort_probe
    except ImportError:
        print("(pivot adversary skipped: built without the test probes)")
    else:
        for n, label in ((1_000_000, "1e6"), (N, "1e7")):
            adversary = T(_sort_probe.pivot_adversary(n)["input"])
            shuffled = T(np.random.default_rng(7).standard_normal(n).tolist())
            yield Case(f"sort {label} f64: pivot adversary (peer: random input)", adversary.sort, shuffled.sort,
                       peer_name="random", repeat=5 if n < N else 3, target=0.5)
    s = np.random.default_rng(3).standard_normal(1_000_000)
    ts = T(s.tolist())
    # 64-bit integers beyond +-2^53 cannot take the route through doubles
    wide = np.random.default_rng(6).integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, 1_000_000)
    twide = T(wide.tolist(), dtype="i64")
    yield Case("sort 1e6 i64 (full range)", twide.sort, lambda: np.sort(wide), repeat=5)
    yield Case("argsort 1e6 f64 (stable peer)", ts.argsort, lambda: np.argsort(s, kind="stable").tolist(), repeat=5)

    # creation and shape operations (numpy's copying equivalents)
    m = np.random.default_rng(4).standard_normal((2000, 2000))
    tm = T(m.ravel().tolist(), shape=[2000, 2000])
    yield Case("zeros [2000, 2000]", lambda: T.zeros([2000, 2000]), lambda: np.zeros((2000, 2000)), repeat=5)
    yield Case("eye 4000", lambda: T.eye(4000), lambda: np.eye(4000), repeat=5)
    yield Case("arange 1e7", lambda: T.arange(N), lambda: np.arange(N, dtype=np.float64), repeat=5)
    yield Case("transpose [2000, 2000]", tm.transpose, lambda: m.T.copy(), repeat=5)
    yield Case("reshape [4000, 1000]", lambda: tm.reshape([4000, 1000]), lambda: m.reshape(4000, 1000).copy(),
               repeat=5)
    yield Case("concat two [2000, 2000] axis 0", lambda: T.concat([tm, tm], 0),
               lambda: np.concatenate([m, m], 0), repeat=5)
    yield Case("slice [::2, 100:1900]", lambda: tm.slice([[0, 2000, 2], [100, 1900]]),
               lambda: m[::2, 100:1900].copy(), repeat=5)

    # matrix products, one thread each (run.py pins numpy's BLAS to one): thin shapes (matrix-vector, a row
    # times a matrix, few columns, few rows over a long inner dimension, tall and thin) and squares. Ours add
    # each product rounded, in ascending p, where numpy's kernel fuses a multiply and an add: about half its
    # speed on products that keep the arithmetic units busy (squares).
    rng = np.random.default_rng(135)
    for dtype, npt in (("f64", np.float64), ("f32", np.float32)):
        for (m, k, n), target in [((1000, 1000, 1), 0.8), ((100_000, 16, 1), 0.8), ((16, 100_000, 1), 0.8),
                                  ((1, 1000, 1000), 0.8), ((10_000, 8, 8), 0.8), ((100_000, 4, 3), 0.8),
                                  ((2000, 50, 50), 0.8), ((8, 10_000, 8), 0.8), ((500, 500, 7), 0.8),
                                  ((1000, 1000, 8), 0.8), ((64, 64, 64), None), ((256, 256, 256), None),
                                  ((1024, 1024, 1024), None)]:
            a, b = rng.standard_normal((m, k)).astype(npt), rng.standard_normal((k, n)).astype(npt)
            ta = T(a.ravel().tolist(), shape=[m, k], dtype=dtype)
            tb = T(b.ravel().tolist(), shape=[k, n], dtype=dtype)
            yield Case(f"matmul [{m}, {k}] @ [{k}, {n}] {dtype}", lambda ta=ta, tb=tb: ta @ tb,
                       lambda a=a, b=b: a @ b, repeat=15 if m * k * n < 10**8 else 5, target=target)

    # few rows over a long inner dimension (a Gram matrix Xᵀ·Y of tall data, a few rows times a large B); the
    # targets (f64, f32) are the ratios these products had with the loop nest and the blocked kernel, before
    # the thin kernel took them. Operands through .npy files: lists of 10^7 floats take longer than the rows.
    def tensor_of(x, dtype):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "x.npy")
            np.save(path, x.astype(np.float64))
            t = _native.io.read_npy(path)
        return t if dtype == "f64" else t.to_dtype("f32")

    for dtype, npt in (("f64", np.float64), ("f32", np.float32)):
        for (m, k, n), targets in [((2, 1_000_000, 9), (0.78, 0.55)), ((2, 1_000_000, 5), (0.57, 0.53)),
                                   ((16, 1_000_000, 9), (0.67, 0.67)), ((16, 10_000, 1000), (0.62, 0.60)),
                                   ((3, 100_000, 100), (0.83, 0.91)), ((16, 100_000, 64), (0.76, 0.81)),
                                   ((16, 1000, 1000), (None, None)), ((16, 300, 3000), (None, None))]:
            a, b = rng.standard_normal((m, k)).astype(npt), rng.standard_normal((k, n)).astype(npt)
            ta, tb = tensor_of(a, dtype), tensor_of(b, dtype)
            yield Case(f"matmul [{m}, {k}] @ [{k}, {n}] {dtype}", lambda ta=ta, tb=tb: ta @ tb,
                       lambda a=a, b=b: a @ b, repeat=5, target=targets[dtype == "f32"])
