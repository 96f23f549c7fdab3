"""The models of `ml` on the same data in other units, and their refusal of NaN.

R², the explained variance ratios and k-means' inertia / s² of data scaled by
s equal their values in the data's own units; every fit whose arithmetic a
NaN would spread through refuses it and names where it is; the trees take it."""
import math

import numpy as np
import pytest
from sklearn import datasets as skdata
from sklearn import decomposition as skd
from sklearn import metrics as skm

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml

SCALES = [2.0**-40, 2.0**-20, 1e-6, 1.0, 1e6, 2.0**40]
LOADERS = {
    "iris": skdata.load_iris,
    "wine": skdata.load_wine,
    "breast_cancer": skdata.load_breast_cancer,
    "digits": skdata.load_digits,
    "diabetes": skdata.load_diabetes,
}


@pytest.fixture(scope="module", params=list(LOADERS))
def dataset(request):
    d = LOADERS[request.param]()
    return request.param, d.data.astype(np.float64), d.target.astype(np.float64)


def kmeans_fit(x, k):
    m = ml.KMeans(k, 300, 3, 42)
    m.fit(tensor(x))
    return m


@pytest.fixture(scope="module")
def unit_kmeans(dataset):
    name, x, y = dataset
    k = len(np.unique(y)) if name != "diabetes" else 3
    m = kmeans_fit(x, k)
    return k, m.inertia(), arr(m.predict(tensor(x)))


@pytest.mark.parametrize("s", SCALES)
def test_scores_ratios_and_inertia_do_not_depend_on_the_units(dataset, unit_kmeans, s):
    name, x, y = dataset
    xs = x * s
    # R² of the widest column against a perturbation of it, beside the peer's
    col = x[:, np.argmax(x.std(axis=0))]
    truth = col * s
    guess = (col + 0.1 * col.std() * np.sin(np.arange(len(x)))) * s
    assert ml.r2_score(truth.tolist(), guess.tolist()) == pytest.approx(skm.r2_score(truth, guess), rel=1e-9)
    pca = ml.PCA(2)
    pca.fit(tensor(xs))
    assert pca.explained_variance_ratio() == pytest.approx(skd.PCA(2).fit(xs).explained_variance_ratio_, rel=1e-9)
    # truncated SVD's ratio is each squared singular value over their sum
    tsvd = ml.TruncatedSVD(2)
    tsvd.fit(tensor(xs))
    sv = np.linalg.svd(xs, compute_uv=False)
    assert tsvd.explained_variance_ratio() == pytest.approx(sv[:2] ** 2 / (sv**2).sum(), rel=1e-9)
    k, inertia, labels = unit_kmeans
    m = kmeans_fit(xs, k)
    assert m.inertia() / s / s == pytest.approx(inertia, rel=1e-9)
    assert arr(m.predict(tensor(xs))).tolist() == labels.tolist()


@pytest.mark.parametrize("s", [2.0**-40, 1e-6, 1e6, 2.0**40])
def test_cross_validated_r2_does_not_depend_on_the_units(s):
    d = skdata.load_diabetes()
    unit = ml.cross_val_score(tensor(d.data), tensor(d.target), 5, 42)
    scaled = ml.cross_val_score(tensor(d.data * s), tensor(d.target * s), 5, 42)
    assert scaled == pytest.approx(unit, rel=1e-9)


def test_r2_of_a_constant_truth_is_zero_though_its_mean_rounds():
    assert ml.r2_score([0.1, 0.1, 0.1], [0.1, 0.2, 0.3]) == 0.0


@pytest.mark.parametrize("e", [-1000, -530, -60, 0, 700])  # squares below, inside and beyond the normal range
def test_r2_of_a_varying_truth_is_scored_in_any_units(e):
    truth, guess = np.array([1.0, 3.0, 2.5, 0.5]), np.array([1.1, 2.5, 2.0, 0.75])
    assert ml.r2_score(np.ldexp(truth, e).tolist(), np.ldexp(guess, e).tolist()) == pytest.approx(
        skm.r2_score(truth, guess), rel=1e-12)


