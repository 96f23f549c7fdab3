"""Univariate feature selection: chi2 and f_classif scores against
scikit-learn, SelectKBest's choice of columns, and its errors."""
import math

import numpy as np
import pytest
from sklearn import feature_selection as skf

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor


@pytest.fixture
def labelled():
    rng = np.random.default_rng(5)
    y = rng.integers(0, 3, 80).astype(float)
    x = rng.gamma(2.0, 1.0, (80, 6)) + np.outer(y, [0.0, 0.5, 0.0, 2.0, 0.1, 0.0])
    return x, y


@pytest.mark.parametrize("scoring, peer", [("chi2", skf.chi2), ("f_classif", skf.f_classif)])
def test_scores_match_sklearn(labelled, scoring, peer):
    x, y = labelled
    s = ml.SelectKBest(2, scoring)
    s.fit(tensor(x), tensor(y))
    expected = peer(x, y)[0]
    np.testing.assert_allclose(s.scores(), expected, rtol=1e-10)
    best = sorted(np.argsort(-expected, kind="stable")[:2].tolist())
    assert s.selected_features() == best
    np.testing.assert_array_equal(arr(s.transform(tensor(x))), x[:, best])


@pytest.mark.parametrize(
    "scoring, x, y, scores",
    [
        ("chi2", [[1.0, 1.0], [0.0, 1.0]], [1.0, 0.0], [1.0, 0.0]),
        ("chi2", [[1.0], [2.0], [3.0], [4.0]], [0.0, 0.0, 1.0, 1.0], [1.6]),
        ("f_classif", [[1.0], [2.0], [3.0], [4.0]], [0.0, 0.0, 1.0, 1.0], [8.0]),
        ("chi2", [[0.0], [0.0]], [0.0, 1.0], [0.0]),
        # a perfect separation and as many classes as rows both score 0
        ("f_classif", [[0.0], [0.0], [5.0], [5.0]], [0.0, 0.0, 1.0, 1.0], [0.0]),
        ("f_classif", [[1.0], [4.0], [2.0]], [0.0, 1.0, 2.0], [0.0]),
        # labels need not be whole: two classes -1.0 and 2.5
        ("f_classif", [[1.0], [2.0], [3.0]], [2.5, -1.0, 2.5], [0.0]),
        ("F_Classif", [[1.0], [2.0], [3.0], [5.0]], [0.0, 0.0, 1.0, 1.0], [6.25 / (2.5 / 2.0)]),
    ],
)
def test_worked_scores(scoring, x, y, scores):
    s = ml.SelectKBest(1, scoring)
    s.fit(tensor(x), tensor(y))
    assert s.scores() == pytest.approx(scores, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize(
    "k, scores, selected",
    [(2, [0.5, 3.0, 3.0, 1.0], [1, 2]), (1, [0.5, 3.0, 3.0, 1.0], [1]), (2, [2.0, 5.0, 9.0], [1, 2]),
     (3, [2.0, 5.0, 9.0], [0, 1, 2]), (1, [math.nan, 1.0], [1])],
)
def test_selection_order(k, scores, selected):
    # chi2 of the column [a, 0] against the classes [0, 1] is a; a column
    # [1e308, 1e308], whose total overflows, gives a NaN score
    p = len(scores)
    s = ml.SelectKBest(k, "chi2")
    x = np.zeros((2, p))
    x[0] = [1e308 if math.isnan(v) else v for v in scores]
    x[1] = [1e308 if math.isnan(v) else 0.0 for v in scores]
    s.fit(tensor(x), tensor([0.0, 1.0]))
    got = s.scores()
    assert [g == v or (math.isnan(g) and math.isnan(v)) for g, v in zip(got, scores)] == [True] * p
    assert s.selected_features() == selected
    np.testing.assert_array_equal(arr(s.transform(tensor(x))), x[:, selected])


def test_transform_width_rules():
    s = ml.SelectKBest(1, "chi2")
    s.fit(T([[0.0, 0.0, 3.0], [0.0, 1.0, 0.0]]), T([0.0, 1.0]))
    assert s.selected_features() == [2]
    assert s.transform(T([[1.0, 2.0, 3.0, 4.0]])).tolist() == [[3.0]]
    assert s.transform(T([], [0, 3])).shape() == [0, 1]
    with raises(ValueError, "dimension mismatch: expected 3, got 2", whole=True):
        s.transform(T([[1.0, 2.0]]))


@pytest.mark.parametrize(
    "k, scoring, x, y, exc, text",
    [
        (3, "chi2", [[1.0, 2.0]], [0.0], ValueError, "invalid parameter `k`: must be in [1, n_features]"),
        (0, "chi2", [[1.0, 2.0]], [0.0], ValueError, "invalid parameter `k`: must be in [1, n_features]"),
        (1, "chi2", [1.0, 2.0], [0.0, 1.0], ValueError, "dimension mismatch: expected 2, got 1"),
        (1, "chi2", [[-1.0], [2.0]], [0.0, 1.0], ValueError,
         "invalid parameter `x`: chi2 requires non-negative feature values"),
        (1, "f_classif", [[1.0], [2.0]], [1.0, 1.0], ValueError,
         "invalid parameter `y`: f_classif requires at least 2 classes"),
        (1, "chi2", [[1.0], [2.0]], [0.0, 1.0, 1.0], ValueError, "dimension mismatch: expected 2, got 3"),
        (1, "chi2", [[1.0], [2.0]], [[0.0, 1.0], [1.0, 0.0]], ValueError,
         "y must be one-dimensional or one column, got shape [2, 2]"),
        (1, "chi2", None, [], ValueError, "input data is empty"),
    ],
)
def test_fit_errors_leave_the_selector_unfitted(k, scoring, x, y, exc, text):
    s = ml.SelectKBest(k, scoring)
    assert s.scores() is None and s.selected_features() is None
    with raises(exc, text, whole=True):
        s.fit(T([], [0, 2]) if x is None else tensor(x), tensor(y))
    assert s.scores() is None and s.selected_features() is None


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ml.SelectKBest(1, "anova"), ValueError, "scoring must be 'chi2' or 'f_classif'"),
        (lambda: ml.SelectKBest(-1, "chi2"), OverflowError, None),
        (lambda: ml.SelectKBest(1, "chi2").transform(T([[1.0]])), ValueError, "model has not been fitted"),
        (lambda: ml.SelectKBest(1, "chi2").fit(T([[1.0]]), T([1], dtype="i64")), TypeError,
         "expected dtype 'f64', got 'i64'"),
    ],
)
def test_other_errors(call, exc, text):
    with raises(exc, text):
        call()


