"""The explanation functions of `ml` on regression trees: the cover-weighted
tree attributions, partial dependence, permutation importance and LIME
recomputed in numpy from the same draws, and Kernel SHAP's efficiency."""
import math
import struct

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import arr, model_header, tensor

ml = _native.ml
T = _native.Tensor
Rng = _native.random.Rng
NOT_FITTED = "model has not been fitted"
EMPTY = "input data is empty"


def tree_from_bytes(tmp_path, body):
    """A regressor holding the pre-order tree `body`, through its model file."""
    tag = b"DecisionTreeRegressor"
    path = tmp_path / "t.ondr"
    path.write_bytes(model_header(tag) + b"\x00" + struct.pack("<Q", 2) + b"\x01" + body)
    return ml.load_model("DecisionTreeRegressor", str(path))


def leaf(v):
    return b"\x01" + struct.pack("<d", v)


def split(feature, threshold):
    return b"\x00" + struct.pack("<Qd", feature, threshold)


@pytest.fixture
def wide(tmp_path):
    """A stump on feature 2: rows need three columns."""
    return tree_from_bytes(tmp_path, split(2, 0.5) + leaf(1.0) + leaf(2.0))


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(39)
    x = rng.standard_normal((80, 3))
    y = 3 * x[:, 0] + np.where(x[:, 1] > 0, 2.0, -1.0) + 0.1 * rng.standard_normal(80)
    m = ml.DecisionTreeRegressor(4, 2)
    m.fit(tensor(x), tensor(y))
    return m, x, y


def predict(m, x):
    return arr(m.predict(tensor(x)))


# ---- tree attributions ----


@pytest.mark.parametrize(
    "row, expected",
    # a NaN goes right as in prediction: G = 2/3, then 1/3 at the leaf 2.0
    [([0, 0], [1, 1 / 3]), ([1, 1], [5 / 3, 2]), ([math.nan, 0], [1 / 3 + 2 / 3, 2 / 3 + 2 / 3])],
)
def test_tree_shap_cover_rule(tmp_path, row, expected):
    m = tree_from_bytes(tmp_path, split(0, 0.5) + leaf(1.0) + split(1, 0.5) + leaf(2.0) + leaf(4.0))
    got = arr(ml.tree_shap(m, tensor([row])))[0]
    np.testing.assert_allclose(got, expected, rtol=1e-15)


def test_tree_shap_single_leaf_empty_rows_and_refusals(tmp_path):
    m = tree_from_bytes(tmp_path, leaf(5.0))
    assert arr(ml.tree_shap(m, tensor([[1.0, 2.0]]))).tolist() == [[0.0, 0.0]]
    m = tree_from_bytes(tmp_path, split(2, 0.5) + leaf(1.0) + leaf(2.0))
    assert list(ml.tree_shap(m, tensor(np.zeros((0, 3)))).shape()) == [0, 3]
    with raises(ValueError, "dimension mismatch: expected 3, got 2", whole=True):
        ml.tree_shap(m, tensor([[1.0, 2.0]]))
    with raises(ValueError, NOT_FITTED, whole=True):
        ml.tree_shap(ml.DecisionTreeRegressor(None, 2), tensor([[1.0]]))


# ---- partial dependence ----


@pytest.mark.parametrize("grid", [1, 3, 7])
def test_partial_dependence_recomputed(fitted, grid):
    m, x, _ = fitted
    out = ml.partial_dependence(m, tensor(x), 1, grid)
    assert list(out) == ["feature_values", "average_predictions"]
    lo, hi = x[:, 1].min(), x[:, 1].max()
    values = [(lo + hi) * 0.5] if grid == 1 else [i * ((hi - lo) / (grid - 1)) + lo for i in range(grid)]
    means = []
    for v in values:
        xc = x.copy()
        xc[:, 1] = v
        means.append(predict(m, xc).sum() / len(x))
    assert arr(out["feature_values"]).tolist() == values
    np.testing.assert_allclose(arr(out["average_predictions"]), means, rtol=1e-14)


def test_partial_dependence_of_a_constant_column(fitted):
    m, x, _ = fitted
    xc = x.copy()
    xc[:, 2] = 4.0
    out = ml.partial_dependence(m, tensor(xc), 2, 3)
    assert arr(out["feature_values"]).tolist() == [4.0] * 3
    assert len(set(arr(out["average_predictions"]).tolist())) == 1


