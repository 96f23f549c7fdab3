"""The `ml` submodule: its registration, the argument conventions every class
and function follows, and the score functions against sklearn.metrics."""
import math

import numpy as np
import pytest
from sklearn import metrics as skm

from conftest import raises
from dizidoda import _native

ml = _native.ml
T = _native.Tensor

# Every name the submodule can hold, in its order of registration.
REGISTRATION_ORDER = [
    "LinearRegression", "Ridge", "LogisticRegression", "DecisionTreeClassifier", "DecisionTreeRegressor",
    "RandomForestClassifier", "RandomForestRegressor", "GradientBoostingClassifier", "GradientBoostingRegressor",
    "HistGradientBoostingClassifier", "HistGradientBoostingRegressor", "CatBoostClassifier", "CatBoostRegressor",
    "EbmClassifier", "EbmRegressor", "StackingClassifier", "StackingRegressor", "SVC", "SVR", "KNNClassifier",
    "KNNRegressor", "HnswIndex", "GaussianNB", "KMeans", "DBSCAN", "AgglomerativeClustering", "PCA",
    "TruncatedSVD", "TSNE", "StandardScaler", "MinMaxScaler", "OneHotEncoder", "LabelEncoder", "OrdinalEncoder",
    "BinaryEncoder", "TargetEncoder", "accuracy", "precision", "recall", "f1_score", "confusion_matrix", "mse",
    "rmse", "mae", "r2_score", "train_test_split", "cross_val_score", "kfold", "grid_search_cv",
    "random_search_cv", "PolynomialFeatures", "Pipeline", "SelectKBest", "RFE", "lime_explain",
    "partial_dependence", "permutation_importance", "kernel_shap", "tree_shap", "SGDRegressor", "SGDClassifier",
    "OnlineKMeans", "save_model", "load_model", "AnnoyIndex", "pipeline_optimize",
]

FUNCTIONS = {
    "accuracy": ("(y_true, y_pred)", "Compute classification accuracy (fraction of correct predictions)."),
    "precision": ("(y_true, y_pred)", "Compute precision (positive predictive value) for binary classification."),
    "recall": ("(y_true, y_pred)", "Compute recall (sensitivity / true positive rate) for binary classification."),
    "f1_score": ("(y_true, y_pred)", "Compute the F1 score (harmonic mean of precision and recall)."),
    "confusion_matrix": ("(y_true, y_pred, n_classes)",
                         "Build an n_classes x n_classes confusion matrix from true and predicted labels."),
    "mse": ("(y_true, y_pred)", "Compute mean squared error between true and predicted values."),
    "rmse": ("(y_true, y_pred)", "Compute root mean squared error between true and predicted values."),
    "mae": ("(y_true, y_pred)", "Compute mean absolute error between true and predicted values."),
    "r2_score": ("(y_true, y_pred)", "Compute the R-squared (coefficient of determination) regression score."),
    "save_model": ("(model_type, path, model)", "Save a LinearRegression model to a binary file."),
    "load_model": ("(model_type, path)", "Load a model from a binary file. Returns the appropriate model object."),
}
CLASSES = {
    "LinearRegression": "()",
    "Ridge": "(alpha)",
    "LogisticRegression": "(learning_rate, max_iter, tol)",
    "SVC": '(kernel="rbf", c=1.0, gamma=1.0, degree=3, coef0=0.0)',
    "SVR": '(kernel="rbf", c=1.0, epsilon=0.1, gamma=1.0, degree=3, coef0=0.0)',
    "KNNClassifier": "(k)",
    "KNNRegressor": "(k)",
    "GaussianNB": "()",
    "SGDRegressor": "(learning_rate=0.01, l2_penalty=0.0)",
    "SGDClassifier": "(learning_rate=0.01, l2_penalty=0.0)",
    "MinMaxScaler": "()",
    "StandardScaler": "()",
    "LabelEncoder": "()",
    "PolynomialFeatures": "(degree, include_bias, interaction_only)",
}


