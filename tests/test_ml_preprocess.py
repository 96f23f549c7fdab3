"""The preprocessing classes of `ml`: the scalers, the label encoder and the
polynomial expansion, against their scikit-learn peers."""
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest
from sklearn import preprocessing as skp

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor
EPS = 2.0**-52


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.standard_normal((50, 4)) * [1.0, 10.0, 0.1, 3.0] + [0.0, 5.0, -2.0, 1e3]


# ---- scalers ----

SCALERS = [(ml.MinMaxScaler, skp.MinMaxScaler), (ml.StandardScaler, skp.StandardScaler)]


@pytest.mark.parametrize("ours, peer", SCALERS)
def test_scaler_matches_sklearn(ours, peer, data):
    s = ours()
    s.fit(tensor(data))
    other = data[::-1] * 1.5
    np.testing.assert_allclose(arr(s.transform(tensor(other))), peer().fit(data).transform(other),
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("ours, _", SCALERS)
def test_fit_transform_equals_fit_then_transform(ours, _, data):
    a, b = ours(), ours()
    b.fit(tensor(data))
    assert a.fit_transform(tensor(data)).tolist() == b.transform(tensor(data)).tolist()


@pytest.mark.parametrize(
    "column, scale_is_one",
    [
        ([4.0, 4.0, 4.0], True),           # constant
        ([0.0, 1e-20, 0.0], False),        # any spread is scaled, in any units
        ([1.0, 1.0 + EPS, 1.0], False),
    ],
)
def test_min_max_degenerate_range(column, scale_is_one):
    s = ml.MinMaxScaler()
    out = arr(s.fit_transform(tensor([[v] for v in column])))[:, 0]
    lo = min(column)
    expected = [(v - lo) / (1.0 if scale_is_one else max(column) - lo) for v in column]
    assert out.tolist() == expected


BIG = np.finfo(float).max


@pytest.mark.parametrize(
    "column",
    [
        [-1e308, 1e308, 0.0, 1.0, 2.0],
        [-BIG, BIG, 0.0, -BIG, 5e-324],
        [1e308, math.nan, -1e308, 5e307, -5e307],
        [-1e308, 1e307, 9e307, -2e307, 0.0],
    ],
)
def test_min_max_range_beyond_the_double_range(tmp_path, column):
    # A range of finite values beyond the double range is taken in units of 2: each value
    # is its exact quotient (x - min) / (max - min), rounded (it was NaN at the maximum and 0
    # elsewhere), through a model file too; other rows are scaled the same way.
    finite = [v for v in column if not math.isnan(v)]
    lo, hi = Fraction(min(finite)), Fraction(max(finite))
    rows = column + [3e307, -BIG]

    def exact(v):
        return math.nan if math.isnan(v) else float((Fraction(v) - lo) / (hi - lo))

    s = ml.MinMaxScaler()
    s.fit(tensor([[v, float(i)] for i, v in enumerate(column)]))
    path = tmp_path / "s.ondr"
    ml.save_model("MinMaxScaler", str(path), s)
    for model in (s, ml.load_model("MinMaxScaler", str(path))):
        out = arr(model.transform(tensor([[v, 0.0] for v in rows])))[:, 0]
        np.testing.assert_allclose(out, [exact(v) for v in rows], rtol=4 * EPS, atol=0)
    if column[:2] == [-1e308, 1e308]:
        assert out[:5].tolist() == [0.0, 1.0, 0.5, 0.5, 0.5]


def test_min_max_skips_nan_and_column_of_nan_only():
    s = ml.MinMaxScaler()
    s.fit(tensor([[1.0, math.nan], [math.nan, math.nan], [3.0, math.nan]]))
    out = arr(s.transform(tensor([[2.0, 5.0]])))
    assert out[0, 0] == 0.5 and out[0, 1] == -math.inf  # (5 - inf) / 1


def test_standard_scaler_population_std_and_constant_column():
    s = ml.StandardScaler()
    out = arr(s.fit_transform(tensor([[1.0, 7.0], [3.0, 7.0]])))
    assert out.tolist() == [[-1.0, 0.0], [1.0, 0.0]]


@pytest.mark.parametrize("level", [1e15, 1e12, -3e14])
def test_standard_scaler_at_a_level_centres_on_the_mean_rounded_once(level):
    # Values at a level held exactly (steps of 1/8): a plain sum rounds the mean
    # at the level's last place, a sizeable part of the spread; the scaled
    # values are those of the mean rounded once.
    x = np.round(np.random.default_rng(0).normal(0.0, 1.0, (200, 2)) * 8) / 8 + level
    got = arr(ml.StandardScaler().fit_transform(tensor(x)))
    for j in range(2):
        col = [Fraction(v) for v in x[:, j]]
        exact = sum(col) / len(col)
        sd = math.sqrt(float(sum((v - exact) ** 2 for v in col) / len(col)))
        mean = Fraction(float(exact))
        want = [float(v - mean) / sd for v in col]
        np.testing.assert_allclose(got[:, j], want, rtol=0, atol=1e-13)


@pytest.mark.parametrize("cls", [ml.MinMaxScaler, ml.StandardScaler, lambda: ml.PolynomialFeatures(2, True, False)])
@pytest.mark.parametrize(
    "fit_with, call, text",
    [
        (None, lambda m: m.fit(T([1.0, 2.0])), "dimension mismatch: expected 2, got 1"),
        (None, lambda m: m.fit(T([[[1.0]]])), "dimension mismatch: expected 2, got 3"),
        (None, lambda m: m.fit_transform(T([[1.0]] * 0, [0, 3])), "input data is empty"),
        ([[1.0, 2.0, 3.0]], lambda m: m.transform(T([[1.0, 2.0, 3.0, 4.0]])), "dimension mismatch: expected 3, got 4"),
        ([[1.0, 2.0, 3.0]], lambda m: m.transform(T([1.0, 2.0, 3.0])), "dimension mismatch: expected 2, got 1"),
    ],
)
def test_transformer_input_errors(cls, fit_with, call, text):
    m = cls()
    if fit_with is not None:
        m.fit(T(fit_with))
    with raises(ValueError, text, whole=True):
        call(m)


@pytest.mark.parametrize("cls", [ml.MinMaxScaler, ml.StandardScaler])
def test_rows_without_columns(cls):
    assert cls().fit_transform(T([], [5, 0])).shape() == [5, 0]


# ---- label encoder ----


def test_label_encoder_matches_sklearn():
    rng = np.random.default_rng(11)
    y = rng.choice([-3.5, 0.0, 2.0, 7.25, 100.0], 500)
    e, peer = ml.LabelEncoder(), skp.LabelEncoder().fit(y)
    e.fit(y.tolist())
    assert e.n_classes() == len(peer.classes_)
    probe = rng.choice(peer.classes_, 100)
    assert e.transform(probe.tolist()) == peer.transform(probe).tolist()
    idx = rng.integers(0, len(peer.classes_), 50)
    assert e.inverse_transform(idx.tolist()) == peer.inverse_transform(idx).tolist()


def test_label_encoder_round_trip_and_tolerance():
    e = ml.LabelEncoder()
    assert e.n_classes() is None
    e.fit([3.0, 1.0, 3.0, 2.0])
    assert (e.n_classes(), e.transform([3.0, 1.0]), e.inverse_transform([2])) == (3, [2, 0], [3.0])
    assert e.transform([]) == []
    e.fit([0.0, 1e-17, 1e-15])  # absolute tolerance: 0 and 1e-17 are one class, stored as 0.0
    assert e.inverse_transform([0, 1]) == [0.0, 1e-15]
    e.fit([1e-17, 0.0])
    assert e.inverse_transform([0]) == [1e-17]


def test_label_encoder_nan_labels_are_classes_of_their_own_sorted_last():
    e = ml.LabelEncoder()
    e.fit([math.nan, 2.0, math.nan, 1.0])
    assert e.n_classes() == 4
    back = e.inverse_transform([0, 1, 2, 3])
    assert back[:2] == [1.0, 2.0] and all(math.isnan(v) for v in back[2:])
    with raises(ValueError, "invalid parameter `label`: unknown label encountered during transform", whole=True):
        e.transform([math.nan])


@pytest.mark.parametrize(
    "fit_with, call, exc, text",
    [
        (None, lambda e: e.transform([]), ValueError, "model has not been fitted"),
        (None, lambda e: e.inverse_transform([0]), ValueError, "model has not been fitted"),
        (None, lambda e: e.fit([]), ValueError, "input data is empty"),
        ([1.0, 2.0], lambda e: e.transform([1.0, 5.0]), ValueError,
         "invalid parameter `label`: unknown label encountered during transform"),
        ([1.0, 2.0], lambda e: e.inverse_transform([0, 2]), ValueError,
         "invalid parameter `index`: index out of range for known classes"),
        ([1.0, 2.0], lambda e: e.inverse_transform([-1]), OverflowError, None),
        (None, lambda e: e.fit("12"), TypeError, "argument 'y': Can't extract `str` to `Vec`"),
        (None, lambda e: e.inverse_transform("0"), TypeError, "argument 'indices': "),
        (None, lambda e: e.fit([1.0, "a"]), TypeError, "argument 'y': "),
    ],
)
def test_label_encoder_errors(fit_with, call, exc, text):
    e = ml.LabelEncoder()
    if fit_with is not None:
        e.fit(fit_with)
    with raises(exc, text, whole=exc is ValueError):
        call(e)


# ---- polynomial features ----

PRIMES = [2, 3, 5, 7, 11, 13, 17]


def exponents(values, p):
    """The exponent vectors of output columns, decoded from a row of primes."""
    out = []
    for v in values:
        v, e = round(v), [0] * p
        for j, q in enumerate(PRIMES[:p]):
            while v % q == 0:
                v //= q
                e[j] += 1
        assert v == 1
        out.append(tuple(e))
    return out


def our_powers(p, degree, bias, interaction):
    m = ml.PolynomialFeatures(degree, bias, interaction)
    return exponents(m.fit_transform(T([[float(q) for q in PRIMES[:p]]])).tolist()[0], p)


@pytest.mark.parametrize("p, degree", [(2, 2), (3, 2), (3, 3), (4, 3), (1, 4)])
@pytest.mark.parametrize("bias", [True, False])
@pytest.mark.parametrize("interaction", [True, False])
def test_polynomial_features_match_sklearn_with_columns_permuted(p, degree, bias, interaction):
    peer = skp.PolynomialFeatures(degree, interaction_only=interaction, include_bias=bias)
    x = np.random.default_rng(p * 10 + degree).standard_normal((20, p))
    expected = peer.fit_transform(x)
    powers = our_powers(p, degree, bias, interaction)
    column = {tuple(e): k for k, e in enumerate(peer.powers_)}
    assert sorted(powers) == sorted(column)
    ours = arr(ml.PolynomialFeatures(degree, bias, interaction).fit_transform(tensor(x)))
    np.testing.assert_allclose(ours, expected[:, [column[e] for e in powers]], rtol=1e-13)


@pytest.mark.parametrize(
    "p, degree, interaction, block",
    [
        (2, 2, False, ["x1^2", "x0 x1", "x0^2"]),
        (3, 2, False, ["x2^2", "x1 x2", "x1^2", "x0 x2", "x0 x1", "x0^2"]),
        (3, 2, True, ["x1 x2", "x0 x2", "x0 x1"]),
        (2, 3, True, ["x0 x1"]),
    ],
)
def test_polynomial_features_column_order(p, degree, interaction, block):
    def name(e):
        return " ".join(f"x{j}" + (f"^{k}" if k > 1 else "") for j, k in enumerate(e) if k)

    names = [name(e) for e in our_powers(p, degree, True, interaction)]
    assert names == [""] + [f"x{j}" for j in range(p)] + block


def test_polynomial_features_products_multiply_left_to_right():
    out = ml.PolynomialFeatures(2, True, False).fit_transform(T([[2.0, 3.0]]))
    assert out.tolist() == [[1.0, 2.0, 3.0, 9.0, 6.0, 4.0]]
    # a power 0 of NaN, infinity or 0 contributes exactly 1
    out = arr(ml.PolynomialFeatures(2, True, False).fit_transform(T([[math.nan, math.inf]])))
    assert out[0, 0] == 1.0 and out[0, 3] == math.inf and all(math.isnan(v) for v in out[0, [1, 4, 5]])


def test_polynomial_features_degree_one_is_identity_and_no_columns():
    x = np.random.default_rng(1).standard_normal((4, 3))
    assert arr(ml.PolynomialFeatures(1, False, False).fit_transform(tensor(x))).tolist() == x.tolist()
    assert ml.PolynomialFeatures(3, True, False).fit_transform(T([], [5, 0])).tolist() == [[1.0]] * 5
    assert ml.PolynomialFeatures(3, False, False).fit_transform(T([], [5, 0])).shape() == [5, 0]


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda: ml.PolynomialFeatures(2), TypeError, None),
        (lambda: ml.PolynomialFeatures(-1, True, False), OverflowError, None),
        (lambda: ml.PolynomialFeatures(0, True, False), ValueError, "invalid parameter `degree`: must be >= 1"),
        (lambda: ml.PolynomialFeatures(0, 1, False), TypeError, "argument 'include_bias': "),
    ],
)
def test_polynomial_features_constructor_errors(make, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        make()


@pytest.mark.parametrize(
    "degree, interaction, width",
    [(10**6, False, 10), (2**63, False, 1), (40, True, 40), (2**64 - 1, False, 3)],
)
def test_expansion_too_large_to_hold_raises_memory_error(degree, interaction, width):
    m = ml.PolynomialFeatures(degree, True, interaction)
    with raises(MemoryError):
        m.fit(T([[1.0] * width]))
    with raises(ValueError, "model has not been fitted"):
        m.transform(T([[1.0] * width]))
