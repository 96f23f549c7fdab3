"""PCA and TruncatedSVD: against scikit-learn and numpy.linalg.svd (axes up to
sign), the components kept, their errors and PCA's model file."""
import math
import struct

import numpy as np
import pytest
from sklearn import decomposition as skd

from conftest import raises
from dizidoda import _native
from helpers import arr, model_header, tensor

ml = _native.ml
T = _native.Tensor
NOT_MODEL = "invalid parameter `file`: not a valid ONDR model file"


def same_up_to_sign(ours, theirs, tol=1e-9):
    """Row c of `ours` equals row c of `theirs` or its negation."""
    ours, theirs = np.atleast_2d(ours), np.atleast_2d(theirs)
    assert ours.shape == theirs.shape
    for a, b in zip(ours, theirs):
        s = 1.0 if np.dot(a, b) >= 0 else -1.0
        np.testing.assert_allclose(a, s * b, rtol=tol, atol=tol)


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    return rng.standard_normal((60, 5)) @ rng.standard_normal((5, 5)) + [1.0, -3.0, 0.5, 10.0, 2.0]


@pytest.mark.parametrize("k", [1, 3, 5])
def test_pca_matches_sklearn(data, k):
    ours = ml.PCA(k)
    out = arr(ours.fit_transform(tensor(data)))
    peer = skd.PCA(n_components=k, svd_solver="full")
    ref = peer.fit_transform(data)
    np.testing.assert_allclose(ours.explained_variance(), peer.explained_variance_, rtol=1e-10)
    np.testing.assert_allclose(ours.explained_variance_ratio(), peer.explained_variance_ratio_, rtol=1e-10)
    comps = np.array(ours.components()).reshape(k, 5)
    same_up_to_sign(comps, peer.components_)
    # a transform's column follows its component's sign
    same_up_to_sign(out.T, ref.T)
    np.testing.assert_allclose(arr(ours.transform(tensor(data[:7]))), out[:7], rtol=0, atol=1e-12)


def test_truncated_svd_matches_numpy_svd(data):
    n = data.shape[0]
    ours = ml.TruncatedSVD(3)
    out = arr(ours.fit_transform(tensor(data)))
    _, s, vt = np.linalg.svd(data)
    same_up_to_sign(np.array(ours.components()).reshape(3, 5), vt[:3])
    var = s**2 / (n - 1)
    np.testing.assert_allclose(ours.explained_variance(), var[:3], rtol=1e-10)
    np.testing.assert_allclose(ours.explained_variance_ratio(), var[:3] / var.sum(), rtol=1e-10)
    same_up_to_sign(out.T, (data @ vt[:3].T).T)


