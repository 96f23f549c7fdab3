"""QR, least squares and LU across the whole floating-point range: a matrix scaled by 2^k gives
results scaled by 2^k bit for bit wherever they are representable, and a refusal where they are
not; and the statistics built on them (Kalman update, Welch's test, linear regression) give the
same answers in any units."""
from fractions import Fraction

import mpmath
import numpy as np
import pytest
import scipy.linalg
import scipy.stats

from conftest import raises
from dizidoda import _native
from helpers import arr, require, tensor

T = _native.Tensor
la = _native.linalg
stats = _native.stats


def _graded(m, n, seed):
    # Columns three decades apart, magnitudes kept away from 0 so that every entry
    # times 2^-1000 is still a normal number.
    rng = np.random.default_rng(seed)
    return np.sign(rng.standard_normal((m, n))) * (1.0 + rng.random((m, n))) * np.logspace(0, -3, n)


MATRICES = {
    "3x2": np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]),
    "tall 5x3": np.random.default_rng(1).standard_normal((5, 3)),
    "graded 30x6": _graded(30, 6, 3),
    "blocked 40x35": np.random.default_rng(4).standard_normal((40, 35)),
}
POWERS = [-1000, -800, -520, -300, 300, 520, 800, 1000]


def _scaled(a, k):
    out = np.ldexp(a, k)
    assert np.array_equal(np.ldexp(out, -k), a), "the fixture must stay exact at this scale"
    return out


def _same(x, y):
    return np.array_equal(np.asarray(x), np.asarray(y))


@pytest.mark.parametrize("k", POWERS)
@pytest.mark.parametrize("name", MATRICES)
def test_qr_and_lstsq_scale_exactly_over_the_whole_range(name, k):
    a = MATRICES[name]
    b = np.linspace(-1.0, 2.0, a.shape[0])
    q1, qk = la.QR.decompose(tensor(a)), la.QR.decompose(tensor(_scaled(a, k)))
    assert _same(arr(qk.q()), arr(q1.q()))
    assert _same(arr(qk.r()), np.ldexp(arr(q1.r()), k))
    assert qk.is_full_rank() and q1.is_full_rank()
    x1 = arr(la.lstsq(tensor(a), tensor(b)))
    assert _same(arr(la.lstsq(tensor(_scaled(a, k)), tensor(b))), np.ldexp(x1, -k))
    assert _same(arr(la.lstsq(tensor(_scaled(a, k)), tensor(_scaled(b, k)))), x1)
    assert _same(arr(qk.solve(tensor(b))), np.ldexp(x1, -k))
    np.testing.assert_allclose(x1, np.linalg.lstsq(a, b, rcond=None)[0], rtol=1e-12, atol=1e-13)


def test_rank_deficiency_is_found_at_every_scale():
    dup = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]])
    for k in (-1070, -1000, -400, 0, 400, 1000):
        qr = la.QR.decompose(tensor(_scaled(dup, k)))
        assert not qr.is_full_rank() and arr(qr.r())[1, 1] == 0.0


@pytest.mark.parametrize("k", [-120, -90, -70, 70, 90, 120])
def test_f32_lstsq_scales_exactly_over_the_whole_range(k):
    a = np.random.default_rng(9).standard_normal((30, 4)).astype(np.float32)
    b = np.arange(30, dtype=np.float32)
    f32 = lambda x: T(np.asarray(x, dtype=np.float32).tolist(), dtype="f32")
    x1 = np.array(f32(a).lstsq(f32(b)).tolist(), dtype=np.float32)
    got = np.array(f32(np.ldexp(a, k)).lstsq(f32(b)).tolist(), dtype=np.float32)
    assert _same(got, np.ldexp(x1, -k).astype(np.float32))
    # Entries up to 1e19 (2^63): their squares leave single precision.
    big = (np.random.default_rng(2).random((30, 4)) * 1e19).astype(np.float32)
    want = np.linalg.lstsq(big.astype(np.float64), b.astype(np.float64), rcond=None)[0]
    np.testing.assert_allclose(np.array(f32(big).lstsq(f32(b)).tolist()), want, rtol=1e-5)


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e160, 1e300])
def test_qr_of_matrices_whose_squares_leave_the_range(scale):
    a = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]])
    b = np.array([1.0, 2.0, 3.0])
    qr = la.QR.decompose(tensor(a * scale))
    assert qr.is_full_rank()
    r = arr(qr.r())[:2]
    np.testing.assert_allclose(np.abs(r), np.abs(np.linalg.qr(a)[1]) * scale, rtol=1e-14)
    want = np.linalg.lstsq(a, b, rcond=None)[0] / scale
    np.testing.assert_allclose(arr(la.lstsq(tensor(a * scale), tensor(b))), want, rtol=1e-13)
    np.testing.assert_allclose(arr(qr.solve(tensor(b * scale))), want * scale, rtol=1e-13)


def test_results_beyond_the_range_are_refused():
    # R's column length, 2.1e308, is past the largest number; Q and the solution are not.
    qr = la.QR.decompose(tensor([[1.5e308], [1.5e308]]))
    with raises(ValueError, "QR: R overflows the floating-point range", whole=True):
        qr.r()
    np.testing.assert_allclose(arr(qr.q()), np.array([[-1.0, -1.0], [-1.0, 1.0]]) / np.sqrt(2.0), rtol=1e-15)
    assert arr(qr.solve(tensor([1.5e308, 1.5e308]))).tolist() == [pytest.approx(1.0, rel=1e-15)]
    cases = [
        (lambda: la.lstsq(tensor([[1e-300], [1e-300]]), tensor([1e300, 1e300])),
         "QR solve: the solution overflows the floating-point range"),
        (lambda: la.det(tensor(np.eye(3) * 1e200)), "determinant overflows the floating-point range"),
        (lambda: la.det(tensor(np.eye(3) * 1e-200)), "determinant underflows the floating-point range"),
        (lambda: la.LU.decompose(tensor(np.eye(2) * 1e200)).det(), "determinant overflows the floating-point range"),
        (lambda: T([[1e20, 0.0], [0.0, 1e20]], dtype="f32").det(), "determinant overflows the floating-point range"),
        # Growth 2^59 from entries of 2^969, which need no scaling.
        (lambda: la.inv(tensor(_wilkinson(60) * 2.0 ** 969)), "LU: the factors overflow the floating-point range"),
        (lambda: la.solve(tensor([[1e-300]]), tensor([1e300])), "solve: the solution overflows the floating-point range"),
        (lambda: la.inv(tensor([[1e-320]])), "inverse overflows the floating-point range"),
    ]
    for call, text in cases:
        with raises(ValueError, text, whole=True):
            call()
    # Factored at 1, a matrix of entries near the largest number has an inverse in range.
    assert arr(la.inv(tensor([[1e308, 1e308], [-1e308, 1e308]]))).tolist() == [[5e-309, -5e-309], [5e-309, 5e-309]]


