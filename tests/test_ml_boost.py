"""Boosting ensembles of `ml`: gradient boosting against scikit-learn and a
transcription of its rounds, histogram boosting's binner and quality, the
oblivious trees and the explainable booster's bins and rounds against numpy
transcriptions, and the constructors' checks."""
import math

import numpy as np
import pytest
from sklearn import ensemble as ske
from threadpoolctl import threadpool_limits

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor
EPS = 2.0**-52
NOT_FITTED = "model has not been fitted"


def fit_predict(model, x, y, x_test=None):
    model.fit(tensor(x), tensor(y))
    return arr(model.predict(tensor(x if x_test is None else x_test)))


def seq_mean(v):
    """The mean with the sum taken in index order, as the models take it."""
    s = 0.0
    for a in v:
        s += a
    return s / len(v)


def nan_last(v):
    v = np.asarray(v, dtype=float)
    return np.concatenate([np.sort(v[~np.isnan(v)]), v[np.isnan(v)]])


@pytest.fixture(scope="module")
def regression():
    # continuous features: no two candidate splits tie
    rng = np.random.default_rng(7)
    x = rng.normal(size=(160, 4))
    y = 2.0 * x[:, 0] + np.sin(3.0 * x[:, 1]) + 0.3 * rng.normal(size=160)
    return x, y


# ---- constructors ----

@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda: ml.GradientBoostingRegressor(0, 0.1, loss="bad"), ValueError, "loss must be 'mse', 'mae', or 'huber'"),
        (lambda: ml.GradientBoostingRegressor(0, 0.1), ValueError, "invalid parameter `n_estimators`: must be at least 1"),
        (lambda: ml.GradientBoostingRegressor(5, 0.0), ValueError, "invalid parameter `learning_rate`: must be in (0, 1]"),
        (lambda: ml.GradientBoostingRegressor(5, 1.5), ValueError, "invalid parameter `learning_rate`: must be in (0, 1]"),
        (lambda: ml.GradientBoostingRegressor(5, 0.1, loss=None), TypeError, None),
        (lambda: ml.GradientBoostingRegressor(-1, 0.1), OverflowError, None),
        (lambda: ml.GradientBoostingClassifier(5, 0.1), TypeError, None),
        (lambda: ml.HistGradientBoostingRegressor(5, 0.1, 1), ValueError, "invalid parameter `max_leaf_nodes`: must be at least 2"),
        (lambda: ml.HistGradientBoostingClassifier(0, 0.1, 1), ValueError, "invalid parameter `n_estimators`"),
        (lambda: ml.CatBoostRegressor(10, 0.0, 3, 1.0), ValueError, "invalid parameter `learning_rate`: must be in (0, 1]"),
        (lambda: ml.CatBoostRegressor(10, 0.1, 0, 1.0), ValueError, "invalid parameter `max_depth`: must be at least 1"),
        (lambda: ml.CatBoostClassifier(10, 0.1, 3, -1.0), ValueError, "invalid parameter `l2_reg`: must be non-negative"),
        (lambda: ml.EbmRegressor(1, 1, 0.5), ValueError, "invalid parameter `max_bins`: must be at least 2"),
        (lambda: ml.EbmRegressor(0, 1, 5.0), ValueError, "invalid parameter `max_rounds`: must be at least 1"),
        (lambda: ml.EbmClassifier(1, 2, 1.5), ValueError, "invalid parameter `learning_rate`: must be in (0, 1]"),
        (lambda: ml.EbmClassifier(-1, 2, 0.5), OverflowError, None),
        # a NaN fails every comparison, so each range is checked as "inside", never as "outside"
        (lambda: ml.GradientBoostingRegressor(10, math.nan, 3), ValueError, "invalid parameter `learning_rate`: must be in (0, 1]"),
        (lambda: ml.GradientBoostingClassifier(10, math.nan, 3), ValueError, "invalid parameter `learning_rate`"),
        (lambda: ml.HistGradientBoostingRegressor(10, math.nan, 2), ValueError, "invalid parameter `learning_rate`"),
        (lambda: ml.CatBoostRegressor(10, math.nan, 3, 1.0), ValueError, "invalid parameter `learning_rate`"),
        (lambda: ml.CatBoostClassifier(10, 0.1, 3, math.nan), ValueError, "invalid parameter `l2_reg`: must be non-negative"),
        (lambda: ml.EbmClassifier(1, 2, math.nan), ValueError, "invalid parameter `learning_rate`"),
    ],
)
def test_constructor_checks_in_order(make, exc, text):
    with raises(exc, text):
        make()


