"""Pipeline against scikit-learn's Pipeline, its build and fit rules, and the
stacking ensembles: meta features against scikit-learn LinearRegression on
the same folds, the classifier against its own logistic models."""
import math

import numpy as np
import pytest
from sklearn.datasets import load_diabetes
from sklearn.decomposition import PCA as SkPCA
from sklearn.linear_model import LinearRegression as SkLinear
from sklearn.linear_model import Ridge as SkRidge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import MinMaxScaler as SkMinMax
from sklearn.preprocessing import PolynomialFeatures as SkPoly
from sklearn.preprocessing import StandardScaler as SkStandard

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor
Rng = _native.random.Rng
NOT_FITTED = "model has not been fitted"
NO_PREDICTOR = "invalid parameter `predictor`: pipeline has no predictor set"


@pytest.fixture
def data():
    rng = np.random.default_rng(12)
    x = rng.standard_normal((50, 4)) * [1.0, 3.0, 0.5, 2.0] + [0.0, 5.0, -1.0, 2.0]
    return x, x @ [1.0, -0.5, 2.0, 0.3] + np.sin(x[:, 0]) + 0.1 * rng.standard_normal(50)


def shuffled(n, rng):
    rows = list(range(n))
    for i in range(n - 1, 0, -1):
        j = min(int((i + 1) * rng.next_f64()), i)
        rows[i], rows[j] = rows[j], rows[i]
    return rows


def folds(n, k, seed):
    order, size = shuffled(n, Rng(seed)), n // k
    return [(order[:f * size] + order[(n if f == k - 1 else f * size + size):],
             order[f * size:(n if f == k - 1 else f * size + size)]) for f in range(k)]


# ---- Pipeline ----

@pytest.mark.parametrize(
    "build, peer",
    [
        # Ridge's predictions do not depend on the signs PCA gives its axes
        (lambda p: (p.add_standard_scaler("s"), p.add_pca("pca", 3), p.set_ridge("r", 0.7)),
         lambda: make_pipeline(SkStandard(), SkPCA(3, svd_solver="full"), SkRidge(alpha=0.7))),
        (lambda p: (p.add_min_max_scaler("m"), p.add_polynomial_features("poly", 2, False, False),
                    p.set_linear_regression("lr")),
         lambda: make_pipeline(SkMinMax(), SkPoly(2, include_bias=False), SkLinear())),
        (lambda p: (p.add_polynomial_features("poly", 2, False, True), p.set_ridge("r", 0.0)),
         lambda: make_pipeline(SkPoly(2, include_bias=False, interaction_only=True), SkRidge(alpha=0.0))),
    ],
)
def test_pipeline_predicts_as_sklearn(data, build, peer):
    x, y = data
    p = ml.Pipeline()
    build(p)
    assert p.fit(tensor(x), tensor(y)) is None
    expected = peer().fit(x[:40], y[:40]).predict(x[40:])
    p.fit(tensor(x[:40]), tensor(y[:40]))  # a refit starts from the new data
    np.testing.assert_allclose(arr(p.predict(tensor(x[40:]))), expected, rtol=1e-9, atol=1e-9)


def test_pipeline_without_steps_is_its_predictor(data):
    x, y = data
    p = ml.Pipeline()
    p.set_decision_tree_regressor("tree", 3, 2)
    tree = ml.DecisionTreeRegressor(3, 2)
    p.fit(tensor(x), tensor(y))
    tree.fit(tensor(x), tensor(y))
    assert p.predict(tensor(x)).tolist() == tree.predict(tensor(x)).tolist()
    assert p.n_steps() == 0


def test_steps_are_fitted_before_the_missing_predictor_is_reported(data):
    x, y = data
    p = ml.Pipeline()
    p.add_pca("pca", 2)
    p.add_pca("pca", 1)  # names are labels only
    assert p.n_steps() == 2
    with raises(ValueError, NO_PREDICTOR, whole=True):
        p.fit(tensor(x), tensor(y))
    # the first step is fitted: a wrong width is its error, not NotFitted
    with raises(ValueError, "dimension mismatch: expected 4, got 3", whole=True):
        p.predict(tensor(x[:, :3]))
    with raises(ValueError, NOT_FITTED, whole=True):
        p.predict(tensor(x))