def _wilkinson(n):
    # Partial pivoting's worst growth: 1 on the diagonal and in the last column, -1 below.
    w = np.tril(-np.ones((n, n)), -1) + np.eye(n)
    w[:, -1] = 1.0
    return w


def test_determinant_whose_partial_products_leave_the_range():
    # 1e200 · 1e200 overflows on the way to 1e200; 1e-200 · 1e-200 underflows on the way to 1e-200.
    assert la.det(tensor(np.diag([1e200, 1e200, 1e-200]))) == pytest.approx(1e200, rel=1e-15)
    assert la.det(tensor(np.diag([1e-200, 1e-200, 1e200]))) == pytest.approx(1e-200, rel=1e-15)
    # Non-finite entries still spread rather than raise.
    assert np.isnan(la.det(tensor([[np.nan, 1.0], [1.0, 1.0]])))


LU_MATRICES = {"5x5": np.random.default_rng(21).standard_normal((5, 5)) + 3 * np.eye(5),
               "blocked 60x60": np.random.default_rng(22).standard_normal((60, 60)) + 8 * np.eye(60)}


@pytest.mark.parametrize("k", [-1000, -520, -60, 60, 520, 1000])
@pytest.mark.parametrize("name", LU_MATRICES)
def test_lu_scales_exactly_over_the_whole_range(name, k):
    a = LU_MATRICES[name]
    n = a.shape[0]
    b = np.linspace(-1.0, 2.0, n)
    ak = tensor(_scaled(a, k))
    assert _same(arr(la.inv(ak)), np.ldexp(arr(la.inv(tensor(a))), -k))
    assert _same(arr(la.solve(ak, tensor(b))), np.ldexp(arr(la.solve(tensor(a), tensor(b))), -k))
    lu1, luk = la.LU.decompose(tensor(a)), la.LU.decompose(ak)
    assert _same(arr(luk.l()), arr(lu1.l())) and _same(arr(luk.u()), np.ldexp(arr(lu1.u()), k))
    with np.errstate(over="ignore"):
        want = np.ldexp(la.det(tensor(a)), n * k)
    if np.isfinite(want) and want != 0.0:
        assert la.det(ak) == want
    else:
        with raises(ValueError, "determinant", whole=False):
            la.det(ak)


@pytest.mark.parametrize("scale", [1e-14, 2.0 ** -60, 2.0 ** -1000, 1e300])
def test_lu_solves_a_well_conditioned_matrix_of_any_scale(scale):
    a = np.array([[2.0, 1.0, 0.5], [1.0, 3.0, -1.0], [0.5, -1.0, 4.0]]) * scale
    b = np.array([1.0, -2.0, 0.5]) * scale
    np.testing.assert_allclose(arr(la.solve(tensor(a), tensor(b))), np.linalg.solve(a, b), rtol=1e-14)
    np.testing.assert_allclose(arr(la.inv(tensor(a))), np.linalg.inv(a), rtol=1e-14)
    f32 = T((a / scale * np.float32(2.0 ** -60)).tolist(), dtype="f32")
    np.testing.assert_allclose(np.array(f32.inv().tolist()), np.linalg.inv(a / scale) * 2.0 ** 60, rtol=1e-5)


@pytest.mark.parametrize("a", [[[0.0]], [[1.0, 2.0], [2.0, 4.0]], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]],
                               [[1.0, 1.0], [1.0, 1.0 + 2.0 ** -52]], [[0.0, 0.0], [0.0, 1.0]]])
@pytest.mark.parametrize("k", [-1000, -60, 0, 60, 1000])
def test_singular_matrices_stay_singular_at_every_scale(a, k):
    with raises(ValueError, "singular matrix", whole=True):
        la.inv(tensor(np.ldexp(np.array(a), k)))


# One equation (a row) or one unknown (a column) in other units, as pascals beside bars.
UNITS = {"3x3": np.array([[4.0, 1.0, 2.0], [1.0, 3.0, 0.5], [2.0, 0.5, 5.0]]),
         "blocked 60x60": (np.random.default_rng(23).standard_normal((60, 60)) + 8 * np.eye(60)) / 8}


@pytest.mark.parametrize("dtype, k", [("f64", k) for k in (-250, -120, -13, 14, 120, 250)] +
                         [("f32", k) for k in (-30, -5, 5, 30)])
@pytest.mark.parametrize("axis", ["row", "column"])
@pytest.mark.parametrize("name", UNITS)
def test_lu_of_a_row_or_column_in_other_units(name, axis, dtype, k):
    f32 = dtype == "f32"
    a0 = UNITS[name].astype(np.float32).astype(float) if f32 else UNITS[name]
    n = len(a0)
    b0 = np.linspace(-1.0, 2.0, n).astype(np.float32).astype(float)
    rtol = 1e-4 if f32 else 1e-12
    x0, inv0, det0 = np.linalg.solve(a0, b0), np.linalg.inv(a0), np.linalg.det(a0)
    make = (lambda v: T(np.asarray(v, dtype=np.float32).ravel().tolist(), shape=list(np.shape(v)), dtype="f32")) \
        if f32 else tensor
    for i in (0, n - 1):
        d = np.ones(n)
        d[i] = 10.0 ** k
        a = d[:, None] * a0 if axis == "row" else a0 * d
        b = d * b0 if axis == "row" else b0
        x, inv = arr(make(a).solve(make(b))), arr(make(a).inv())
        # Undone, the scaling gives the unscaled answers.
        x, inv = (x, inv * d) if axis == "row" else (x * d, d[:, None] * inv)
        np.testing.assert_allclose(x, x0, rtol=0, atol=rtol * np.abs(x0).max())
        np.testing.assert_allclose(inv, inv0, rtol=0, atol=rtol * np.abs(inv0).max())
        assert make(a).det() / 10.0 ** k == pytest.approx(det0, rel=rtol)


# Ill-conditioned families on either side of the precision of each dtype: the last order solved
# (to a backward error below n·eps) and the first refused as singular (None: solved up to 30),
# where the estimate of the componentwise condition ρ(|A⁻¹|·|A|) reaches 0.4 / eps, at every
# order alike, or where the answer to a right-hand side in the rows' own units cannot be brought
# within the bound (f64 Pascal 18: ρ·eps 0.36, most random b refused by solve's own check, so
# inv and det refuse it too). A triangular matrix (ρ = 1) is solved at any order.
def _typed(v, dtype):
    v = np.asarray(v, dtype=np.float32 if dtype == "f32" else np.float64)
    return T(v.ravel().astype(float).tolist(), shape=list(v.shape), dtype=dtype)