@pytest.mark.parametrize(
    "x, feature, grid, text",
    [
        ([1.0, 2.0, 3.0], 0, 2, "dimension mismatch: expected 2, got 1"),
        ([[1.0, 2.0, 3.0]], 3, 2, "dimension mismatch: expected 3, got 4"),
        ([[1.0, 2.0, 3.0]], 0, 0, "invalid parameter `grid_resolution`: must be at least 1"),
        (np.zeros((0, 3)), 0, 2, EMPTY),
        ([[1.0, 2.0]], 0, 2, "dimension mismatch: expected 3, got 2"),
    ],
)
def test_partial_dependence_refusals(wide, x, feature, grid, text):
    with raises(ValueError, text, whole=True):
        ml.partial_dependence(wide, tensor(x), feature, grid)
    with raises(ValueError, NOT_FITTED, whole=True):
        ml.partial_dependence(ml.DecisionTreeRegressor(None, 2), tensor([[1.0]]), 0, 1)


# ---- permutation importance ----


def r2(y, p):
    return 0.0 if (y == y[0]).all() else 1 - ((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum()


def test_permutation_importance_recomputed(fitted):
    m, x, y = fitted
    repeats, seed = 3, 17
    out = ml.permutation_importance(m, tensor(x), tensor(y), repeats, seed)
    assert list(out) == ["importances_mean", "importances_std"]
    base = r2(y, predict(m, x))
    rng = Rng(seed)
    drops = np.zeros((3, repeats))
    for j in range(3):
        for r in range(repeats):
            xc = x.copy()
            for i in range(len(x) - 1, 0, -1):
                k = rng.next_u64() % (i + 1)
                xc[i, j], xc[k, j] = xc[k, j], xc[i, j]
            drops[j, r] = base - r2(y, predict(m, xc))
    np.testing.assert_allclose(arr(out["importances_mean"]), drops.mean(axis=1), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(arr(out["importances_std"]), drops.std(axis=1), rtol=1e-8, atol=1e-12)


def test_permutation_importance_edges(tmp_path):
    m = tree_from_bytes(tmp_path, split(0, 0.5) + leaf(1.0) + leaf(2.0))
    x = np.array([[0.0, 1.0], [1.0, 2.0], [0.2, 3.0], [0.9, 4.0]])
    out = ml.permutation_importance(m, tensor(x), tensor([1.0, 2.0, 1.0, 2.0]), 4, 1)
    assert arr(out["importances_mean"])[1] == 0.0 and arr(out["importances_std"])[1] == 0.0
    flat = ml.permutation_importance(m, tensor(x), tensor([5.0] * 4), 4, 1)
    assert arr(flat["importances_mean"]).tolist() == [0.0, 0.0]
    # a constant y whose mean rounds away from it still scores 0, in any units
    x = np.arange(20.0).reshape(10, 2)
    for unit in [1.0, 2.0**60]:
        m = tree_from_bytes(tmp_path, split(0, 9.5) + leaf(0.0) + leaf(0.3 * unit))
        flat = ml.permutation_importance(m, tensor(x), tensor([0.1 * unit] * 10), 4, 1)
        assert arr(flat["importances_mean"]).tolist() == [0.0, 0.0]
    none = ml.permutation_importance(m, tensor(x), tensor([1.0, 2.0, 1.0, 2.0]), 0)
    assert all(math.isnan(v) for v in arr(none["importances_mean"]).tolist() + arr(none["importances_std"]).tolist())
    with raises(ValueError, "dimension mismatch: expected 1, got 0", whole=True):
        ml.permutation_importance(m, tensor(np.zeros((2, 0))), tensor([1.0, 2.0]))


# ---- LIME ----


def lime_transcription(m, xt, xe, n, width, seed):
    p = xt.shape[1]
    mean = xt.sum(axis=0) / len(xt)
    sd = np.sqrt(((xt - mean) ** 2).sum(axis=0) / len(xt))
    sd[(xt == xt[0]).all(axis=0)] = 1.0
    width = 0.75 * math.sqrt(p) if width is None else width
    rng = Rng(seed)
    out = []
    for row in xe:
        pred = predict(m, row[None, :])[0]
        keep = np.array([rng.next_f64() > 0.5 for _ in range(n * p)]).reshape(n, p)
        rows = np.empty((n, p))
        for k in range(n):
            for j in range(p):
                rows[k, j] = row[j] if keep[k, j] else mean[j] + rng.next_f64() * sd[j]
        y = predict(m, rows)
        d = (~keep).sum(axis=1).astype(float)
        w = np.exp(-(d * d) / width**2)
        z = np.hstack([np.ones((n, 1)), keep.astype(float)])
        # the predictions less their weighted mean, the intercept without the ridge lift
        ym = (w * y).sum() / w.sum()
        ym += (w * (y - ym)).sum() / w.sum()
        yc = y - ym
        a = (z * w[:, None]).T @ z + 1e-10 * np.diag(np.r_[0.0, np.ones(p)])
        coef = np.linalg.solve(a, (z * w[:, None]).T @ yc)
        score = 1 - (w * (yc - z @ coef) ** 2).sum() / (w * yc**2).sum()
        out.append((coef[1:], coef[0] + ym, score, pred))
    return out


@pytest.mark.parametrize("width", [None, 0.8])
def test_lime_recomputed_from_the_same_draws(fitted, width):
    m, x, _ = fitted
    got = ml.lime_explain(m, tensor(x), tensor(x[:2]), 60, width, 5)
    want = lime_transcription(m, x, x[:2], 60, width, 5)
    assert len(got) == 2
    for g, (w, b, s, p) in zip(got, want):
        assert list(g) == ["weights", "intercept", "score", "prediction"] and isinstance(g["weights"], list)
        np.testing.assert_allclose(g["weights"], w, rtol=1e-7, atol=1e-9)
        assert g["intercept"] == pytest.approx(b, rel=1e-7, abs=1e-9)
        assert g["score"] == pytest.approx(s, rel=1e-7, abs=1e-9)
        assert g["prediction"] == p


def test_lime_default_width_is_three_quarters_root_p(fitted):
    m, x, _ = fitted
    a = ml.lime_explain(m, tensor(x), tensor(x[:1]), 40)
    assert a == ml.lime_explain(m, tensor(x), tensor(x[:1]), 40, 0.75 * math.sqrt(3))
    assert a == ml.lime_explain(m, tensor(x), tensor(x[:1]), 40, None, 42)
    assert a != ml.lime_explain(m, tensor(x), tensor(x[:1]), 40, None, 43)


@pytest.mark.parametrize(
    "xt, xe, n, width, text",
    [
        (np.zeros((3, 0)), np.zeros((1, 0)), 5, None, EMPTY),
        (np.zeros((3, 3)), np.zeros((1, 2)), 5, None, "dimension mismatch: expected 3, got 2"),
        (np.zeros((3, 3)), np.zeros((0, 3)), 5, None, EMPTY),
        (np.zeros((3, 3)), np.zeros((1, 3)), 0, None, EMPTY),
        (np.zeros((3, 3)), np.zeros((1, 3)), 5, 0.0, "invalid parameter `kernel_width`: must be non-zero"),
        (np.zeros((3, 1)), np.zeros((1, 1)), 5, None, "dimension mismatch: expected 3, got 1"),
    ],
)
def test_lime_refusals(wide, xt, xe, n, width, text):
    with raises(ValueError, text, whole=True):
        ml.lime_explain(wide, tensor(xt), tensor(xe), n, width)


# ---- Kernel SHAP ----


def test_kernel_shap_rows_sum_to_prediction_minus_base(fitted):
    m, x, _ = fitted
    bg, xe = x[:20], x[20:25]
    phi = arr(ml.kernel_shap(m, tensor(bg), tensor(xe), 64, 3))
    assert phi.shape == (5, 3)
    np.testing.assert_allclose(phi.sum(axis=1), predict(m, xe) - predict(m, bg).mean(), rtol=1e-9, atol=1e-12)
    assert arr(ml.kernel_shap(m, tensor(bg), tensor(xe), 64, 3)).tolist() == phi.tolist()
    assert arr(ml.kernel_shap(m, tensor(bg), tensor(xe), 64, 4)).tolist() != phi.tolist()


def test_kernel_shap_gives_a_stump_to_its_feature(tmp_path):
    m = tree_from_bytes(tmp_path, split(1, 0.5) + leaf(1.0) + leaf(3.0))
    bg = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 1.0]])
    phi = arr(ml.kernel_shap(m, tensor(bg), tensor([[0.3, 1.0, 0.7]]), 50, 1))[0]
    np.testing.assert_allclose(phi, [0.0, 2.0, 0.0], atol=1e-8)