@pytest.mark.parametrize(
    "model",
    [
        ml.GradientBoostingRegressor(10, 0.1),
        ml.GradientBoostingClassifier(10, 1.0, None),
        ml.HistGradientBoostingRegressor(10, 0.5, 2),
        ml.HistGradientBoostingClassifier(10, 0.1, 2),
        ml.CatBoostRegressor(10, 0.1, 3, 0.0),
        ml.CatBoostClassifier(10, 0.1, 3, 2.0),
        ml.EbmRegressor(1, 2, 1.0),
        ml.EbmClassifier(1, 2, 0.5),
    ],
)
def test_predict_before_fit_and_shape_checks(model):
    with raises(ValueError, NOT_FITTED, whole=True):
        model.predict(tensor(np.zeros((2, 2))))
    with raises(ValueError, "dimension mismatch: expected 2, got 1", whole=True):
        model.fit(tensor(np.zeros(3)), tensor(np.zeros(3)))
    with raises(ValueError, "input data is empty", whole=True):
        model.fit(tensor(np.zeros((0, 2))), tensor(np.zeros(0)))
    with raises(ValueError, "y must be one-dimensional or one column, got shape [3, 2]", whole=True):
        model.fit(tensor(np.zeros((3, 2))), tensor(np.zeros((3, 2))))


# ---- gradient boosting ----

class Tree:
    """The library's CART regressor (checked against scikit-learn's in
    test_ml_tree), used as the rounds' base learner."""

    def __init__(self, x, target, depth):
        self.tree = ml.DecisionTreeRegressor(depth, 2)
        self.tree.fit(tensor(x), tensor(target))

    def predict(self, x):
        return arr(self.tree.predict(tensor(x)))


def gb_rounds(x, y, n_estimators, lr, depth, residual):
    init = seq_mean(y)
    f = np.full(len(y), init)
    trees = []
    for _ in range(n_estimators):
        t = Tree(x, residual(y - f), depth)
        f = t.predict(x) * lr + f
        trees.append(t)
    return init, trees


def huber(d, delta=1.35):
    return np.where(np.abs(d) <= delta, d, np.where(d > 0, delta, -delta))


@pytest.mark.parametrize(
    "loss, residual",
    [("mse", lambda d: d), ("MAE", np.sign), ("Huber", huber)],
)
def test_gb_regressor_matches_its_rounds(regression, loss, residual):
    x, y = regression
    y = y * 3.0  # residuals beyond the Huber clip
    got = fit_predict(ml.GradientBoostingRegressor(20, 0.2, None, loss), x, y, x[:40])
    init, trees = gb_rounds(x, y, 20, 0.2, 3, residual)
    want = np.full(40, init)
    for t in trees:
        want = t.predict(x[:40]) * 0.2 + want
    np.testing.assert_array_equal(got, want)


def test_gb_regressor_equals_scikit_learn(regression):
    x, y = regression
    ours = fit_predict(ml.GradientBoostingRegressor(30, 0.1, 2), x, y, x[:50])
    sk = ske.GradientBoostingRegressor(
        n_estimators=30, learning_rate=0.1, max_depth=2, subsample=1.0, random_state=0
    ).fit(x, y)
    np.testing.assert_allclose(ours, sk.predict(x[:50]), rtol=1e-10, atol=1e-10)


def test_gb_regressor_without_rounds_predicts_the_mean():
    x = np.arange(8.0).reshape(4, 2)
    model = ml.GradientBoostingRegressor(1, 0.5, 1)
    got = fit_predict(model, x, [2.0, 2.0, 2.0, 2.0])
    assert got.tolist() == [2.0] * 4


def gb_classifier_labels(x, y, x_test, n_estimators, lr, depth, predict_factor):
    classes = np.unique(y)
    k = len(classes)
    ind = (y[None, :] == classes[:, None]).astype(float)
    init = np.log(np.clip(ind.mean(axis=1), 1e-10, 0.9999999999))
    f = np.repeat(init[:, None], len(y), axis=1)
    step = lr * ((k - 1) / k)
    trees = [[] for _ in range(k)]
    for _ in range(n_estimators):
        e = np.exp(f - f.max(axis=0))
        p = e / e.sum(axis=0)
        for c in range(k):
            t = Tree(x, ind[c] - p[c], depth)
            f[c] = t.predict(x) * step + f[c]
            trees[c].append(t)
    s = np.repeat(init[:, None], len(x_test), axis=1)
    for c in range(k):
        for t in trees[c]:
            s[c] = t.predict(x_test) * (step if predict_factor else lr) + s[c]
    return classes[np.argmax(s, axis=0)]


