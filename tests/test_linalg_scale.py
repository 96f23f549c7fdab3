"""The thresholds of the QR, SVD and symmetric eigen decompositions follow the matrix's own scale:
a matrix scaled by a power of two gives results scaled by it and nothing else changed, and
matrices of tiny entries decompose as well as matrices of ordinary ones."""
import numpy as np
import pytest
import scipy.linalg

from dizidoda import _native

from helpers import arr, tensor

T = _native.Tensor
la = _native.linalg


def _symmetric(n, seed):
    a = np.random.default_rng(seed).standard_normal((n, n))
    return a + a.T


def _graded(m, n, seed):
    # Columns of very different lengths, so that column-relative thresholds matter.
    return np.random.default_rng(seed).standard_normal((m, n)) * np.logspace(0, -9, n)


MATRICES = {
    "tall 5x3": np.random.default_rng(1).standard_normal((5, 3)),
    "wide 3x5": np.random.default_rng(2).standard_normal((3, 5)),
    "hilbert 12": scipy.linalg.hilbert(12),
    "graded 30x6": _graded(30, 6, 3),
    "blocked 40x35": np.random.default_rng(4).standard_normal((40, 35)),
    "rank 2 of 6x4": (np.outer(np.arange(1.0, 7.0), [1.0, 0.5, -2.0, 3.0])
                      + np.outer(np.cos(np.arange(6.0)), [0.0, 1.0, 1.0, -1.0])),
}
SYMMETRIC = {"6x6": _symmetric(6, 7), "hilbert 9": scipy.linalg.hilbert(9), "30x30": _symmetric(30, 8),
             "rank 1 of 4x4": np.outer(np.arange(1.0, 5.0), np.arange(1.0, 5.0))}
POWERS = [-200, -60, -30, 30, 60, 200]


def _same(x, y):
    return np.array_equal(np.asarray(x), np.asarray(y))


@pytest.mark.parametrize("k", POWERS)
@pytest.mark.parametrize("name", MATRICES)
def test_svd_and_qr_scale_exactly_by_a_power_of_two(name, k):
    a = MATRICES[name]
    f = 2.0 ** k
    s1, s2 = la.SVD.decompose(tensor(a)), la.SVD.decompose(tensor(a * f))
    assert _same(np.array(s2.singular_values()), np.array(s1.singular_values()) * f)
    assert _same(arr(s2.u()), arr(s1.u())) and _same(arr(s2.vt()), arr(s1.vt()))
    assert s2.condition_number() == s1.condition_number()
    if a.shape[0] < a.shape[1]:
        return
    q1, q2 = la.QR.decompose(tensor(a)), la.QR.decompose(tensor(a * f))
    assert _same(arr(q2.q()), arr(q1.q())) and _same(arr(q2.r()), arr(q1.r()) * f)
    assert q2.is_full_rank() == q1.is_full_rank()
    b = np.linspace(-1.0, 2.0, a.shape[0])
    if q1.is_full_rank():
        assert _same(arr(la.lstsq(tensor(a * f), tensor(b * f))), arr(la.lstsq(tensor(a), tensor(b))))
        assert _same(arr(q2.solve(tensor(b))), arr(q1.solve(tensor(b))) / f)


@pytest.mark.parametrize("k", POWERS)
@pytest.mark.parametrize("name", SYMMETRIC)
def test_symmetric_eig_scales_exactly_by_a_power_of_two(name, k):
    a = SYMMETRIC[name]
    e1, e2 = la.Eig.decompose_symmetric(tensor(a)), la.Eig.decompose_symmetric(tensor(a * 2.0 ** k))
    assert _same(np.array(e2.eigenvalues()), np.array(e1.eigenvalues()) * 2.0 ** k)
    assert _same(arr(e2.eigenvectors()), arr(e1.eigenvectors()))