def test_truncated_svd_on_centred_data_is_pca(data):
    centred = data - data.mean(axis=0)
    p, t = ml.PCA(2), ml.TruncatedSVD(2)
    p.fit(tensor(centred))
    t.fit(tensor(centred))
    np.testing.assert_allclose(t.components(), p.components(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(t.explained_variance(), p.explained_variance(), rtol=1e-12)


def test_two_points_on_an_axis():
    p = ml.PCA(2)
    out = arr(p.fit_transform(T([[1.0, 0.0], [-1.0, 0.0]])))
    assert p.explained_variance() == pytest.approx([2.0, 0.0], abs=1e-15)
    assert p.explained_variance_ratio() == pytest.approx([1.0, 0.0], abs=1e-15)
    first = np.array(p.components()[:2])
    assert abs(first[0]) == pytest.approx(1.0) and first[1] == pytest.approx(0.0, abs=1e-15)
    np.testing.assert_allclose(np.abs(out[:, 0]), [1.0, 1.0])


@pytest.mark.parametrize("k", [-1000, -540, -300, -30, 30, 300, 600, 1000])
@pytest.mark.parametrize("cls", [ml.PCA, ml.TruncatedSVD])
def test_data_scaled_by_a_power_of_two(cls, data, k):
    # The axes and the ratios stay, the variances scale by 4^k while they are normal
    # numbers; beyond that they, and the ratios formed from them, cannot be given.
    plain, scaled = cls(3), cls(3)
    plain.fit(tensor(data))
    # (no k of the table lies near either edge, where the kept variances and the total could differ)
    if not -1022 < math.log2(sum(plain.explained_variance())) + 2 * k < 1024:
        with raises(ValueError, "the variances of the data lie beyond the double range", whole=True):
            scaled.fit(tensor(data * 2.0 ** k))
        return
    out = arr(scaled.fit_transform(tensor(data * 2.0 ** k)))
    assert scaled.components() == plain.components()
    assert scaled.explained_variance() == [math.ldexp(v, 2 * k) for v in plain.explained_variance()]
    assert scaled.explained_variance_ratio() == plain.explained_variance_ratio()
    assert np.array_equal(out, arr(plain.transform(tensor(data))) * 2.0 ** k)


@pytest.mark.parametrize("cls", [ml.PCA, ml.TruncatedSVD])
def test_data_at_the_top_of_the_range_is_refused(cls, data):
    # Finite data reaching 2^1023, whose column sums overflow: its variances lie beyond
    # the double range (PCA returned NaN variances and ratios)
    top = data / np.abs(data).max() * 2.0**1023
    assert np.isfinite(top).all()
    with raises(ValueError, "the variances of the data lie beyond the double range", whole=True):
        cls(3).fit(tensor(top))


@pytest.mark.parametrize(
    "big, rows",
    [(0.75 * np.finfo(float).max, 60), (np.finfo(float).max, 60), (1e307, 7), (1e300, 7), (1e300, 60),
     (1e200, 20), (-1e300, 7)],
)
def test_pca_beside_a_constant_column_near_the_largest_double(data, big, rows):
    # The constant column adds no variance, though its sum may overflow and the mean of
    # its copies round away from it (its rounding alone squared beyond the double range):
    # the fit is that of the other columns, and a row far across it projects as theirs does
    data = data[:rows]
    ours, plain = ml.PCA(3), ml.PCA(3)
    ours.fit(tensor(np.column_stack([data, np.full(len(data), big)])))
    plain.fit(tensor(data))
    assert ours.explained_variance() == plain.explained_variance()
    assert ours.explained_variance_ratio() == plain.explained_variance_ratio()
    comps = np.array(ours.components()).reshape(3, 6)
    assert comps[:, :5].tolist() == np.array(plain.components()).reshape(3, 5).tolist() and not comps[:, 5].any()
    rows = np.column_stack([data[:4], [-big, big, 0.0, -big]])
    assert arr(ours.transform(tensor(rows))).tolist() == arr(plain.transform(tensor(data[:4]))).tolist()
    # the largest double along the signs of the first axis projects beyond it
    far = np.finfo(float).max * np.sign(np.r_[comps[0, :5], 1.0])
    with raises(ValueError, "the projection of the data lies beyond the double range", whole=True):
        ours.transform(tensor(far[None, :]))


@pytest.mark.parametrize("cls", [ml.PCA, ml.TruncatedSVD])
def test_components_are_capped_by_the_data_and_stay_lowered(cls):
    rng = np.random.default_rng(3)
    m = cls(5)
    m.fit(tensor(rng.standard_normal((3, 4))))
    assert len(m.components()) == 12 and len(m.explained_variance()) == 3
    assert arr(m.transform(tensor(rng.standard_normal((2, 4))))).shape == (2, 3)
    # the lowered count holds for a later fit on larger data
    m.fit(tensor(rng.standard_normal((10, 6))))
    assert len(m.explained_variance()) == 3 and len(m.components()) == 18


def test_single_row_has_zero_variance_and_ratio():
    p = ml.PCA(2)
    p.fit(T([[1.0, 2.0, 3.0]]))
    assert p.explained_variance() == [0.0] and p.explained_variance_ratio() == [0.0]
    assert arr(p.transform(T([[1.0, 2.0, 3.0]]))).tolist() == [[0.0]]


@pytest.mark.parametrize("cls", [ml.PCA, ml.TruncatedSVD])
def test_getters_before_fit_are_none(cls):
    m = cls(2)
    assert m.components() is None and m.explained_variance() is None and m.explained_variance_ratio() is None


@pytest.mark.parametrize("cls", [ml.PCA, ml.TruncatedSVD])
@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda m: m.transform(T([[1.0, 2.0]])), ValueError, "model has not been fitted"),
        (lambda m: (m.fit(T([[1.0, 2.0], [0.0, 1.0]])), m.transform(T([[1.0, 2.0, 3.0]]))), ValueError,
         "dimension mismatch: expected 2, got 3"),
        (lambda m: (m.fit(T([[1.0, 2.0], [0.0, 1.0]])), m.transform(T([1.0, 2.0]))), ValueError,
         "dimension mismatch: expected 2, got 1"),
        (lambda m: m.fit(T([1.0, 2.0])), ValueError, "dimension mismatch: expected 2, got 1"),
        (lambda m: m.fit(T(np.zeros((0, 2)).tolist())), ValueError, None),
        (lambda m: m.fit(T([[1, 2]], dtype="i64")), TypeError, "expected dtype 'f64', got 'i64'"),
        (lambda m: m.fit([[1.0]]), TypeError, "argument 'x': "),
    ],
)
def test_errors(cls, call, exc, text):
    with raises(exc, text, whole=exc is ValueError and text is not None):
        call(cls(2))


