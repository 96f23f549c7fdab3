"""Least squares, ridge, logistic regression, Gaussian naive Bayes, k-nearest
neighbours and the online SGD learners of `ml`, against numpy, scikit-learn and
numpy transcriptions of their update rules."""
import math

import numpy as np
import pytest
from sklearn import linear_model as sklm
from sklearn import naive_bayes as sknb
from sklearn import neighbors as skn

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor
NOT_FITTED = "model has not been fitted"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(38)
    x = rng.standard_normal((60, 4))
    y = x @ np.array([1.5, -2.0, 0.25, 3.0]) + 0.7 + 0.1 * rng.standard_normal(60)
    return x, y


# ---- linear regression and ridge ----


def test_linear_regression_matches_lstsq(data):
    x, y = data
    m = ml.LinearRegression()
    assert m.weights() is None and m.bias() is None
    m.fit(tensor(x), tensor(y))
    sol = np.linalg.lstsq(np.hstack([x, np.ones((len(x), 1))]), y, rcond=None)[0]
    np.testing.assert_allclose(m.weights() + [m.bias()], sol, rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(arr(m.predict(tensor(x[:5]))), x[:5] @ sol[:4] + sol[4], rtol=1e-12)


def test_linear_regression_example_and_top_level_identity():
    assert _native.LinearRegression is ml.LinearRegression
    m = _native.LinearRegression()
    m.fit(T([[0.0], [1.0], [2.0]]), T([1.0, 3.0, 5.0]))
    assert m.weights() == [pytest.approx(2.0)] and m.bias() == pytest.approx(1.0)
    assert m.predict(T([[3.0]])).tolist() == [pytest.approx(7.0)]


@pytest.mark.parametrize("alpha", [0.0, 0.5, 10.0])
def test_ridge_matches_sklearn_cholesky(data, alpha):
    x, y = data
    m = ml.Ridge(alpha)
    m.fit(tensor(x), tensor(y))
    peer = sklm.Ridge(alpha=alpha, solver="cholesky").fit(x, y)
    np.testing.assert_allclose(arr(m.predict(tensor(x))), peer.predict(x), rtol=1e-11)
    # the prediction at the column means is the mean target
    assert m.predict(tensor(x.mean(axis=0, keepdims=True))).tolist()[0] == pytest.approx(y.mean(), rel=1e-12)


def test_ridge_with_more_columns_than_a_tile(data):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((40, 19))
    y = rng.standard_normal(40)
    m = ml.Ridge(1.0)
    m.fit(tensor(x), tensor(y))
    peer = sklm.Ridge(alpha=1.0, solver="cholesky").fit(x, y)
    np.testing.assert_allclose(arr(m.predict(tensor(x))), peer.predict(x), rtol=1e-11)


@pytest.mark.parametrize("cls", [ml.LinearRegression, lambda: ml.Ridge(2.0)])
def test_no_features_gives_the_mean(cls):
    m = cls()
    m.fit(T([], [3, 0]), T([1.0, 2.0, 6.0]))
    assert m.predict(T([], [2, 0])).tolist() == [pytest.approx(3.0, rel=1e-15)] * 2


@pytest.mark.parametrize(
    "make, call, text",
    [
        (ml.LinearRegression, lambda m: m.fit(T([[1.0], [2.0]]), T([[1.0, 0.0], [2.0, 0.0]])),
         "y must be one-dimensional or one column, got shape [2, 2]"),
        (ml.LinearRegression, lambda m: m.fit(T([[1.0], [2.0]]), T([1.0, 2.0, 3.0])),
         "dimension mismatch: expected 2, got 3"),
        (ml.LinearRegression, lambda m: m.fit(T([[1.0], [2.0]]), T(5.0)), "dimension mismatch: expected 2, got 0"),
        (ml.LinearRegression, lambda m: m.fit(T([1.0, 2.0]), T([1.0, 2.0])), "dimension mismatch: expected 2, got 1"),
        (ml.LinearRegression, lambda m: m.fit(T([], [0, 2]), T([])), "input data is empty"),
        (ml.LinearRegression, lambda m: m.predict(T([[1.0]])), NOT_FITTED),
        (ml.LinearRegression, lambda m: m.fit(T([[1.0, 2.0]]), T([1.0])),
         "core: invalid argument: QR decomposition requires m >= n (tall or square matrix)"),
        (ml.LinearRegression, lambda m: m.fit(T([[1.0, 1.0], [2.0, 1.0], [3.0, 1.0]]), T([1.0, 2.0, 3.0])),
         "core: invalid argument: QR solve: matrix does not have full column rank"),
        (lambda: ml.Ridge(0.0), lambda m: m.fit(T([[1.0, 2.0], [2.0, 4.0], [3.0, 6.0]]), T([1.0, 2.0, 3.0])),
         "core: "),
        (lambda: ml.Ridge(-1.0), None, "invalid parameter `alpha`: must be non-negative"),
        (lambda: ml.Ridge(float("nan")), None, "invalid parameter `alpha`: must be non-negative"),
    ],
)
def test_regression_errors(make, call, text):
    with raises(ValueError, text, whole=not text.endswith(": ")):
        m = make()
        call(m)


def test_failed_fit_and_predict_errors_keep_the_model():
    m = ml.LinearRegression()
    m.fit(T([[0.0], [1.0]]), T([1.0, 3.0]))
    with raises(ValueError, "dimension mismatch: expected 1, got 2", whole=True):
        m.predict(T([[1.0, 2.0]]))
    with raises(ValueError):
        m.fit(T([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0]]), T([1.0, 2.0, 3.0]))
    with raises(ValueError, "input data is empty", whole=True):
        m.predict(T([], [0, 1]))
    assert m.weights() == [pytest.approx(2.0)]
    with raises(TypeError, "expected dtype 'f64', got 'i64'", whole=True):
        m.fit(T([[1]], dtype="i64"), T([1.0]))