@pytest.mark.parametrize("e", [-900, -300, 300, 900])
def test_kmeans_of_data_beyond_the_squares_range_scales_exactly(e):
    x = skdata.load_iris().data
    unit = kmeans_fit(x, 3)
    m = kmeans_fit(x * 2.0**e, 3)
    assert arr(m.centroids()).tolist() == (arr(unit.centroids()) * 2.0**e).tolist()
    assert arr(m.predict(tensor(x * 2.0**e))).tolist() == arr(unit.predict(tensor(x))).tolist()
    with np.errstate(over="ignore", under="ignore"):
        assert m.inertia() == np.ldexp(unit.inertia(), 2 * e)  # 0 or inf where the square leaves the range


@pytest.mark.parametrize("scaler", ["StandardScaler", "MinMaxScaler"])
@pytest.mark.parametrize("s", [1e300, 2.0**900, 2.0**40, 2.0**-40, 1e-300, 2.0**-1000])
def test_scalers_of_extreme_data_match_their_unit_form(scaler, s):
    x = skdata.load_breast_cancer().data
    unit = getattr(ml, scaler)()
    unit.fit(tensor(x))
    scaled = getattr(ml, scaler)()
    scaled.fit(tensor(x * s))
    np.testing.assert_allclose(arr(scaled.transform(tensor(x * s))), arr(unit.transform(tensor(x))),
                               rtol=1e-12, atol=1e-12)


def test_standard_scaler_leaves_only_constant_columns_unscaled():
    # a constant column's mean may round away from its value: what is left is
    # rounding, not spread, and stays near 0; a column of tiny steps is scaled
    x = np.column_stack([np.full(50, 1000.1), np.full(50, 0.1), np.linspace(0, 1e-20, 50)])
    got = arr(ml.StandardScaler().fit_transform(tensor(x))).reshape(x.shape)
    assert np.all(np.abs(got[:, :2]) < 1e-11)
    np.testing.assert_allclose(got[:, 2], (x[:, 2] - x[:, 2].mean()) / x[:, 2].std(), rtol=1e-12, atol=1e-12)


# ---- values that are not finite numbers ----


def bc80():
    d = skdata.load_breast_cancer()
    return d.data[:80].copy(), d.target[:80].astype(np.float64)


def fitted(make, method="fit", supervised=True):
    def fit(x, y):
        m = make()
        getattr(m, method)(*((x, y) if supervised else (x,)))
        return m
    return fit


def pipeline(step, predictor):
    def make():
        p = ml.Pipeline()
        if step == "standard":
            p.add_standard_scaler("scale")
        elif step == "minmax":
            p.add_min_max_scaler("scale")
        else:
            p.add_polynomial_features("poly", 2, True, False)  # its column j + 1 is x's column j
        if predictor == "linear":
            p.set_linear_regression("model")
        elif predictor == "ridge":
            p.set_ridge("model", 1.0)
        else:
            p.set_decision_tree_regressor("model", 4, 2)
        return p
    return fitted(make)


def called(f):
    def fit(x, y):
        f(x, y)
    return fit


PREDICT = lambda m, x: m.predict(x)  # noqa: E731
TRANSFORM = lambda m, x: m.transform(x)  # noqa: E731