FAMILIES = {"pascal": lambda n: scipy.linalg.pascal(n, exact=False),
            "lower pascal": lambda n: scipy.linalg.pascal(n, kind="lower", exact=False),
            "inverse pascal": lambda n: scipy.linalg.invpascal(n, exact=False),
            "hilbert": scipy.linalg.hilbert}


@pytest.mark.parametrize("family, dtype, solved, singular", [
    ("pascal", "f64", 17, 18), ("lower pascal", "f64", 30, None), ("inverse pascal", "f64", 17, 18),
    ("hilbert", "f64", 11, 12),
    ("pascal", "f32", 8, 9), ("lower pascal", "f32", 30, None), ("inverse pascal", "f32", 8, 9),
    ("hilbert", "f32", 5, 6),
])
def test_lu_verdicts_of_ill_conditioned_families(family, dtype, solved, singular):
    npdt = np.float32 if dtype == "f32" else np.float64
    a = np.asarray(FAMILIES[family](solved), dtype=npdt).astype(float)
    b = np.linspace(-1.0, 2.0, solved).astype(npdt).astype(float)
    x = arr(_typed(a, dtype).solve(_typed(b, dtype)))
    scale = np.abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max()
    assert np.abs(a @ x - b).max() <= solved * np.finfo(npdt).eps * scale
    if singular is not None:
        a = _typed(FAMILIES[family](singular), dtype)
        for f in (lambda: a.solve(_typed(np.ones(singular), dtype)), a.inv, a.det):
            with raises(ValueError, "singular matrix", whole=True):
                f()


# The last Hilbert order each dtype solves (condition 1.6e13 and 1.6e4) keeps being solved, to
# within its condition, with any one row or column in other units.
@pytest.mark.parametrize("dtype, n, ks", [("f64", 10, (-250, -100, -20, 20, 100, 250)),
                                          ("f32", 4, (-30, -10, 10, 30))])
def test_lu_of_an_ill_conditioned_matrix_with_a_row_or_column_in_other_units(dtype, n, ks):
    npdt = np.float32 if dtype == "f32" else np.float64
    a0 = scipy.linalg.hilbert(n).astype(npdt).astype(float)
    b0 = np.linspace(-1.0, 2.0, n).astype(npdt).astype(float)
    x0 = np.linalg.solve(a0, b0)
    tol = np.linalg.cond(a0) * np.finfo(npdt).eps * np.abs(x0).max()
    for axis in ("row", "column"):
        for i in range(n):
            for k in ks:
                d = np.ones(n)
                d[i] = 10.0 ** k
                a = d[:, None] * a0 if axis == "row" else a0 * d
                x = arr(_typed(a, dtype).solve(_typed(d * b0 if axis == "row" else b0, dtype)))
                np.testing.assert_allclose(x if axis == "row" else x * d, x0, rtol=0, atol=tol)


def _componentwise_backward_error(a, x, b):
    # max_i |b - A·x|_i / (|A|·|x| + |b|)_i, in long double.
    a, x, b = (np.asarray(v, dtype=np.longdouble) for v in (a, x, b))
    return float(np.max(np.abs(b - a @ x) / (np.abs(a) @ np.abs(x) + np.abs(b))))


# Several equations in opposite units, and unknowns too: the matrix is factored equilibrated, so
# every answer is the unscaled one, scaled back.
B3 = np.array([[4.0, 1.0, 2.0], [1.0, 3.0, 0.5], [2.0, 0.5, 5.0]])


@pytest.mark.parametrize("dtype, rows, cols", [
    ("f32", [1e-25, 1e25, 1.0], [1.0, 1.0, 1.0]), ("f64", [1e-170, 1e170, 1.0], [1.0, 1.0, 1.0]),
    ("f32", [2.0 ** -80, 2.0 ** 60, 2.0 ** 17], [2.0 ** 30, 2.0 ** -45, 1.0]),
    ("f64", [2.0 ** -540, 2.0 ** 480, 2.0 ** 3], [2.0 ** -400, 2.0 ** 500, 2.0 ** -20]),
])
def test_lu_with_rows_and_columns_in_opposite_units(dtype, rows, cols):
    npdt = np.float32 if dtype == "f32" else np.float64
    r, c = np.array(rows), np.array(cols)
    a = (r[:, None] * B3 * c).astype(npdt).astype(float)
    b = (r * (B3 @ [1.0, -2.0, 3.0])).astype(npdt).astype(float)
    # the stored scales, which are exact for powers of two and rounded for powers of ten
    rs, cs = a[:, 0] / B3[:, 0] / c[0], a[0] / B3[0] / r[0]
    rtol = 1e-5 if dtype == "f32" else 1e-13
    m = _typed(a, dtype)
    np.testing.assert_allclose(arr(m.solve(_typed(b, dtype))) * cs, [1.0, -2.0, 3.0], rtol=rtol)
    np.testing.assert_allclose(cs[:, None] * arr(m.inv()) * rs, np.linalg.inv(B3), rtol=0, atol=rtol)
    assert m.det() / np.prod(rs) / np.prod(cs) == pytest.approx(44.0, rel=rtol)
    if dtype == "f64":
        # The factors come back in the matrix's own units, P·A = L·U, or are refused where the rows'
        # units, 1e340 apart, meet in one entry of L (beyond the range, or below it).
        lu = la.LU.decompose(tensor(a))
        if rows[0] == 1e-170:
            with raises(ValueError, "LU: the factors ", whole=False):
                lu.l()
        else:
            np.testing.assert_allclose(arr(lu.l()) @ arr(lu.u()), arr(lu.p()) @ a, rtol=1e-15)


def test_lu_under_row_and_column_scales_by_powers_of_two():
    rng = np.random.default_rng(29)
    for dtype, k in (("f64", 450), ("f32", 50)):
        npdt = np.float32 if dtype == "f32" else np.float64
        for n in (5, 60):
            a0 = (rng.standard_normal((n, n)) / np.sqrt(n) + np.eye(n)).astype(npdt).astype(float)
            b0 = rng.standard_normal(n).astype(npdt).astype(float)
            m0 = _typed(a0, dtype)
            x0, inv0, det0 = arr(m0.solve(_typed(b0, dtype))), arr(m0.inv()), m0.det()
            tol = 100 * n * np.finfo(npdt).eps * np.linalg.cond(a0)
            for _ in range(4):
                # opposite directions whose sum keeps the determinant in range
                er = rng.integers(-k, k + 1, n)
                ec = -rng.permutation(er) + rng.integers(-3, 4, n)
                m = _typed(np.ldexp(a0, er[:, None] + ec), dtype)
                x = np.ldexp(arr(m.solve(_typed(np.ldexp(b0, er), dtype))), ec)
                inv = np.ldexp(arr(m.inv()), ec[:, None] + er)
                np.testing.assert_allclose(x, x0, rtol=0, atol=tol * np.abs(x0).max())
                np.testing.assert_allclose(inv, inv0, rtol=0, atol=tol * np.abs(inv0).max())
                assert np.ldexp(m.det(), -int(er.sum() + ec.sum())) == pytest.approx(det0, rel=tol)