def test_kernel_shap_degenerate_cases(tmp_path):
    m = tree_from_bytes(tmp_path, split(0, 0.5) + leaf(1.0) + leaf(3.0))
    one = np.array([[0.0], [1.0]])
    assert arr(ml.kernel_shap(m, tensor(one), tensor([[1.0]]), 30)).tolist() == [[0.0]]
    assert arr(ml.kernel_shap(m, tensor(np.c_[one, one]), tensor([[1.0, 1.0]]), 0)).tolist() == [[0.0, 0.0]]
    unfitted = ml.DecisionTreeRegressor(None, 2)
    assert list(ml.kernel_shap(unfitted, tensor(one), tensor(np.zeros((0, 1)))).shape()) == [0, 1]
    with raises(ValueError, NOT_FITTED, whole=True):
        ml.kernel_shap(unfitted, tensor(one), tensor([[1.0]]), 0)
    with raises(ValueError, EMPTY, whole=True):
        ml.kernel_shap(m, tensor(np.zeros((0, 1))), tensor([[1.0]]))
    with raises(ValueError, "dimension mismatch: expected 1, got 2", whole=True):
        ml.kernel_shap(m, tensor(one), tensor([[1.0, 2.0]]))


# ---- units ----


def nodes_of(tmp_path, m):
    """The pre-order nodes of a fitted regressor, read back from its model file:
    ("split", feature, threshold) or ("leaf", value)."""
    path = tmp_path / "fit.ondr"
    ml.save_model("DecisionTreeRegressor", str(path), m)
    raw = path.read_bytes()
    at = len(model_header(b"DecisionTreeRegressor"))
    at += 1 + (8 if raw[at] else 0) + 8 + 1  # max_depth, min_samples_split, the root's presence
    nodes = []
    while at < len(raw):
        if raw[at] == 0:
            nodes.append(("split",) + struct.unpack_from("<Qd", raw, at + 1))
            at += 17
        else:
            nodes.append(("leaf", struct.unpack_from("<d", raw, at + 1)[0]))
            at += 9
    return nodes