# name: (fit(x, y) -> model, apply(model, x) or None, takes y, how X is met)
# "finite": NaN and infinities refused in fit and in apply; "missing": NaN is
# a missing value and an infinity a value beyond the others; "no_inf": NaN
# skipped, an infinity refused in fit. Results that are predictions are finite.
MODELS = {
    "LinearRegression": (fitted(ml.LinearRegression), PREDICT, True, "finite"),
    "Ridge": (fitted(lambda: ml.Ridge(1.0)), PREDICT, True, "finite"),
    "LogisticRegression": (fitted(lambda: ml.LogisticRegression(0.1, 100, 1e-6)), PREDICT, True, "finite"),
    "GaussianNB": (fitted(ml.GaussianNB), PREDICT, True, "finite"),
    "SVC": (fitted(ml.SVC), PREDICT, True, "finite"),
    "SVR": (fitted(ml.SVR), PREDICT, True, "finite"),
    "KNNClassifier": (fitted(lambda: ml.KNNClassifier(3)), PREDICT, True, "finite"),
    "KNNRegressor": (fitted(lambda: ml.KNNRegressor(3)), PREDICT, True, "finite"),
    "SGDRegressor": (fitted(ml.SGDRegressor, "partial_fit"), PREDICT, True, "finite"),
    "SGDClassifier": (fitted(ml.SGDClassifier, "partial_fit"), PREDICT, True, "finite"),
    "SelectKBest": (fitted(lambda: ml.SelectKBest(2, "f_classif")), None, True, "finite"),
    "RFE": (fitted(lambda: ml.RFE(3)), None, True, "finite"),
    "StackingRegressor": (fitted(lambda: ml.StackingRegressor(2, 3)), PREDICT, True, "finite"),
    "StackingClassifier": (fitted(lambda: ml.StackingClassifier(2, 3)), PREDICT, True, "finite"),
    "Pipeline(StandardScaler, LinearRegression)": (pipeline("standard", "linear"), PREDICT, True, "finite"),
    # the predictor refuses a column of the polynomial features: named in x
    "Pipeline(PolynomialFeatures, Ridge)": (pipeline("poly", "ridge"), PREDICT, True, "finite"),
    "Pipeline(MinMaxScaler, DecisionTreeRegressor)": (pipeline("minmax", "tree"), PREDICT, True, "no_inf"),
    "Pipeline(PolynomialFeatures, DecisionTreeRegressor)": (pipeline("poly", "tree"), PREDICT, True, "missing"),
    "cross_val_score": (called(lambda x, y: ml.cross_val_score(x, y, 4)), None, True, "finite"),
    "grid_search_cv": (called(lambda x, y: ml.grid_search_cv(x, y, [0.1, 1.0], 4)), None, True, "finite"),
    "random_search_cv": (called(lambda x, y: ml.random_search_cv(x, y, 2, n_folds=4)), None, True, "finite"),
    "pipeline_optimize": (called(lambda x, y: ml.pipeline_optimize(x, y)), None, True, "finite"),
    "PCA": (fitted(lambda: ml.PCA(2), supervised=False), TRANSFORM, False, "finite"),
    "TruncatedSVD": (fitted(lambda: ml.TruncatedSVD(2), supervised=False), TRANSFORM, False, "finite"),
    "StandardScaler": (fitted(ml.StandardScaler, supervised=False), TRANSFORM, False, "finite"),
    "TSNE": (called(lambda x, y: ml.TSNE().fit_transform(x)), None, False, "finite"),
    "KMeans": (fitted(lambda: ml.KMeans(2), supervised=False), PREDICT, False, "finite"),
    "OnlineKMeans": (fitted(lambda: ml.OnlineKMeans(2), "partial_fit", False), PREDICT, False, "finite"),
    "DBSCAN": (fitted(ml.DBSCAN, supervised=False), None, False, "finite"),
    "AgglomerativeClustering": (fitted(lambda: ml.AgglomerativeClustering(2), supervised=False), None, False,
                                "finite"),
    "MinMaxScaler": (fitted(ml.MinMaxScaler, supervised=False), TRANSFORM, False, "no_inf"),
    "PolynomialFeatures": (fitted(lambda: ml.PolynomialFeatures(2, False, False), supervised=False), TRANSFORM,
                           False, "missing"),
    "OneHotEncoder": (fitted(ml.OneHotEncoder, supervised=False), TRANSFORM, False, "missing"),
    "OrdinalEncoder": (fitted(ml.OrdinalEncoder, supervised=False), TRANSFORM, False, "missing"),
    "BinaryEncoder": (fitted(ml.BinaryEncoder, supervised=False), TRANSFORM, False, "missing"),
    "TargetEncoder": (fitted(ml.TargetEncoder), TRANSFORM, True, "missing"),
    "DecisionTreeRegressor": (fitted(lambda: ml.DecisionTreeRegressor(4, 2)), PREDICT, True, "missing"),
    "DecisionTreeClassifier": (fitted(lambda: ml.DecisionTreeClassifier(4, 2)), PREDICT, True, "missing"),
    "RandomForestRegressor": (fitted(lambda: ml.RandomForestRegressor(5, 4, 3, 1)), PREDICT, True, "missing"),
    "RandomForestClassifier": (fitted(lambda: ml.RandomForestClassifier(5, 4, 3, 1)), PREDICT, True, "missing"),
    "GradientBoostingRegressor": (fitted(lambda: ml.GradientBoostingRegressor(5, 0.1, 3)), PREDICT, True,
                                  "missing"),
    "GradientBoostingClassifier": (fitted(lambda: ml.GradientBoostingClassifier(5, 0.1, 3)), PREDICT, True,
                                   "missing"),
    "HistGradientBoostingRegressor": (fitted(lambda: ml.HistGradientBoostingRegressor(5, 0.1, 8)), PREDICT, True,
                                      "missing"),
    "HistGradientBoostingClassifier": (fitted(lambda: ml.HistGradientBoostingClassifier(5, 0.1, 8)), PREDICT,
                                       True, "missing"),
    "CatBoostRegressor": (fitted(lambda: ml.CatBoostRegressor(5, 0.1, 3, 1.0)), PREDICT, True, "missing"),
    "CatBoostClassifier": (fitted(lambda: ml.CatBoostClassifier(5, 0.1, 3, 1.0)), PREDICT, True, "missing"),
    "EbmRegressor": (fitted(lambda: ml.EbmRegressor(5, 16, 0.1)), PREDICT, True, "missing"),
    "EbmClassifier": (fitted(lambda: ml.EbmClassifier(5, 16, 0.1)), PREDICT, True, "missing"),
}

