"""The optim sparse iterative solvers against scipy.sparse.linalg and numpy.linalg.solve."""
import numpy as np
import pytest
from conftest import raises
from scipy import sparse
from scipy.sparse import linalg as sla

from dizidoda import _native

optim = _native.optim
SOLVERS = ["conjugate_gradient", "preconditioned_cg", "bicgstab"]
KEYS = ["x", "iterations", "residual_norm", "converged"]


def triplets(a):
    rows, cols = np.nonzero(a)
    return rows.tolist(), cols.tolist(), a[rows, cols].tolist()


def solve(name, a, b, **kw):
    return getattr(optim, name)(len(b), *triplets(np.asarray(a, dtype=float)), list(b), **kw)


def spd(n, seed):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((n, n)) * (rng.random((n, n)) < 0.3)
    return m @ m.T + n * np.eye(n)


def count_iterations(method, a, b, **kw):
    iterations = []
    x, info = method(a, b, callback=lambda xk: iterations.append(1), **kw)
    return x, len(iterations)


# ---- solutions and iteration counts ----


@pytest.mark.parametrize("name", SOLVERS)
@pytest.mark.parametrize("seed", [0, 1])
def test_spd_systems_match_numpy(name, seed):
    a = spd(30, seed)
    b = np.random.default_rng(seed + 10).standard_normal(30)
    r = solve(name, a, b)
    assert list(r) == KEYS and r["converged"] is True
    assert np.array(r["x"]) == pytest.approx(np.linalg.solve(a, b), rel=1e-8, abs=1e-9)
    # The carried residual norm agrees with the true one at convergence.
    assert r["residual_norm"] == pytest.approx(np.linalg.norm(b - a @ np.array(r["x"])), abs=1e-8)
    assert r["residual_norm"] < 1e-10 * np.linalg.norm(b)


def poisson_1d(n):
    return sparse.diags([-np.ones(n - 1), 2.0 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1]).tocsr()


@pytest.mark.parametrize("name, preconditioned", [("conjugate_gradient", False), ("preconditioned_cg", True)])
def test_cg_iteration_counts_match_scipy(name, preconditioned):
    # A badly scaled diagonal makes the preconditioner matter.
    n = 200
    d = sparse.diags(np.linspace(1.0, 3.0, n))
    a = (d @ poisson_1d(n) @ d + sparse.eye(n)).tocsr()
    b = np.sin(np.arange(n))
    m = sparse.diags(1.0 / a.diagonal()) if preconditioned else None
    x_peer, peer_iterations = count_iterations(sla.cg, a, b, rtol=1e-8, atol=0.0, maxiter=5000, M=m)
    coo = a.tocoo()
    r = getattr(optim, name)(n, coo.row.tolist(), coo.col.tolist(), coo.data.tolist(), b.tolist(), tol=1e-8,
                             max_iter=5000)
    assert r["converged"] and r["iterations"] == peer_iterations
    assert np.array(r["x"]) == pytest.approx(x_peer, rel=1e-6, abs=1e-9)


def test_bicgstab_solves_a_nonsymmetric_system_like_scipy():
    n = 60
    rng = np.random.default_rng(3)
    a = np.diag(np.full(n, 4.0)) + np.diag(rng.random(n - 1), 1) - np.diag(rng.random(n - 1) * 2, -1)
    b = rng.standard_normal(n)
    r = solve("bicgstab", a, b)
    x_peer, _ = count_iterations(sla.bicgstab, sparse.csr_matrix(a), b, rtol=1e-10, atol=0.0)
    assert r["converged"] and np.array(r["x"]) == pytest.approx(x_peer, rel=1e-7, abs=1e-9)
    assert np.array(r["x"]) == pytest.approx(np.linalg.solve(a, b), rel=1e-8, abs=1e-9)


# ---- exits ----


@pytest.mark.parametrize(
    "name, a, b, kw, expected",
    [
        # x0 that solves the system: converged at the first head test.
        ("conjugate_gradient", np.eye(2), [3.0, 4.0], {"x0": [3.0, 4.0]}, ([3.0, 4.0], 0, 0.0, True)),
        ("bicgstab", np.eye(2), [3.0, 4.0], {"x0": [3.0, 4.0]}, ([3.0, 4.0], 0, 0.0, True)),
        # A zero right-hand side: the absolute test, or with tol 0 the first breakdown.
        ("conjugate_gradient", np.eye(2), [0.0, 0.0], {}, ([0.0, 0.0], 0, 0.0, True)),
        ("conjugate_gradient", np.eye(2), [0.0, 0.0], {"tol": 0.0}, ([0.0, 0.0], 0, 0.0, False)),
        ("preconditioned_cg", np.eye(2), [0.0, 0.0], {"tol": 0.0}, ([0.0, 0.0], 0, 0.0, False)),
        ("bicgstab", np.eye(2), [0.0, 0.0], {"tol": 0.0}, ([0.0, 0.0], 0, 0.0, False)),
        # The first update is exact; the next head test passes.
        ("preconditioned_cg", np.diag([2.0, 4.0]), [2.0, 4.0], {}, ([1.0, 1.0], 1, 0.0, True)),
        ("conjugate_gradient", np.eye(2), [2.0, 4.0], {}, ([2.0, 4.0], 1, 0.0, True)),
        # bicgstab's half step solves it: counted as done, with the norm of s.
        ("bicgstab", np.eye(2), [2.0, 4.0], {}, ([2.0, 4.0], 1, 0.0, True)),
        # max_iter 0: the start point, judged by the relative test alone.
        ("conjugate_gradient", np.eye(2), [0.0, 0.0], {"max_iter": 0}, ([0.0, 0.0], 0, 0.0, False)),
        ("bicgstab", np.eye(2), [3.0, 4.0], {"max_iter": 0}, ([0.0, 0.0], 0, 5.0, False)),
        ("preconditioned_cg", np.eye(2), [3.0, 4.0], {"max_iter": 0, "x0": [3.0, 4.0]}, ([3.0, 4.0], 0, 0.0, True)),
    ],
)
def test_exits(name, a, b, kw, expected):
    r = solve(name, a, b, **kw)
    assert (r["x"], r["iterations"], r["residual_norm"], r["converged"]) == expected