def test_empty_pipeline_and_replaced_predictor(data):
    x, y = data
    p = ml.Pipeline()
    with raises(ValueError, NO_PREDICTOR, whole=True):
        p.fit(tensor(x), tensor(y))
    with raises(ValueError, NOT_FITTED, whole=True):
        p.predict(tensor(x))
    p.set_ridge("first", 1e6)
    p.set_linear_regression("second")
    p.fit(tensor(x), tensor(y))
    np.testing.assert_allclose(arr(p.predict(tensor(x))), SkLinear().fit(x, y).predict(x), rtol=1e-9)
    # a step added after the fit is unfitted
    p.add_standard_scaler("late")
    with raises(ValueError, NOT_FITTED, whole=True):
        p.predict(tensor(x))


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: p.add_pca("pca", 0), ValueError, "invalid parameter `n_components`: must be at least 1"),
        (lambda p: p.add_polynomial_features("poly", 0, True, False), ValueError,
         "invalid parameter `degree`: must be >= 1"),
        (lambda p: p.set_ridge("r", -1.0), ValueError, "invalid parameter `alpha`: must be non-negative"),
        (lambda p: p.add_pca("pca", -1), OverflowError, None),
        (lambda p: p.add_standard_scaler(3), TypeError, "argument 'name': "),
        (lambda p: p.set_decision_tree_regressor("t", None), TypeError, None),
        (lambda p: p.fit(T([[1.0]], dtype="f32"), T([1.0])), TypeError, "expected dtype 'f64', got 'f32'"),
    ],
)
def test_pipeline_refusals_leave_it_unchanged(call, exc, text):
    p = ml.Pipeline()
    p.add_standard_scaler("s")
    with raises(exc, text, whole=exc is ValueError):
        call(p)
    assert p.n_steps() == 1


def test_decision_tree_predictor_takes_none_for_no_depth_limit(data):
    x, y = data
    p = ml.Pipeline()
    p.set_decision_tree_regressor("tree", None, 2)
    p.fit(tensor(x), tensor(y))
    np.testing.assert_allclose(arr(p.predict(tensor(x))), y, rtol=0, atol=1e-12)  # grown to pure leaves


# ---- stacking ----

def test_stacking_regressor_meta_features_match_sklearn(data):
    x, y = data
    s = ml.StackingRegressor(1, 3, 17)
    assert s.fit(tensor(x), tensor(y)) is None
    oof = np.zeros(50)
    for tr, te in folds(50, 3, 17):
        oof[te] = SkLinear().fit(x[tr], y[tr]).predict(x[te])
    meta = SkLinear().fit(oof[:, None], y)
    expected = meta.predict(SkLinear().fit(x, y).predict(x[:7])[:, None])
    np.testing.assert_allclose(arr(s.predict(tensor(x[:7]))), expected, rtol=1e-9)


def test_default_stack_fits_like_one_base_model():
    x, y = load_diabetes(return_X_y=True)
    n = len(y)
    s = ml.StackingRegressor()
    s.fit(tensor(x), tensor(y))
    # Three identical out-of-fold columns: the minimum-norm meta coefficients
    # share one slope evenly, so the stack predicts what one column's meta
    # model predicts from one refitted base model.
    oof = np.zeros(n)
    for tr, te in folds(n, 5, 42):
        oof[te] = SkLinear().fit(x[tr], y[tr]).predict(x[te])
    meta = SkLinear().fit(oof[:, None], y)
    base = SkLinear().fit(x, y).predict(x)
    ours = arr(s.predict(tensor(x)))
    np.testing.assert_allclose(ours, meta.predict(base[:, None]), rtol=1e-9)
    np.testing.assert_allclose(ours, base, rtol=0, atol=0.02 * np.ptp(y))


@pytest.mark.parametrize("n_base", [2, 3, 4])
def test_equal_meta_columns_of_any_scale_are_one_column(n_base):
    # The meta columns hold predictions of size ~150: equal columns leave only
    # rounding noise in R, which a rank test relative to the column's length
    # sees as dependence whatever the number of copies.
    x, y = load_diabetes(return_X_y=True)
    one = ml.StackingRegressor(1)
    one.fit(tensor(x), tensor(y))
    many = ml.StackingRegressor(n_base)
    many.fit(tensor(x), tensor(y))
    p1, pk = arr(one.predict(tensor(x))), arr(many.predict(tensor(x)))
    np.testing.assert_allclose(pk, p1, rtol=0, atol=1e-12 * np.ptp(p1))


def test_stacking_classifier_stacks_its_logistic_labels(data):
    x, y = data
    labels = (y > np.median(y)).astype(float)
    c = ml.StackingClassifier(2, 4, 5)
    c.fit(tensor(x), tensor(labels))
    oof = np.zeros((50, 2))
    for tr, te in folds(50, 4, 5):
        base = ml.LogisticRegression(0.01, 100, 1e-6)
        base.fit(tensor(x[tr]), tensor(labels[tr]))
        oof[te] = arr(base.predict(tensor(x[te])))[:, None]
    meta, base = ml.LogisticRegression(0.01, 100, 1e-6), ml.LogisticRegression(0.01, 100, 1e-6)
    meta.fit(tensor(oof), tensor(labels))
    base.fit(tensor(x), tensor(labels))
    column = arr(base.predict(tensor(x)))
    expected = meta.predict(tensor(np.stack([column, column], axis=1)))
    ours = c.predict(tensor(x))
    assert ours.tolist() == expected.tolist() and set(ours.tolist()) <= {0.0, 1.0}