# kind: (where, row, column, value); fit data, or the data predict or
# transform meets after a clean fit
KINDS = {
    "NaN in y": ("y", 5, None, math.nan),
    "+inf in y": ("y", 7, None, math.inf),
    "-inf in y": ("y", 7, None, -math.inf),
    "NaN in X": ("X", 5, 3, math.nan),
    "+inf in X": ("X", 9, 2, math.inf),
    "-inf in X": ("X", 9, 2, -math.inf),
    "NaN in predict X": ("apply", 2, 1, math.nan),
    "-inf in predict X": ("apply", 2, 1, -math.inf),
}


def refusal(kind, takes_y, rule):
    """The text the model refuses the kind with, or None where it takes it."""
    where, row, column, value = KINDS[kind]
    what = "NaN" if math.isnan(value) else "infinity"
    if where == "y":
        return f"y contains {what} at row {row}" if takes_y else None
    refused = rule == "finite" or (rule == "no_inf" and where == "X" and math.isinf(value))
    return f"X contains {what} at row {row}, column {column}" if refused else None


CASES = [(m, k) for m in MODELS for k in KINDS if not (KINDS[k][0] == "apply" and MODELS[m][1] is None)]


@pytest.mark.parametrize("model, kind", CASES, ids=[f"{m}-{k}" for m, k in CASES])
def test_non_finite_values_are_refused_where_they_would_spread(model, kind):
    fit, apply, takes_y, rule = MODELS[model]
    where, row, column, value = KINDS[kind]
    x, y = bc80()
    fit_x, fit_y, apply_x = x.copy(), y.copy(), x.copy()
    if where == "y":
        fit_y[row] = value
    else:
        (fit_x if where == "X" else apply_x)[row, column] = value
    text = refusal(kind, takes_y, rule)
    if where != "apply" and text:
        with raises(ValueError, text, whole=True):
            fit(tensor(fit_x), tensor(fit_y))
        return
    m = fit(tensor(fit_x), tensor(fit_y))
    if apply is None:
        return
    if where == "apply" and text:
        with raises(ValueError, text, whole=True):
            apply(m, tensor(apply_x))
        return
    out = arr(apply(m, tensor(apply_x)))
    assert len(out) == 80
    if apply is PREDICT and takes_y:
        assert np.isfinite(out).all()


