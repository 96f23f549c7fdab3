"""Tensor methods: element-wise mathematics, reductions, shape and selection, sorting, linear algebra."""
import math

import mpmath
import numpy as np
import pytest

from dizidoda import _native
from helpers import capped_child

T = _native.Tensor
NP = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32}


def float_only(name, dtype):
    return f"^'{name}' requires a float dtype \\(f64 or f32\\), but tensor has dtype '{dtype}'$"


# ---- element-wise mathematics ----

MATH = [
    ("abs", np.abs), ("sqrt", np.sqrt), ("sin", np.sin), ("cos", np.cos), ("tan", np.tan), ("exp", np.exp),
    ("ln", np.log), ("log2", np.log2), ("log10", np.log10), ("floor", np.floor), ("ceil", np.ceil),
]


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("name, ref", MATH)
def test_elementwise_math_matches_numpy(name, ref, dtype):
    x = np.array([-2.5, -0.0, 0.3, 1.0, 4.0, 100.0, math.nan, math.inf], dtype=NP[dtype])
    got = np.array(getattr(T(x.tolist(), dtype=dtype), name)().to_list(), dtype=NP[dtype])
    with np.errstate(all="ignore"):
        want = ref(x)
    np.testing.assert_allclose(got, want, rtol=4 * np.finfo(NP[dtype]).eps, equal_nan=True)


# ---- exponentials, logarithms and powers within 1 ulp ----

TINY, MAX = 5e-324, 1.7976931348623157e308
HARD = {
    "exp": [0.0, -0.0, TINY, -TINY, 1e-300, 1e-17, -1e-17, 0.5, 1.0, 0.6931471805599453, 20.5, 700.0,
            709.78, 709.782711, 709.7827128933839, 709.782712893384, 709.79, 88.7228317, 88.72283935546875, -708.39, -720.5, -744.4, -745.13, -746.0, 1000.0, -1000.0,
            88.72, -87.3, -103.2, -104.0],
    "ln": [TINY, 2.2250738585072014e-308, 1e-300, 1 - 2 ** -53, 1.0, 1 + 2 ** -52, 0.9999, 2.0, 10.0, 0.1,
           1e308, MAX, 3.4e38, 1.17549435e-38, 1.4e-45],
}
HARD["log2"] = HARD["log10"] = HARD["ln"] + [2.0 ** 1000, 2.0 ** -1070, 1000.0, 1e-5]
MP = {"exp": "exp", "ln": "ln", "log2": lambda v: mpmath.log(v, 2), "log10": "log10"}
POW_HARD = [(2.0, 0.5), (10.0, -300.0), (0.5, 1074.0), (0.5, 1070.5), (1.0000001, 1e9), (-8.0, 3.0),
            (-2.5, 7.0), (3.0, -0.1), (0.75, 100.25), (1e-300, 1.0 / 3.0), (123.456, 12.5), (2.0, 1023.9)]
POW_SPECIAL = [(-8.0, 1.0 / 3.0), (0.0, -1.0), (-0.0, -1.0), (-0.0, 3.0), (math.inf, -1.0), (1.0, math.nan),
               (math.nan, 0.0), (-1.0, math.inf), (0.9, math.inf), (2.0, 1024.0), (2.0, -1075.0),
               (-math.inf, 3.0), (-math.inf, -2.0), (math.nan, 2.0), (0.0, 0.0), (-2.0, -math.inf)]


def correctly_rounded(v, dtype):
    """The real mpmath value v rounded to nearest-even in the dtype, subnormals included."""
    fmt = np.finfo(NP[dtype])
    if v == 0:
        return 0.0
    two = mpmath.mpf(2)
    if abs(v) >= two ** fmt.maxexp - two ** (fmt.maxexp - fmt.nmant - 2):
        return math.copysign(math.inf, v)
    e = max(int(mpmath.floor(mpmath.log(abs(v), 2))), fmt.minexp) - fmt.nmant
    return float(mpmath.nint(v / two ** e) * two ** e)