# Singular in exact arithmetic (integer rank n - 1), rows in units 2^-K … 2^K: refused, or answered
# to a backward error of rounding only.
@pytest.mark.parametrize("dtype, k", [("f32", 0), ("f32", 100), ("f64", 0), ("f64", 700)])
def test_lu_of_matrices_singular_in_exact_arithmetic_with_rows_in_any_units(dtype, k):
    npdt = np.float32 if dtype == "f32" else np.float64
    rng = np.random.default_rng(47 + k)
    for n in (3, 8, 20, 47):
        for _ in range(3):
            a = rng.integers(-9, 10, (n, n)).astype(float)
            a[-1] = rng.integers(1, 4, n - 1) @ a[:-1]
            d = np.ldexp(1.0, rng.integers(-k, k + 1, n))
            a, b = (d[:, None] * a[rng.permutation(n)]), d * rng.integers(-9, 10, n)
            try:
                x = arr(_typed(a, dtype).solve(_typed(b, dtype)))
            except ValueError as e:
                assert str(e) == "singular matrix"
                continue
            assert _componentwise_backward_error(a, x, b) <= n * np.finfo(npdt).eps


# Rows and columns in their own units at once, 2^a_i and 2^b_j: the verdict is the unscaled one
# and x, scaled back, the unscaled x to within the condition, or within 10 times as close as
# LAPACK's partial pivoting on the same scaled system comes (a long band whose rows lie far apart
# pivots on entries that are small in their own units). A permutation plus noise with its rows far apart
# pivots on the noise, in LAPACK (errors up to 1e41 here) as here: its verdict alone is checked.
def _arrow(n):
    a = 4.0 * np.eye(n)
    a[0, :], a[:, 0], a[0, 0] = 1.0, 1.0, n
    return a


def _permutation_like(n):
    p = np.eye(n)[np.random.default_rng(n).permutation(n)]
    return p + 1e-9 * (1.0 - p)


UNIT_FAMILIES = {
    "dense": lambda n: np.random.default_rng(n).standard_normal((n, n)) + np.sqrt(n) * np.eye(n),
    "band": lambda n: 3.0 * np.eye(n) + np.eye(n, k=1) - np.eye(n, k=-1),
    "lower triangular": lambda n: np.tril(np.random.default_rng(n).standard_normal((n, n))) + 3.0 * np.eye(n),
    "permutation-like": _permutation_like,
    "arrow": _arrow,
    "hilbert": scipy.linalg.hilbert,
}


def _unit_cases():
    for family, n in [("dense", 12), ("dense", 60), ("band", 12), ("band", 40), ("lower triangular", 12),
                      ("permutation-like", 7), ("permutation-like", 40), ("arrow", 20), ("hilbert", 4),
                      ("hilbert", 11)]:
        for dtype, k in [("f64", 60), ("f64", 500), ("f32", 30)]:
            yield family, n, dtype, k