def test_f32_lstsq_scales_exactly_by_a_power_of_two():
    a = np.random.default_rng(9).standard_normal((30, 4)).astype(np.float32)
    b = np.arange(30, dtype=np.float32)
    plain = T(a.tolist(), dtype="f32").lstsq(T(b.tolist(), dtype="f32")).tolist()
    # Entries near 1e-9: the whole matrix lies below the old absolute rank threshold of f32.
    f = 2.0 ** -30
    small = T((a * f).tolist(), dtype="f32").lstsq(T(b.tolist(), dtype="f32")).tolist()
    assert small == [x / f for x in plain]


@pytest.mark.parametrize("scale", [1e-15, 1e-200, 1e-300, 1e300])
def test_eigenvalues_of_a_matrix_of_tiny_or_huge_entries(scale):
    e = la.Eig.decompose_symmetric(tensor(np.array([[1.0, 2.0], [2.0, 1.0]]) * scale))
    np.testing.assert_allclose(e.eigenvalues(), [3 * scale, -scale], rtol=1e-14)


def test_eigenvalues_of_a_matrix_of_tiny_entries():
    a = SYMMETRIC["6x6"] * 2.0 ** -60
    got = np.array(la.Eig.decompose_symmetric(tensor(a)).eigenvalues())
    want = np.linalg.eigvalsh(a)
    np.testing.assert_allclose(np.sort(got), want, rtol=0, atol=1e-14 * np.abs(want).max())


@pytest.mark.parametrize("scale", [1e-20, 1e-8, 1.0, 1e20])
def test_svd_and_qr_rebuild_a_matrix_of_any_scale(scale):
    a = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]) * scale
    s = la.SVD.decompose(tensor(a))
    u, vt = arr(s.u()), arr(s.vt())
    rebuilt = u[:, :2] @ np.diag(s.singular_values()) @ vt
    assert np.abs(rebuilt - a).max() <= 1e-14 * np.abs(a).max()
    np.testing.assert_allclose(u.T @ u, np.eye(3), rtol=0, atol=1e-14)
    qr = la.QR.decompose(tensor(a))
    assert qr.is_full_rank()
    assert np.abs(arr(qr.q()) @ arr(qr.r()) - a).max() <= 1e-14 * np.abs(a).max()


def test_qr_of_hilbert_12_rebuilds_it_to_rounding():
    h = scipy.linalg.hilbert(12)
    qr = la.QR.decompose(tensor(h))
    q, r = arr(qr.q()), arr(qr.r())
    # numpy's Householder QR: 2.2e-16; with reflectors skipped below an absolute 2.2e-13 it was 1.1e-13.
    assert np.abs(q @ r - h).max() < 1e-15
    np.testing.assert_allclose(q.T @ q, np.eye(12), rtol=0, atol=1e-15)
    assert not qr.is_full_rank()


def test_rank_decisions_follow_each_columns_scale():
    # A column of tiny but independent entries keeps full rank; a column that repeats another
    # to rounding does not, at any scale.
    a = np.array([[1.0, 3e-30], [2.0, -1e-30], [3.0, 2e-30]])
    assert la.QR.decompose(tensor(a)).is_full_rank()
    np.testing.assert_allclose(arr(la.lstsq(tensor(a), tensor([4.0, 1.0, 5.0]))), [1.0, 1e30], rtol=1e-14)
    for scale in (1e-100, 1.0, 1e100):
        dup = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]]) * scale
        qr = la.QR.decompose(tensor(dup))
        assert not qr.is_full_rank() and arr(qr.r())[1, 1] == 0.0
    assert la.SVD.decompose(tensor([[2.0 ** -300, 0.0], [0.0, 2.0 ** -301]])).condition_number() == 2.0


# Powers out to the ends of the double range; a case whose scaled input is not exactly
# representable (an entry that would turn subnormal) is outside the law and skipped.
WIDE_POWERS = [-1000, -700, -540, 256, 600, 1000]


def _representable(a, f):
    return np.array_equal((a * f) / f, a) and np.isfinite(a * f).all()


