"""Support-vector classification and regression of `ml`: the kernel names,
the constructors' refusals, the simplified SMO against a transcription of its
update rule, and quality against scikit-learn's SVC and SVR."""
import math

import numpy as np
import pytest
from sklearn import svm as sks

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor
KERNEL_ERROR = "kernel must be 'linear', 'rbf', 'poly', or 'sigmoid'"


def blobs(rng, centres, n):
    y = np.repeat(np.arange(len(centres)), n).astype(float)
    x = np.vstack([rng.standard_normal((n, 2)) * 0.6 + c for c in centres])
    return x, y


# ---- kernel names and constructors ----


@pytest.mark.parametrize("name", ["RBF", "Rbf", "linear", "LINEAR", "Poly", "polynomial", "PolyNomial", "SIGMOID"])
def test_kernel_names_in_any_case(name):
    # the name selects its kernel, not a default: the same machine as under the
    # lower-case name, and another one than under each other kernel
    kernel = {"polynomial": "poly"}.get(name.lower(), name.lower())
    rng = np.random.default_rng(3)
    x, y = blobs(rng, [(0, 0), (1.5, 1.5)], 12)
    q = tensor(rng.standard_normal((30, 2)) * 2)

    def regression(k):
        m = ml.SVR(kernel=k)
        m.fit(tensor(x), tensor(y))
        return m.predict(q).tolist()

    def labels(k):
        m = ml.SVC(kernel=k)
        m.fit(tensor(x), tensor(y))
        return m.predict(q).tolist()

    assert regression(name) == regression(kernel)
    assert labels(name) == labels(kernel)
    for other in {"linear", "rbf", "poly", "sigmoid"} - {kernel}:
        assert regression(name) != regression(other), other


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: ml.SVC(kernel=" rbf"), KERNEL_ERROR),
        (lambda: ml.SVC(kernel=""), KERNEL_ERROR),
        (lambda: ml.SVR(kernel="gauss", c=-1.0, epsilon=-1.0), KERNEL_ERROR),
        (lambda: ml.SVC(c=0.0), "invalid parameter `c`: must be positive"),
        (lambda: ml.SVR(c=0.0), "invalid parameter `c`: must be positive"),
        (lambda: ml.SVR(epsilon=-0.5), "invalid parameter `epsilon`: must be non-negative"),
        (lambda: ml.SVC(c=float("nan")), "invalid parameter `c`: must be positive"),
        (lambda: ml.SVR(c=float("nan")), "invalid parameter `c`: must be positive"),
        (lambda: ml.SVR(epsilon=float("nan")), "invalid parameter `epsilon`: must be non-negative"),
    ],
)
def test_constructor_refusals(call, text):
    with raises(ValueError, text, whole=True):
        call()


def test_kernel_arguments_reach_the_model():
    # the same data under two polynomial settings gives different machines
    rng = np.random.default_rng(1)
    x, y = blobs(rng, [(0, 0), (2, 2)], 15)
    q = rng.standard_normal((40, 2)) * 3
    a, b = ml.SVR(kernel="POLY", degree=2, gamma=0.5, coef0=1.0), ml.SVR(kernel="poly", degree=3)
    for m in (a, b):
        m.fit(tensor(x), tensor(y))
    assert arr(a.predict(tensor(q))).tolist() != arr(b.predict(tensor(q))).tolist()


# ---- SVC ----