def returning(f):
    def fit(x, y):
        return f(x, y)
    return fit


# the functions of the table above that take y, with their results
Y_RESULTS = {
    "cross_val_score": lambda x, y: ml.cross_val_score(x, y, 4),
    "grid_search_cv": lambda x, y: ml.grid_search_cv(x, y, [0.1, 1.0], 4),
    "random_search_cv": lambda x, y: ml.random_search_cv(x, y, 2, n_folds=4),
    "pipeline_optimize": lambda x, y: ml.pipeline_optimize(x, y),
}
TAKES_Y = [m for m in MODELS if MODELS[m][2]]


@pytest.mark.parametrize("model", TAKES_Y)
def test_y_of_one_column_is_read_as_its_values(model):
    # y of shape [n, 1] is taken as the n targets it holds (it was refused as "dimension
    # mismatch: expected 80, got 80"), and y of more columns is refused with its shape
    fit, apply, _, _ = MODELS[model]
    if model in Y_RESULTS:
        fit = returning(Y_RESULTS[model])
    x, y = bc80()
    plain, column = fit(tensor(x), tensor(y)), fit(tensor(x), tensor(y[:, None]))
    if apply is not None:
        plain, column = arr(apply(plain, tensor(x))).tolist(), arr(apply(column, tensor(x))).tolist()
    elif model not in Y_RESULTS:
        plain = column = None  # SelectKBest, RFE: nothing to compare here but the fit itself
    assert repr(column) == repr(plain)
    if model == "pipeline_optimize":
        return  # it reads the first n values of any y that holds them
    with raises(ValueError, "y must be one-dimensional or one column, got shape [80, 2]", whole=True):
        fit(tensor(x), tensor(np.c_[y, y]))


@pytest.mark.parametrize("make", [lambda: ml.HistGradientBoostingRegressor(10, 0.1, 8),
                                  lambda: ml.HistGradientBoostingClassifier(10, 0.1, 8)],
                         ids=["HistGradientBoostingRegressor", "HistGradientBoostingClassifier"])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_histogram_boosting_bins_an_infinity_beyond_every_value(make, sign):
    # an infinity falls in the edge bin, as a value beyond the others does
    x, y = bc80()
    got = []
    for v in (math.inf, 1e300):
        x[9, 2] = sign * v
        m = make()
        m.fit(tensor(x), tensor(y))
        got.append(arr(m.predict(tensor(x))).tolist())
    assert got[0] == got[1]


def test_trees_take_nan_and_send_it_right():
    # a row whose split value is NaN takes the right branch, as one above the threshold
    x, y = bc80()
    m = ml.DecisionTreeRegressor(1, 2)
    m.fit(tensor(x), tensor(y))
    probe = np.vstack([x[:1], x[:1]])
    probe[:, :] = x.mean(axis=0)
    low, high = probe.copy(), probe.copy()
    low[:] = x.min(axis=0) - 1
    high[:] = x.max(axis=0) + 1
    nan = low.copy()
    nan[:] = math.nan
    got = arr(m.predict(tensor(np.vstack([low, high, nan]))))
    assert got[4] == got[5] == got[2] != got[0]


@pytest.mark.parametrize("value, text", [(math.nan, "X contains NaN at row 5, column 3"),
                                         (math.inf, "X contains infinity at row 5, column 3")])
def test_a_refused_fit_keeps_the_fitted_model(value, text):
    x, y = bc80()
    m = ml.KMeans(2, 100, 3, 42)
    m.fit(tensor(x))
    before = m.centroids().tolist()
    x[5, 3] = value
    with raises(ValueError, text, whole=True):
        m.fit(tensor(x))
    assert m.centroids().tolist() == before
