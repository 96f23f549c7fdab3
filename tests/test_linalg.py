"""The linalg submodule: functions and decomposition classes on f64 tensors, checked against numpy."""
import hashlib
import math

import numpy as np
import pytest

from dizidoda import _native

from conftest import raises
from helpers import arr, tensor

T = _native.Tensor
la = _native.linalg


def spd(n, seed=0):
    m = np.random.default_rng(seed).standard_normal((n, n))
    return m @ m.T + n * np.eye(n)


def test_module_surface():
    assert la.__name__ == "linalg" and la.__doc__ is None
    assert la.__all__ == ["LU", "QR", "SVD", "Eig", "Cholesky", "solve", "inv", "det", "norm", "lstsq"]
    assert la.solve.__text_signature__ == "(a, b)" and la.solve.__doc__ == "Solve the linear system A x = b."
    assert la.LU.decompose.__text_signature__ == "(a)" and la.LU.solve.__text_signature__ == "($self, b)"
    for cls in (la.LU, la.QR, la.SVD, la.Eig, la.Cholesky):
        assert cls.__doc__ is None and cls.__module__ == "builtins"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


@pytest.mark.parametrize("n", [1, 3, 8])
def test_functions_match_numpy(n):
    a = np.random.default_rng(n).standard_normal((n, n)) + n * np.eye(n)
    b = np.random.default_rng(n + 1).standard_normal(n)
    np.testing.assert_allclose(arr(la.solve(tensor(a), tensor(b))), np.linalg.solve(a, b), rtol=1e-10)
    np.testing.assert_allclose(arr(la.inv(tensor(a))), np.linalg.inv(a), rtol=1e-10, atol=1e-12)
    assert la.det(tensor(a)) == pytest.approx(np.linalg.det(a), rel=1e-10)
    assert la.norm(tensor(b)) == pytest.approx(np.linalg.norm(b), rel=1e-14)
    tall = np.random.default_rng(n + 2).standard_normal((n + 3, n))
    y = np.random.default_rng(n + 3).standard_normal(n + 3)
    np.testing.assert_allclose(arr(la.lstsq(tensor(tall), tensor(y))), np.linalg.lstsq(tall, y, rcond=None)[0],
                               rtol=1e-9, atol=1e-12)


def test_lu():
    a = tensor([[1.0, 2.0], [3.0, 4.0]])  # needs a row swap
    lu = la.LU.decompose(a)
    assert arr(lu.p()).tolist() == [[0, 1], [1, 0]]
    np.testing.assert_allclose(arr(lu.p()) @ arr(a), arr(lu.l()) @ arr(lu.u()), rtol=1e-14)
    assert lu.det() == pytest.approx(-2.0) and la.det(a) == pytest.approx(-2.0)
    np.testing.assert_allclose(arr(lu.solve(tensor([5.0, 6.0]))), np.linalg.solve(arr(a), [5.0, 6.0]))
    np.testing.assert_allclose(arr(lu.inverse()), np.linalg.inv(arr(a)))
    assert la.LU.decompose.__doc__ is None or la.LU.decompose.__doc__ == ""


def test_qr():
    a = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]])
    qr = la.QR.decompose(tensor(a))
    q, r = arr(qr.q()), arr(qr.r())
    assert q.shape == (3, 3) and r.shape == (3, 2) and np.all(r[2] == 0) and qr.is_full_rank() is True
    np.testing.assert_allclose(q @ r, a, atol=1e-12)
    np.testing.assert_allclose(q.T @ q, np.eye(3), atol=1e-12)
    y = [1.0, 0.0, 2.0]
    np.testing.assert_allclose(arr(qr.solve(tensor(y))), np.linalg.lstsq(a, y, rcond=None)[0], rtol=1e-10)


def test_svd():
    for shape in ((4, 3), (3, 5)):
        a = np.random.default_rng(sum(shape)).standard_normal(shape)
        svd = la.SVD.decompose(tensor(a))
        np.testing.assert_allclose(svd.singular_values(), np.linalg.svd(a, compute_uv=False), rtol=1e-10)
        assert arr(svd.s()).tolist() == svd.singular_values()
        u, vt = arr(svd.u()), arr(svd.vt())
        assert u.shape == (shape[0], shape[0]) and vt.shape == (shape[1], shape[1])
        k = min(shape)
        np.testing.assert_allclose(u[:, :k] @ np.diag(svd.singular_values()) @ vt[:k], a, atol=1e-10)
    diag = la.SVD.decompose(tensor([[4.0, 0.0], [0.0, 2.0]]))
    assert diag.condition_number() == 2.0 and diag.rank(0.0) == 2 and diag.rank(3.0) == 1 and diag.rank(4.0) == 0
    assert la.SVD.decompose(tensor([[0.0, 0.0], [0.0, 0.0]])).condition_number() == math.inf
    assert la.SVD.decompose(tensor([[0.0, 0.0], [0.0, 0.0]])).rank(0.0) == 0
    with pytest.raises(TypeError, match="^argument 'tol': "):
        diag.rank("x")


