"""The value sort on the inputs real columns are full of: few distinct values, one value throughout, zeros of both
signs, small integers with zero the commonest (flags, counts, labels), NaNs of both signs among numbers, mostly
subnormals. Each must come out bit for bit as numpy's stable sort leaves it (NaNs last and zeros in input order, each
with its bits) at every instruction-set cap, and repeated keys must not make the quicksort pass over them again and
again."""
import math

import numpy as np
import pytest

from helpers import capped_child

# Runs of each kind at lengths past the sorting networks (256 keys), past a pivot sample of 15 (2^13) and of 63 keys
# (2^20), sorted by Tensor.sort, by sort_axis along both layouts and by argsort, and compared with numpy's stable sort.
# A child process runs them with the kernels capped by DIZIDODA_CPU and reports the runs that differ and a digest of
# every result, which must not depend on the cap.
REPEATS_CHILD = r"""
import hashlib
import numpy as np
from dizidoda import _native

T = _native.Tensor
NP = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32}
rng = np.random.default_rng(2026)


def runs(dtype, n):
    t = NP[dtype]
    if dtype[0] == "f":
        values = (rng.standard_normal(256) * 1000).astype(t)
    else:
        info = np.iinfo(t)
        values = rng.integers(info.min, info.max, 256, dtype=t, endpoint=True)
    for d in (2, 4, 16, 256):
        yield f"{d} distinct", values[rng.integers(0, d, n)]
    yield "16 distinct, sorted", np.sort(values[rng.integers(0, 16, n)])
    yield "16 distinct, descending", np.sort(values[rng.integers(0, 16, n)])[::-1].copy()
    yield "all equal", np.full(n, values[0])
    for at in (0, n // 2, n - 1):
        for other in (values[1], values[2]):
            x = np.full(n, values[0])
            x[at] = other
            yield f"equal but one at {at}", x
    x = np.full(n, values[0])
    x[rng.permutation(n)[:100]] = values[1:101]
    yield "equal but 100", x
    if dtype[0] == "i":
        return
    info = np.finfo(t)
    tiny = info.smallest_subnormal
    yield "zeros", rng.choice(np.array([0.0, -0.0], dtype=t), n)
    yield "zeros, one sign", np.full(n, -0.0, dtype=t)
    x = rng.choice(np.array([0.0, -0.0], dtype=t), n)
    x[rng.permutation(n)[: n // 3]] = values[rng.integers(0, 16, n // 3)]
    yield "zeros and numbers", x
    x = np.full(n, 0.0, dtype=t)
    x[n // 2] = -0.0
    yield "zeros, one negative", x
    # Columns of flags, counts and labels: small integers, zero the commonest; the zeros of one sign or of both.
    for d in (2, 4, 16):
        yield f"0 to {d - 1}", rng.integers(0, d, n).astype(t)
    yield "0 to -3", -rng.integers(0, 4, n).astype(t)
    x = rng.integers(0, 4, n).astype(t)
    x[rng.permutation(np.flatnonzero(x == 0))[:1]] = -0.0
    yield "0 to 3, one zero negative", x
    x = rng.standard_normal(n).astype(t)
    x[rng.random(n) < 0.1] = 0.0
    yield "a tenth zeros", x
    x[x == 0] = rng.choice(np.array([0.0, -0.0], dtype=t), int((x == 0).sum()))
    yield "a tenth zeros of both signs", x
    x = np.zeros(n, dtype=t)
    x[rng.permutation(n)[: n // 1000 + 1]] = values[rng.integers(0, 16, n // 1000 + 1)]
    yield "a thousandth numbers among zeros", x
    nan_pool = np.array([np.nan, -np.nan], dtype=t)
    payloads = nan_pool.view(f"u{t().itemsize}") | np.array([1, 3], dtype=f"u{t().itemsize}")
    nan_pool = np.concatenate([nan_pool, payloads.view(t)])
    x = rng.standard_normal(n).astype(t)
    at = rng.random(n) < 0.5
    x[at] = rng.choice(nan_pool, int(at.sum()))
    yield "half nan", x
    x = rng.integers(0, 4, n).astype(t)
    at = rng.random(n) < 0.05
    x[at] = rng.choice(nan_pool, int(at.sum()))
    yield "0 to 3 and nans", x
    x = rng.choice(nan_pool, n)
    x[rng.permutation(n)[: n // 4]] = rng.choice(np.array([0.0, -0.0, 1.5], dtype=t), n // 4)
    yield "nans, zeros and one number", x
    yield "all nan", rng.choice(nan_pool, n)
    sub = (rng.integers(1, 2**20, n) * tiny).astype(t) * rng.choice(np.array([-1, 1], dtype=t), n)
    at = rng.random(n) < 0.1
    sub[at] = rng.choice(np.array([0.0, -0.0, np.inf, -np.inf, info.smallest_normal, 1.5], dtype=t), int(at.sum()))
    yield "mostly subnormals", sub
    yield "few subnormals", rng.choice(np.array([tiny, -tiny, 2 * tiny, 0.0, -0.0], dtype=t), n)


def bits(x):
    return np.ascontiguousarray(x).view(f"u{x.itemsize}")


def stable(x, axis=-1):
    return np.take_along_axis(x, np.argsort(x, axis=axis, kind="stable"), axis=axis)


wrong, digest = [], hashlib.sha256()
for dtype in NP:
    for n in (300, 5000, 70000, 1_100_000):
        for kind, x in runs(dtype, n):
            if n > 70000 and kind not in ("4 distinct", "all equal", "zeros and numbers", "half nan",
                                          "mostly subnormals", "equal but one at 0", "0 to 1",
                                          "0 to 3, one zero negative", "a tenth zeros", "0 to 3 and nans",
                                          "a thousandth numbers among zeros"):
                continue
            got = np.asarray(T(x.tolist(), dtype=dtype).sort().to_list(), dtype=x.dtype)
            digest.update(bits(got).tobytes())
            if not np.array_equal(bits(got), bits(stable(x))):
                wrong.append((dtype, n, kind, "sort"))
            if n > 5000:
                continue
            if T(x.tolist(), dtype=dtype).argsort() != np.argsort(x, kind="stable").tolist():
                wrong.append((dtype, n, kind, "argsort"))
            m = np.stack([x, x[::-1]])
            for axis, lanes in ((1, m), (0, m.T.copy())):
                got = np.asarray(T(lanes.tolist(), dtype=dtype).sort_axis(axis).tolist(), dtype=x.dtype)
                if not np.array_equal(bits(got), bits(stable(lanes, axis))):
                    wrong.append((dtype, n, kind, f"sort_axis({axis})"))
print(repr((wrong, digest.hexdigest())))
"""