def smo_transcription(kernel, rows, y, c, tol, max_passes):
    n = len(rows)
    alpha, b = [0.0] * n, 0.0
    k = [[0.0] * n for _ in range(n)]
    for j in range(n):
        for i in range(j, n):
            k[j][i] = k[i][j] = kernel(rows[j], rows[i])

    def error(m):
        f = 0.0
        for w in range(n):
            if not alpha[w] <= 1e-12:
                f += alpha[w] * y[w] * k[w][m]
        return f + b - y[m]

    passes = 0
    while passes < max_passes:
        changed = 0
        for i in range(n):
            ei = error(i)
            if not ((y[i] * ei < -tol and alpha[i] < c) or (y[i] * ei > tol and alpha[i] > 0)):
                continue
            j, best = (1 if i == 0 else 0), 0.0
            for l in range(n):
                if l != i and abs(ei - error(l)) > best:
                    j, best = l, abs(ei - error(l))
            ej = error(j)
            ai, aj = alpha[i], alpha[j]
            if abs(y[i] - y[j]) > 2.0**-52:
                lo, hi = max(0.0, aj - ai), min(c, c + aj - ai)
            else:
                lo, hi = max(0.0, ai + aj - c), min(c, ai + aj)
            if abs(hi - lo) < 1e-12:
                continue
            eta = 2 * k[i][j] - k[i][i] - k[j][j]
            if eta >= 0:
                continue
            ajn = min(max(aj - y[j] * (ei - ej) / eta, lo), hi)
            alpha[j] = ajn
            if abs(ajn - aj) < 1e-5:
                continue
            alpha[i] = ai + y[i] * y[j] * (aj - ajn)
            di, dj = y[i] * (alpha[i] - ai), y[j] * (ajn - aj)
            b1 = b - ei - di * k[i][i] - dj * k[i][j]
            b2 = b - ej - di * k[i][j] - dj * k[j][j]
            b = b1 if 0 < alpha[i] < c else b2 if 0 < ajn < c else (b1 + b2) * 0.5
            changed += 1
        passes = 0 if changed else passes + 1
    return alpha, b


def test_svc_follows_the_simplified_smo_on_overlapping_classes():
    rng = np.random.default_rng(7)
    n = 24
    t = rng.uniform(0, math.pi, n)
    upper = rng.random(n) < 0.5
    x = np.where(upper[:, None], np.c_[np.cos(t), np.sin(t)], np.c_[1 - np.cos(t), 0.5 - np.sin(t)])
    x += rng.normal(0, 0.35, x.shape)
    y = upper.astype(float)
    gamma = 0.7
    m = ml.SVC(kernel="rbf", c=1.0, gamma=gamma)
    m.fit(tensor(x), tensor(y))

    def rbf(a, b):
        return math.exp(-gamma * sum((p - q) ** 2 for p, q in zip(a, b)))

    signs = [1.0 if v == 1.0 else -1.0 for v in y]
    alpha, b = smo_transcription(rbf, x.tolist(), signs, 1.0, 0.001, 1000)
    q = rng.uniform(-1.5, 2.5, (60, 2))
    d = [sum(a * s * rbf(r, p) for a, s, r in zip(alpha, signs, x.tolist()) if a > 1e-8) + b for p in q.tolist()]
    assert arr(m.predict(tensor(q))).tolist() == [1.0 if v >= 0 else 0.0 for v in d]


@pytest.mark.parametrize(
    "kernel, centres",
    [("linear", [(0, 0), (4, 4)]), ("rbf", [(0, 0), (4, 0)]), ("rbf", [(0, 0), (4, 0), (0, 4)]),
     ("linear", [(0, 0), (5, 0), (0, 5), (5, 5)])],
)
def test_svc_accuracy_matches_sklearn_on_separated_classes(kernel, centres):
    rng = np.random.default_rng(len(centres))
    x, y = blobs(rng, centres, 25)
    xt, yt = blobs(rng, centres, 40)
    m = ml.SVC(kernel=kernel, c=1.0, gamma=0.5)
    m.fit(tensor(x), tensor(y))
    ours = np.mean(arr(m.predict(tensor(xt))) == yt)
    peer = sks.SVC(kernel=kernel, C=1.0, gamma=0.5).fit(x, y).score(xt, yt)
    assert ours >= peer - 0.02