# ---- registration ----


def test_submodule_follows_stats_and_lists_its_names_in_table_order():
    names = _native.__all__
    assert names.index("ml") == names.index("stats") + 1
    assert ml.__all__ == [name for name in REGISTRATION_ORDER if hasattr(ml, name)]
    assert set(FUNCTIONS) | set(CLASSES) <= set(ml.__all__)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_signature_and_docstring(name):
    signature, first_line = FUNCTIONS[name]
    fn = getattr(ml, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.splitlines()[0] == first_line


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_signature(name):
    cls = getattr(ml, name)
    assert cls.__name__ == name and cls.__text_signature__ == CLASSES[name]


def test_label_encoder_docstring():
    assert ml.LabelEncoder.__doc__ == "Encode target labels as integer indices and decode them back."


# ---- conventions shared by every class ----


def test_fit_returns_none_and_accepts_keywords():
    s = ml.MinMaxScaler()
    assert s.fit(x=T([[1.0, 2.0], [3.0, 5.0]])) is None
    with raises(TypeError):
        s.fit(T([[1.0]]), x=T([[1.0]]))


def test_type_checks_precede_dtype_checks_and_leave_the_model_unchanged():
    s = ml.StandardScaler()
    s.fit(T([[1.0], [3.0]]))
    with raises(TypeError, "argument 'x': "):
        s.transform([[1.0]])
    with raises(TypeError, "expected dtype 'f64', got 'i64'", whole=True):
        s.fit(T([[5, 7]], dtype="i64"))
    assert s.transform(T([[3.0]])).tolist() == [[1.0]]


def test_transform_before_fit_raises_not_fitted():
    for cls in (ml.MinMaxScaler, ml.StandardScaler):
        with raises(ValueError, "model has not been fitted", whole=True):
            cls().transform(T([[1.0]]))


# ---- score functions ----

REGRESSION = {"mae": skm.mean_absolute_error, "mse": skm.mean_squared_error, "r2_score": skm.r2_score}


@pytest.mark.parametrize("name", sorted(REGRESSION))
def test_regression_scores_match_sklearn(name):
    rng = np.random.default_rng(3)
    t, p = rng.standard_normal(200), rng.standard_normal(200)
    assert getattr(ml, name)(t.tolist(), p.tolist()) == pytest.approx(REGRESSION[name](t, p), rel=1e-12)


def test_rmse_is_root_of_mse():
    t, p = [1.0, 2.0, 4.0], [1.5, 2.0, 3.0]
    assert ml.rmse(t, p) == math.sqrt(ml.mse(t, p))


@pytest.mark.parametrize("c", [2.0 ** -1060, 1e-300, 1e-200, 1e-160, 1.0, 1e160, 1e200, 1e300, 2.0 ** 1000])
def test_rmse_has_the_unit_of_the_errors_over_the_double_range(c):
    # Every error is c (to the rounding of the values), so rmse is c, as mae is,
    # where the squares of the errors leave the double range.
    t, p = (np.arange(50) * c).tolist(), ((np.arange(50) + 1) * c).tolist()
    assert ml.rmse(t, p) == pytest.approx(ml.mae(t, p), rel=1e-15)
    assert ml.rmse(t, p) == pytest.approx(c, rel=1e-13, abs=0)


def test_rmse_of_errors_beyond_the_double_range():
    # One error of 3e308 among four: the root mean square, 1.5e308, is a double.
    assert ml.rmse([1.5e308, 0.0, 0.0, 0.0], [-1.5e308, 0.0, 0.0, 0.0]) == 1.5e308
    assert ml.rmse([1.7e308, 1.7e308], [-1.7e308, -1.7e308]) == math.inf


@pytest.mark.parametrize("labels", [[0, 1], [1, 2, 3], [-1.0, 4.0]])
def test_classification_scores_match_sklearn(labels):
    rng = np.random.default_rng(len(labels))
    t, p = rng.choice(labels, 300).astype(float), rng.choice(labels, 300).astype(float)
    pos = max(t)
    assert ml.accuracy(t.tolist(), p.tolist()) == pytest.approx(skm.accuracy_score(t, p), rel=1e-15)
    for name, peer in (("precision", skm.precision_score), ("recall", skm.recall_score), ("f1_score", skm.f1_score)):
        expected = peer(t == pos, p == pos, zero_division=0.0)
        assert getattr(ml, name)(t.tolist(), p.tolist()) == pytest.approx(expected, rel=1e-12), name


@pytest.mark.filterwarnings("ignore:A single label was found")
@pytest.mark.parametrize("n_classes", [1, 3, 5])
def test_confusion_matrix_matches_sklearn(n_classes):
    rng = np.random.default_rng(n_classes)
    t, p = rng.integers(0, n_classes, 100), rng.integers(0, n_classes, 100)
    got = ml.confusion_matrix(t.tolist(), p.tolist(), n_classes)
    assert got == skm.confusion_matrix(t, p, labels=range(n_classes)).tolist()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: ml.r2_score([3.0, 3.0, 3.0], [3.0, 3.0, 3.0]), 0.0),
        (lambda: ml.r2_score([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]), 1.0),
        (lambda: ml.recall([1.0, 2.0, 2.0], [2.0, 2.0, 1.0]), 0.5),
        (lambda: ml.recall([0.0, 0.0], [1.0, 1.0]), 0.0),
        (lambda: ml.precision([0, 1, 1, 0], [1, 1, 0, 0]), 0.5),
        (lambda: ml.precision([1, 2, 2], [2, 1, 1]), 0.0),
        (lambda: ml.precision([math.nan, 1.0, 0.0], [math.nan, 1.0, 1.0]), 0.5),
        (lambda: ml.f1_score([0, 1, 1, 0], [0, 1, 0, 0]), 2 / 3),
        (lambda: ml.f1_score([2, 0], [1, 1]), 0.0),
        (lambda: ml.accuracy([1, 2, 3], [1, 2, 4]), 2 / 3),
        (lambda: ml.accuracy([0.0], [1e-17]), 1.0),
    ],
)
def test_score_edge_cases(call, expected):
    assert call() == expected