def explanations(m, x, y):
    pi = ml.permutation_importance(m, tensor(x), tensor(y), 3, 7)
    lime = ml.lime_explain(m, tensor(x), tensor(x[:3]), 300, None, 5)
    return {
        "importance": np.r_[arr(pi["importances_mean"]), arr(pi["importances_std"])],
        "lime weights": np.array([e["weights"] + [e["intercept"], e["prediction"]] for e in lime]),
        "lime score": np.array([e["score"] for e in lime]),
        "kernel shap": arr(ml.kernel_shap(m, tensor(x[:15]), tensor(x[15:18]), 60, 3)),
    }


# (unit of what is scaled) for each result: importances and R² have none,
# LIME's coefficients and SHAP values are in y's units.
IN_Y_UNITS = {"importance": False, "lime weights": True, "lime score": False, "kernel shap": True}


@pytest.fixture(scope="module")
def diabetes_tree(tmp_path_factory):
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_diabetes(return_X_y=True)
    x, y = x[:150, :4], y[:150]
    m = ml.DecisionTreeRegressor(4, 2)
    m.fit(tensor(x), tensor(y))
    return nodes_of(tmp_path_factory.mktemp("tree"), m), x, y, explanations(m, x, y)


UNITS = {**{f"2^{k}": 2.0**k for k in (-1000, -300, -60, -40, 40, 60, 300, 900)}, "1e-9": 1e-9, "1e9": 1e9}


@pytest.mark.parametrize("scaled", ["x", "y"])
@pytest.mark.parametrize("unit", UNITS.values(), ids=UNITS.keys())
def test_explanations_in_other_units(tmp_path, diabetes_tree, scaled, unit):
    # The same tree in the new units (thresholds or leaves scaled), so that
    # only the explanations meet the new magnitudes.
    nodes, x, y, want = diabetes_tree
    sx, sy = (unit, 1.0) if scaled == "x" else (1.0, unit)
    body = b"".join(split(n[1], n[2] * sx) if n[0] == "split" else leaf(n[1] * sy) for n in nodes)
    got = explanations(tree_from_bytes(tmp_path, body), x * sx, y * sy)
    exact = math.frexp(unit)[0] == 0.5
    for name, values in got.items():
        expected = want[name] * (sy if IN_Y_UNITS[name] else 1.0)
        if exact:  # a power of two changes no rounding
            assert values.tolist() == expected.tolist(), name
        else:
            np.testing.assert_allclose(values, expected, rtol=1e-12, atol=1e-12 * abs(expected).max(), err_msg=name)