@pytest.mark.parametrize("k", WIDE_POWERS)
@pytest.mark.parametrize("name", MATRICES)
def test_svd_scales_exactly_across_the_double_range(name, k):
    a, f = MATRICES[name], 2.0 ** k
    if not _representable(a, f):
        pytest.skip("scaled entries are not representable")
    s1, s2 = la.SVD.decompose(tensor(a)), la.SVD.decompose(tensor(a * f))
    assert _same(np.array(s2.singular_values()), np.array(s1.singular_values()) * f)
    assert _same(arr(s2.u()), arr(s1.u())) and _same(arr(s2.vt()), arr(s1.vt()))
    assert s2.condition_number() == s1.condition_number()


@pytest.mark.parametrize("k", WIDE_POWERS)
@pytest.mark.parametrize("name", SYMMETRIC)
def test_symmetric_eig_scales_exactly_across_the_double_range(name, k):
    a, f = SYMMETRIC[name], 2.0 ** k
    if not _representable(a, f):
        pytest.skip("scaled entries are not representable")
    e1, e2 = la.Eig.decompose_symmetric(tensor(a)), la.Eig.decompose_symmetric(tensor(a * f))
    assert _same(np.array(e2.eigenvalues()), np.array(e1.eigenvalues()) * f)
    assert _same(arr(e2.eigenvectors()), arr(e1.eigenvectors()))


@pytest.mark.parametrize("call, big", [
    (lambda a: la.SVD.decompose(a), "singular value"),
    (lambda a: la.Eig.decompose_symmetric(a), "eigenvalue"),
])
def test_results_beyond_the_double_range_are_refused(call, big):
    # Every entry is finite; the largest singular value and eigenvalue are 2·1.5e308.
    with pytest.raises(ValueError, match=f"an? {big} lies beyond the double range"):
        call(tensor([[1.5e308, 1.5e308], [1.5e308, 1.5e308]]))
    # Entries as large whose singular values stay in range decompose.
    assert np.isfinite(np.array(la.SVD.decompose(tensor([[1.5e308, 0.0], [0.0, 1.5e308]])).singular_values())).all()


def _pascal_smallest_exact(n, count):
    import mpmath
    with mpmath.workdps(60):
        p = mpmath.matrix([[mpmath.binomial(i + j, i) for j in range(n)] for i in range(n)])
        return sorted(float(x) for x in mpmath.eigsy(p, eigvals_only=True))[:count]


def test_smallest_eigenvalues_of_pascal_15():
    # Entries up to 4e7, smallest eigenvalue 1.9e-8: the pairs that carry the small
    # eigenvalues are rotated until negligible against their own diagonal entries.
    got = np.sort(la.Eig.decompose_symmetric(tensor(scipy.linalg.pascal(15).astype(float))).eigenvalues())[:3]
    np.testing.assert_allclose(got, _pascal_smallest_exact(15, 3), rtol=1e-3)


def _ordinary_symmetric():
    out = []
    for seed in range(4):
        m = np.random.default_rng(50 + seed).standard_normal((33, 33)) * 1.5
        out.append(m @ m.T + 10 * np.eye(33))  # positive definite, entries up to about 100
        b = np.random.default_rng(60 + seed).standard_normal((40, 40))
        out.append(b + b.T)
    return out


def test_eigenpairs_of_ordinary_matrices_are_as_accurate_as_lapacks():
    eps = np.finfo(float).eps
    for a in _ordinary_symmetric():
        e = la.Eig.decompose_symmetric(tensor(a))
        lam, v = np.array(e.eigenvalues()), arr(e.eigenvectors())
        order = np.argsort(lam)
        lam, v = lam[order], v[:, order]
        w, lapack = np.linalg.eigh(a)
        n, norm = a.shape[0], np.linalg.norm(a, 2)
        # Rotations skipped at 100·ε of the largest entry left residuals of 0.6–2.2 n·ε·‖A‖
        # and eigenvectors up to 15 ε·‖A‖/gap from LAPACK's.
        assert np.abs(a @ v - v * lam).max() < 0.25 * n * eps * norm
        np.testing.assert_allclose(lam, w, rtol=0, atol=0.5 * n * eps * norm)
        aligned = v * np.sign(np.sum(v * lapack, axis=0))
        assert np.abs(aligned - lapack).max() < 2 * eps * norm / np.diff(w).min()