@pytest.mark.parametrize("cls", [ml.PCA, ml.TruncatedSVD])
@pytest.mark.parametrize("arg, exc, text", [(0, ValueError, "invalid parameter `n_components`: must be at least 1"),
                                            (-1, OverflowError, None), (1.5, TypeError, "argument 'n_components': ")])
def test_constructor_refusals(cls, arg, exc, text):
    with raises(exc, text):
        cls(arg)


# ---- PCA's model file ----

def vector(values):
    return b"\x01" + struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}d", *values)


def test_pca_files(tmp_path, data):
    path = str(tmp_path / "m.ondr")
    ml.save_model("PCA", path, ml.PCA(4))
    with open(path, "rb") as f:
        assert f.read() == model_header(b"PCA") + struct.pack("<Q", 4) + b"\x00\x00\x00\x00" + struct.pack("<Q", 0)
    p = ml.PCA(2)
    p.fit(tensor(data))
    ml.save_model("PCA", path, p)
    with open(path, "rb") as f:
        raw = f.read()
    mean = data.mean(axis=0)
    assert raw.startswith(model_header(b"PCA") + struct.pack("<Q", 2) + vector(mean.tolist())[:9])
    loaded = ml.load_model("PCA", path)
    assert type(loaded) is ml.PCA
    for getter in ("components", "explained_variance", "explained_variance_ratio"):
        assert getattr(loaded, getter)() == getattr(p, getter)()
    assert loaded.transform(tensor(data)).tolist() == p.transform(tensor(data)).tolist()


def body(k, mean, comps, ev, p):
    return (model_header(b"PCA") + struct.pack("<Q", k) + vector(mean) + vector(comps) + vector(ev) + b"\x01"
            + struct.pack("<d", 1.0) + struct.pack("<Q", p))


@pytest.mark.parametrize(
    "content",
    [
        body(1, [0.0], [1.0, 0.0], [1.0], 2),  # mean shorter than the width
        body(1, [0.0, 0.0], [1.0], [1.0], 2),  # one component of a missing cell
        body(2, [0.0, 0.0], [1.0, 0.0], [1.0], 2),  # two components announced, one stored
        body(1, [0.0, 0.0], [1.0, 0.0], [1.0, 2.0], 2),  # variances for two components
        body(2**63, [0.0, 0.0], [1.0, 0.0], [1.0], 2),  # a count whose cells overflow
    ],
)
def test_pca_file_lengths_are_checked(tmp_path, content):
    path = tmp_path / "m.ondr"
    path.write_bytes(content)
    with raises(ValueError, NOT_MODEL, whole=True):
        ml.load_model("PCA", str(path))


def test_consistent_hand_written_pca_file_loads(tmp_path):
    path = tmp_path / "m.ondr"
    path.write_bytes(body(1, [1.0, 2.0], [0.0, 1.0], [3.0], 2))
    p = ml.load_model("PCA", str(path))
    assert p.transform(T([[5.0, 7.0]])).tolist() == [[5.0]]
    assert p.explained_variance_ratio() == [3.0]
