"""The machine-learning library's vector distances and kernels, through the
test probe, against scipy.spatial.distance and sklearn's pairwise kernels."""
import math

import numpy as np
import pytest
from scipy.spatial import distance as sd
from sklearn.metrics import pairwise as skpw

L2, COSINE, DOT, HAMMING = range(4)


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(5)
    return rng.standard_normal((6, 8))


def test_l2_and_cosine_match_scipy(ml_probe, vectors):
    for a in vectors:
        for b in vectors:
            assert ml_probe.distance(a.tolist(), b.tolist(), L2) == pytest.approx(sd.euclidean(a, b), rel=1e-13, abs=1e-15)
            assert ml_probe.distance(a.tolist(), b.tolist(), COSINE) == pytest.approx(sd.cosine(a, b), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize(
    "a, b, metric, expected",
    [
        ([1.0, 0.0], [0.0, 1.0], COSINE, 1.0),
        ([0.0, 0.0], [3.0, 1.0], COSINE, 1.0),
        ([], [], COSINE, 1.0),
        ([1.0, 2.0, 3.0], [1.0, 2.0], L2, 0.0),
        ([0.0, 1.0], [0.4, 2.0], HAMMING, 1.0),
        ([1.0, 2.0], [3.0, -4.0], DOT, 5.0),
        ([], [], DOT, 0.0),
    ],
)
def test_distance_cases(ml_probe, a, b, metric, expected):
    assert ml_probe.distance(a, b, metric) == expected


@pytest.mark.parametrize(
    "kind, params, peer",
    [
        ("linear", {}, lambda a, b: skpw.linear_kernel(a, b)),
        ("rbf", {"gamma": 0.3}, lambda a, b: skpw.rbf_kernel(a, b, gamma=0.3)),
        ("poly", {"gamma": 0.5, "coef0": 1.0, "degree": 3},
         lambda a, b: skpw.polynomial_kernel(a, b, degree=3, gamma=0.5, coef0=1.0)),
        ("sigmoid", {"gamma": 0.2, "coef0": -0.5}, lambda a, b: skpw.sigmoid_kernel(a, b, gamma=0.2, coef0=-0.5)),
    ],
)
def test_kernels_match_sklearn(ml_probe, vectors, kind, params, peer):
    expected = peer(vectors, vectors)
    got = [[ml_probe.kernel(kind, a.tolist(), b.tolist(), **params) for b in vectors] for a in vectors]
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize(
    "kind, a, b, params, expected",
    [
        ("poly", [1.0], [1.0], {"gamma": 1.0, "coef0": 1.0, "degree": 2}, 4.0),
        ("poly", [math.inf], [1.0], {"gamma": 1.0, "coef0": 0.0, "degree": 0}, 1.0),
        ("poly", [1.0], [1.0], {"gamma": -1.0, "coef0": 0.0, "degree": 2**32 - 1}, -1.0),
        ("poly", [2.0], [1.0], {"gamma": -1.0, "coef0": 0.0, "degree": 2**32 - 2}, math.inf),
        ("poly", [0.5], [1.0], {"gamma": -1.0, "coef0": 0.0, "degree": 2**32 - 1}, -0.0),
        ("sigmoid", [400.0], [1.0], {"gamma": 1.0, "coef0": 0.0}, 1.0),
        ("sigmoid", [-400.0], [1.0], {"gamma": 1.0, "coef0": 0.0}, -1.0),
        ("linear", [], [1.0], {}, 0.0),
        ("rbf", [], [], {"gamma": 2.0}, 1.0),
    ],
)
def test_kernel_cases(ml_probe, kind, a, b, params, expected):
    got = ml_probe.kernel(kind, a, b, **params)
    assert got == expected and math.copysign(1.0, got) == math.copysign(1.0, expected)


def by_squaring(base, degree):
    v, sq = 1.0, base
    while True:
        if degree & 1:
            v *= sq
        degree >>= 1
        if degree == 0:
            return v
        sq *= sq


def one_at_a_time(base, degree):
    v = 1.0
    for _ in range(degree):
        v *= base
    return v


@pytest.mark.parametrize(
    "x, degree, power",
    [
        # up to degree 64 the factors are multiplied in one by one
        (1.0 + 2.0**-40, 3, one_at_a_time),
        (0.9 + 2.0**-30, 64, one_at_a_time),
        # above it by squaring: a base next to 1 never reaches 0 or infinity,
        # and one factor at a time would take 2^32 products per evaluation
        (1.0 + 2.0**-40, 65, by_squaring),
        (1.0 + 2.0**-40, 2**32 - 1, by_squaring),
        (-(1.0 - 2.0**-45), 2**32 - 1, by_squaring),
        (1.5, 1000, by_squaring),
    ],
)
def test_poly_kernel_degrees(ml_probe, x, degree, power):
    got = ml_probe.kernel("poly", [x], [1.0], gamma=1.0, coef0=0.0, degree=degree)
    assert got == power(x, degree)
    if math.isfinite(got):
        assert got == pytest.approx(math.pow(x, degree), rel=1e-9)