def test_gb_classifier_predicts_with_the_step_it_trained_with():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(120, 3))
    y = np.where(x[:, 0] + 0.5 * x[:, 1] > 0.8, 2.0, np.where(x[:, 2] > 0.3, 1.0, 0.0))
    x_test = rng.normal(size=(400, 3))
    got = fit_predict(ml.GradientBoostingClassifier(8, 0.5, 2), x, y, x_test)
    want = gb_classifier_labels(x, y, x_test, 8, 0.5, 2, predict_factor=True)
    unscaled = gb_classifier_labels(x, y, x_test, 8, 0.5, 2, predict_factor=False)
    assert (want != unscaled).any()  # the data tells the two steps apart
    np.testing.assert_array_equal(got, want)


def test_gb_classifier_accuracy_near_scikit_learn():
    # Leaves here are mean residuals, scikit-learn's Newton steps: the two
    # learn at different paces, but end close on a smooth boundary.
    rng = np.random.default_rng(12)

    def sample(n):
        x = rng.normal(size=(n, 5))
        return x, (x[:, 0] + 0.5 * x[:, 1] - x[:, 2] ** 2 + 1 + 0.3 * rng.normal(size=n) > 0).astype(float)

    x, y = sample(400)
    xt, yt = sample(400)
    ours = (fit_predict(ml.GradientBoostingClassifier(40, 0.5, 2), x, y, xt) == yt).mean()
    sk = ske.GradientBoostingClassifier(n_estimators=40, learning_rate=0.5, max_depth=2, random_state=0).fit(x, y)
    assert abs(ours - sk.score(xt, yt)) <= 0.05


def test_gb_classifier_needs_two_classes_and_keeps_its_state():
    x = np.arange(6.0).reshape(3, 2)
    model = ml.GradientBoostingClassifier(3, 0.1, None)
    model.fit(tensor(x), tensor([0.0, 1.0, 1.0]))
    before = arr(model.predict(tensor(x)))
    with raises(ValueError, "invalid parameter `y`: must contain at least 2 classes", whole=True):
        model.fit(tensor(x), tensor([4.0, 4.0, 4.0]))
    np.testing.assert_array_equal(arr(model.predict(tensor(x))), before)


# ---- histogram boosting ----

def distinct(a, b):
    gap = abs(float(a) - float(b))
    return gap > EPS * max(abs(a), abs(b)) or math.isinf(gap)


def same(a, b):
    gap = abs(float(a) - float(b))
    return gap <= EPS * max(abs(a), abs(b)) and not math.isinf(gap)