def _rank_deficient(shape, rank):
    rng = np.random.default_rng(shape[0] * 10 + shape[1])
    return rng.standard_normal((shape[0], rank)) @ rng.standard_normal((rank, shape[1]))


@pytest.mark.parametrize("shape, rank", [((3, 3), 0), ((5, 2), 0), ((2, 4), 0), ((6, 4), 2), ((3, 5), 1), ((40, 30), 7)])
def test_svd_of_a_rank_deficient_matrix_has_orthogonal_factors(shape, rank):
    a = _rank_deficient(shape, rank)
    svd = la.SVD.decompose(tensor(a))
    u, vt, s = arr(svd.u()), arr(svd.vt()), np.array(svd.singular_values())
    np.testing.assert_allclose(u.T @ u, np.eye(shape[0]), atol=1e-13)
    np.testing.assert_allclose(vt @ vt.T, np.eye(shape[1]), atol=1e-13)
    k = min(shape)
    np.testing.assert_allclose(u[:, :k] @ np.diag(s) @ vt[:k], a, atol=1e-12)
    assert svd.rank(1e-10) == rank


def _grid(m, n, zero_cols=()):
    # Exact values (multiples of 1/101), so the input is the same on every machine.
    i, j = np.meshgrid(np.arange(m), np.arange(n), indexing="ij")
    a = ((i * 37 + j * 11 + i * j) % 101) / 101.0 - 0.5
    a[:, list(zero_cols)] = 0.0
    return a


def _digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(np.ascontiguousarray(p, dtype="<f8").tobytes())
    return h.hexdigest()[:16]


# The bits of the Jacobi rotations and of the completion of U are fixed: these
# digests of U, s and Vᵀ (and of the eigenpairs) were taken from the plain
# column-at-a-time kernels, and faster kernels must reproduce them exactly.
@pytest.mark.parametrize("shape, zero_cols, digest", [
    ((40, 2), (), "45cfc5c01aa069e9"),
    ((53, 3), (), "c8ae55b85a2e2973"),
    ((130, 2), (), "afc977681f8a5c79"),
    ((45, 4), (1,), "c62192509c3fb1d2"),
    ((20, 33), (), "0621e6655aa67125"),
])
def test_svd_bits_are_pinned(shape, zero_cols, digest):
    d = la.SVD.decompose(tensor(_grid(*shape, zero_cols)))
    assert _digest(arr(d.u()), np.array(d.singular_values()), arr(d.vt())) == digest


@pytest.mark.parametrize("n, digest", [(25, "5ae2e33deb4c2d1e"), (40, "3361e04687325f02")])
def test_symmetric_eig_bits_are_pinned(n, digest):
    a = _grid(n, n)
    e = la.Eig.decompose_symmetric(tensor(a + a.T))
    assert _digest(np.array(e.eigenvalues()), arr(e.eigenvectors())) == digest


def test_eig():
    e = la.Eig.decompose_symmetric(tensor(np.diag([1.0, -3.0, 2.0])))
    assert e.eigenvalues() == [-3.0, 2.0, 1.0]
    a = spd(5, 3)
    e = la.Eig.decompose_symmetric(tensor(a))
    vals, vecs = np.array(e.eigenvalues()), arr(e.eigenvectors())
    np.testing.assert_allclose(sorted(vals), np.linalg.eigvalsh(a), rtol=1e-10)
    np.testing.assert_allclose(a @ vecs, vecs * vals, atol=1e-9)


def test_cholesky():
    c = la.Cholesky.decompose(tensor([[4.0, 2.0], [2.0, 3.0]]))
    np.testing.assert_allclose(arr(c.l()), [[2.0, 0.0], [1.0, math.sqrt(2.0)]], rtol=1e-15)
    assert c.log_det() == pytest.approx(math.log(8.0), rel=1e-14)
    a = spd(6)
    c = la.Cholesky.decompose(tensor(a))
    np.testing.assert_allclose(arr(c.l()), np.linalg.cholesky(a), rtol=1e-12, atol=1e-14)
    b = np.arange(6.0)
    np.testing.assert_allclose(arr(c.solve(tensor(b))), np.linalg.solve(a, b), rtol=1e-10)
    np.testing.assert_allclose(arr(c.inverse()), np.linalg.inv(a), rtol=1e-10, atol=1e-14)