@pytest.mark.parametrize("cls", [ml.StackingRegressor, ml.StackingClassifier])
def test_stacking_is_deterministic_per_seed(data, cls):
    x, y = data
    y = (y > 0).astype(float) if cls is ml.StackingClassifier else y
    a, b = cls(1, 2, 3), cls(1, 2, 3)
    a.fit(tensor(x), tensor(y))
    b.fit(tensor(x), tensor(y))
    assert a.predict(tensor(x)).tolist() == b.predict(tensor(x)).tolist()


@pytest.mark.parametrize("cls", [ml.StackingRegressor, ml.StackingClassifier])
@pytest.mark.parametrize(
    "make, call, exc, text",
    [
        (lambda c: c(0), None, ValueError,
         "invalid parameter `base_factories`: must provide at least one base estimator"),
        (lambda c: c(2, 1), None, ValueError, "invalid parameter `cv_folds`: must be at least 2"),
        (lambda c: c(-1), None, OverflowError, None),
        (lambda c: c(1, 2, None), None, TypeError, "argument 'seed': "),
        (lambda c: c(), lambda s: s.fit(T(np.ones((4, 2)).tolist()), T([0.0, 1.0, 0.0, 1.0])), ValueError,
         "invalid parameter `n_folds`: cannot exceed number of samples"),
        (lambda c: c(1, 2), lambda s: s.predict(T([[1.0, 2.0]])), ValueError, NOT_FITTED),
        (lambda c: c(1, 2), lambda s: s.fit(T([1.0, 2.0, 3.0]), T([1.0, 2.0, 3.0])), ValueError,
         "dimension mismatch: expected 2, got 1"),
        (lambda c: c(1, 2), lambda s: s.fit(T(np.ones((4, 2)).tolist()), T([1.0, 2.0])), ValueError,
         "dimension mismatch: expected 4, got 2"),
        (lambda c: c(1, 2), lambda s: s.fit(T([[1.0]], dtype="f32"), T([1.0])), TypeError,
         "expected dtype 'f64', got 'f32'"),
    ],
)
def test_stacking_refusals(cls, make, call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        model = make(cls)
        call(model)


def poly_std_lr():
    p = ml.Pipeline()
    p.add_polynomial_features("p", 2, False, False)
    p.add_standard_scaler("s")
    p.set_linear_regression("lr")
    return p


def poly_ridge():
    p = ml.Pipeline()
    p.add_polynomial_features("p", 2, False, False)
    p.set_ridge("r", 1.0)
    return p


@pytest.mark.parametrize(
    "make, where, at, value, text",
    [
        # finite x whose products overflow: the infinity is the polynomial features', not x's
        (poly_std_lr, "fit", (5, 1), 1e200,
         'the output of step 1 ("p", PolynomialFeatures) contains infinity at row 5, column 54'),
        (poly_ridge, "predict", (6, 3), 1e200,
         'the output of step 1 ("p", PolynomialFeatures) contains infinity at row 6, column 37'),
        # what x holds is still named in x
        (poly_std_lr, "fit", (5, 1), math.nan, "X contains NaN at row 5, column 1"),
        (poly_std_lr, "fit", (7, 2), -math.inf, "X contains infinity at row 7, column 2"),
        # the base models' predictions of a finite 1e308 overflow
        (ml.StackingRegressor, "fit", (5, 0), 1e308, "the meta-feature matrix contains infinity at row 5, column 0"),
        (ml.StackingRegressor, "predict", (6, 0), 1e308,
         "the meta-feature matrix contains infinity at row 6, column 0"),
        (ml.StackingRegressor, "fit", (5, 0), math.nan, "X contains NaN at row 5, column 0"),
    ],
)
def test_refused_values_are_named_where_they_are(make, where, at, value, text):
    x, y = load_diabetes(return_X_y=True)
    x, y = x[:150] * 20, y[:150]
    bad = x.copy()
    bad[at] = value
    model = make()
    with raises(ValueError, text, whole=True):
        if where == "fit":
            model.fit(tensor(bad), tensor(y))
        else:
            model.fit(tensor(x), tensor(y))
            model.predict(tensor(bad[:8]))


@pytest.mark.parametrize("make", [ml.StackingRegressor, ml.StackingClassifier])
def test_base_estimator_lists_beyond_memory_are_refused(make):
    with raises(MemoryError, "1000000000000 base estimators needs "):
        make(10**12)