def test_confusion_matrix_rounds_and_clamps_labels():
    assert ml.confusion_matrix([0, 1, 2, 2], [0, 2, 2, 1], 3) == [[1, 0, 0], [0, 0, 1], [0, 1, 1]]
    # 7 -> 2, -1 -> 0, 1.4 -> 1, 2.5 rounds to 3 -> 2, NaN -> 0
    assert ml.confusion_matrix([7, -1, 1.4, 2.5, math.nan], [7, 0, 1, 2, 0], 3) == [
        [2, 0, 0], [0, 1, 0], [0, 0, 2]]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ml.mae([], []), ValueError, "input data is empty"),
        (lambda: ml.mae([], [1.0]), ValueError, "input data is empty"),
        (lambda: ml.mse([1.0, 2.0], [1.0]), ValueError, "dimension mismatch: expected 2, got 1"),
        (lambda: ml.f1_score([1], [1, 1]), ValueError, "dimension mismatch: expected 1, got 2"),
        (lambda: ml.confusion_matrix([], [1.0], 2), ValueError, "input data is empty"),
        (lambda: ml.confusion_matrix([1.0], [1.0], 0), ValueError, "invalid parameter `n_classes`: must be at least 1"),
        (lambda: ml.accuracy("abc", [1.0]), TypeError, "argument 'y_true': "),
        (lambda: ml.recall([1.0], [object()]), TypeError, "argument 'y_pred': "),
        (lambda: ml.confusion_matrix([1.0], [1.0], -1), OverflowError, None),
        (lambda: ml.confusion_matrix([1.0], [1.0], 2**40), MemoryError,
         "a confusion matrix of 1099511627776 x 1099511627776 counts needs "),
        (lambda: ml.mae([1.0]), TypeError, None),
    ],
)
def test_score_errors(call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call()