SQUARE_2D = "LU decomposition requires a 2-D tensor (matrix)"


QR_Q = lambda t: la.QR.decompose(t).q()  # noqa: E731
SVD = lambda t: la.SVD.decompose(t)  # noqa: E731


# Q and U are m x m: for 2^32 rows the count passes 64 bits (an invalid shape);
# for 2^31 rows it fits but no allocator can provide it (MemoryError).
@pytest.mark.parametrize("call, shape, exc, text", [
    (QR_Q, [2 ** 32, 0], ValueError, "invalid shape [4294967296, 4294967296]: element count overflows 64 bits"),
    (SVD, [2 ** 32, 0], ValueError, "invalid shape [4294967296, 4294967296]: element count overflows 64 bits"),
    (SVD, [0, 2 ** 32], ValueError, "invalid shape [4294967296, 4294967296]: element count overflows 64 bits"),
    (QR_Q, [2 ** 31, 0], MemoryError, None),
    (SVD, [0, 2 ** 31], MemoryError, None),
])
def test_results_too_large_to_exist_are_refused(call, shape, exc, text):
    with raises(exc, text, whole=text is not None):
        call(T.zeros(shape))


@pytest.mark.parametrize("call, text", [
    (lambda: la.det(tensor([[1.0, 2.0], [2.0, 4.0]])), "singular matrix"),
    (lambda: la.LU.decompose(tensor([[1.0, 2.0], [2.0, 4.0]])), "singular matrix"),
    (lambda: la.inv(tensor([1.0, 2.0])), "invalid argument: " + SQUARE_2D),
    (lambda: la.solve(tensor(np.zeros((2, 3))), tensor([1.0, 2.0])),
     "invalid argument: LU decomposition requires a square matrix"),
    (lambda: la.solve(tensor(np.eye(2)), tensor(np.eye(2))), "invalid argument: solve: `b` must be a 1-D tensor"),
    (lambda: la.solve(tensor(np.eye(2)), tensor([1.0, 2.0, 3.0])), "dimension mismatch: expected [2], got [3]"),
    (lambda: la.norm(tensor(np.eye(2))), "invalid argument: nrm2: expected a 1-D tensor"),
    (lambda: la.lstsq(tensor(np.ones((2, 3))), tensor([1.0, 2.0])),
     "invalid argument: QR decomposition requires m >= n (tall or square matrix)"),
    (lambda: la.lstsq(tensor([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]]), tensor([1.0, 2.0, 3.0])),
     "invalid argument: QR solve: matrix does not have full column rank"),
    (lambda: la.QR.decompose(tensor([1.0])), "invalid argument: QR decomposition requires a 2-D tensor (matrix)"),
    (lambda: la.QR.decompose(tensor(np.eye(2))).solve(tensor(np.eye(2))),
     "invalid argument: QR solve: `b` must be a 1-D tensor"),
    (lambda: la.SVD.decompose(tensor([1.0])), "invalid argument: SVD requires a 2-D tensor (matrix)"),
    (lambda: la.Eig.decompose_symmetric(tensor(np.ones((2, 3)))),
     "invalid argument: Eigendecomposition requires a square matrix"),
    (lambda: la.Cholesky.decompose(tensor([[1.0, 2.0], [2.0, 1.0]])),
     "invalid argument: Cholesky: matrix is not positive definite"),
    (lambda: la.Cholesky.decompose(tensor(np.eye(2))).solve(tensor(np.eye(2))),
     "invalid argument: Cholesky solve: `b` must be a 1-D tensor"),
])
def test_core_errors(call, text):
    with raises(ValueError, text, whole=True):
        call()


@pytest.mark.parametrize("call", [
    lambda t: la.det(t), lambda t: la.inv(t), lambda t: la.norm(t), lambda t: la.solve(t, t),
    lambda t: la.LU.decompose(t), lambda t: la.Cholesky.decompose(t),
])
def test_other_dtypes_are_refused(call):
    with pytest.raises(TypeError, match="^expected dtype 'f64', got 'f32'$"):
        call(T([[1.0]], dtype="f32"))


def test_arguments_are_checked_before_dtypes():
    with pytest.raises(TypeError, match="^argument 'b': "):
        la.solve(T([[1.0]], dtype="f32"), [1.0])
    with pytest.raises(TypeError, match="^expected dtype 'f64', got 'i64'$"):
        la.solve(T([[1.0]], dtype="i64"), T([1.0], dtype="f32"))
    with pytest.raises(TypeError, match="^argument 'x': "):
        la.norm([3.0, 4.0])