@pytest.mark.parametrize("name", SOLVERS)
def test_empty_system_converges_at_once(name):
    assert getattr(optim, name)(0, [], [], [], []) == {"x": [], "iterations": 0, "residual_norm": 0.0,
                                                       "converged": True}


def test_nonsymmetric_matrix_given_to_cg_is_not_refused():
    a = np.array([[1.0, 5.0], [-5.0, 1.0]])
    r = solve("conjugate_gradient", a, [1.0, 0.0], max_iter=5)
    assert r["iterations"] <= 5 and (r["converged"] is False or r["residual_norm"] < 1e-10)


def test_nan_values_end_at_max_iter_unconverged():
    r = solve("conjugate_gradient", np.eye(2), [float("nan"), 1.0], max_iter=7)
    assert r["iterations"] == 7 and r["converged"] is False


# ---- the matrix from triplets ----


@pytest.mark.parametrize("name", SOLVERS)
def test_duplicates_sum_and_missing_or_zero_diagonals(name):
    # (0, 0) given twice sums to 2; row 1 has a stored zero diagonal, which the
    # preconditioner replaces by 1.
    r = getattr(optim, name)(2, [0, 0, 1, 1], [0, 0, 1, 0], [1.0, 1.0, 0.0, 0.0], [4.0, 0.0])
    assert r["x"][0] == pytest.approx(2.0)


def test_preconditioner_ignores_missing_diagonal():
    # Row 1 stores no diagonal; the system is still solved as by plain cg.
    a_rows, a_cols, a_vals = [0, 0, 1], [0, 1, 0], [2.0, 1.0, 1.0]
    args = (2, a_rows, a_cols, a_vals, [3.0, 1.0])
    ours = optim.preconditioned_cg(*args, max_iter=3)
    assert ours["x"] == pytest.approx(np.linalg.solve([[2.0, 1.0], [1.0, 0.0]], [3.0, 1.0]).tolist())


def test_numpy_arrays_are_read_like_lists():
    a = spd(12, 5)
    rows, cols, vals = triplets(a)
    b = np.arange(12.0)
    as_lists = optim.conjugate_gradient(12, rows, cols, vals, b.tolist())
    for index_type in (np.int64, np.int32, np.uint64):
        as_arrays = optim.conjugate_gradient(12, np.array(rows, dtype=index_type), np.array(cols, dtype=index_type),
                                             np.array(vals), b)
        assert as_arrays == as_lists


@pytest.mark.parametrize("name", SOLVERS)
@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((2, [0, 2], [0, 1], [1.0, 1.0], [1.0, 1.0]), ValueError,
         "invalid argument: index out of bounds for matrix dimensions"),
        ((2, [0, 1], [0, 1], [1.0], [1.0, 1.0]), ValueError,
         "invalid argument: rows, cols, and values must have the same length"),
        ((2, [0, 1], [0, 1], [1.0, 1.0], [1.0, 1.0, 1.0]), ValueError,
         "invalid parameter `b`: length must match matrix dimension"),
        ((2, [0, 1], [0, 1], [1.0, 1.0], [1.0, 1.0], [1.0]), ValueError,
         "invalid parameter `x0`: length must match matrix dimension"),
        ((2, "01", [0, 1], [1.0, 1.0], [1.0, 1.0]), TypeError, "argument 'a_rows': "),
        ((2, [0, 1], [0, 1], [1.0, 1.0], "11"), TypeError, "argument 'b': "),
        ((2, [0, -1], [0, 1], [1.0, 1.0], [1.0, 1.0]), OverflowError, None),
        ((2, [0, 1], np.array([0, -1]), [1.0, 1.0], [1.0, 1.0]), OverflowError, None),
        ((-1, [], [], [], []), OverflowError, None),
    ],
)
def test_argument_errors(name, args, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        getattr(optim, name)(*args)


@pytest.mark.parametrize("name", ["conjugate_gradient", "bicgstab", "preconditioned_cg"])
@pytest.mark.parametrize("n", [10**12, 2**63 - 1])
def test_orders_beyond_memory_are_refused_before_the_matrix_is_built(name, n):
    with raises(MemoryError, f"a sparse system of order n = {n}"):
        getattr(optim, name)(n, [0], [0], [1.0], [1.0])
