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


# ---- NaN in X ----


def nan_data():
    d = skdata.load_breast_cancer()
    x = d.data[:80].copy()
    x[5, 3] = math.nan
    return x, d.target[:80].astype(np.float64)


REFUSERS = {
    "GaussianNB": lambda x, y: ml.GaussianNB().fit(x, y),
    "LogisticRegression": lambda x, y: ml.LogisticRegression(0.1, 100, 1e-6).fit(x, y),
    "LinearRegression": lambda x, y: ml.LinearRegression().fit(x, y),
    "Ridge": lambda x, y: ml.Ridge(1.0).fit(x, y),
    "SVC": lambda x, y: ml.SVC().fit(x, y),
    "SVR": lambda x, y: ml.SVR().fit(x, y),
    "KNNClassifier": lambda x, y: ml.KNNClassifier(3).fit(x, y),
    "KNNRegressor": lambda x, y: ml.KNNRegressor(3).fit(x, y),
    "SGDRegressor": lambda x, y: ml.SGDRegressor().partial_fit(x, y),
    "SGDClassifier": lambda x, y: ml.SGDClassifier().partial_fit(x, y),
    "SelectKBest": lambda x, y: ml.SelectKBest(2, "f_classif").fit(x, y),
    "PCA": lambda x, y: ml.PCA(2).fit(x),
    "PCA.fit_transform": lambda x, y: ml.PCA(2).fit_transform(x),
    "TruncatedSVD": lambda x, y: ml.TruncatedSVD(2).fit_transform(x),
    "TSNE": lambda x, y: ml.TSNE().fit_transform(x),
    "KMeans": lambda x, y: ml.KMeans(2).fit(x),
    "OnlineKMeans": lambda x, y: ml.OnlineKMeans(2).partial_fit(x),
    "DBSCAN": lambda x, y: ml.DBSCAN().fit(x),
    "AgglomerativeClustering": lambda x, y: ml.AgglomerativeClustering(2).fit(x),
    "StandardScaler": lambda x, y: ml.StandardScaler().fit_transform(x),
    "cross_val_score": lambda x, y: ml.cross_val_score(x, y, 4),
    "grid_search_cv": lambda x, y: ml.grid_search_cv(x, y, [0.1, 1.0], 4),
}


@pytest.mark.parametrize("fit", list(REFUSERS.values()), ids=list(REFUSERS))
def test_nan_in_x_is_refused_where_it_would_spread(fit):
    x, y = nan_data()
    with raises(ValueError, "X contains NaN at row 5, column 3", whole=True):
        fit(tensor(x), tensor(y))


@pytest.mark.parametrize(
    "make",
    [lambda: ml.DecisionTreeClassifier(4, 2), lambda: ml.RandomForestClassifier(5, 4, 3, 1),
     lambda: ml.HistGradientBoostingClassifier(5, 0.1, 8)],
    ids=["DecisionTreeClassifier", "RandomForestClassifier", "HistGradientBoostingClassifier"],
)
def test_trees_take_nan_and_send_it_right(make):
    x, y = nan_data()
    m = make()
    m.fit(tensor(x), tensor(y))
    assert not np.isnan(arr(m.predict(tensor(x)))).any()


def test_a_refused_fit_keeps_the_fitted_model():
    x, y = nan_data()
    m = ml.KMeans(2, 100, 3, 42)
    m.fit(tensor(np.nan_to_num(x)))
    before = m.centroids().tolist()
    with raises(ValueError, "X contains NaN at row 5, column 3", whole=True):
        m.fit(tensor(x))
    assert m.centroids().tolist() == before
