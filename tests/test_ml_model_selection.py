"""Folds, the train/test split, cross-validation, the two alpha searches and
the pipeline search: folds and splits against a transcription of the shuffle
over od.random.Rng, scores against scikit-learn estimators fitted on the
same folds."""
import math

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression as SkLinear
from sklearn.linear_model import Ridge as SkRidge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import MinMaxScaler as SkMinMax
from sklearn.preprocessing import StandardScaler as SkStandard

from conftest import raises
from dizidoda import _native
from helpers import tensor

ml = _native.ml
T = _native.Tensor
Rng = _native.random.Rng


def shuffled(n, rng):
    rows = list(range(n))
    for i in range(n - 1, 0, -1):
        j = min(int((i + 1) * rng.next_f64()), i)
        rows[i], rows[j] = rows[j], rows[i]
    return rows


def folds(n, k, rng):
    order, size = shuffled(n, rng), n // k
    out = []
    for f in range(k):
        start = f * size
        end = n if f == k - 1 else start + size
        out.append((order[:start] + order[end:], order[start:end]))
    return out


def r2(t, q):
    t, q = np.asarray(t), np.asarray(q)
    ss_tot = ((t - t.mean()) ** 2).sum()
    return 0.0 if ss_tot < 2.0**-52 else 1.0 - ((t - q) ** 2).sum() / ss_tot


def cv_scores(make, x, y, fold_list):
    return [r2(y[te], make().fit(x[tr], y[tr]).predict(x[te])) for tr, te in fold_list]


@pytest.fixture
def data():
    rng = np.random.default_rng(4)
    x = rng.standard_normal((40, 3))
    return x, x @ [1.5, -2.0, 0.5] + 0.3 * rng.standard_normal(40) + 4.0


# ---- kfold ----