# ---- logistic regression ----


def logistic_transcription(x, y, lr, max_iter, tol):
    n, p = x.shape
    w, b = [0.0] * p, 0.0
    for _ in range(max_iter):
        g, gb = [0.0] * p, 0.0
        for j in range(n):
            z = 0.0
            for k in range(p):
                z += x[j, k] * w[k]
            r = 1.0 / (math.exp(-(z + b)) + 1.0) - y[j]
            gb += r
            for k in range(p):
                g[k] += x[j, k] * r
        largest = 0.0
        for k in range(p):
            step = (g[k] / n) * lr
            w[k] -= step
            largest = max(largest, abs(step))
        b -= (gb / n) * lr
        if tol > largest:
            break
    return w, b


@pytest.mark.parametrize("tol", [0.0, 1e-3])
def test_logistic_matches_its_transcription(tol):
    rng = np.random.default_rng(11)
    x = rng.standard_normal((70, 3))
    y = (x[:, 0] - x[:, 2] + 0.3 * rng.standard_normal(70) > 0).astype(float)
    m = ml.LogisticRegression(0.5, 40, tol)
    m.fit(tensor(x), tensor(y))
    w, b = logistic_transcription(x, y, 0.5, 40, tol)
    z = x @ np.array(w) + b
    proba = arr(m.predict_proba(tensor(x)))
    np.testing.assert_allclose(proba, 1.0 / (np.exp(-z) + 1.0), rtol=1e-12)
    assert arr(m.predict(tensor(x))).tolist() == (proba >= 0.5).astype(float).tolist()


def test_logistic_examples():
    m = ml.LogisticRegression(1.0, 1, 0.0)
    m.fit(T([[1.0], [-1.0]]), T([1.0, 0.0]))
    assert m.predict_proba(T([[1.0], [0.0]])).tolist() == [1 / (math.exp(-0.5) + 1), 0.5]
    assert m.predict(T([[0.0]])).tolist() == [1.0]
    # no features: one step of the bias, then the zero weight step stops it
    m = ml.LogisticRegression(0.1, 50, 1e-9)
    m.fit(T([], [4, 0]), T([1.0, 1.0, 1.0, 0.0]))
    bias = -(0.5 - 0.75) * 0.1
    assert m.predict_proba(T([], [2, 0])).tolist() == [1 / (math.exp(-bias) + 1)] * 2


@pytest.mark.parametrize(
    "args, text",
    [
        ((0.0, 100, 1e-6), "invalid parameter `learning_rate`: must be positive"),
        ((float("nan"), 100, 1e-6), "invalid parameter `learning_rate`: must be positive"),
        ((0.1, 0, 1e-6), "invalid parameter `max_iter`: must be at least 1"),
    ],
)
def test_logistic_constructor_errors(args, text):
    with raises(ValueError, text, whole=True):
        ml.LogisticRegression(*args)


def test_logistic_refusals():
    ml.LogisticRegression(0.1, 100, -1.0)
    with raises(OverflowError):
        ml.LogisticRegression(0.1, -1, 0.0)
    m = ml.LogisticRegression(0.1, 5, 0.0)
    with raises(ValueError, NOT_FITTED, whole=True):
        m.predict_proba(T([[1.0]]))
    with raises(ValueError, "y must be one-dimensional or one column, got shape [2, 1, 1]", whole=True):
        m.fit(T([[1.0], [2.0]]), T([[[1.0]], [[0.0]]]))


# ---- Gaussian naive Bayes ----