def test_svc_labels_and_voting():
    x = T([[0.0], [0.2], [3.0], [3.2]])
    m = ml.SVC(kernel="linear")
    m.fit(x, T([-7.5, -7.5, 2.5, 2.5]))
    assert m.predict(T([[0.1], [3.1]])).tolist() == [-7.5, 2.5]
    # other widths use the common leading features
    assert m.predict(T([[3.1, 100.0, 5.0]])).tolist() == [2.5]
    m.fit(T([[0.0], [1.0], [2.0]]), T([1.0, 2.0, 3.0]))
    assert set(m.predict(T([[0.0], [1.0], [2.0], [9.0]])).tolist()) <= {1.0, 2.0, 3.0}


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.fit(T([[1.0], [2.0]]), T([3.0, 3.0 + 1e-17])), "invalid parameter `y`: must contain at least 2 classes"),
        (lambda m: m.fit(T([[1.0], [2.0]]), T([[0.0, 1.0], [1.0, 0.0]])),
         "y must be one-dimensional or one column, got shape [2, 2]"),
        (lambda m: m.fit(T([[1.0], [2.0]]), T([0.0, 1.0, 1.0])), "dimension mismatch: expected 2, got 3"),
        (lambda m: m.fit(T([[1.0], [2.0]]), T(1.0)), "dimension mismatch: expected 2, got 0"),
        (lambda m: m.predict(T([[1.0]])), "model has not been fitted"),
        (lambda m: m.fit(T([], [0, 1]), T([])), "input data is empty"),
    ],
)
def test_svc_errors(call, text):
    with raises(ValueError, text, whole=True):
        call(ml.SVC())


# ---- SVR ----


def test_svr_r2_matches_sklearn():
    rng = np.random.default_rng(3)
    x = rng.uniform(-3, 3, (80, 1))
    y = np.sin(x[:, 0]) + 0.05 * rng.standard_normal(80)
    xt = np.linspace(-3, 3, 50)[:, None]
    yt = np.sin(xt[:, 0])
    m = ml.SVR(kernel="rbf", c=1.0, epsilon=0.1, gamma=0.5)
    m.fit(tensor(x), tensor(y))
    pred = arr(m.predict(tensor(xt)))
    ours = 1 - np.sum((yt - pred) ** 2) / np.sum((yt - yt.mean()) ** 2)
    peer = sks.SVR(kernel="rbf", C=1.0, epsilon=0.1, gamma=0.5).fit(x, y).score(xt, yt)
    assert ours >= peer - 0.02


@pytest.mark.parametrize(
    "kernel, x, y",
    [
        ("rbf", [[0.0], [1.0], [2.0]], [0.05, -0.1, 0.0]),  # inside the tube: nothing moves
        ("linear", [[0.0, 0.0]], [5.0]),  # K[0][0] = 0: the coefficient never moves
    ],
)
def test_svr_that_never_moves_predicts_zero(kernel, x, y):
    m = ml.SVR(kernel=kernel, epsilon=0.1)
    m.fit(T(x), T(y))
    assert m.predict(T([[7.0, 1.0], [-2.0, 3.0]])).tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.predict(T([1.0])), "model has not been fitted"),
        (lambda m: m.fit(T([[1.0], [2.0]]), T([[0.0, 1.0], [1.0, 0.0]])),
         "y must be one-dimensional or one column, got shape [2, 2]"),
        (lambda m: m.fit(T([[1.0], [2.0]]), T([0.0, 1.0, 1.0])), "dimension mismatch: expected 2, got 3"),
        (lambda m: m.fit(T([1.0, 2.0]), T([0.0, 1.0])), "dimension mismatch: expected 2, got 1"),
    ],
)
def test_svr_errors(call, text):
    with raises(ValueError, text, whole=True):
        call(ml.SVR(epsilon=0.0))


def test_fitted_svr_refuses_bad_inputs():
    m = ml.SVR()
    m.fit(T([[0.0], [1.0]]), T([0.0, 2.0]))
    with raises(ValueError, "input data is empty", whole=True):
        m.predict(T([], [0, 1]))
    with raises(ValueError, "dimension mismatch: expected 2, got 1", whole=True):
        m.predict(T([1.0]))


@pytest.mark.parametrize("model", [ml.SVC, ml.SVR])
def test_a_gram_matrix_that_cannot_be_held_raises_memory_error(model):
    n = 400_000  # 1.28 TB of kernel values
    with raises(MemoryError):
        model().fit(T([], [n, 0]), T([0.0, 1.0] * (n // 2)))