def ulps_apart(a, b, dtype):
    ints = np.array([a, b], dtype=NP[dtype]).view({"f64": np.int64, "f32": np.int32}[dtype]).astype(object)
    order = [i if i >= 0 else -(2 ** (64 if dtype == "f64" else 32) // 2) - i for i in ints]
    return abs(order[0] - order[1])


def assert_within_one_ulp(got, exact, dtype, what):
    want = correctly_rounded(exact, dtype)
    assert ulps_apart(got, want, dtype) <= 1, f"{what}: got {got!r}, correctly rounded {want!r}"


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("name", ["exp", "ln", "log2", "log10"])
def test_exp_and_logarithms_within_one_ulp_on_hard_arguments(name, dtype):
    mpmath.mp.prec = 300
    with np.errstate(over="ignore"):
        xs = [float(NP[dtype](x)) for x in HARD[name]]
    xs = [x for x in xs if math.isfinite(x) and (name == "exp" or x > 0)]
    got = getattr(T(xs, dtype=dtype), name)().to_list()
    fn = MP[name] if callable(MP[name]) else getattr(mpmath, MP[name])
    for x, g in zip(xs, got):
        assert_within_one_ulp(g, fn(mpmath.mpf(x)), dtype, f"{name}({x!r})")


def random_arguments(name, dtype, rng):
    if name == "exp":  # results from subnormal to near overflow
        low, high = {"f64": (-745.1, 709.78), "f32": (-103.2, 88.72)}[dtype]
        return np.concatenate([rng.uniform(low, high, 100_000), rng.uniform(-2.0, 2.0, 20_000)])
    # every binade (subnormals included), and close to 1 where results are small
    tiny = {"f64": -1074, "f32": -149}[dtype]
    top = {"f64": 1023, "f32": 127}[dtype]
    return np.concatenate([np.exp2(rng.uniform(tiny, top, 60_000)), 1 + rng.uniform(-0.07, 0.07, 60_000),
                           1 + rng.uniform(-1e-4, 1e-4, 10_000)])


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("name", ["exp", "ln", "log2", "log10"])
def test_exp_and_logarithms_within_one_ulp_on_random_arguments(name, dtype):
    # x87 extended precision carries 11 more bits than a double, enough to
    # place each result to a small fraction of an ulp.
    x = random_arguments(name, dtype, np.random.default_rng(15)).astype(NP[dtype])
    got = np.array(getattr(T(x.tolist(), dtype=dtype), name)().to_list(), dtype=NP[dtype])
    exact = {"exp": np.exp, "ln": np.log, "log2": np.log2, "log10": np.log10}[name](x.astype(np.longdouble))
    ulp = np.spacing(exact.astype(NP[dtype]))
    err = np.abs((got.astype(np.longdouble) - exact) / ulp.astype(np.longdouble))
    assert err.max() <= 1, f"{name}({x[err.argmax()]!r}) is {float(err.max()):.3f} ulp off"


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("e", [0.5, 2.5, -1.7, 13.3, 3e5])
def test_powf_within_one_ulp_on_random_arguments(e, dtype):
    # Bases from every binade, and within 1e-3 of 1, where a large exponent
    # magnifies any error of the logarithm; results beyond the range are left
    # out (x87's range is wider).
    rng = np.random.default_rng(16)
    with np.errstate(over="ignore"):
        x = np.concatenate([np.exp2(rng.uniform(-60, 60, 50_000)), 1 + rng.uniform(-1e-3, 1e-3, 50_000)]).astype(NP[dtype])
    e = NP[dtype](e)
    got = np.array(T(x.tolist(), dtype=dtype).powf(float(e)).to_list(), dtype=NP[dtype])
    with np.errstate(over="ignore"):
        exact = np.power(x.astype(np.longdouble), np.longdouble(e))
    finfo = np.finfo(NP[dtype])
    keep = (exact > np.longdouble(finfo.tiny)) & (exact < np.longdouble(finfo.max))
    ulp = np.spacing(exact[keep].astype(NP[dtype])).astype(np.longdouble)
    err = np.abs((got[keep].astype(np.longdouble) - exact[keep]) / ulp)
    assert keep.sum() > 10_000 and err.max() <= 1, f"{x[keep][err.argmax()]!r} ** {e!r} is {float(err.max()):.3f} ulp off"


@pytest.mark.parametrize("dtype", ["f64", "f32"])
def test_powf_within_one_ulp_on_hard_arguments(dtype):
    mpmath.mp.prec = 300
    for x, e in POW_HARD:
        x, e = float(NP[dtype](x)), float(NP[dtype](e))
        got = T([x] * 19, dtype=dtype).powf(e).to_list()
        exact = mpmath.power(mpmath.mpf(x), mpmath.mpf(e))
        for g in got:
            assert_within_one_ulp(g, exact, dtype, f"{x!r} ** {e!r}")


def near_top_pow_cases(dtype):
    """(x, e) whose x^e lies in the last stretch below the largest value (where
    the power used to overflow), just above it, and the largest value itself:
    x the rounded e-th root of max (1 - u), with its neighbours."""
    mpmath.mp.prec = 300
    top = mpmath.mpf(float(np.finfo(NP[dtype]).max))
    cases = [(float(np.finfo(NP[dtype]).max), 1.0)]
    for e in (1.0, 2.0, 3.0, 0.5, 7.25, -1.0, -2.0):
        for u in (0.0, 2.0 ** -60, 2.0 ** -40, 1e-9, 1e-7, 1e-6, 1.7e-6, 3e-6, 1e-5):
            with np.errstate(over="ignore"):
                root = NP[dtype](float((top * (1 - u)) ** (1 / mpmath.mpf(e))))
                near = (root, np.nextafter(root, NP[dtype](0)), np.nextafter(root, NP[dtype](math.inf)))
            for r in map(float, near):
                if not math.isfinite(r):
                    continue
                cases.append((r, e))
                if e == 3.0:
                    cases.append((-r, e))   # an odd power keeps the sign
    return cases


@pytest.mark.parametrize("dtype", ["f64", "f32"])
def test_powf_near_the_largest_value(dtype):
    mpmath.mp.prec = 300
    cases = near_top_pow_cases(dtype)
    if dtype == "f64":
        assert (1.3407807929942596e154, 2.0) in cases
    finite = 0
    for x, e in cases:
        got = T([x] * 19, dtype=dtype).powf(e).to_list()   # whole vectors and the tail
        want = correctly_rounded(mpmath.power(mpmath.mpf(x), mpmath.mpf(e)), dtype)
        finite += math.isfinite(want)
        for g in got:
            assert math.isinf(g) == math.isinf(want) and ulps_apart(g, want, dtype) <= 1, (x, e, g, want)
    assert finite > len(cases) // 2
    assert T([1.7976931348623157e308]).powf(1.0).tolist() == [1.7976931348623157e308]
    assert (T([1.3407807929942596e154]) ** 2).tolist() == [1.7976931348623155e308]


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("name, ref", [("exp", np.exp), ("ln", np.log), ("log2", np.log2), ("log10", np.log10)])
def test_exp_and_logarithms_of_special_values(name, ref, dtype):
    x = np.array([0.0, -0.0, math.inf, -math.inf, math.nan, -TINY, -2.0], dtype=NP[dtype])
    got = np.array(getattr(T(x.tolist(), dtype=dtype), name)().to_list(), dtype=NP[dtype])
    with np.errstate(all="ignore"):
        want = ref(x)
    np.testing.assert_array_equal(got, want)
    assert list(np.signbit(got[~np.isnan(got)])) == list(np.signbit(want[~np.isnan(want)]))


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("x, e", POW_SPECIAL)
def test_powf_of_special_values_follows_c_pow(x, e, dtype):
    got = T([x], dtype=dtype).powf(e).to_list()[0]
    with np.errstate(all="ignore"):
        want = float(np.power(NP[dtype](x), NP[dtype](e)))
    assert (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))


@pytest.mark.parametrize("dtype", ["i64", "i32"])
@pytest.mark.parametrize("name", [m for m, _ in MATH] + ["round", "mean", "norm"])
def test_float_only_methods_refuse_integers(name, dtype):
    with pytest.raises(TypeError, match=float_only(name, dtype)):
        getattr(T([1, 2], dtype=dtype), name)()


def test_round_floor_ceil_abs_sqrt_ln():
    r = T([0.5, 1.5, 2.5, -0.5, -2.5, 0.49999999999999994, -0.4]).round().tolist()
    assert r == [1.0, 2.0, 3.0, -1.0, -3.0, 0.0, -0.0] and math.copysign(1, r[-1]) == -1
    assert T([-1.5, 1.5]).floor().tolist() == [-2.0, 1.0] and T([-1.5, 1.5]).ceil().tolist() == [-1.0, 2.0]
    assert T([-0.0, -2.0]).abs().tolist() == [0.0, 2.0]
    assert math.isnan(T([-1.0]).sqrt().tolist()[0])
    ln = T([0.0, -1.0]).ln().tolist()
    assert ln[0] == -math.inf and math.isnan(ln[1])
    assert T([2.5], dtype="f32").round().dtype == "f32"


def test_powf_powi_clamp():
    assert T([1.0, 2.0]).powf(3).tolist() == [1.0, 8.0]
    with pytest.raises(TypeError, match=float_only("powf", "i32")):
        T([1], dtype="i32").powf(2)
    with pytest.raises(TypeError, match="^argument 'exponent': "):
        T([1], dtype="i32").powf("x")
    assert T([math.nan, math.inf, 0.0]).powi(0).tolist() == [1.0, 1.0, 1.0]
    assert T([2.0, 0.0]).powi(-1).tolist() == [0.5, math.inf]
    assert T([1.5]).powi(5).tolist() == [1.5 ** 5]
    with pytest.raises(OverflowError):
        T([1.0]).powi(2 ** 31)
    with pytest.raises(TypeError, match="^argument 'n': "):
        T([1.0]).powi(2.0)
    assert T([math.nan, -5.0, 5.0, 0.5]).clamp(-1, 1).tolist() == [-1.0, -1.0, 1.0, 0.5]
    assert T([3.0, -3.0]).clamp(1, -1).tolist() == [-1.0, -1.0]
    assert T([math.nan, -5.0, 5.0]).clamp(math.nan, 1).tolist() == [1.0, -5.0, 1.0]
    assert T([0.0], dtype="f32").clamp(0.1, 1).to_list() == [float(np.float32(0.1))]
    with pytest.raises(TypeError, match="^argument 'max': "):
        T([1.0]).clamp(0, None)


def test_apply():
    assert T([1, 2], dtype="i32").apply(lambda x: 2 * x).tolist() == [2.0, 4.0]
    assert T([1, 2], dtype="i32").apply(lambda x: 2 * x).dtype == "f64"
    assert T([5.0]).apply(lambda x: True).tolist() == [1.0]
    with pytest.raises(TypeError):
        T([1.0]).apply(lambda x: "s")
    empty = T.zeros([0, 3], "i64").apply(42)
    assert empty.dtype == "f64" and empty.shape() == [0, 3]
    calls = []

    def failing(x):
        calls.append(x)
        if len(calls) == 2:
            raise KeyError("stop")
        return x

    with pytest.raises(KeyError):
        T([1.0, 2.0, 3.0]).apply(failing)
    assert calls == [1.0, 2.0]
    with pytest.raises(TypeError):
        T([1.0]).apply(42)


# ---- reductions ----

@pytest.mark.parametrize("dtype", ["f64", "f32", "i64", "i32"])
def test_reductions_match_numpy(dtype):
    x = (np.arange(1, 11) * 3 % 7 - 2).astype(NP[dtype])
    t = T(x.tolist(), dtype=dtype)
    assert t.sum() == x.sum() and t.product() == x.prod() and t.min() == x.min() and t.max() == x.max()
    assert type(t.sum()) is (float if dtype[0] == "f" else int)
    assert t.sum_axis(0).tolist() == x.sum()


def test_reduction_edge_cases():
    assert T([2147483647, 1, -1], dtype="i32").sum() == 2147483647   # a partial sum beyond i32 is no overflow
    assert T([-2**63, -1, -1], dtype="i64").product() == -2**63
    assert T([2**62, 4, 0], dtype="i64").product() == 0 and T([65536, 0, 65536], dtype="i32").product() == 0
    s = T([]).sum()
    assert s == 0 and math.copysign(1, s) == -1
    assert T([]).product() == 1.0 and T.zeros([0], "i64").product() == 1
    assert math.isnan(T([]).mean())
    for dtype in ("f64", "i32"):
        for name in ("min", "max"):
            with pytest.raises(ValueError, match="^empty tensor$"):
                getattr(T.zeros([0], dtype), name)()
    assert T([16777216, 1, 1], dtype="f32").sum() == 16777218.0   # added in f64, rounded once
    assert math.isnan(T([math.nan, 1.0]).max()) and T([1.0, math.nan, 3.0]).max() == 3.0
    assert T([2.0, math.nan, -1.0]).min() == -1.0
    assert math.copysign(1, T([0.0, -0.0]).max()) == 1 and math.copysign(1, T([-0.0, 0.0]).max()) == -1
    assert T([1, 2], dtype="f32").mean() == 1.5
    assert T([3.0, 4.0]).norm() == 5.0 and T([]).norm() == 0.0
    for bad in (T.zeros([2, 2]), T(1.0)):
        with pytest.raises(ValueError, match="^invalid argument: nrm2: expected a 1-D tensor$"):
            bad.norm()


@pytest.mark.parametrize("call, what", [
    (lambda: T([2147483647, 1], dtype="i32").sum(), "the sum does not fit in i32"),
    (lambda: T([-2147483648, -1], dtype="i32").sum(), "the sum does not fit in i32"),
    (lambda: T([2**63 - 1, 1], dtype="i64").sum(), "the sum does not fit in i64"),
    (lambda: T([2**63 - 1] * 3, dtype="i64").sum(), "the sum does not fit in i64"),
    (lambda: T([65536, 65536], dtype="i32").product(), "the product does not fit in i32"),
    (lambda: T([2**63 - 1, 2], dtype="i64").product(), "the product does not fit in i64"),
    (lambda: T([-2**63, -1], dtype="i64").product(), "the product does not fit in i64"),
    (lambda: T([2**32] * 5, dtype="i64").product(), "the product does not fit in i64"),   # beyond 128 bits too
    (lambda: T([[2147483647, 5], [1, 6]], dtype="i32").sum_axis(0), "the sum does not fit in i32"),
    (lambda: T([[2147483647, 1], [5, 6]], dtype="i32").sum_axis(1), "the sum does not fit in i32"),
    (lambda: T([[[2**62] * 2] * 3] * 2, dtype="i64").sum_axis(1), "the sum does not fit in i64"),
])
def test_integer_sums_and_products_refuse_overflow(call, what):
    with pytest.raises(OverflowError, match=f"^integer overflow: {what}$"):
        call()


RUN = 2**20   # elements between Ctrl-C checks, each run summed on its own


@pytest.mark.parametrize("dtype, parts", [
    # partial sums (of vector lanes: elements 0 and 16 share one at every width) beyond i64 while the total is
    # in range, and a total beyond i64 that wraps back into range
    ("i64", [([2**62], 64), ([-2**62], 64), ([5], 3)]),
    ("i64", [([2**63 - 1], 31), ([-2**63], 31), ([-1], 1)]),
    ("i64", [([2**62], 1), ([0], 15), ([2**62], 1), ([-1], 1), ([0], 14)]),
    ("i64", [([-2**63], 1), ([0], 15), ([-1], 1), ([0], 15)]),
    ("i64", [([2**63 - 1], 2), ([2**63 - 1], 2), ([2], 1)]),
    # totals at the ends of the type, and one past them
    ("i64", [([2**62], 1), ([2**62 - 1], 1), ([0], 40)]),
    ("i64", [([2**62], 2), ([0], 40)]),
    ("i64", [([-2**62], 2), ([0], 41)]),
    ("i64", [([-2**62], 2), ([-1], 1), ([0], 40)]),
    # across runs: 2^20 terms of 2^43 reach 2^63, one -1 in the next run brings the total back
    ("i64", [([2**43], RUN)]),
    ("i64", [([2**43], RUN), ([-1], 1)]),
    ("i64", [([-2**43], RUN), ([-1], 1)]),
    ("i32", [([2**31 - 1], 3 * RUN + 5), ([-2**31], 3 * RUN + 5), ([2**31 - 1], 1)]),
    ("i32", [([2**31 - 1], 1), ([1], 1), ([-1], 17)]),
    ("i32", [([-2**31], 20), ([2**31 - 1], 19)]),
])
def test_integer_sums_are_exact_and_refuse_exactly_outside_the_type(dtype, parts):
    # The exact total decides, whatever the partial sums of lanes and runs did.
    x = np.concatenate([np.full(n, v[0], dtype=np.int64 if dtype == "i64" else np.int32) for v, n in parts])
    want = sum(v[0] * n for v, n in parts)
    bits = 64 if dtype == "i64" else 32
    t = T(x.tolist(), dtype=dtype)
    if -2**(bits - 1) <= want < 2**(bits - 1):
        assert t.sum() == want
    else:
        with pytest.raises(OverflowError, match=f"^integer overflow: the sum does not fit in {dtype}$"):
            t.sum()


@pytest.mark.parametrize("x", [
    np.full(10**7, 0.1, np.float32),
    np.random.default_rng(4).standard_normal(100_003).astype(np.float32) * 1e4 + 3e4,
    np.array([3e38, 3e38, -3e38], np.float32),   # a partial sum beyond f32 (the sums along axis 0 overflow)
    np.array([16777216, 1, 1], np.float32),
])
def test_f32_sum_and_mean_add_in_f64_in_storage_order(x):
    acc = np.add.accumulate(x.astype(np.float64))[-1]   # one f64 accumulator, element after element
    t = T(x.tolist(), dtype="f32")
    assert t.sum() == float(np.float32(acc)) and t.mean() == float(np.float32(acc / len(x)))
    rows = T(np.stack([x, x[::-1]]).tolist(), dtype="f32")
    assert rows.sum_axis(1).tolist() == [float(np.float32(acc)), float(np.float32(np.add.accumulate(x[::-1].astype(np.float64))[-1]))]
    with np.errstate(over="ignore"):
        pairs = (x.astype(np.float64) + x[::-1].astype(np.float64)).astype(np.float32)
    assert rows.sum_axis(0).tolist() == pairs.tolist()
    if len(x) == 10**7:
        assert t.sum() == 1000000.0 and t.mean() == float(np.float32(0.1))


def test_sum_axis():
    x = np.arange(24, dtype=np.float64).reshape(2, 3, 4)
    t = T(x.tolist())
    for axis in range(3):
        assert t.sum_axis(axis).tolist() == x.sum(axis=axis).tolist()
    with pytest.raises(ValueError, match="^axis 2 out of bounds for tensor with 2 dimensions$"):
        T.zeros([2, 2]).sum_axis(2)
    with pytest.raises(OverflowError):
        t.sum_axis(-1)
    r = T([1.0, 2.0]).sum_axis(0)
    assert r.shape() == [] and r.tolist() == 3.0


# ---- shape and selection ----

def grid(rows=3, cols=4, dtype="f64"):
    return T(np.arange(rows * cols).reshape(rows, cols).tolist(), dtype=dtype)


def test_shape_methods():
    t = grid(2, 3)
    assert t.reshape([6]).tolist() == [0, 1, 2, 3, 4, 5] and t.reshape([3, 2]).shape() == [3, 2]
    with pytest.raises(ValueError, match=r"^invalid shape \[4\]: new shape has different number of elements$"):
        t.reshape([4])
    with pytest.raises(OverflowError):
        t.reshape([-1])
    assert t.flatten().shape() == [6] and t.transpose().tolist() == [[0, 3], [1, 4], [2, 5]]
    for bad in (T([1.0]), T.zeros([1, 1, 1])):
        with pytest.raises(ValueError, match=r"^invalid argument: transpose\(\) requires a 2-D tensor; use permute\(\) "
                                             r"for higher ranks$"):
            bad.transpose()
    assert t.unsqueeze(2).shape() == [2, 3, 1] and t.unsqueeze(0).shape() == [1, 2, 3]
    with pytest.raises(ValueError, match="^axis 3 out of bounds for tensor with 2 dimensions$"):
        t.unsqueeze(3)
    assert T.zeros([1, 1]).squeeze().shape() == [] and T.zeros([2, 1, 3]).squeeze().shape() == [2, 3]
    x = np.arange(24).reshape(2, 3, 4)
    assert T(x.tolist()).permute([2, 0, 1]).tolist() == np.transpose(x, (2, 0, 1)).tolist()
    for axes, text in (([0, 0], "invalid argument: duplicate axis in permutation"),
                       ([0], "invalid argument: axes length must match tensor rank"),
                       ([2, 0], "axis 2 out of bounds for tensor with 2 dimensions")):
        with pytest.raises(ValueError, match=f"^{text}$"):
            t.permute(axes)


def test_concat_and_stack():
    a, b = grid(2, 3), grid(2, 3)
    assert T.concat([a, b], 0).shape() == [4, 3] and T.concat((a, a), 1).shape() == [2, 6]
    assert T.stack([a, b], 2).shape() == [2, 3, 2] and T.stack([a, b], 0).shape() == [2, 2, 3]
    with pytest.raises(ValueError, match="^concat requires at least one tensor$"):
        T.concat([], 0)
    with pytest.raises(ValueError, match="^stack requires at least one tensor$"):
        T.stack([], 0)
    with pytest.raises(OverflowError):
        T.concat([], -1)
    with pytest.raises(TypeError, match="^dtype mismatch: left is 'f64', right is 'i32'$"):
        T.concat([a, grid(2, 3, "i32")], 0)
    with pytest.raises(ValueError, match="^axis 3 out of bounds for tensor with 3 dimensions$"):
        T.stack([a, b], 3)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected \[2, 3\], got \[3, 3\]$"):
        T.concat([a, grid(3, 3)], 1)
    with pytest.raises(TypeError, match="^argument 'tensors': "):
        T.concat([a, [1.0]], 0)
    with pytest.raises(TypeError, match="^argument 'tensors': Can't extract `str` to `Vec`$"):
        T.stack("ab", 0)


def test_concat_keeps_items_of_a_generated_sequence_alive():
    class Fresh:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return T([float(i), 0.0])

    assert T.concat(Fresh(), 0).tolist() == [0.0, 0.0, 1.0, 0.0, 2.0, 0.0]


def test_slice_select_gather_mask():
    t = grid()
    assert t.slice([[0, 2], [1, 3, 2]]).shape() == [2, 1] and t.slice([[2, 1], [0, 4]]).shape() == [0, 4]
    np.testing.assert_array_equal(np.array(t.slice([[0, 3, 2], [1, 4]]).tolist()),
                                  np.arange(12).reshape(3, 4)[0:3:2, 1:4])
    for ranges, text in (([[0, 4], [0, 4]], r"index \[4\] out of bounds for shape \[3, 4\]"),
                         ([[0, 3, 0], [0, 4]], "invalid argument: slice step must be > 0"),
                         ([[0], [0, 4]], r"each range must be \[start, stop\] or \[start, stop, step\]"),
                         ([[0, 1]], "invalid argument: number of slice ranges must match tensor rank")):
        with pytest.raises(ValueError, match=f"^{text}$"):
            t.slice(ranges)
    with pytest.raises(OverflowError):
        t.select(0, -1)
    assert t[-1].tolist() == [8, 9, 10, 11] and t.select(1, 2).tolist() == [2, 6, 10]
    v = T([1.0, 2.0, 3.0])
    sel = v.select(0, 2)
    assert isinstance(sel, T) and sel.shape() == [] and v[2] == 3.0
    with pytest.raises(ValueError, match="^axis 2 out of bounds for tensor with 2 dimensions$"):
        t.select(2, 0)
    assert t.index_select(0, [2, 0, 2]).tolist() == [[8, 9, 10, 11], [0, 1, 2, 3], [8, 9, 10, 11]]
    assert t.index_select(0, []).shape() == [0, 4]
    with pytest.raises(ValueError, match=r"^index \[3\] out of bounds for shape \[3, 4\]$"):
        t.index_select(0, [1, 3])
    assert v.masked_select([True, False, True]).tolist() == [1.0, 3.0]
    with pytest.raises(ValueError, match="^invalid argument: mask length must equal tensor element count$"):
        v.masked_select([True, False])
    assert v.masked_select(np.array([False, True, True])).tolist() == [2.0, 3.0]
    assert v.masked_select([np.True_, False, np.False_]).tolist() == [1.0]
    with pytest.raises(TypeError, match="^argument 'mask': "):
        v.masked_select([1, 0, 1])
    with pytest.raises(TypeError, match="^argument 'mask': Can't extract `str` to `Vec`$"):
        v.masked_select("abc")


def test_get_and_set():
    t = grid(3, 4, "f32")
    t.set([1, 2], 0.1)
    assert t.get([1, 2]) == float(np.float32(0.1))
    for index in ([1], [3, 0]):
        with pytest.raises(ValueError, match=rf"^index \{index}".replace(" ", r"\s") + r" out of bounds for shape \[3, 4\]$"):
            t.get(index)
    with pytest.raises(OverflowError):
        t.get([-1, 0])
    i = grid(3, 4, "i32")
    i.set([0, 0], 1e30)
    i.set([0, 1], -2.7)
    assert i.get([0, 0]) == 2147483647 and i.get([0, 1]) == -2
    j = grid(1, 1, "i64")
    j.set([0, 0], math.nan)
    assert j.get([0, 0]) == 0
    z = T(2.0)
    z.set([], 3.0)
    assert z.get([]) == 3.0
    with pytest.raises(ValueError, match=r"^index \[2, 0\] out of bounds for shape \[2, 3\]$"):
        T.zeros([2, 3]).set([2, 0], 1.0)
    with pytest.raises(TypeError, match="^argument 'index': Can't extract `str` to `Vec`$"):
        t.set("0", 1.0)


def test_subscription():
    t = grid()
    assert t[1, 2] == t[(1, 2)] == t[[1, 2]] == 6.0 and t[-1, -1] == 11.0
    assert t[1].shape() == [4] and t[()].tolist() == t.tolist() and T(4.0)[()] == 4.0
    assert t[np.int64(2), True] == 9.0
    assert grid(2, 3, "i64")[1, 1] == 4 and type(grid(2, 3, "i64")[1, 1]) is int
    with pytest.raises(IndexError, match="^index 3 is out of bounds for axis with size 3$"):
        t[3, 0]
    with pytest.raises(IndexError, match="^index -5 is out of bounds for axis with size 3$"):
        t[-5]
    with pytest.raises(IndexError, match="^index 0 is out of bounds for axis with size 0$"):
        T.zeros([0])[0]
    for key in (slice(0, 2), None, Ellipsis, "a", 1.0, (0, slice(1, 2)), 2 ** 70, (0, [1])):
        with pytest.raises(TypeError, match="^tensor indices must be integers or tuples of integers$"):
            t[key]


@pytest.mark.parametrize("tensor, key", [(T(1.0), 0), (T(1.0), (0,)), (T([1.0, 2.0]), (0, 0)), (T.zeros([2, 2]), (0, 0, 0))])
def test_subscription_with_too_many_indices_is_an_index_error(tensor, key):
    with pytest.raises(IndexError):
        tensor[key]


# ---- sorting ----

@pytest.mark.parametrize("dtype", ["f64", "f32", "i64", "i32"])
def test_sorting_matches_numpy(dtype):
    x = (np.random.default_rng(5).permutation(50) - 20).astype(NP[dtype])
    t = T(x.tolist(), dtype=dtype)
    assert t.sort().to_list() == np.sort(x).tolist() and t.sort().dtype == dtype
    assert t.argsort() == np.argsort(x, kind="stable").tolist()
    m = x.reshape(5, 10)
    tm = T(m.tolist(), dtype=dtype)
    assert tm.sort_axis(0).tolist() == np.sort(m, axis=0).tolist()
    assert tm.sort_axis(1).tolist() == np.sort(m, axis=1).tolist()


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("n", [21, 300, 5000])
def test_argsort_puts_every_nan_last_in_input_order(n, dtype):
    rng = np.random.default_rng(n)
    x = rng.choice([-math.nan, math.nan, -math.inf, math.inf, -0.0, 0.0, 1.5, -2.0], size=n).astype(NP[dtype])
    x[rng.permutation(n)[: n // 3]] = rng.standard_normal(n // 3)
    assert np.signbit(x[np.isnan(x)]).any() and not np.signbit(x[np.isnan(x)]).all()
    got = T(x.tolist(), dtype=dtype).argsort()
    assert got == np.argsort(x, kind="stable").tolist()
    assert np.array_equal(x[got], np.asarray(T(x.tolist(), dtype=dtype).sort().to_list(), dtype=NP[dtype]),
                          equal_nan=True)


def _stable_sorted(x):
    """numpy's stable sort: NaNs last, NaNs and equal numbers (-0.0 and +0.0) in input order."""
    return x[np.argsort(x, kind="stable")]


def _bits(x):
    return x.view(f"u{x.itemsize}")


_SPECIALS = {
    "numbers": [],
    "zeros": [-0.0, 0.0],
    "nans and zeros": [-math.nan, math.nan, -0.0, 0.0],
    "everything": [-math.nan, math.nan, -0.0, 0.0, -math.inf, math.inf, "tiny", "-tiny", "max"],
}


@pytest.mark.parametrize("dtype", ["f64", "f32"])
@pytest.mark.parametrize("specials", list(_SPECIALS))
@pytest.mark.parametrize("n", [21, 22, 97, 1000, 20000])
def test_float_sort_is_the_stable_sort_bit_for_bit(n, specials, dtype):
    info = np.finfo(NP[dtype])
    named = {"tiny": float(info.smallest_subnormal), "-tiny": -3 * float(info.smallest_subnormal),
             "max": float(info.max)}
    pool = np.array([named.get(v, v) for v in _SPECIALS[specials]] + [1.5, -2.0, 0.25], dtype=NP[dtype])
    rng = np.random.default_rng(n)
    x = rng.choice(pool, size=n)
    x[rng.permutation(n)[: n // 2]] = np.round(rng.standard_normal(n // 2), 1)  # duplicates
    got = np.asarray(T(x.tolist(), dtype=dtype).sort().to_list(), dtype=NP[dtype])
    assert np.array_equal(_bits(got), _bits(_stable_sorted(x)))


@pytest.mark.parametrize("dtype", ["i64", "i32"])
@pytest.mark.parametrize("n", [21, 97, 20000])
def test_integer_sort_matches_numpy_at_the_extremes(n, dtype):
    info = np.iinfo(NP[dtype])
    rng = np.random.default_rng(n)
    x = rng.choice(np.array([info.min, info.max, -1, 0, 1], dtype=NP[dtype]), size=n)
    x[rng.permutation(n)[: n // 2]] = rng.integers(info.min, info.max, n // 2, dtype=NP[dtype], endpoint=True)
    assert T(x.tolist(), dtype=dtype).sort().to_list() == np.sort(x).tolist()


@pytest.mark.parametrize("n", [97, 20000])
def test_i64_sort_at_the_edge_of_exact_doubles(n):
    """Runs within +-2^53 may be sorted as doubles; an element beyond that must not lose its bits."""
    edge = 2**53
    rng = np.random.default_rng(n)
    x = rng.integers(-edge, edge, n, endpoint=True)
    x[rng.permutation(n)[: n // 10]] = rng.choice([-edge, edge, 1 - edge, edge - 1], n // 10)
    for beyond in (None, edge + 1, -edge - 1):
        y = x.copy()
        if beyond is not None:
            y[n // 2] = beyond
        assert T(y.tolist(), dtype="i64").sort().to_list() == np.sort(y).tolist()


def test_sorting_edge_cases():
    s = T.zeros([2, 2], "i32").sort()
    assert s.shape() == [4] and s.dtype == "i32"
    assert T([3, 1, 2]).argsort() == [1, 2, 0] and T([]).argsort() == []
    assert T(1.0).sort().shape() == [1]
    with pytest.raises(ValueError, match="^axis 1 out of bounds for tensor with 1 dimensions$"):
        T([1.0]).sort_axis(1)
    with pytest.raises(ValueError):
        T(1.0).sort_axis(0)
    # NaNs go last and no value is lost or invented.
    with_nan = [3.0, math.nan, 1.0, -2.0] * 20
    nan_sorted = T(with_nan).sort().tolist()
    assert sum(map(math.isnan, nan_sorted)) == 20 and all(map(math.isnan, nan_sorted[-20:]))
    assert sorted(v for v in nan_sorted if not math.isnan(v)) == sorted(v for v in with_nan if not math.isnan(v))


# Generated runs at lengths around every threshold of the sorts (straight
# insertion up to 20; one, two, four, eight and sixteen vectors of 8 or 16 keys for
# the sorting networks; the partitions' blocks; the pivot samples at 2^13; the
# radix sort's digits), each sorted by Tensor.sort and by sort_axis in both
# lane layouts, and compared bit for bit with numpy's stable sort (which also
# fixes where the NaNs and the zeros of either sign go; a straight insertion
# below 21). A child process runs
# them with the kernels capped by DIZIDODA_CPU, as tests/test_cpu_paths.py
# does, and reports the runs that differ and a digest of every result.
SORT_CHILD = r"""
import hashlib
import numpy as np
from dizidoda import _native

T = _native.Tensor
NP = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32}
SIZES = [2, 19, 20, 21, 22, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 258, 511, 512, 513, 1023,
         1025, 2047, 2049, 4095, 4097, 8191, 8193, 65537]
rng = np.random.default_rng(96)


def runs(dtype, n):
    t = NP[dtype]
    if dtype[0] == "f":
        v = t(1.0) if n % 2 else t(rng.standard_normal())
        near, up, down = [v], v, v
        for _ in range(3):
            up, down = np.nextafter(up, t(np.inf)), np.nextafter(down, t(-np.inf))
            near += [down, up]
        far = v / t(2)
        info = np.finfo(t)
        special = [0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, info.smallest_subnormal, -3 * info.smallest_subnormal,
                   info.max, info.min, 1.5, -2.0]
        base = rng.standard_normal(n) * 100
    else:
        info = np.iinfo(t)
        v = t(rng.integers(-1000, 1000))
        near = [v + t(d) for d in (0, -1, 1, -2, 2, -3, 3)]
        far = v - t(500)
        special = [info.min, info.max, info.min + 1, info.max - 1, -1, 0, 1]
        base = rng.integers(-10**6, 10**6, n)
    near = np.array(near, dtype=t)
    run = np.full(n, v, dtype=t)  # a long run of one value, a few neighbours and one value farther off
    at = rng.permutation(n)[: max(2, n // 64)]
    run[at] = rng.choice(near[1:], size=len(at))
    run[at[0]] = far
    yield "run", run
    yield "neighbours", rng.choice(near[: int(rng.integers(2, 8))], size=n)
    ordered = np.sort(base.astype(t))
    yield "sorted", ordered
    yield "reversed", ordered[::-1].copy()
    yield "organ pipe", np.concatenate([ordered[::2], ordered[1::2][::-1]])
    yield "all equal", np.full(n, v, dtype=t)
    mixed = rng.choice(np.array(special, dtype=t), size=n)
    mixed[rng.permutation(n)[: n // 2]] = base[: n // 2].astype(t)
    yield "specials", mixed
    if dtype[0] == "f":
        yield "zeros", rng.choice(np.array([0.0, -0.0, 0.0, v], dtype=t), size=n)


def insertion(lane):
    # Runs of up to 20 are sorted by straight insertion, where a NaN never moves and nothing moves past it.
    a = list(lane)
    for i in range(1, len(a)):
        item, j = a[i], i
        while j > 0 and item < a[j - 1]:
            a[j] = a[j - 1]
            j -= 1
        a[j] = item
    return np.array(a, dtype=lane.dtype)


def stable(x, axis=-1):
    if x.shape[axis] <= 20:
        return np.apply_along_axis(insertion, axis, x)
    return np.take_along_axis(x, np.argsort(x, axis=axis, kind="stable"), axis=axis)


def bits(x):
    return np.ascontiguousarray(x).view(f"u{x.itemsize}")


wrong, digest = [], hashlib.sha256()
for dtype in NP:
    for n in SIZES:
        for kind, x in runs(dtype, n):
            got = np.asarray(T(x.tolist(), dtype=dtype).sort().to_list(), dtype=x.dtype)
            digest.update(bits(got).tobytes())
            if not np.array_equal(bits(got), bits(stable(x))):
                wrong.append((dtype, n, kind, "sort"))
            if n > 4097:
                continue
            m = np.stack([x, x[::-1]])
            for axis, lanes in ((1, m), (0, m.T.copy())):
                got = np.asarray(T(lanes.tolist(), dtype=dtype).sort_axis(axis).tolist(), dtype=x.dtype)
                if not np.array_equal(bits(got), bits(stable(lanes, axis))):
                    wrong.append((dtype, n, kind, f"sort_axis({axis})"))
print(repr((wrong, digest.hexdigest())))
"""


def _sort_child(cap):
    return capped_child(SORT_CHILD, cap, timeout=600)


@pytest.fixture(scope="module")
def widest_sorts():
    return _sort_child(None)


@pytest.mark.parametrize("cap", [None, "avx2", "sse4.1", "sse2"])
def test_generated_runs_sort_as_the_stable_sort_at_every_width(widest_sorts, cap):
    wrong, digest = widest_sorts if cap is None else _sort_child(cap)
    assert wrong == []
    assert digest == widest_sorts[1]


# Under flush-to-zero (FTZ and DAZ set, as torch.set_flush_denormal(True) or
# a library built with fast-math does) the thread's float comparisons take
# every subnormal for a zero. The sorts (the tensor's, and the order of f64
# keys that Series and DataFrame sorts share with other libraries) must still
# order subnormals as the numbers they are and return every value with its
# bits. A child sets the mode around the sorting calls alone (tensors are made
# and read with it clear, as converting a subnormal float flushes it too) and
# compares with numpy's stable order, computed before.
FLUSHED_CHILD = r"""
import numpy as np
from dizidoda import _native, _sort_probe

T = _native.Tensor
NP = {"f64": np.float64, "f32": np.float32}


def order(x):
    if len(x) > 20:
        return np.argsort(x, kind="stable")
    # Straight insertion up to 20, where a NaN never moves and nothing moves past it.
    p = list(range(len(x)))
    for i in range(1, len(p)):
        item, j = p[i], i
        while j > 0 and x[item] < x[p[j - 1]]:
            p[j] = p[j - 1]
            j -= 1
        p[j] = item
    return np.array(p)


def bits(x):
    return np.ascontiguousarray(x).view(f"u{x.itemsize}")


rng = np.random.default_rng(102)
cases = []
for dtype, t in NP.items():
    tiny = np.finfo(t).smallest_subnormal
    subnormals = [tiny, 2 * tiny, 3 * tiny, 1000 * tiny, np.finfo(t).smallest_normal - tiny]
    pool = np.array(subnormals + [-v for v in subnormals] + [0.0, -0.0, np.nan, -np.nan, np.finfo(t).smallest_normal,
                    -np.finfo(t).smallest_normal, 1.5, -2.0, np.inf], dtype=t)
    for n in (6, 20, 21, 100, 129, 1000, 5000, 70000):
        for kind in ("subnormals and zeros", "everything"):
            x = rng.choice(pool[:12] if kind != "everything" else pool, size=n)
            m = np.stack([x, x[::-1]])
            cases.append((dtype, n, kind, x, m, T(x.tolist(), dtype=dtype), T(m.tolist(), dtype=dtype),
                          T(m.T.tolist(), dtype=dtype)))

series = [(x, _native.Series("x", x.tolist())) for dtype, n, kind, x, *_ in cases if dtype == "f64"]
frames = [(x, _native.DataFrame({"x": x.tolist()})) for dtype, n, kind, x, *_ in cases if dtype == "f64"]
# Texts that read as numbers sort by number (NaN after every other number).
texts = [(x, _native.DataFrame({"s": [repr(v) for v in x.tolist()]})) for dtype, n, kind, x, *_ in cases
         if dtype == "f64" and n <= 5000]

_sort_probe.flush_subnormals(True)
flushing = not (np.array([5e-324]) > 0)[0]
got = [(t.sort(), t.argsort(), rows.sort_axis(1), cols.sort_axis(0)) for *_, t, rows, cols in cases]
series_got = [(s.sort(), s.sort(ascending=False)) for _, s in series]
frames_got = [(f.sort_values("x").column("x"), f.lazy().sort("x").limit(10).collect().column("x"))
              for _, f in frames]
texts_got = [f.sort_values("s").column_str("s") for _, f in texts]
_sort_probe.flush_subnormals(False)

wrong = []
for (dtype, n, kind, x, m, *_), (s, a, rows, cols) in zip(cases, got):
    want = order(x)
    if not np.array_equal(bits(np.array(s.to_list(), dtype=x.dtype)), bits(x[want])):
        wrong.append((dtype, n, kind, "sort"))
    if a != want.tolist():
        wrong.append((dtype, n, kind, "argsort"))
    lanes = np.stack([x[want], m[1][order(m[1])]])
    if not np.array_equal(bits(np.array(rows.tolist(), dtype=x.dtype)), bits(lanes)):
        wrong.append((dtype, n, kind, "sort_axis(1)"))
    if not np.array_equal(bits(np.array(cols.tolist(), dtype=x.dtype)), bits(lanes.T)):
        wrong.append((dtype, n, kind, "sort_axis(0)"))
# Series.sort: NaNs last in either direction, equal numbers in input order.
for (x, _), (up, down) in zip(series, series_got):
    for direction, got_order, want in (("up", up, np.argsort(x, kind="stable")),
                                       ("down", down, np.argsort(-x, kind="stable"))):
        if not np.array_equal(bits(np.array(got_order.to_list())), bits(x[want])):
            wrong.append(("Series", len(x), direction))
# DataFrame.sort_values, and a sort cut to its first rows (which keeps only those).
for (x, _), (whole, first) in zip(frames, frames_got):
    want = x[np.argsort(x, kind="stable")]
    if not (np.array_equal(bits(np.array(whole)), bits(want))
            and np.array_equal(bits(np.array(first)), bits(want[:10]))):
        wrong.append(("DataFrame", len(x), "sort"))
for (x, _), got_texts in zip(texts, texts_got):
    want = sorted(range(len(x)), key=lambda i: (np.isnan(x[i]), 0.0 if np.isnan(x[i]) else x[i]))
    if list(got_texts) != [repr(v) for v in x[want].tolist()]:
        wrong.append(("DataFrame texts", len(x), "sort"))
print(repr((bool(flushing), wrong)))
"""


@pytest.mark.parametrize("cap", [None, "avx2", "sse4.1", "sse2"])
def test_sorts_under_flush_to_zero_keep_every_subnormal(sort_probe, cap):
    flushing, wrong = capped_child(FLUSHED_CHILD, cap)
    assert flushing  # the mode was in force: a float comparison took 5e-324 for zero
    assert wrong == []


# A McIlroy adversary ("a killer adversary for quicksort") sees the sample of
# every pivot choice before the pivot is taken and gives the sample's
# undecided elements the least values still free, so that each pivot lies
# among the least keys of its run. Against that, the quicksort hands the run
# to the radix sort after three poor steps (about 3 n keys partitioned, where
# sample places fixed in advance let it force 25 n to 56 n). The input it
# builds, sorted again, meets fresh sample places: its partitions pass over
# as many keys as those of the same values in random order, give or take
# chance.
ADVERSARY_CHILD = r"""
import numpy as np
from dizidoda import _sort_probe

out = []
for n in (5000, 100_000, 1_100_000):
    built = _sort_probe.pivot_adversary(n)
    x = np.array(built["input"])
    got, again = _sort_probe.partitioned(x.tolist())
    _, shuffled = _sort_probe.partitioned(np.random.default_rng(n).permutation(x).tolist())
    out.append((n, built["sorted"], built["partitioned"], np.array_equal(np.array(got), np.sort(x)), again,
                shuffled))
print(repr(out))
"""


@pytest.mark.parametrize("cap", [None, "avx2"])
def test_pivot_adversary_cannot_make_the_quicksort_slow(sort_probe, cap):
    for n, sorted_while_built, adaptive, sorted_again, again, shuffled in capped_child(ADVERSARY_CHILD, cap):
        assert sorted_while_built and sorted_again
        assert 0 < adaptive <= 3 * n
        assert shuffled / 1.5 <= again <= 1.5 * shuffled  # fewer: the radix sort took it over


# ---- products and linear algebra ----

def test_dot_and_matvec():
    assert T([1, 2, 3], dtype="i64").dot(T([4, 5, 6], dtype="i64")) == 32
    f = T([0.1, 0.2, 0.3], dtype="f32")
    assert f.dot(f) == float(np.float32(np.float32(np.float32(0.1) * np.float32(0.1)) + np.float32(0.2) * np.float32(0.2))
                              + np.float32(0.3) * np.float32(0.3))
    assert T([]).dot(T([])) == 0
    with pytest.raises(TypeError, match="^dtype mismatch: left is 'f64', right is 'f32'$"):
        T([1.0]).dot(T([1.0], dtype="f32"))
    with pytest.raises(ValueError, match="^invalid argument: dot: both arguments must be 1-D tensors$"):
        T.zeros([2, 2]).dot(T.zeros([2, 2]))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected \[3\], got \[2\]$"):
        T([1.0, 2, 3]).dot(T([1.0, 2]))
    with pytest.raises(TypeError, match="^argument 'other': "):
        T([1.0]).dot([1.0])
    m = T([[1, 2, 3], [4, 5, 6]], dtype="i32")
    assert m.matvec(T([1, 1, 1], dtype="i32")).tolist() == [6, 15]
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected \[3\], got \[2\]$"):
        m.matvec(T([1, 1], dtype="i32"))
    with pytest.raises(ValueError, match="^invalid argument: gemv: `a` must be a 2-D tensor \\(matrix\\)$"):
        T([1.0]).matvec(T([1.0]))


def test_det_inv_solve_lstsq():
    a = np.array([[4.0, 7.0], [2.0, 6.0]])
    t = T(a.tolist())
    assert t.det() == pytest.approx(np.linalg.det(a))
    np.testing.assert_allclose(np.array(t.inv().tolist()), np.linalg.inv(a), rtol=1e-12)
    assert T(a.tolist(), dtype="f32").inv().dtype == "f32"
    b = [1.0, 2.0]
    np.testing.assert_allclose(t.solve(T(b)).tolist(), np.linalg.solve(a, b), rtol=1e-12)
    tall = np.array([[1.0, 1.0], [1.0, 2.0], [1.0, 3.0]])
    y = [1.0, 2.0, 2.0]
    np.testing.assert_allclose(T(tall.tolist()).lstsq(T(y)).tolist(), np.linalg.lstsq(tall, y, rcond=None)[0],
                               rtol=1e-12)
    assert T(tall.tolist(), dtype="f32").lstsq(T(y, dtype="f32")).dtype == "f32"
    with pytest.raises(TypeError, match=float_only("det", "i64")):
        T([[1, 2], [3, 4]], dtype="i64").det()
    with pytest.raises(TypeError, match=float_only("inv", "i32")):
        T([[1, 2], [3, 4]], dtype="i32").inv()
    with pytest.raises(ValueError, match="^singular matrix$"):
        T([[1.0, 2.0], [2.0, 4.0]]).det()
    with pytest.raises(ValueError, match="^invalid argument: LU decomposition requires a square matrix$"):
        T.zeros([2, 3]).det()
    with pytest.raises(TypeError, match="^dtype mismatch: left is 'i32', right is 'f64'$"):
        T([[1]], dtype="i32").solve(T([1.0]))
    with pytest.raises(TypeError, match=float_only("solve", "i32")):
        T([[1]], dtype="i32").solve(T([1], dtype="i32"))
    with pytest.raises(TypeError, match=float_only("lstsq", "i64")):
        T([[1]], dtype="i64").lstsq(T([1], dtype="i64"))