def bin_mapper(x, max_bins):
    n, p = x.shape
    edges, bins = [], np.zeros((p, n), dtype=int)
    for f in range(p):
        u = []
        for v in nan_last(x[:, f]):
            if not u or distinct(v, u[-1]):
                u.append(v)
        b = len(u)
        if b > max_bins:
            raw = [u[0] - 1.0] + [u[min(l * b // max_bins, b - 1)] for l in range(1, max_bins)] + [u[-1] + 1.0]
            e = []
            for v in raw:
                if not e or not same(v, e[-1]):
                    e.append(v)
        else:
            e = [u[0] - 1.0] + [(u[i - 1] + u[i]) * 0.5 for i in range(1, b)] + [u[-1] + 1.0]
        for r in range(n):
            k = 0 if math.isnan(x[r, f]) else sum(1 for edge in e if x[r, f] >= edge)
            bins[f, r] = min(max(k - 1, 0), len(e) - 2)
        edges.append(e)
    return edges, bins.ravel().tolist()


def test_bin_mapper_matches_its_transcription(ml_probe):
    rng = np.random.default_rng(5)
    n = 300
    x = np.column_stack([
        rng.normal(size=n),  # more distinct values than bins: quantile edges
        rng.integers(0, 5, size=n).astype(float),  # few values: midpoints
        np.full(n, 2.5),  # constant: one bin
        np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, 300, size=n).astype(float)),
        rng.normal(size=n) * 1e-20,  # values far closer together than 2^-52
        1.0 + rng.integers(0, 40, size=n) * EPS,  # neighbours one rounding step apart
        np.where(rng.random(n) < 0.1, np.inf, rng.normal(size=n) * 1e300),  # infinite beside finite
    ])
    for max_bins in (16, 256):
        edges, bins = ml_probe.bin_mapper(x.ravel().tolist(), n, max_bins)
        want_edges, want_bins = bin_mapper(x, max_bins)
        assert edges == want_edges
        assert bins == want_bins


@pytest.mark.parametrize(
    "x, y",
    [
        # NaN shares bin 0 with the value 1, and the split sends both left
        ([np.nan, 1.0, 2.0, 3.0, 4.0], [10.0, 10.0, 0.0, 0.0, 0.0]),
        # 300 values get quantile edges taken from the data: 150 is an edge,
        # its rows lie in the bin above it and went right
        (np.arange(300.0), (np.arange(300.0) >= 150).astype(float)),
    ],
)
def test_hist_trees_route_rows_as_their_bins_went(x, y):
    x = np.asarray(x)[:, None]
    got = fit_predict(ml.HistGradientBoostingRegressor(1, 1.0, 2), x, y)
    np.testing.assert_array_equal(got, y)


def test_hist_regressor_quality_near_scikit_learn(regression):
    x, y = regression
    rng = np.random.default_rng(2)
    xt = rng.normal(size=(300, 4))
    yt = 2.0 * xt[:, 0] + np.sin(3.0 * xt[:, 1])
    ours = fit_predict(ml.HistGradientBoostingRegressor(60, 0.1, 15), x, y, xt)
    sk = ske.HistGradientBoostingRegressor(
        max_iter=60, learning_rate=0.1, max_leaf_nodes=15, min_samples_leaf=1, early_stopping=False
    )
    with threadpool_limits(1):
        sk_r2 = sk.fit(x, y).score(xt, yt)
    r2 = 1 - ((ours - yt) ** 2).sum() / ((yt - yt.mean()) ** 2).sum()
    assert abs(r2 - sk_r2) <= 0.05


@pytest.mark.parametrize("labels", [(0.0, 1.0), (-3.0, 7.0)])
def test_hist_classifier_accuracy_near_scikit_learn(labels):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(500, 4))
    xt = rng.normal(size=(500, 4))
    lo, hi = labels
    y = np.where(x[:, 0] - x[:, 1] ** 2 + 0.5 > 0, hi, lo)
    yt = np.where(xt[:, 0] - xt[:, 1] ** 2 + 0.5 > 0, hi, lo)
    got = fit_predict(ml.HistGradientBoostingClassifier(50, 0.1, 15), x, y, xt)
    assert set(np.unique(got)) <= {lo, hi}
    sk = ske.HistGradientBoostingClassifier(
        max_iter=50, learning_rate=0.1, max_leaf_nodes=15, min_samples_leaf=1, early_stopping=False
    )
    with threadpool_limits(1):
        sk_accuracy = sk.fit(x, y).score(xt, yt)
    assert abs((got == yt).mean() - sk_accuracy) <= 0.02


@pytest.mark.parametrize("y", [[1.0, 1.0, 1.0, 1.0], [0.0, 1.0, 2.0, 1.0]])
def test_hist_classifier_needs_exactly_two_classes(y):
    with raises(ValueError, "invalid parameter `y`: histogram gradient boosting classifier requires exactly 2 classes"):
        ml.HistGradientBoostingClassifier(5, 0.1, 4).fit(tensor(np.arange(8.0).reshape(4, 2)), tensor(y))


# ---- oblivious trees ----

def oblivious_tree(x, res, l2, depth):
    n, p = x.shape
    leaf = np.zeros(n, dtype=np.int64)
    splits = []
    for level in range(depth):
        best, bf, bt = np.finfo(float).max, 0, 0.0
        for f in range(p):
            u = [v for i, v in enumerate(nan_last(x[:, f])) if i == 0 or not v == nan_last(x[:, f])[i - 1]]
            for k in range(len(u) - 1):
                t = (u[k] + u[k + 1]) * 0.5
                child = leaf * 2 + (x[:, f] > t)
                score = 0.0
                for c in range(2 ** (level + 1)):
                    m = child == c
                    if m.any():
                        s = 0.0
                        for v in res[m]:
                            s += v
                        score += s * s / m.sum()
                if -score < best:
                    best, bf, bt = -score, f, t
        splits.append((bf, bt))
        leaf = leaf * 2 + (x[:, bf] > bt)
    values = [0.0] * 2**depth
    for l in range(2**depth):
        m = leaf == l
        if m.any():
            s = 0.0
            for v in res[m]:
                s += v
            values[l] = s / (m.sum() + l2)
    return splits, values