@pytest.fixture(scope="module")
def diabetes_200(tmp_path_factory):
    """The nodes of DecisionTreeRegressor(4, 2) on diabetes rows 0-199, and those rows."""
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_diabetes(return_X_y=True)
    m = ml.DecisionTreeRegressor(4, 2)
    m.fit(tensor(x[:200]), tensor(y[:200]))
    return nodes_of(tmp_path_factory.mktemp("tree"), m), x[:200]


@pytest.mark.parametrize("shift, scale", [(1e3, 1.0), (1e6, 1.0), (1e9, 1.0), (1e12, 1.0), (-1e12, 1.0),
                                          (0.0, 2.0**-1000), (0.0, 2.0**900)])
def test_lime_at_a_level(tmp_path, diabetes_200, shift, scale):
    # The same tree with its leaves at (leaf + shift) * scale: the level reaches the intercept
    # alone, the slopes and the score are those of the plain tree to the rounding of the
    # raised leaves (the ridge lift on the intercept moved the slopes by 21.5 at 1e12), and a
    # power of two changes no rounding.
    nodes, x = diabetes_200

    def lime(c, s):
        body = b"".join(split(n[1], n[2]) if n[0] == "split" else leaf((n[1] + c) * s) for n in nodes)
        return ml.lime_explain(tree_from_bytes(tmp_path, body), tensor(x), tensor(x[:3]), 500)

    for got, want in zip(lime(shift, scale), lime(0.0, 1.0)):
        if shift == 0.0:
            assert got["weights"] == [w * scale for w in want["weights"]]
            assert (got["intercept"], got["score"]) == (want["intercept"] * scale, want["score"])
            continue
        rounding = 8 * math.ulp(shift)
        np.testing.assert_allclose(got["weights"], want["weights"], rtol=0, atol=rounding)
        assert got["intercept"] - shift == pytest.approx(want["intercept"], rel=0, abs=rounding)
        # the score has no unit: the rounding relative to the spread of the leaves
        spread = np.ptp([n[1] for n in nodes if n[0] == "leaf"])
        assert got["score"] == pytest.approx(want["score"], rel=0, abs=rounding / spread)


# ---- arguments ----


@pytest.mark.parametrize(
    "call",
    [
        lambda m, t: ml.tree_shap(m, t),
        lambda m, t: ml.kernel_shap(m, t, t),
        lambda m, t: ml.lime_explain(m, t, t),
        lambda m, t: ml.partial_dependence(m, t, 0, 2),
        lambda m, t: ml.permutation_importance(m, t, t),
    ],
)
@pytest.mark.parametrize("model", [lambda: ml.DecisionTreeClassifier(None, 2), lambda: ml.RandomForestRegressor(1, None, None, 0)])
def test_only_regression_trees_are_explained(call, model):
    with raises(TypeError, "argument 'model': "):
        call(model(), tensor([[1.0]]))


def test_dtype_is_checked_in_argument_order(fitted):
    m, _, _ = fitted
    with raises(TypeError, "expected dtype 'f64', got 'i64'", whole=True):
        ml.kernel_shap(m, T([[1, 2, 3]], dtype="i64"), T([[1, 2, 3]], dtype="f32"))
    with raises(TypeError, "expected dtype 'f64', got 'f32'", whole=True):
        ml.lime_explain(m, tensor([[1, 2, 3]]), T([[1, 2, 3]], dtype="f32"))


def test_explanations_leave_the_model_unchanged(fitted):
    m, x, y = fitted
    before = predict(m, x).tolist()
    ml.tree_shap(m, tensor(x))
    ml.kernel_shap(m, tensor(x[:5]), tensor(x[:2]), 10)
    ml.lime_explain(m, tensor(x), tensor(x[:2]), 10)
    ml.partial_dependence(m, tensor(x), 0, 3)
    ml.permutation_importance(m, tensor(x), tensor(y), 2)
    assert predict(m, x).tolist() == before


@pytest.mark.parametrize(
    "call",
    [
        lambda m, t: ml.kernel_shap(m, t, t, 2**62),
        lambda m, t: ml.lime_explain(m, t, t, 2**62),
        lambda m, t: ml.permutation_importance(m, t, tensor([1.0, 2.0]), 2**62),
        lambda m, t: ml.partial_dependence(m, t, 0, 2**62),
    ],
)
def test_counts_that_cannot_be_held_are_refused_at_once(tmp_path, call):
    m = tree_from_bytes(tmp_path, split(0, 0.5) + leaf(1.0) + leaf(2.0))
    with raises(MemoryError):
        call(m, tensor([[0.0, 1.0], [1.0, 0.0]]))