def test_gaussian_nb_matches_sklearn():
    rng = np.random.default_rng(21)
    y = rng.choice([0.0, 2.0, 7.0], 90)
    x = rng.standard_normal((90, 3)) + y[:, None]
    m = ml.GaussianNB()
    m.fit(tensor(x), tensor(y))
    peer = sknb.GaussianNB(var_smoothing=0.0).fit(x, y)
    q = rng.standard_normal((25, 3)) * 3
    proba = arr(m.predict_proba(tensor(q)))
    assert proba.shape == (25, 3)
    np.testing.assert_allclose(proba, peer.predict_proba(q), rtol=1e-9, atol=1e-15)
    assert arr(m.predict(tensor(q))).tolist() == peer.predict(q).tolist()


def test_gaussian_nb_examples():
    m = ml.GaussianNB()
    m.fit(T([[1.0], [3.0], [10.0], [14.0]]), T([0.0, 0.0, 1.0, 1.0]))
    # means 2 and 12, variances 1 and 4, equal priors
    p = m.predict_proba(T([[2.0]])).tolist()[0]
    l0 = -math.log(2 * math.pi) / 2
    l1 = -(100 / 8) - math.log(8 * math.pi) / 2
    assert p[1] == pytest.approx(math.exp(l1 - l0) / (1 + math.exp(l1 - l0)), rel=1e-12)
    # halfway between two mirrored classes: 0.5 each, the smaller label predicted
    m.fit(T([[-1.0], [-3.0], [1.0], [3.0]]), T([4.0, 4.0, 1.0, 1.0]))
    assert m.predict_proba(T([[0.0]])).tolist() == [[pytest.approx(0.5, rel=1e-15)] * 2]
    assert m.predict(T([[0.0]])).tolist() == [1.0]
    # labels within 2^-52 are one class; a single class gives probability 1
    m.fit(T([[1.0], [2.0]]), T([0.0, 1e-17]))
    assert m.predict_proba(T([[50.0]])).tolist() == [[1.0]] and m.predict(T([[5.0]])).tolist() == [0.0]


def test_gaussian_nb_constant_feature_and_far_rows():
    m = ml.GaussianNB()
    m.fit(T([[1.0], [1.0], [5.0], [6.0]]), T([0.0, 0.0, 1.0, 1.0]))
    assert m.predict(T([[1.0], [1.1]])).tolist() == [0.0, 1.0]
    rows = m.predict_proba(T([[1e6], [-1e6]])).tolist()
    assert all(math.isclose(sum(r), 1.0, rel_tol=1e-12) for r in rows)


def test_gaussian_nb_refusals():
    m = ml.GaussianNB()
    with raises(ValueError, NOT_FITTED, whole=True):
        m.predict(T([[1.0]]))
    m.fit(T([[1.0, 2.0], [2.0, 1.0]]), T([0.0, 1.0]))
    with raises(ValueError, "dimension mismatch: expected 2, got 1", whole=True):
        m.predict_proba(T([[1.0]]))


# ---- k-nearest neighbours ----


@pytest.mark.parametrize("k", [1, 4, 200])
def test_knn_matches_sklearn_brute(k):
    rng = np.random.default_rng(k)
    x = rng.standard_normal((120, 5))
    y = rng.standard_normal(120)
    labels = rng.integers(0, 2, 120).astype(float) * 3.0 - 1.0
    q = rng.standard_normal((30, 5))
    reg = ml.KNNRegressor(k)
    reg.fit(tensor(x), tensor(y))
    peer = skn.KNeighborsRegressor(n_neighbors=min(k, 120), algorithm="brute").fit(x, y)
    np.testing.assert_allclose(arr(reg.predict(tensor(q))), peer.predict(q), rtol=1e-12)
    if k % 2:  # two labels and an odd k: no tied votes
        clf = ml.KNNClassifier(k)
        clf.fit(tensor(x), tensor(labels))
        peer = skn.KNeighborsClassifier(n_neighbors=min(k, 120), algorithm="brute").fit(x, labels)
        assert arr(clf.predict(tensor(q))).tolist() == peer.predict(q).tolist()


@pytest.mark.parametrize(
    "k, x, y, q, expected",
    [
        (1, [[0.0], [2.0]], [5.0, 7.0], [[1.0]], 5.0),  # equal distances: the earlier row
        (2, [[0.0], [3.0]], [1.0, 2.0], [[1.0]], 2.0),  # one vote each: the farther label
        (3, [[0.0], [1.0], [2.0]], [4.0, 9.0, 4.0], [[0.1]], 4.0),
        (3, [[0.0], [1.0]], [0.0, 1e-17], [[0.9]], 1e-17),  # one label, met first in sorted order
    ],
)
def test_knn_classifier_cases(k, x, y, q, expected):
    m = ml.KNNClassifier(k)
    m.fit(T(x), T(y))
    assert m.predict(T(q)).tolist() == [expected]