@pytest.mark.parametrize("family, n, dtype, k", _unit_cases())
def test_lu_with_rows_and_columns_in_their_own_units(family, n, dtype, k):
    npdt = np.float32 if dtype == "f32" else np.float64
    rng = np.random.default_rng(n * 1000 + k)
    a0 = np.asarray(UNIT_FAMILIES[family](n), dtype=npdt).astype(float)
    x_true = np.linspace(-1.0, 2.0, n)
    b0 = (a0 @ x_true).astype(npdt).astype(float)

    def attempt(a, b):
        try:
            return arr(_typed(a, dtype).solve(_typed(b, dtype)))
        except ValueError as e:
            assert str(e) == "singular matrix"
            return None

    x0 = attempt(a0, b0)
    tol = 100 * n * np.finfo(npdt).eps * np.linalg.cond(a0, np.inf) * (1.0 if x0 is None else np.abs(x0).max())
    for _ in range(4):
        er, ec = rng.integers(-k, k + 1, n), rng.integers(-k // 2, k // 2 + 1, n)
        a, b = np.ldexp(a0, er[:, None] + ec), np.ldexp(b0, er)
        x = attempt(a, b)
        assert (x is None) == (x0 is None)
        if x0 is not None and family != "permutation-like":
            lapack = np.ldexp(scipy.linalg.lu_solve(scipy.linalg.lu_factor(a.astype(npdt)), b.astype(npdt)), ec)
            bound = max(tol, 10 * np.abs(lapack - x0).max())
            np.testing.assert_allclose(np.ldexp(x, ec), x0, rtol=0, atol=bound)


# A permutation plus noise of 1e-9 with columns 2^±20 apart: column scales read first give the
# unscaled matrix back, so the noise never becomes a row's largest entry.
@pytest.mark.parametrize("dtype, n", [("f32", 4), ("f32", 7), ("f64", 4), ("f64", 7)])
def test_lu_of_a_permutation_with_noise_and_columns_in_other_units(dtype, n):
    p = np.eye(n)[np.roll(np.arange(n), 1)]
    c = np.ldexp(1.0, np.resize([20, -20], n))
    a = (p + 1e-9 * (1.0 - p)) * c
    a = a.astype(np.float32 if dtype == "f32" else np.float64).astype(float)
    x_true = np.arange(1.0, n + 1)
    x = arr(_typed(a, dtype).solve(_typed(a @ (x_true / c), dtype))) * c
    np.testing.assert_allclose(x, x_true, rtol=0, atol=4 * n * np.finfo(np.float64).eps)


# Gaussian random systems are far from singular at every order (ρ grows about as n): solved to a
# backward error of rounding, with their rows and columns in any units too.
@pytest.mark.parametrize("dtype, k", [("f32", 0), ("f32", 30), ("f64", 0), ("f64", 200)])
def test_lu_solves_random_systems_of_any_order(dtype, k):
    npdt = np.float32 if dtype == "f32" else np.float64
    rng = np.random.default_rng(k + 5)
    for n in (10, 100, 300, 600):
        er, ec = rng.integers(-k, k + 1, n), rng.integers(-k, k + 1, n)
        a = np.ldexp(rng.standard_normal((n, n)).astype(npdt).astype(float), er[:, None] + ec)
        b = np.ldexp(rng.standard_normal(n).astype(npdt).astype(float), er)
        x = arr(_typed(a, dtype).solve(_typed(b, dtype)))
        assert _componentwise_backward_error(a, x, b) <= 10 * n * np.finfo(npdt).eps


# Singular in exact arithmetic with rows and columns in their own units: refused whatever the units.
@pytest.mark.parametrize("dtype, k", [("f64", 100), ("f64", 400), ("f32", 30)])
def test_lu_refuses_singular_matrices_with_rows_and_columns_in_any_units(dtype, k):
    rng = np.random.default_rng(k)
    cases = [np.array([[1.0, 2.0], [2.0, 4.0]])]
    for n in (5, 40):
        a = rng.integers(-9, 10, (n, n)).astype(float)
        a[-1] = rng.integers(1, 4, n - 1) @ a[:-1]
        cases.append(a[rng.permutation(n)])
    # A product of rank n - 1 formed in the working precision, and a repeated column.
    npdt = np.float32 if dtype == "f32" else np.float64
    cases.append((rng.standard_normal((60, 59)).astype(npdt) @ rng.standard_normal((59, 60)).astype(npdt)).astype(float))
    a = rng.standard_normal((30, 30))
    a[:, 7] = a[:, 19]
    cases.append(a)
    for a in cases:
        n = len(a)
        for _ in range(3):
            er, ec = rng.integers(-k, k + 1, n), rng.integers(-k, k + 1, n)
            m = _typed(np.ldexp(a, er[:, None] + ec), dtype)
            for call in (lambda: m.solve(_typed(np.ones(n), dtype)), m.inv, m.det):
                with raises(ValueError, "singular matrix", whole=True):
                    call()


def _numpy_kalman_step(x, p, f, q, h, r, z):
    x, p = f @ x, f @ p @ f.T + q
    gain = p @ h.T @ np.linalg.inv(h @ p @ h.T + r)
    return x + gain @ (z - h @ x), (np.eye(len(x)) - gain @ h) @ p


@pytest.mark.parametrize("metres_per_unit", [1.0, 1e-9])
def test_kalman_filter_with_a_nanometre_measurement_in_any_unit(metres_per_unit):
    # A stage position measured to 1 nm: R is 1e-18 in metres.
    u = metres_per_unit
    f = np.array([[1.0, 1e-3], [0.0, 1.0]])
    q = np.diag([1e-9, 1e-9]) ** 2 / u ** 2
    h = np.array([[1.0, 0.0]])
    r = np.array([[1e-18]]) / u ** 2
    x, p = np.zeros(2), np.eye(2) * (1e-6 / u) ** 2
    k = stats.KalmanFilter(2, [0.0, 0.0], p.ravel().tolist())
    for z in (np.arange(20) * 2e-9 + np.random.default_rng(5).normal(0.0, 1e-9, 20)) / u:
        x, p = _numpy_kalman_step(x, p, f, q, h, r, np.array([z]))
        k.predict(f.ravel().tolist(), q.ravel().tolist())
        got = k.update([float(z)], h.ravel().tolist(), r.ravel().tolist())
        np.testing.assert_allclose(got, x, rtol=1e-12)


WELCH = [(np.random.default_rng(31).normal(0.0, 1.0, 10), np.random.default_rng(32).normal(0.5, 2.0, 13)),
         (np.random.default_rng(33).normal(3.0, 1.0, 200), np.random.default_rng(34).normal(3.1, 0.5, 150))]


@pytest.mark.parametrize("scale", [2.0 ** 40, 2.0 ** -40, 2.0 ** 300, 2.0 ** -300, 1e9, 1e-9])
@pytest.mark.parametrize("pair", [0, 1])
def test_welch_t_test_in_any_units(pair, scale):
    x, y = WELCH[pair]
    plain = stats.ttest_ind(x.tolist(), y.tolist())
    got = stats.ttest_ind((x * scale).tolist(), (y * scale).tolist())
    exact = np.log2(scale) == round(np.log2(scale))
    for key in ("statistic", "p_value", "df"):
        assert got[key] == (plain[key] if exact else pytest.approx(plain[key], rel=1e-12))


def _exact_welch(x, y):
    # Statistic and degrees of freedom of the given doubles in rational arithmetic.
    def moments(v):
        v = [Fraction(t) for t in v]
        mean = sum(v) / len(v)
        return mean, sum((t - mean) ** 2 for t in v) / (len(v) - 1) / len(v)
    (mx, ax), (my, ay) = moments(x), moments(y)
    v = ax + ay
    df = v * v / (ax * ax / (len(x) - 1) + ay * ay / (len(y) - 1))
    return float(mx - my) / np.sqrt(float(v)), float(df)


@pytest.mark.parametrize("offset", [1e3, 1e5, 1e7])
@pytest.mark.parametrize("pair", [0, 1])
def test_welch_t_test_under_an_offset(pair, offset):
    x, y = WELCH[pair][0] + offset, WELCH[pair][1] + offset
    got = stats.ttest_ind(x.tolist(), y.tolist())
    t, df = _exact_welch(x, y)
    assert got["statistic"] == pytest.approx(t, rel=1e-14) and got["df"] == pytest.approx(df, rel=1e-14)
    assert got["p_value"] == pytest.approx(2 * scipy.stats.t.sf(abs(t), df), rel=1e-10)
    # scipy's own mean loses digits to the offset: up to 1.4e-8 of the statistic at 1e7.
    want = scipy.stats.ttest_ind(x, y, equal_var=False)
    assert got["statistic"] == pytest.approx(want.statistic, rel=1e-7)
    assert got["df"] == pytest.approx(want.df, rel=1e-7)


@pytest.mark.parametrize("scale", [1e-300, 2.0 ** -40, 2.0 ** 40, 1e300])
def test_linear_regression_in_any_units(scale):
    datasets = require("sklearn.datasets")
    x, y = datasets.load_breast_cancer(return_X_y=True)
    plain = _native.LinearRegression()
    plain.fit(tensor(x), tensor(y))
    model = _native.LinearRegression()
    model.fit(tensor(x * scale), tensor(y))
    want = arr(plain.predict(tensor(x)))
    np.testing.assert_allclose(arr(model.predict(tensor(x * scale))), want, rtol=1e-9, atol=1e-9)
    peer = require("sklearn.linear_model").LinearRegression().fit(x, y).predict(x)
    np.testing.assert_allclose(want, peer, rtol=1e-9, atol=1e-9)


# Every answer is checked by its componentwise backward error and the verdict does not grow with
# n. A row one rounding from a combination of others (ρ·eps of 2.5 or more at any order) is refused
# by solve, inv and det, plain, permuted and in any units; a triangle is solved by substitution,
# whatever order its rows and columns come in; a band of condition 2 whose rows and columns lie
# far apart, and a permutation plus noise in units 10^k, are solved to rounding.
def _near_dependent(dtype, n, how):
    npdt = np.float32 if dtype == "f32" else np.float64
    a = np.random.default_rng(n).standard_normal((n, n)).astype(npdt)
    a[-1] = {"sum": a[0] + a[1], "tenth": a[0] * npdt(0.1), "repeat": a[0]}[how]
    return a.astype(float)


def _band(n):
    return 3.0 * np.eye(n) + np.eye(n, k=1) - np.eye(n, k=-1)


def _pascal_lower(n):
    return scipy.linalg.pascal(n, kind="lower", exact=False)


def _perm_like7(n):
    p = np.eye(n)[np.random.default_rng(3).permutation(n)]
    return p + 1e-9 * np.random.default_rng(4).standard_normal((n, n)) * (1.0 - p)


@pytest.mark.parametrize("case, dtype, n, arg", [
    ("near dependent", "f64", 60, "sum"), ("near dependent", "f64", 1000, "sum"),
    ("near dependent", "f64", 1000, "tenth"), ("near dependent", "f64", 400, "repeat"),
    ("near dependent", "f32", 300, "sum"), ("near dependent", "f32", 700, "tenth"),
    ("band", "f64", 40, 200), ("band", "f64", 100, 60), ("band", "f32", 40, 30),
    ("pascal", "f32", 26, None), ("pascal", "f32", 30, None), ("pascal", "f64", 30, None),
    ("permutation-like", "f32", 7, 6), ("permutation-like", "f64", 7, 12),
])
def test_lu_answers_are_checked_and_the_verdict_holds_at_every_order(case, dtype, n, arg):
    npdt = np.float32 if dtype == "f32" else np.float64
    eps = np.finfo(npdt).eps
    rng = np.random.default_rng(n)
    if case == "near dependent":
        a0 = _near_dependent(dtype, n, arg)
        p = rng.permutation(n)
        for a in (a0, np.ldexp(a0, rng.integers(-30, 31, n)[:, None] + rng.integers(-30, 31, n))[p],
                  (a0 * 10.0 ** rng.integers(-8, 9, n)[:, None]).astype(npdt).astype(float)[:, p]):
            m = _typed(a, dtype)
            for call in (lambda: m.solve(_typed(np.ones(n), dtype)), m.inv, m.det):
                with raises(ValueError, "singular matrix", whole=True):
                    call()
        return
    x_true = np.arange(1.0, n + 1) * (-1.0) ** np.arange(n)
    if case == "pascal":
        # As given, rows reversed or shuffled, columns shuffled, transposed, rows and columns in
        # power-of-two units: each solved, to a backward error of rounding.
        l0 = np.asarray(_pascal_lower(n), dtype=npdt).astype(float)
        p, q = rng.permutation(n), rng.permutation(n)
        er, ec = rng.integers(-20, 21, n), rng.integers(-20, 21, n)
        for i, a in enumerate((l0, l0[::-1], l0[p], l0[:, q], l0.T, np.ldexp(l0, er[:, None] + ec)[p][:, q])):
            b = (a @ x_true).astype(npdt).astype(float)
            x = arr(_typed(a, dtype).solve(_typed(b, dtype)))
            assert _componentwise_backward_error(a, x, b) <= 4 * eps
            if i < 5:  # the scaled determinant leaves the single range
                assert abs(_typed(a, dtype).det()) == 1.0 and np.isfinite(arr(_typed(a, dtype).inv())).all()
        return
    for _ in range(6):
        if case == "band":
            er, ec = rng.integers(-arg, arg + 1, n), rng.integers(-arg, arg + 1, n)
            a0 = np.ldexp(_band(n), er[:, None] + ec)
        else:
            er, ec = rng.integers(-arg, arg + 1, n), rng.integers(-arg // 2, arg // 2 + 1, n)
            a0 = (_perm_like7(n) * 10.0 ** er[:, None] * 10.0 ** ec).astype(npdt).astype(float)
        scale = 2.0 ** ec if case == "band" else 10.0 ** ec
        b0 = (a0 @ (x_true / scale)).astype(npdt).astype(float)
        p = rng.permutation(n)
        x = arr(_typed(a0[p], dtype).solve(_typed(b0[p], dtype)))
        # The matrices are well conditioned in their own units: rounding b moves x by a few eps.
        assert _componentwise_backward_error(a0[p], x, b0[p]) <= 4 * eps
        np.testing.assert_allclose(x * scale, x_true, rtol=0, atol=16 * eps * np.abs(x_true).max())


# One verdict for every way in. Graded near-triangles, triu(G)·diag(2^(−k·j)) + 10^(−m)·tril(G, −1),
# lie far from singular (ρ·eps about 1e-15), but their partially pivoted factors have no digit right
# in working precision (each once answered by inv, with |A·inv − I| up to 700): the factors on the
# diagonal of the maximum-product matching answer them, solve, inv and det alike, to the digits the
# exact answers have. A row one rounding from dependent at n = 2000 (ρ·eps ≥ 2, the factors' inverse
# reading it 6× low) is refused by all of them.
def _graded_near_triangle(seed, n, k, m):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return np.triu(g) * np.exp2(-k * np.arange(n)) + 10.0 ** -m * np.tril(g, -1)


def _tenth_of_first_row(seed, n):
    a = np.random.default_rng(seed).standard_normal((n, n))
    a[-1] = a[0] * 0.1
    return a


@pytest.mark.parametrize("seed, n, k, m", [(3, 40, 4, 8), (3, 60, 2, 4), (3, 60, 5, 12), (2, 60, 5, 4)])
def test_lu_answers_graded_near_triangles_alike_through_every_way_in(seed, n, k, m):
    a = _graded_near_triangle(seed, n, k, m)
    b = np.random.default_rng(n).standard_normal(n)
    eps = np.finfo(np.float64).eps
    tm, tb = tensor(a), tensor(b)
    for x in (arr(tm.solve(tb)), arr(la.solve(tm, tb)), arr(la.LU.decompose(tm).solve(tb))):
        assert _componentwise_backward_error(a, x, b) <= n * eps
    for inverse in (arr(tm.inv()), arr(la.LU.decompose(tm).inverse())):
        for j in range(n):
            assert _componentwise_backward_error(a, inverse[:, j], np.eye(n)[j]) <= n * eps
    # The determinant to its working precision, or refused where it lies below the smallest number.
    with mpmath.workdps(80):
        exact = mpmath.det(mpmath.matrix(a.tolist()))
        if abs(exact) < np.finfo(np.float64).smallest_subnormal:
            with raises(ValueError, "determinant underflows the floating-point range", whole=True):
                tm.det()
        else:
            assert abs(tm.det() / exact - 1) <= n * eps


def test_lu_refuses_a_row_one_rounding_from_dependent_through_every_way_in():
    a = _tenth_of_first_row(14001, 2000)
    n = len(a)
    m, b = tensor(a), tensor(np.random.default_rng(n).standard_normal(n))
    for call in (lambda: m.solve(b), lambda: la.solve(m, b), m.inv, m.det, lambda: la.LU.decompose(m)):
        with raises(ValueError, "singular matrix", whole=True):
            call()


# Matrices well conditioned in their own units (ρ·eps far below 0.1), every answer known exactly:
# T = tridiag(−1, 3, 1) with rows × 2^r_i and columns × 2^c_j (rows shuffled or not), a Gaussian
# matrix with one row in the smallest subnormal unit (as given, shuffled, rows × 2^k), and sparse
# single-precision matrices in mixed units. solve, inv, det and the LU class answer each, within
# max(8, n)·eps times the condition in the matrix's own units (about 2) and the last rounding;
# an inverse or determinant beyond the range is refused as such.
def _band_solve_exactly(d):
    # tridiag(−1, 3, 1)·y = d in rational arithmetic (elimination down the band), y rounded once.
    n = len(d)
    diag, rhs = [Fraction(3)], [Fraction(float(d[0]))]
    for i in range(1, n):
        f = Fraction(-1) / diag[-1]
        diag.append(3 - f)
        rhs.append(Fraction(float(d[i])) - f * rhs[-1])
    y = [rhs[-1] / diag[-1]]
    for i in range(n - 2, -1, -1):
        y.append((rhs[i] - y[-1]) / diag[i])
    return np.array([float(v) for v in y[::-1]])


def _units_case(family, dtype, seed, n=None, k=None):
    # The matrix, right-hand sides with their exact answers, and the exact inverse and determinant
    # where they are known in closed form (None: computed by the test from the lifted matrix).
    # Bands are of order n (40 unless given) with units within 2^±k (100 in f64, 20 in f32 unless given).
    rng = np.random.default_rng(seed)
    npdt = np.float32 if dtype == "f32" else np.float64
    if family == "band":
        n, k = n or 40, k or (100 if dtype == "f64" else 20)
        t = 3.0 * np.eye(n) + np.eye(n, k=1) - np.eye(n, k=-1)
        r, c = rng.integers(-k, k + 1, n), rng.integers(-k, k + 1, n)
        p = rng.permutation(n) if seed % 2 else np.arange(n)
        a = np.ldexp(np.ldexp(t, r[:, None]), c[None, :])[p]
        bs = [(np.ldexp(t @ np.arange(1.0, n + 1), r)[p], np.ldexp(np.arange(1.0, n + 1), -c))]
        for b in (np.ones(n), rng.standard_normal(n).astype(npdt).astype(float)):
            bs.append((b, np.ldexp(_band_solve_exactly(np.ldexp(b[np.argsort(p)], -r)), -c)))
        inverse = np.ldexp(np.ldexp(np.linalg.inv(t), -c[:, None]), -r[None, :])[:, p]
        d = [1, 3]  # det(T) by its recurrence d_k = 3·d_(k−1) + d_(k−2)
        while len(d) <= n:
            d.append(3 * d[-1] + d[-2])
        det = Fraction(d[n]) * Fraction(2) ** int(r.sum() + c.sum()) * int(np.linalg.det(np.eye(n)[p]).round())
        return a, bs, inverse, det
    if family == "blocks":
        # Four diagonal blocks 3I + G/√7 with 6 % weak coupling, the blocks' rows × 2^u and columns
        # × 2^(−u/2) for u = 300, −300, 150, −150 (40, −40, 20, −20 in f32), each row and column
        # then × 2^±30 (±6): well conditioned in its own units, its blocks far apart.
        n, m = 28, 7
        b = np.zeros((n, n))
        for q in range(4):
            b[q * m:(q + 1) * m, q * m:(q + 1) * m] = 3 * np.eye(m) + rng.standard_normal((m, m)) / np.sqrt(m)
        b += np.where(rng.random((n, n)) < 0.06, 0.01 * rng.standard_normal((n, n)), 0.0)
        b = b.astype(npdt).astype(float)
        u, k = ([300, -300, 150, -150], 30) if dtype == "f64" else ([40, -40, 20, -20], 6)
        u = np.repeat(u, m)
        r, c = u + rng.integers(-k, k + 1, n), -u // 2 + rng.integers(-k, k + 1, n)
        a = np.ldexp(np.ldexp(b, r[:, None]), c[None, :])
        x = rng.standard_normal(n)
        bs = [(np.ldexp(b @ x, r), np.ldexp(x, -c))]
        with mpmath.workdps(60):  # det(B), well conditioned, times the exact power of two
            det = Fraction(str(mpmath.det(mpmath.matrix(b.tolist())))) * Fraction(2) ** int(r.sum() + c.sum())
        return a, bs, None, det
    if family == "tinyrow":
        n = 50
        a = rng.standard_normal((n, n))
        a[n // 2] *= 2.0 ** -1074
        form = seed % 3
        if form == 1:
            a = a[rng.permutation(n)]
        elif form == 2:
            e = rng.integers(-20, 21, n)
            e[np.max(np.abs(a), 1) < 1e-300] = 7
            a = np.ldexp(a, e[:, None])
        lift = np.where(np.max(np.abs(a), 1) < 1e-300, 1074, 0)
        b = a @ rng.standard_normal(n)
        return a, [(b, np.linalg.solve(np.ldexp(a, lift[:, None]), np.ldexp(b, lift)))], None, None
    # 2·I plus 3 % Gaussian fill, rows (even seed) or columns (odd) × 2^k, k in [−30, 30].
    n = 100
    rng = np.random.default_rng(1000 * n + 1)
    a = 2.0 * np.eye(n) + np.where(rng.random((n, n)) < 0.03, rng.standard_normal((n, n)), 0.0)
    e = rng.integers(-30, 31, n)
    a = (np.ldexp(a, e[None, :]) if seed % 2 else np.ldexp(a, e[:, None])).astype(npdt).astype(float)
    bs = []
    for b in (a @ rng.standard_normal(n), np.ones(n), rng.standard_normal(n)):
        b = b.astype(npdt).astype(float)
        bs.append((b, np.linalg.solve(a, b)))
    return a, bs, None, None


def _inverse_case(family, dtype, n, seed):
    # Matrices from data in natural units, and far-apart blocks, of the orders where the inverse's
    # columns are first checked on a sample (four blocks here: the first factors leave most columns
    # far beyond the bound, and the matched factors' inverse is taken).
    rng = np.random.default_rng(seed)
    npdt = np.float32 if dtype == "f32" else np.float64
    if family == "blocks":
        m = n // 4
        b = np.zeros((n, n))
        for q in range(4):
            b[q * m:(q + 1) * m, q * m:(q + 1) * m] = 3 * np.eye(m) + rng.standard_normal((m, m)) / np.sqrt(m)
        b += np.where(rng.random((n, n)) < 0.06, 0.01 * rng.standard_normal((n, n)), 0.0)
        u = np.repeat([300, -300, 150, -150] if dtype == "f64" else [40, -40, 20, -20], m)
        a = np.ldexp(np.ldexp(b, u[:, None]), (-u // 2)[None, :])[rng.permutation(n)]
    else:
        # Features in their own units (age, income, a 0/1 dummy, height, a count, a share): their
        # covariance, or X'X with an intercept.
        k = 3 * n
        cols = [rng.integers(18, 90, k).astype(float), np.round(rng.lognormal(10.5, 0.6, k), 2),
                (rng.uniform(size=k) < 0.3).astype(float), rng.normal(170, 10, k),
                rng.poisson(3, k).astype(float), rng.uniform(0, 1, k)]
        x = np.column_stack([cols[j % 6] + (j // 6) * rng.standard_normal(k) * cols[j % 6].std() / 10
                             for j in range(n)])
        if family == "xtx":
            x[:, 0] = 1.0
            a = x.T @ x
        else:
            a = np.cov(x, rowvar=False)
    return a.astype(npdt).astype(float)


@pytest.mark.parametrize("family, dtype, n, seed", [
    ("blocks", "f64", 160, 0), ("blocks", "f64", 200, 1), ("blocks", "f32", 160, 2),
    ("xtx", "f64", 150, 3), ("cov", "f64", 150, 4), ("cov", "f32", 150, 5),
])
def test_every_inverse_column_within_the_bound(family, dtype, n, seed):
    # Each column of the inverse, through inv and through a kept factorisation, answers A·x = e_j
    # within the bound elimination guarantees in componentwise backward error, in long double.
    a = _inverse_case(family, dtype, n, seed)
    eps = float(np.finfo(np.float32 if dtype == "f32" else np.float64).eps)
    m = _typed(a, dtype)
    for got in [arr(m.inv())] + ([arr(la.LU.decompose(m).inverse())] if dtype == "f64" else []):
        errors = _backward_error_of_columns(a, got, np.eye(n))
        assert errors.max() <= max(8, n) * eps, errors.argmax()


def _backward_error_of_columns(a, x, b):
    # max_i |b − A·x|_i / (|A|·|x| + |b|)_i for each column of x and b, in long double; 0/0 reads 0.
    a, x, b = (np.asarray(v, dtype=np.longdouble) for v in (a, x, b))
    res, den = np.abs(b - a @ x), np.abs(a) @ np.abs(x) + np.abs(b)
    return np.max(np.where(den > 0, res / np.where(den > 0, den, 1), np.where(res > 0, np.inf, 0)), axis=0)


# Bands of order 200 within 2^±400: some columns of their inverses have entries whose products with
# the rows in the smallest units fall below the normal range, so that no residual in those units keeps
# their digits; in the factored system's units they are near 1.
@pytest.mark.parametrize("family, dtype, seed, n, k", [
    ("band", "f64", 1, None, None), ("band", "f64", 2, None, None), ("band", "f64", 7, None, None),
    ("band", "f32", 3, None, None), ("band", "f32", 4, None, None),
    ("band", "f64", 0, 200, 400), ("band", "f64", 7, 200, 400),
    # Equilibrated bands whose probe came within the bound while some inverse columns had no digit right.
    ("band", "f64", 30, 45, 30), ("band", "f64", 0, 20, 20), ("band", "f32", 11, 10, 10), ("band", "f32", 9, 20, 20),
    ("blocks", "f64", 0, None, None), ("blocks", "f64", 2, None, None), ("blocks", "f32", 3, None, None),
    ("tinyrow", "f64", 0, None, None), ("tinyrow", "f64", 1, None, None), ("tinyrow", "f64", 2, None, None),
    ("sparse", "f32", 1, None, None),
])
def test_lu_answers_matrices_well_conditioned_in_their_own_units(family, dtype, seed, n, k):
    # Bands: every answer against the exact one. The others: every answer's backward error in long
    # double (their exact inverses are not at hand in every unit).
    a, bs, inverse, det = _units_case(family, dtype, seed, n, k)
    n = len(a)
    info = np.finfo(np.float32 if dtype == "f32" else np.float64)
    eps = float(info.eps)
    tol = 2 * max(8, n) * eps + eps
    m = _typed(a, dtype)
    for b, ref in bs:
        calls = [lambda: m.solve(_typed(b, dtype))]
        if dtype == "f64":
            calls += [lambda: la.solve(m, _typed(b, dtype)), lambda: la.LU.decompose(m).solve(_typed(b, dtype))]
        for call in calls:
            x = arr(call())
            if family == "band":
                assert np.max(np.abs(x - ref)) <= tol * np.max(np.abs(ref))
            else:
                assert _backward_error_of_columns(a, x[:, None], b[:, None])[0] <= max(8, n) * eps
    # The tiny row lifted by an exact power of two gives the inverse and determinant of the rest.
    lift = np.where(np.max(np.abs(a), 1) < 1e-300, 1074, 0)
    lifted = np.ldexp(a, lift[:, None])
    with np.errstate(over="ignore"):
        size = np.abs(inverse if inverse is not None else np.linalg.inv(lifted) * np.ldexp(1.0, lift)[None, :]).max()
    if not size <= info.max:
        with raises(ValueError, "inverse overflows the floating-point range", whole=True):
            m.inv()
    else:
        for got in [arr(m.inv())] + ([arr(la.LU.decompose(m).inverse())] if dtype == "f64" else []):
            if family == "band":
                for j in range(n):
                    assert np.max(np.abs(got[:, j] - inverse[:, j])) <= tol * np.max(np.abs(inverse[:, j]))
            else:
                # The sparse matrices' units are settled by equilibration alone: their inverse is the
                # factors' own, as an ordinary matrix's is, each column within elimination's bound
                # in norm: ‖A·x − e_j‖ ≤ max(8, n)·eps·‖|A|·|x|‖.
                la_, x_ = np.asarray(a, np.longdouble), np.asarray(got, np.longdouble)
                res = np.max(np.abs(np.eye(n) - la_ @ x_), axis=0)
                assert (res <= max(8, n) * eps * np.max(np.abs(la_) @ np.abs(x_), axis=0)).all()
    if det is None:
        with mpmath.workdps(60):
            det = Fraction(str(mpmath.det(mpmath.matrix(lifted.tolist())))) / Fraction(2) ** int(lift.sum())
    if abs(det) > Fraction(float(info.max)):
        with raises(ValueError, "determinant overflows the floating-point range", whole=True):
            m.det()
    elif abs(det) < Fraction(float(info.smallest_subnormal)):
        with raises(ValueError, "determinant underflows the floating-point range", whole=True):
            m.det()
    else:
        assert abs(Fraction(float(m.det())) / det - 1) <= 2 * n * eps