def tree_value(splits, values, row):
    idx = 0
    for f, t in splits:
        idx = idx * 2 + (1 if row[f] > t else 0)
    return values[idx]


def test_oblivious_tree_matches_its_transcription(ml_probe):
    rng = np.random.default_rng(9)
    x = np.round(rng.normal(size=(40, 3)), 1)
    x[3, 1] = np.nan
    res = rng.normal(size=40)
    for depth, l2 in ((1, 0.0), (3, 1.5)):
        (features, thresholds), values = ml_probe.oblivious_tree(x.ravel().tolist(), 40, res.tolist(), l2, depth)
        splits, want = oblivious_tree(x, res, l2, depth)
        assert list(zip(features, thresholds)) == splits
        assert values == want


def test_oblivious_tree_without_thresholds_splits_on_feature_zero(ml_probe):
    (features, thresholds), values = ml_probe.oblivious_tree([4.0] * 6, 3, [1.0, 2.0, 3.0], 0.0, 2)
    assert (features, thresholds) == ([0, 0], [0.0, 0.0])
    assert values == [0.0, 0.0, 0.0, 2.0]


def catboost_rounds(x, y, n_estimators, lr, depth, l2, classifier):
    n = len(y)
    if classifier:
        p = min(max(seq_mean(y), 1e-10), 0.9999999999)
        init = math.log(p / (1 - p))
    else:
        init = seq_mean(y)
    f = np.full(n, init)
    perm = list(range(n))
    rng = _native.random.Rng(42)
    for i in range(n - 1, 0, -1):
        j = int(math.floor((i + 1) * rng.next_f64())) % (i + 1)
        perm[i], perm[j] = perm[j], perm[i]
    trees = []
    for _ in range(n_estimators):
        r = y - 1.0 / (np.exp(-f) + 1.0) if classifier else y - f
        full = oblivious_tree(x, r, l2, depth)
        if classifier:
            f = f + np.array([tree_value(*full, row) for row in x]) * lr
        else:
            for q, i in enumerate(perm):
                tree = oblivious_tree(x[perm[:q]], r[perm[:q]], l2, depth) if q >= 2**depth else full
                f[i] += tree_value(*tree, x[i]) * lr
        trees.append(full)
    return init, trees


@pytest.mark.parametrize("classifier", [False, True])
def test_catboost_matches_its_rounds(classifier):
    rng = np.random.default_rng(12)
    x = np.round(rng.normal(size=(10, 2)), 1)
    y = (x[:, 0] > 0).astype(float) if classifier else x[:, 0] * 2 + rng.normal(size=10)
    model = (ml.CatBoostClassifier if classifier else ml.CatBoostRegressor)(3, 0.5, 1, 1.0)
    xt = np.round(rng.normal(size=(30, 2)), 1)
    got = fit_predict(model, x, y, xt)
    init, trees = catboost_rounds(x, y, 3, 0.5, 1, 1.0, classifier)
    score = np.full(len(xt), init)
    for t in trees:
        score = score + np.array([tree_value(*t, row) for row in xt]) * 0.5
    want = (1.0 / (np.exp(-score) + 1.0) >= 0.5).astype(float) if classifier else score
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("kind", ["ties", "late_values", "adjacent", "offset"])
def test_catboost_ordered_trees_match_the_plain_search(kind):
    # The trees of the growing prefixes carry bounds from prefix to prefix;
    # each must still be the tree the plain search grows on that prefix.
    rng = np.random.default_rng(len(kind))
    n = 48
    x = rng.normal(size=(n, 3))
    if kind == "ties":
        x = np.round(x * 2) / 2
    elif kind == "late_values":
        x[:, 1] = np.where(rng.random(n) < 0.1, x[:, 1], 1.0)
    elif kind == "adjacent":
        x = 1.0 + rng.integers(0, 4, size=(n, 3)) * np.finfo(float).eps
    else:
        x = x + 1e12
    y = x[:, 0] * 2 + rng.normal(size=n)
    got = fit_predict(ml.CatBoostRegressor(3, 0.5, 2, 1.0), x, y, x)
    init, trees = catboost_rounds(x, y, 3, 0.5, 2, 1.0, False)
    score = np.full(n, init)
    for t in trees:
        score = score + np.array([tree_value(*t, row) for row in x]) * 0.5
    np.testing.assert_array_equal(got, score)