@pytest.mark.parametrize("n, k, seed", [(10, 5, 42), (7, 3, 1), (10, 3, 5), (5, 5, 9)])
def test_kfold_follows_the_shuffle(n, k, seed):
    ours = ml.kfold(n, k, seed)
    assert ours == [tuple(f) for f in folds(n, k, Rng(seed))]
    sizes = [len(te) for _, te in ours]
    assert sizes == [n // k] * (k - 1) + [n - (k - 1) * (n // k)]
    assert sorted(i for _, te in ours for i in te) == list(range(n))


def test_kfold_defaults():
    assert ml.kfold(10) == ml.kfold(10, 5, 42) and ml.kfold(10, seed=7) != ml.kfold(10)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((10, 1), ValueError, "invalid parameter `n_folds`: must be at least 2"),
        ((10, 0), ValueError, "invalid parameter `n_folds`: must be at least 2"),
        ((3, 5), ValueError, "invalid parameter `n_folds`: cannot exceed number of samples"),
        ((0, 2), ValueError, "invalid parameter `n_folds`: cannot exceed number of samples"),
        ((-1, 2), OverflowError, None),
        ((10, 2, -1), OverflowError, None),
        ((10.0,), TypeError, "argument 'n_samples': "),
    ],
)
def test_kfold_refusals(args, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        ml.kfold(*args)


# ---- train_test_split ----

@pytest.mark.parametrize("column", [False, True])  # y as a vector, or as one column that stays one
@pytest.mark.parametrize("n, ratio, n_test", [(10, 0.2, 2), (5, 0.5, 3), (10, 0.01, 1), (10, 0.99, 9), (1, 0.5, 0)])
def test_split_follows_the_shuffle(n, ratio, n_test, column):
    x = np.arange(n * 2, dtype=float).reshape(n, 2)
    y = np.arange(n, dtype=float) * 10
    if column:
        y = y[:, None]
    out = ml.train_test_split(tensor(x), tensor(y), ratio, 3)
    assert list(out) == ["x_train", "x_test", "y_train", "y_test"]
    order = shuffled(n, Rng(3))
    train, test = order[: n - n_test], order[n - n_test:]
    assert out["x_train"].shape() == [n - n_test, 2] and out["x_test"].shape() == [n_test, 2]
    assert out["x_train"].tolist() == x[train].tolist() and out["y_train"].tolist() == y[train].tolist()
    assert out["y_test"].tolist() == y[test].tolist() and out["y_test"].shape() == list(y[test].shape)


@pytest.mark.parametrize(
    "ratio, y, exc, text",
    [
        (0.0, [1.0, 2.0, 3.0], ValueError, "invalid parameter `test_ratio`: must be in (0, 1)"),
        (1.0, [1.0, 2.0, 3.0], ValueError, "invalid parameter `test_ratio`: must be in (0, 1)"),
        (math.nan, [1.0, 2.0, 3.0], ValueError, "invalid parameter `test_ratio`: must be in (0, 1)"),
        (None, [1.0, 2.0, 3.0], TypeError, "argument 'test_ratio': "),
        (0.5, [1.0, 2.0], ValueError, "dimension mismatch: expected 3, got 2"),
        (0.5, [[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]], ValueError,
         "y must be one-dimensional or one column, got shape [3, 2]"),
    ],
)
def test_split_refusals(ratio, y, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        ml.train_test_split(tensor(np.ones((3, 2))), tensor(y), ratio)


# ---- cross-validation and the alpha searches ----

def test_cross_val_score_matches_sklearn_on_the_same_folds(data):
    x, y = data
    ours = ml.cross_val_score(tensor(x), tensor(y), 4, 8)
    np.testing.assert_allclose(ours, cv_scores(SkLinear, x, y, folds(40, 4, Rng(8))), rtol=1e-10)
    assert ml.cross_val_score(tensor(x), tensor(y)) == ml.cross_val_score(tensor(x), tensor(y), 5, 42)


def test_constant_fold_scores_zero(data):
    x, _ = data
    assert ml.cross_val_score(tensor(x), tensor(np.full(40, 3.0)), 4) == [0.0] * 4


def test_grid_search_scores_each_alpha_on_its_own_shuffle(data):
    x, y = data
    alphas = [0.1, 1.0, 1.0, 30.0]
    out = ml.grid_search_cv(tensor(x), tensor(y), alphas, 4, 11)
    assert list(out) == ["best_index", "best_score", "mean_scores", "all_scores"]
    rng = Rng(11)
    expected = [cv_scores(lambda a=a: SkRidge(alpha=a), x, y, folds(40, 4, rng)) for a in alphas]
    np.testing.assert_allclose(out["all_scores"], expected, rtol=1e-10)
    np.testing.assert_allclose(out["mean_scores"], np.mean(expected, axis=1), rtol=1e-10)
    assert out["all_scores"][1] != out["all_scores"][2]  # equal alphas, different folds
    assert out["best_score"] == out["mean_scores"][out["best_index"]]
    assert out["best_index"] == int(np.argmax(out["mean_scores"]))


def test_random_search_draws_alpha_then_folds(data):
    x, y = data
    out = ml.random_search_cv(tensor(x), tensor(y), 3, 0.5, 20.0, 4, 6)
    rng, expected = Rng(6), []
    for _ in range(3):
        alpha = rng.next_f64() * (20.0 - 0.5) + 0.5
        expected.append(cv_scores(lambda a=alpha: SkRidge(alpha=a), x, y, folds(40, 4, rng)))
    np.testing.assert_allclose(out["all_scores"], expected, rtol=1e-10)
    assert out["best_score"] == out["mean_scores"][out["best_index"]]


@pytest.mark.parametrize("search", [
    lambda x, y: ml.grid_search_cv(x, y, [0.5, 2.0, 7.0], 4),
    lambda x, y: ml.random_search_cv(x, y, 3, 1.0, 1.0, 4),
])
def test_searches_keep_the_later_of_equal_means(data, search):
    x, _ = data
    out = search(tensor(x), tensor(np.full(40, 2.0)))  # every fold scores 0.0
    assert out["mean_scores"] == [0.0, 0.0, 0.0] and out["best_index"] == 2


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda x, y: ml.grid_search_cv(x, y, []), ValueError,
         "invalid parameter `candidates`: must provide at least one candidate model"),
        # the alphas are refused before the tensors are looked at
        (lambda x, y: ml.grid_search_cv(T([[1, 2]], dtype="i64"), y, [1.0, -1.0]), ValueError,
         "invalid parameter `alpha`: must be non-negative"),
        (lambda x, y: ml.grid_search_cv(x, y, "abc"), TypeError, "argument 'alphas': "),
        (lambda x, y: ml.grid_search_cv(T([[1, 2]], dtype="i64"), y, [1.0]), TypeError,
         "expected dtype 'f64', got 'i64'"),
        (lambda x, y: ml.random_search_cv(x, y, 0), ValueError, "invalid parameter `n_iter`: must be at least 1"),
        (lambda x, y: ml.random_search_cv(x, y, 2, -5.0, -1.0), ValueError,
         "invalid parameter `alpha`: must be non-negative"),
        (lambda x, y: ml.cross_val_score(x, y, 1), ValueError, "invalid parameter `n_folds`: must be at least 2"),
        (lambda x, y: ml.cross_val_score(x, y, 41), ValueError,
         "invalid parameter `n_folds`: cannot exceed number of samples"),
        (lambda x, y: ml.cross_val_score(x, T([1.0, 2.0])), ValueError, "dimension mismatch: expected 40, got 2"),
        (lambda x, y: ml.cross_val_score(T([1.0, 2.0]), y), ValueError, "dimension mismatch: expected 2, got 1"),
        (lambda x, y: ml.cross_val_score(T([], [0, 3]), T([])), ValueError, "input data is empty"),
        # x's dtype is reported before y's
        (lambda x, y: ml.train_test_split(T([[1, 2]], dtype="i64"), T([1.0], dtype="f32")), TypeError,
         "expected dtype 'f64', got 'i64'"),
        (lambda x, y: ml.random_search_cv(x, T([1.0], dtype="f32")), TypeError, "expected dtype 'f64', got 'f32'"),
    ],
)
def test_search_refusals(data, call, exc, text):
    x, y = data
    with raises(exc, text, whole=exc is ValueError):
        call(tensor(x), tensor(y))