@pytest.fixture(scope="module")
def widest_repeats():
    return capped_child(REPEATS_CHILD, None, timeout=900)


@pytest.mark.parametrize("cap", [None, "avx2", "sse4.1", "sse2"])
def test_repeated_and_special_values_sort_as_the_stable_sort_at_every_width(widest_repeats, cap):
    wrong, digest = widest_repeats if cap is None else capped_child(REPEATS_CHILD, cap, timeout=900)
    assert wrong == []
    assert digest == widest_repeats[1]


# Flushing results to zero (FTZ) without taking subnormal inputs for zeros (DAZ) changes no comparison: runs with
# subnormals are then sorted as floats, and every value must still come back with its bits, in order.
FTZ_CHILD = r"""
import numpy as np
from dizidoda import _native, _sort_probe

T = _native.Tensor
rng = np.random.default_rng(7)
cases = []
for t, dtype in ((np.float64, "f64"), (np.float32, "f32")):
    tiny = np.finfo(t).smallest_subnormal
    for n in (1000, 70000):
        x = (rng.integers(1, 2**20, n) * tiny).astype(t) * rng.choice(np.array([-1, 1], dtype=t), n)
        x[rng.permutation(n)[: n // 10]] = rng.choice(np.array([0.0, -0.0, np.nan, 1.5, -np.inf], dtype=t), n // 10)
        cases.append((x, T(x.tolist(), dtype=dtype)))
_sort_probe.flush_results(True)
flushing = (np.array([1e-160]) * np.array([1e-160]))[0] == 0 and (np.array([5e-324]) > 0)[0]
got = [t.sort() for _, t in cases]
_sort_probe.flush_results(False)
wrong = []
for (x, _), s in zip(cases, got):
    want = x[np.argsort(x, kind="stable")]
    if not np.array_equal(np.array(s.to_list(), dtype=x.dtype).view(f"u{x.itemsize}"), want.view(f"u{x.itemsize}")):
        wrong.append((x.dtype.name, len(x)))
print(repr((bool(flushing), wrong)))
"""


@pytest.mark.parametrize("cap", [None, "avx2"])
def test_flushing_results_alone_keeps_every_subnormal(sort_probe, cap):
    flushing, wrong = capped_child(FTZ_CHILD, cap)
    assert flushing  # results flushed, subnormal inputs still compared as themselves
    assert wrong == []


def _degenerate(n, rng):
    values = rng.standard_normal(256)
    for d in (2, 4, 16, 256):
        yield f"{d} distinct", values[rng.integers(0, d, n)], math.log2(d) + 2
    yield "16 distinct, sorted", np.sort(values[rng.integers(0, 16, n)]), 6
    yield "all equal", np.full(n, 1.5), 1
    for at in (0, n // 2, n - 1):
        x = np.full(n, 1.5)
        x[at] = 2.5
        yield f"equal but one above at {at}", x, 3
        x[at] = 0.5
        yield f"equal but one below at {at}", x, 3
    x = np.full(n, 1.5)
    x[rng.permutation(n)[:100]] = values[:100]
    yield "equal but 100", x, 3
    yield "zeros", rng.choice([0.0, -0.0], n), 0
    for d in (2, 16):
        yield f"0 to {d - 1}", rng.integers(0, d, n).astype(float), math.log2(d) + 2


# Keys passed over by the quicksort's partitions and its reads for another key, per key of the run: a value repeated
# throughout a run is split off once it is a pivot and a run of one key is read once, so these inputs stay within a
# few passes (log2 of the distinct values, plus two), where splitting a run of equal keys anew at every step would
# take one pass per step.
@pytest.mark.parametrize("n", [5000, 300_000])
def test_repeated_keys_cost_few_passes(sort_probe, n):
    rng = np.random.default_rng(n)
    for kind, x, bound in _degenerate(n, rng):
        got, passed = sort_probe.passed(x.tolist())
        assert np.array_equal(np.array(got), np.sort(x)), kind
        assert passed <= bound * n, (kind, passed / n)
