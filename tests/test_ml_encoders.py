"""The categorical encoders: ordinal and one-hot against scikit-learn on
whole-number categories, binary and target codes from their definitions,
half-up rounding, unknown cells and errors."""
import math

import numpy as np
import pytest
from sklearn import preprocessing as skp

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor


@pytest.fixture
def codes():
    rng = np.random.default_rng(4)
    train = np.column_stack([rng.integers(0, 5, 50), rng.integers(-3, 3, 50) * 10, rng.integers(7, 9, 50)])
    test = np.column_stack([rng.integers(-1, 6, 20), rng.integers(-4, 4, 20) * 10, rng.integers(6, 10, 20)])
    return train.astype(float), test.astype(float)


def test_ordinal_matches_sklearn(codes):
    train, test = codes
    ours = ml.OrdinalEncoder()
    ours.fit(tensor(train))
    peer = skp.OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=np.nan).fit(train)
    np.testing.assert_array_equal(arr(ours.transform(tensor(test))), peer.transform(test))


def test_one_hot_matches_sklearn(codes):
    train, test = codes
    ours = ml.OneHotEncoder()
    got = arr(ours.fit_transform(tensor(train)))
    peer = skp.OneHotEncoder(handle_unknown="ignore", sparse_output=False).fit(train)
    np.testing.assert_array_equal(got, peer.transform(train))
    np.testing.assert_array_equal(arr(ours.transform(tensor(test))), peer.transform(test))


@pytest.mark.parametrize(
    "train, cells, codes_",
    [
        # 2.6 rounds to 3, 1.2 to 1; halves round up
        ([3.0, 1.0, 2.6, 1.2], [3.0, 1.0, 2.6, 1.2, 2.5, 3.4, 0.5, -0.5], [1, 0, 1, 0, 1, 1, 0, math.nan]),
        ([-2.5, 0.0], [-2.0, -2.5, -1.6, -1.5, 0.4], [0, 0, 0, math.nan, 1]),
        ([1.0, 2.0], [1.5, 2.4, -0.5, math.nan, math.inf], [1, 1, math.nan, math.nan, math.nan]),
        # categories spread far apart
        ([1e12, -1e12, 5.0, 1e12], [1e12 + 0.4, -1e12, 5.0, 6.0, 2e12], [2, 0, 1, math.nan, math.nan]),
    ],
)
def test_rounding_and_unknown_cells(train, cells, codes_):
    e = ml.OrdinalEncoder()
    e.fit(tensor([[v] for v in train]))
    got = arr(e.transform(tensor([[v] for v in cells])))[:, 0]
    np.testing.assert_array_equal(got, codes_)


def test_each_non_finite_cell_is_a_category_of_its_own():
    e = ml.OneHotEncoder()
    out = arr(e.fit_transform(T([[1.0], [math.nan], [math.nan], [math.inf], [1.0]])))
    assert out.shape == (5, 4)
    # only the finite category can be matched again
    assert out.sum(axis=0).tolist()[0] == 2.0 and out[1:4].sum() == 0.0


def binary_code(k, bits):
    return [float((k >> (bits - 1 - t)) & 1) for t in range(bits)]


@pytest.mark.parametrize("count", [1, 2, 3, 4, 5, 8, 9, 17])
def test_binary_widths_and_codes(count):
    cats = np.arange(count, dtype=float) * 10.0
    e = ml.BinaryEncoder()
    out = arr(e.fit_transform(tensor(cats[:, None])))
    bits = max(1, (count - 1).bit_length())
    assert out.shape == (count, bits)
    assert out.tolist() == [binary_code(k, bits) for k in range(count)]
    # unknown cells share the code of the first category
    assert arr(e.transform(T([[-10.0]]))).tolist() == [binary_code(0, bits)]


def test_binary_blocks_side_by_side():
    e = ml.BinaryEncoder()
    e.fit(T([[10.0, 1.0], [20.0, 2.0], [30.0, 3.0], [30.0, 4.0], [10.0, 5.0]]))
    assert e.transform(T([[20.0, 5.0], [30.0, 1.0]])).tolist() == [[0.0, 1.0, 1.0, 0.0, 0.0],
                                                                   [1.0, 0.0, 0.0, 0.0, 0.0]]


@pytest.mark.parametrize("smoothing", [1.0, 0.0, 2.5, -0.5])
def test_target_encoding(smoothing):
    rng = np.random.default_rng(8)
    x = rng.integers(0, 4, (30, 2)).astype(float)
    y = rng.standard_normal(30)
    e = ml.TargetEncoder(smoothing)
    out = arr(e.fit_transform(tensor(x), tensor(y)))
    m = y.sum() / 30
    for j in range(2):
        for c in np.unique(x[:, j]):
            rows = x[:, j] == c
            k, s = rows.sum(), y[rows].sum()
            np.testing.assert_allclose(out[rows, j], ((s / k) * k + m * smoothing) / (k + smoothing), rtol=1e-12)
    assert e.transform(T([[9.0, -3.0]])).tolist() == [[pytest.approx(m, rel=1e-15)] * 2]


def test_target_worked_example_and_column_y():
    e = ml.TargetEncoder()
    e.fit(T([[0.0], [0.0], [1.0]]), T([[1.0], [3.0], [5.0]]))
    assert e.transform(T([[0.0], [1.0], [2.0]])).tolist() == [[7.0 / 3.0], [4.0], [3.0]]


def test_refit_replaces_the_categories():
    e = ml.OneHotEncoder()
    e.fit(T([[1.0], [2.0]]))
    e.fit(T([[1.0], [2.0], [3.0]]))
    assert e.transform(T([[3.0]])).tolist() == [[0.0, 0.0, 1.0]]
    e.fit(T([], [2, 0]))
    assert e.transform(T([], [3, 0])).shape() == [3, 0]


ENCODERS = [ml.OneHotEncoder, ml.OrdinalEncoder, ml.BinaryEncoder]


def fit(e, x):
    return e.fit(x, T([0.0] * (x.shape()[0] if x.ndim() > 0 else 1))) if isinstance(e, ml.TargetEncoder) else e.fit(x)


@pytest.mark.parametrize("make", ENCODERS + [ml.TargetEncoder])
@pytest.mark.parametrize(
    "call, text",
    [
        (lambda e: e.transform(T([[1.0]])), "model has not been fitted"),
        (lambda e: fit(e, T([1.0, 2.0])), "dimension mismatch: expected 2, got 1"),
        (lambda e: fit(e, T([], [0, 2])), "input data is empty"),
        (lambda e: (fit(e, T([[1.0, 2.0, 3.0]])), e.transform(T([[1.0, 2.0]]))), "dimension mismatch: expected 3, got 2"),
        (lambda e: (fit(e, T([[1.0]])), e.transform(T([], [0, 1]))), "input data is empty"),
    ],
)
def test_errors(make, call, text):
    with raises(ValueError, text, whole=True):
        call(make())


@pytest.mark.parametrize(
    "y, text",
    [([[1.0, 2.0], [3.0, 4.0]], "y must be one-dimensional or one column, got shape [2, 2]"),
     ([1.0, 2.0, 3.0], "dimension mismatch: expected 2, got 3")],
)
def test_target_refuses_bad_targets_and_keeps_state(y, text):
    e = ml.TargetEncoder()
    e.fit(T([[1.0]]), T([4.0]))
    with raises(ValueError, text, whole=True):
        e.fit(T([[1.0], [2.0]]), tensor(y))
    assert e.transform(T([[1.0], [2.0]])).tolist() == [[4.0], [4.0]]