def test_catboost_edge_values():
    x = np.arange(8.0).reshape(4, 2)
    assert fit_predict(ml.CatBoostRegressor(3, 0.5, 2, 0.0), x, [2.0] * 4).tolist() == [2.0] * 4
    assert fit_predict(ml.CatBoostClassifier(2, 0.5, 1, 0.0), x, [1.0] * 4).tolist() == [1.0] * 4
    labels = fit_predict(ml.CatBoostClassifier(2, 0.5, 1, 0.0), x, [1e-11, 1 - 1e-11, 1e-11, 1 - 1e-11])
    assert set(labels) <= {0.0, 1.0}
    with raises(ValueError, "invalid parameter `y`: must contain only 0.0 and 1.0 for binary classification"):
        ml.CatBoostClassifier(2, 0.5, 1, 0.0).fit(tensor(x), tensor([0.0, 0.5, 1.0, 1.0]))


def test_catboost_refuses_depths_its_tables_cannot_take():
    x, y = tensor(np.arange(8.0).reshape(4, 2)), tensor([0.0, 1.0, 0.0, 1.0])
    with raises(ValueError, "invalid parameter `max_depth`: must be below 60", whole=True):
        ml.CatBoostRegressor(1, 0.5, 60, 0.0).fit(x, y)
    with raises(MemoryError):
        ml.CatBoostClassifier(1, 0.5, 50, 0.0).fit(x, y)


# ---- explainable boosting ----

def ebm_bin(v, e):
    m = len(e)
    if m == 0:
        return 0
    base, size = 0, m
    while size > 1:
        half = size // 2
        if not e[base + half] > v:
            base += half
        size -= half
    if v == e[base] or math.isnan(v):
        return base + 1 if base + 1 < m else base
    return base + 1 if v > e[base] else base


def ebm_bins(x, max_bins):
    n, p = x.shape
    h = min(n, max_bins)
    edges, bins = [], []
    for f in range(p):
        s = nan_last(x[:, f])
        e = []
        for i in range(1, h if h >= 2 else 1):
            v = s[min(i * n // h, n - 1)]
            if not e or v > e[-1]:
                e.append(v)
        edges.append(e)
        bins.append([ebm_bin(v, e) for v in x[:, f]])
    return edges, bins


def test_ebm_bins_match_their_transcription(ml_probe):
    rng = np.random.default_rng(6)
    x = np.column_stack([rng.normal(size=50), rng.integers(0, 3, size=50).astype(float), np.full(50, 7.0)])
    x[[4, 9], 0] = np.nan
    for max_bins in (2, 8, 64):
        edges, bins = ml_probe.ebm_bins(x.ravel().tolist(), 50, max_bins)
        want_edges, want_bins = ebm_bins(x, max_bins)
        assert [len(e) for e in edges] == [len(e) for e in want_edges]
        np.testing.assert_array_equal(np.array(sum(edges, []), float), np.array(sum(want_edges, []), float))
        assert bins == want_bins


@pytest.mark.parametrize("classifier", [False, True])
def test_ebm_matches_its_rounds(classifier):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] + x[:, 1] > 0).astype(float) if classifier else x[:, 0] - 2 * x[:, 2] + 0.1 * rng.normal(size=60)
    edges, bins = ebm_bins(x, 8)
    if classifier:
        m = min(max(seq_mean(y), 1e-10), 0.9999999999)
        init = math.log(m / (1 - m))
    else:
        init = seq_mean(y)
    shapes = [np.zeros(len(e) + 1) for e in edges]
    f = np.full(60, init)
    for _ in range(4):
        for j in range(3):
            r = y - 1.0 / (1.0 + np.exp(-f)) if classifier else y - f
            b = np.array(bins[j])
            step = np.zeros(len(shapes[j]))
            for k in range(len(step)):
                if (b == k).any():
                    s = 0.0
                    for v in r[b == k]:
                        s += v
                    step[k] = (s * 0.3) / (b == k).sum()
                    shapes[j][k] += step[k]
            f = f + step[b]
    xt = rng.normal(size=(40, 3))
    score = np.full(40, init)
    for j in range(3):
        score = score + shapes[j][[ebm_bin(v, edges[j]) for v in xt[:, j]]]
    want = (1.0 / (1.0 + np.exp(-score)) >= 0.5).astype(float) if classifier else score
    got = fit_predict((ml.EbmClassifier if classifier else ml.EbmRegressor)(4, 8, 0.3), x, y, xt)
    np.testing.assert_array_equal(got, want)