def test_knn_regressor_with_k_over_the_rows_gives_the_mean():
    m = ml.KNNRegressor(10)
    m.fit(T([[0.0], [1.0], [5.0]]), T([1.0, 2.0, 6.0]))
    assert m.predict(T([[100.0], [-3.0]])).tolist() == [3.0, 3.0]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ml.KNNRegressor(0), ValueError, "invalid parameter `k`: must be at least 1"),
        (lambda: ml.KNNClassifier(-1), OverflowError, None),
        (lambda: ml.KNNRegressor(1).predict(T([[1.0]])), ValueError, NOT_FITTED),
        (lambda: ml.KNNClassifier(1).fit(T([[1.0]]), T([[1.0, 2.0]])), ValueError,
         "y must be one-dimensional or one column, got shape [1, 2]"),
    ],
)
def test_knn_errors(call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call()


def test_knn_width_is_checked():
    m = ml.KNNClassifier(1)
    m.fit(T([[1.0, 2.0]]), T([1.0]))
    with raises(ValueError, "dimension mismatch: expected 2, got 3", whole=True):
        m.predict(T([[1.0, 2.0, 3.0]]))


# ---- online SGD ----


def sgd_transcription(batches, lr, l2, logistic):
    w, b = None, 0.0
    for x, y in batches:
        if w is None:
            w = [0.0] * x.shape[1]
        for i in range(len(x)):
            z = b
            for j in range(len(w)):
                z = z + w[j] * x[i, j]
            e = 1.0 / (1.0 + math.exp(0.0 - z)) - y[i] if logistic else z - y[i]
            w = [w[j] - lr * (l2 * w[j] + x[i, j] * e) for j in range(len(w))]
            b = b - lr * e
    return np.array(w), b


@pytest.mark.parametrize("cls, logistic", [(ml.SGDRegressor, False), (ml.SGDClassifier, True)])
def test_sgd_matches_its_transcription(cls, logistic):
    rng = np.random.default_rng(9)
    batches = []
    for n in (30, 17):
        x = rng.standard_normal((n, 3))
        y = (x[:, 0] > 0).astype(float) if logistic else x @ [1.0, -1.0, 2.0] + 0.5
        batches.append((x, y))
    m = cls(0.05, 0.01)
    for x, y in batches:
        m.partial_fit(tensor(x), tensor(y[:, None]))
    assert m.n_samples_seen() == 47
    w, b = sgd_transcription(batches, 0.05, 0.01, logistic)
    q = rng.standard_normal((10, 3))
    z = b + q @ w
    expected = (1 / (1 + np.exp(-z)) >= 0.5).astype(float) if logistic else z
    np.testing.assert_allclose(arr(m.predict(tensor(q))), expected, rtol=1e-13)


def test_sgd_examples():
    r = ml.SGDRegressor()
    assert r.n_samples_seen() == 0
    r.partial_fit(T([[1.0]]), T([2.0]))
    assert r.predict(T([[1.0], [0.0]])).tolist() == [0.02 + 0.02, 0.02]
    c = ml.SGDClassifier()
    c.partial_fit(T([[0.0, 0.0]]), T([0.5]))
    assert c.predict(T([[0.0, 0.0]])).tolist() == [1.0]
    # no features: each row moves only the bias
    r = ml.SGDRegressor(0.5, -3.0)
    r.partial_fit(T([], [2, 0]), T([4.0, 4.0]))
    assert r.predict(T([], [1, 0])).tolist() == [3.0]


def test_sgd_refusals_leave_the_learner_unchanged():
    with raises(ValueError, "invalid parameter `learning_rate`: must be positive", whole=True):
        ml.SGDRegressor(0.0)
    with raises(ValueError, "invalid parameter `learning_rate`: must be positive", whole=True):
        ml.SGDClassifier(float("nan"))
    m = ml.SGDRegressor()
    with raises(ValueError, NOT_FITTED, whole=True):
        m.predict(T([[1.0]]))
    m.partial_fit(T([[1.0, 2.0]]), T([1.0]))
    before = m.predict(T([[1.0, 1.0]])).tolist()
    with raises(ValueError, "dimension mismatch: expected 2, got 3", whole=True):
        m.partial_fit(T([[1.0, 2.0, 3.0]]), T([1.0]))
    with raises(ValueError, "dimension mismatch: expected 1, got 2", whole=True):
        m.partial_fit(T([[1.0, 2.0]]), T([1.0, 2.0]))
    assert m.predict(T([[1.0, 1.0]])).tolist() == before and m.n_samples_seen() == 1