# ---- pipeline_optimize ----

def test_pipeline_search_matches_sklearn_pipelines(data):
    x, y = data
    out = ml.pipeline_optimize(tensor(x), tensor(y), 4, 3.0, 21)
    assert list(out) == ["best_score", "best_scaler_idx", "best_model_idx", "scores"]
    shared = folds(40, 4, Rng(21))
    expected = [[np.mean(cv_scores(lambda s=s, m=m: make_pipeline(s(), m()), x, y, shared))
                 for m in (SkLinear, lambda: SkRidge(alpha=3.0))] for s in (SkStandard, SkMinMax)]
    np.testing.assert_allclose(out["scores"], expected, rtol=1e-10)
    s, m = out["best_scaler_idx"], out["best_model_idx"]
    assert out["best_score"] == out["scores"][s][m] == max(max(r) for r in out["scores"])


def test_pipeline_search_keeps_the_first_of_equal_means_and_ignores_extra_targets(data):
    x, y = data
    out = ml.pipeline_optimize(tensor(x), tensor(np.full(40, 1.0)))
    assert out == {"best_score": 0.0, "best_scaler_idx": 0, "best_model_idx": 0, "scores": [[0.0, 0.0], [0.0, 0.0]]}
    longer = ml.pipeline_optimize(tensor(x), tensor(np.append(y, [9.0, 9.0])), 4, 1.0, 3)
    assert longer == ml.pipeline_optimize(tensor(x), tensor(y), 4, 1.0, 3)


@pytest.mark.parametrize(
    "x, y, args, exc, text",
    [
        (np.ones((2, 2)), [1.0, 2.0], (), ValueError, "invalid parameter `n_folds`: cannot exceed number of samples"),
        (np.ones((6, 2)), [1.0] * 6, (1,), ValueError, "invalid parameter `n_folds`: must be at least 2"),
        (np.ones(3), [1.0] * 3, (), ValueError, "dimension mismatch: expected 2, got 1"),
        (np.ones((0, 2)), [], (), ValueError, "input data is empty"),
        # y shorter than x: refused before any fold is scored
        (np.ones((6, 2)), [1.0] * 5, (), ValueError, "dimension mismatch: expected 6, got 5"),
        (np.ones((6, 2)), [1.0] * 6, (3, None), TypeError, "argument 'ridge_alpha': "),
    ],
)
def test_pipeline_search_refusals(x, y, args, exc, text):
    xt = T(x.ravel().tolist(), list(x.shape))
    with raises(exc, text, whole=exc is ValueError):
        ml.pipeline_optimize(xt, tensor(y), *args)


def test_negative_ridge_alpha_is_refused_by_the_ridge_factory(data):
    x, y = data
    with raises(ValueError, "invalid parameter `alpha`: must be non-negative", whole=True):
        ml.pipeline_optimize(tensor(x), tensor(y), 3, -1.0)
    # alpha 0 is accepted: ridge without a penalty scores as least squares
    scores = ml.pipeline_optimize(tensor(x), tensor(y), 3, 0.0)["scores"]
    assert scores[0][1] == pytest.approx(scores[0][0], rel=1e-9)