def test_ebm_edge_values():
    x = np.arange(8.0).reshape(4, 2)
    assert fit_predict(ml.EbmRegressor(3, 4, 0.5), x, [2.0] * 4).tolist() == [2.0] * 4
    assert fit_predict(ml.EbmClassifier(3, 4, 0.5), x, [0.0] * 4).tolist() == [0.0] * 4
    with raises(ValueError, "invalid parameter `y`: must contain only 0.0 or 1.0 for binary classification", whole=True):
        ml.EbmClassifier(3, 4, 0.5).fit(tensor(x), tensor([0.0, 0.5, 1.0, 0.0]))


# ---- the width of x at predict ----

@pytest.mark.parametrize(
    "model, fitted_width, narrow, wide_ok",
    [
        (ml.GradientBoostingRegressor(3, 0.5, 2), 3, 2, True),
        (ml.GradientBoostingClassifier(3, 0.5, 2), 3, 2, True),
        (ml.HistGradientBoostingRegressor(3, 0.5, 4), 3, 2, True),
        (ml.HistGradientBoostingClassifier(3, 0.5, 4), 3, 2, True),
        (ml.CatBoostRegressor(2, 0.5, 1, 0.0), 3, 2, True),
        (ml.CatBoostClassifier(2, 0.5, 1, 0.0), 3, 2, True),
        (ml.EbmRegressor(2, 4, 0.5), 3, 2, False),
        (ml.EbmClassifier(2, 4, 0.5), 3, 2, False),
    ],
)
def test_predict_refuses_an_x_it_cannot_read(model, fitted_width, narrow, wide_ok):
    # only the last column carries the target, so the trees split on it
    rng = np.random.default_rng(1)
    x = np.column_stack([np.zeros(40), np.zeros(40), rng.normal(size=40)])
    y = (x[:, 2] > 0).astype(float)
    model.fit(tensor(x), tensor(y))
    with raises(ValueError, f"dimension mismatch: expected {fitted_width}, got {narrow}", whole=True):
        model.predict(tensor(x[:, :narrow]))
    wide = tensor(np.column_stack([x, x]))
    if wide_ok:
        np.testing.assert_array_equal(arr(model.predict(wide)), arr(model.predict(tensor(x))))
    else:
        with raises(ValueError, f"dimension mismatch: expected {fitted_width}, got 6", whole=True):
            model.predict(wide)


@pytest.mark.parametrize(
    "make, y, text",
    [
        (lambda: ml.GradientBoostingRegressor(10**12, 0.1, 3), [0.0, 1.0, 2.0, 4.0],
         "a boosted model of 1000000000000 rounds of 1 tree needs "),
        (lambda: ml.GradientBoostingClassifier(10**12, 0.1, 3), [0.0, 1.0, 2.0, 1.0],
         "a boosted model of 1000000000000 rounds of 3 trees needs "),
        (lambda: ml.HistGradientBoostingRegressor(2**63 - 1, 0.1, 31), [0.0, 1.0, 2.0, 4.0],
         "a boosted model of 9223372036854775807 rounds of 1 tree needs more than 2^64 bytes"),
        (lambda: ml.HistGradientBoostingClassifier(10**12, 0.1, 31), [0.0, 1.0, 0.0, 1.0],
         "a boosted model of 1000000000000 rounds of 1 tree needs "),
    ],
)
def test_rounds_whose_trees_cannot_be_held_are_refused_before_the_first(make, y, text):
    # every round keeps at least one leaf: the whole model is asked for up front
    with raises(MemoryError, text):
        make().fit(tensor(np.arange(8.0).reshape(4, 2)), tensor(y))
