"""Answers that do not depend on the units of the data: naive Bayes labels,
t-SNE embeddings and histogram-boosting labels of the bundled datasets in
other units, against the same data at unit scale."""
import functools

import numpy as np
import pytest
from sklearn import datasets
from sklearn.manifold import trustworthiness
from sklearn.model_selection import train_test_split

from dizidoda import _native
from helpers import arr

ml = _native.ml
T = _native.Tensor

# exact powers of two, which keep every distance and variance's bits up to
# the power, and decimal factors, which round every value
SCALES = [2.0**-40, 2.0**-20, 1e-6, 1e6, 2.0**40]


@functools.cache
def dataset(name):
    x, y = getattr(datasets, f"load_{name}")(return_X_y=True)
    return x.astype(float), y.astype(float)


def naive_bayes_labels(name, s):
    x, y = dataset(name)
    xtr, xte, ytr, _ = train_test_split(x * s, y, test_size=0.5, random_state=1)
    m = ml.GaussianNB()
    m.fit(T(xtr.tolist()), T(ytr.tolist()))
    return arr(m.predict(T(np.vstack([xte, xtr]).tolist())))


@pytest.mark.parametrize("s", SCALES + [2.0**-60, 1e-150, 1e100], ids=str)
@pytest.mark.parametrize("name", ["digits", "iris", "wine", "breast_cancer"])
def test_naive_bayes_labels_do_not_depend_on_units(name, s):
    # digits has columns that are constant within a class (and overall): the
    # variance floor decides their weight, so it must move with the data
    np.testing.assert_array_equal(naive_bayes_labels(name, s), naive_bayes_labels(name, 1.0))


@functools.cache
def embedding(name, s):
    x, _ = dataset(name)
    return arr(ml.TSNE().fit_transform(T((x * s).tolist())))


@pytest.mark.parametrize("s", SCALES, ids=str)
@pytest.mark.parametrize("name", ["iris", "wine"])
def test_tsne_embedding_does_not_depend_on_units(name, s):
    x, _ = dataset(name)
    z = embedding(name, s)
    assert trustworthiness(x, z, n_neighbors=5) > 0.9
    if np.log2(s).is_integer():
        # every squared distance scales by a power of two, and so does the
        # unit each row's bandwidth is searched in
        np.testing.assert_array_equal(z, embedding(name, 1.0))


def boosted_labels(s):
    x, y = dataset("breast_cancer")
    m = ml.HistGradientBoostingClassifier(100, 0.1, 31)
    m.fit(T((x * s).tolist()), T(y.tolist()))
    return arr(m.predict(T((x * s).tolist())))


@pytest.mark.parametrize("s", SCALES + [2.0**-60, 1e-300, 1e300], ids=str)
def test_histogram_boosting_labels_do_not_depend_on_units(s):
    # values closer than 2^-52 in absolute terms are still distinct bins
    np.testing.assert_array_equal(boosted_labels(s), boosted_labels(1.0))