# ---- recursive feature elimination ----

def regression_data(p, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((40, p))
    coef = rng.uniform(0.1, 5.0, p) * rng.choice([-1.0, 1.0], p)
    return x, x @ coef + 0.01 * rng.standard_normal(40)


@pytest.mark.parametrize("p, k, step", [(5, 2, 1), (10, 3, 2), (8, 1, 3), (6, 6, 1)])
def test_rfe_matches_sklearn(p, k, step):
    from sklearn.linear_model import LinearRegression

    x, y = regression_data(p, p + k)
    ours = ml.RFE(k, step)
    ours.fit(tensor(x), tensor(y))
    peer = skf.RFE(LinearRegression(), n_features_to_select=k, step=step).fit(x, y)
    assert ours.support() == peer.support_.tolist()
    # the peer ranks earlier rounds higher; ours ranks a round 2 plus the
    # columns dropped before it
    rounds = sorted({r for r in peer.ranking_ if r > 1}, reverse=True)
    expected, dropped = [1] * p, 0
    for r in rounds:
        cols = [j for j in range(p) if peer.ranking_[j] == r]
        for j in cols:
            expected[j] = 2 + dropped
        dropped += len(cols)
    assert ours.ranking() == expected
    np.testing.assert_array_equal(arr(ours.transform(tensor(x))), x[:, peer.support_])


@pytest.mark.parametrize("p, k, step, ranks", [(5, 2, 1, [1, 1, 2, 3, 4]), (10, 3, 2, [1, 1, 1, 2, 2, 4, 4, 6, 6, 8])])
def test_rfe_rank_values(p, k, step, ranks):
    x, y = regression_data(p, 1)
    r = ml.RFE(k, step)
    r.fit(tensor(x), tensor(y))
    assert sorted(r.ranking()) == ranks
    assert [rank == 1 for rank in r.ranking()] == r.support()


def test_rfe_tie_drops_the_lower_column_and_step_zero_is_one():
    x = np.array([[1.0, 1.0, 0.0], [1.0, 1.0, 0.0], [1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [0.0, 0.0, 0.0]])
    y = x @ [2.0, 2.0, 5.0]
    lr = ml.LinearRegression()
    lr.fit(tensor(x), tensor(y))
    w = lr.weights()
    assert abs(w[0]) == abs(w[1]) < abs(w[2])  # the fixture makes an exact tie
    for step in (0, 1):
        r = ml.RFE(2, step)
        r.fit(tensor(x), tensor(y))
        assert r.support() == [False, True, True] and r.ranking() == [2, 1, 1]


def test_rfe_keeping_every_column_never_reads_y():
    r = ml.RFE(2)
    r.fit(T([[1.0, 2.0]]), T([[[0.0]]]))
    assert r.support() == [True, True] and r.ranking() == [1, 1]


def test_rfe_transform_width_rules():
    x, y = regression_data(4, 3)
    r = ml.RFE(2)
    r.fit(tensor(x), tensor(y))
    kept = [j for j, s in enumerate(r.support()) if s]
    wide = np.hstack([x, x])
    np.testing.assert_array_equal(arr(r.transform(tensor(wide))), wide[:, kept])
    narrow = x[:, : max(kept)]
    with raises(ValueError, f"dimension mismatch: expected 4, got {narrow.shape[1]}", whole=True):
        r.transform(tensor(narrow))


@pytest.mark.parametrize(
    "make, x, y, exc, text",
    [
        (lambda: ml.RFE(0), [[1.0, 2.0]], [1.0], ValueError,
         "invalid parameter `n_features_to_select`: must be in [1, n_features]"),
        (lambda: ml.RFE(3), [[1.0, 2.0]], [1.0], ValueError,
         "invalid parameter `n_features_to_select`: must be in [1, n_features]"),
        (lambda: ml.RFE(1), [1.0, 2.0], [1.0], ValueError, "dimension mismatch: expected 2, got 1"),
        (lambda: ml.RFE(1), [[1.0, 2.0], [3.0, 1.0]], [1.0], ValueError, "dimension mismatch"),
    ],
)
def test_rfe_fit_errors(make, x, y, exc, text):
    r = make()
    with raises(exc, text):
        r.fit(tensor(x), tensor(y))
    assert r.support() is None and r.ranking() is None
    with raises(ValueError, "model has not been fitted", whole=True):
        r.transform(T([[1.0, 2.0]]))
