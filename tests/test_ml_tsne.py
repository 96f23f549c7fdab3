"""t-SNE: the affinity and gradient kernels against direct transcriptions of
their sums, the gradient against finite differences of the KL objective, the
embedding's quality against scikit-learn's exact t-SNE, and the errors."""
import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from sklearn.datasets import load_digits
from sklearn.manifold import TSNE as PeerTSNE
from sklearn.manifold import trustworthiness

from conftest import raises
from dizidoda import _native

ml = _native.ml
T = _native.Tensor


def row_unit(d, i):
    """The power of two at or below the median (the lower one of an even
    count) of the row's positive distances; 1 when there are none."""
    positive = sorted(v for k, v in enumerate(d[i]) if k != i and v > 0)
    if not positive or math.isinf(positive[(len(positive) - 1) // 2]):
        return 1.0
    return 2.0 ** (math.frexp(positive[(len(positive) - 1) // 2])[1] - 1)


def affinities_reference(d, n, perplexity):
    """The per-row bisection on the row's distances in its own unit, and the
    symmetrisation, step by step in the system's libm (math.exp / math.log),
    so the bits must agree."""
    target = math.log(perplexity)
    cond = [[0.0] * n for _ in range(n)]
    for i in range(n):
        unit = row_unit(d, i)
        beta, lo, hi = 1.0, 1e-10, 1e10
        for evaluation in range(1, 51):
            row = [0.0 if k == i else math.exp(-beta * (d[i][k] / unit)) for k in range(n)]
            total = 0.0
            for k in range(n):
                if k != i:
                    total += row[k]
            norm = max(total, 1e-15)
            s = 0.0
            for k in range(n):
                if k != i:
                    row[k] /= norm
                    if row[k] > 1e-15:
                        s += row[k] * math.log(row[k])
            cond[i] = row
            diff = -s - target
            if abs(diff) < 1e-5:
                break
            if diff > 0:
                lo = beta
            else:
                hi = beta
            beta = (lo + hi) * 0.5
    p = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            p[i][j] = p[j][i] = max((cond[i][j] + cond[j][i]) / (2.0 * n), 1e-12)
    return [v for row in p for v in row]


def gradient_reference(y, p, n, exaggeration, d):
    q = [[0.0] * n for _ in range(n)]
    z = 0.0
    for i in range(n):
        for j in range(i + 1, n):
            s = 0.0
            for c in range(d):
                diff = y[i * d + c] - y[j * d + c]
                s += diff * diff
            q[i][j] = q[j][i] = 1.0 / (1.0 + s)
            z += 2.0 * q[i][j]
    norm = max(z, 1e-15)
    g = [0.0] * (n * d)
    for i in range(n):
        for j in range(n):
            if j == i:
                continue
            coef = (exaggeration * p[i * n + j] - q[i][j] / norm) * 4.0 * q[i][j]
            for c in range(d):
                g[i * d + c] += coef * (y[i * d + c] - y[j * d + c])
    return g


def squared_distances(x):
    return ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)


@pytest.mark.parametrize("n, perplexity", [(12, 3.0), (9, 30.0)])
def test_affinities_match_the_bisection(ml_probe, n, perplexity):
    x = np.random.default_rng(n).standard_normal((n, 3))
    d = squared_distances(x)
    ours = ml_probe.tsne_affinities(d.ravel().tolist(), n, perplexity)
    assert ours == affinities_reference(d.tolist(), n, perplexity)
    p = np.array(ours).reshape(n, n)
    assert (p == p.T).all() and (np.diag(p) == 0).all() and (p[~np.eye(n, dtype=bool)] >= 1e-12).all()


@pytest.mark.parametrize("k", [-1000, -300, -40, 40, 300, 1000])
def test_affinities_do_not_depend_on_the_distances_unit(ml_probe, k):
    # each row's bandwidth is searched relative to its own distances, so
    # distances 2^k times as large give the same bits
    n = 40
    d = squared_distances(np.random.default_rng(4).standard_normal((n, 3)) * np.array([1.0, 30.0, 0.01]))
    want = ml_probe.tsne_affinities(d.ravel().tolist(), n, 10.0)
    assert ml_probe.tsne_affinities((d * 2.0**k).ravel().tolist(), n, 10.0) == want


def test_affinities_of_two_points_and_of_coincident_points(ml_probe):
    assert ml_probe.tsne_affinities([0.0, 3.0, 3.0, 0.0], 2, 1.0) == [0.0, 0.5, 0.5, 0.0]
    # every conditional row is uniform over the other points, whatever beta
    n = 5
    p = np.array(ml_probe.tsne_affinities([0.0] * (n * n), n, 2.0)).reshape(n, n)
    np.testing.assert_allclose(p[~np.eye(n, dtype=bool)], 1.0 / (n * (n - 1)), rtol=1e-15)


# 21 rows cover full blocks of side-by-side rows and a short last block
@pytest.mark.parametrize("n, d, exaggeration", [(21, 2, 4.0), (21, 3, 1.0), (5, 1, 1.0), (2, 2, 4.0)])
def test_gradient_matches_its_sums(ml_probe, n, d, exaggeration):
    rng = np.random.default_rng(n * 10 + d)
    y = rng.standard_normal(n * d).tolist()
    p = ml_probe.tsne_affinities(squared_distances(rng.standard_normal((n, 4))).ravel().tolist(), n, 5.0)
    assert ml_probe.tsne_gradient(y, p, n, exaggeration, d) == gradient_reference(y, p, n, exaggeration, d)


def test_gradient_is_that_of_the_kl_objective(ml_probe):
    n, d = 10, 2
    rng = np.random.default_rng(5)
    p = np.array(ml_probe.tsne_affinities(squared_distances(rng.standard_normal((n, 3))).ravel().tolist(), n, 3.0))
    p /= p.sum()  # the objective's gradient has this form for a P summing to 1
    pm = p.reshape(n, n)
    off = ~np.eye(n, dtype=bool)

    def kl(y):
        q = 1.0 / (1.0 + squared_distances(y.reshape(n, d)))
        q = q[off] / q[off].sum()
        return float((pm[off] * np.log(pm[off] / q)).sum())

    y = rng.standard_normal(n * d)
    h = 1e-6
    numeric = [(kl(y + h * e) - kl(y - h * e)) / (2 * h) for e in np.eye(n * d)]
    np.testing.assert_allclose(ml_probe.tsne_gradient(y.tolist(), p.tolist(), n, 1.0, d), numeric, rtol=1e-5,
                               atol=1e-8)


def test_gradient_vanishes_where_all_points_coincide(ml_probe):
    n = 4
    p = ml_probe.tsne_affinities(squared_distances(np.eye(n)).ravel().tolist(), n, 2.0)
    assert ml_probe.tsne_gradient([0.5, -1.0] * n, p, n, 4.0, 2) == [0.0] * (2 * n)


def test_quality_matches_exact_sklearn():
    x = load_digits().data[:150]
    ours = np.array(ml.TSNE().fit_transform(T(x.tolist())).tolist())
    theirs = PeerTSNE(method="exact", init="random", random_state=0).fit_transform(x)
    t_ours, t_theirs = trustworthiness(x, ours, n_neighbors=5), trustworthiness(x, theirs, n_neighbors=5)
    assert t_ours > t_theirs - 0.02, (t_ours, t_theirs)


def test_embedding_is_deterministic_centred_and_shaped():
    x = T(np.random.default_rng(1).standard_normal((30, 4)).tolist())
    model = ml.TSNE(3, 5.0)
    first = np.array(model.fit_transform(x).tolist())
    assert first.shape == (30, 3)
    assert model.fit_transform(x).tolist() == first.tolist()
    np.testing.assert_allclose(first.mean(axis=0), 0.0, atol=1e-12 * np.abs(first).max())
    assert np.array(ml.TSNE().fit_transform(T([[0.0], [1.0]])).tolist()).shape == (2, 2)


def test_initial_embedding_and_seed(ml_probe):
    x = np.random.default_rng(2).standard_normal((6, 3))
    # no iteration: 1e-4 times the seeded normal draws, row by row, not re-centred
    rng = _native.random.Rng(9)
    draws = [1e-4 * rng.next_normal_f64() for _ in range(12)]
    assert ml_probe.tsne_embed(x.ravel().tolist(), 6, 2, 2.0, 200.0, 0, 9) == draws
    a = ml_probe.tsne_embed(x.ravel().tolist(), 6, 2, 2.0, 200.0, 20, 9)
    b = ml_probe.tsne_embed(x.ravel().tolist(), 6, 2, 2.0, 200.0, 20, 10)
    assert a != b


def test_rows_without_columns_still_embed():
    out = ml.TSNE(2, 2.0).fit_transform(T([], [4, 0]))
    assert np.isfinite(np.array(out.tolist())).all() and out.shape() == [4, 2]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((0, -1.0), ValueError, "invalid parameter `n_components`: must be at least 1"),
        ((2, 0.0), ValueError, "invalid parameter `perplexity`: must be positive"),
        ((2, -3.0), ValueError, "invalid parameter `perplexity`: must be positive"),
        ((2, float("nan")), ValueError, "invalid parameter `perplexity`: must be positive"),
        ((-1,), OverflowError, None),
        ((2.0,), TypeError, "argument 'n_components': "),
        ((2, "30"), TypeError, "argument 'perplexity': "),
    ],
)
def test_constructor_refusals(args, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        ml.TSNE(*args)


@pytest.mark.parametrize(
    "x, exc, text",
    [
        (T([[1.0, 2.0]]), ValueError, "invalid parameter `n_samples`: need at least 2 samples"),
        (T([], [0, 3]), ValueError, "input data is empty"),
        (T([1.0, 2.0, 3.0]), ValueError, "dimension mismatch: expected 2, got 1"),
        (T([[1, 2], [3, 4]], dtype="i64"), TypeError, "expected dtype 'f64', got 'i64'"),
        ([[1.0], [2.0]], TypeError, "argument 'x': "),
    ],
)
def test_fit_transform_refusals(x, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        ml.TSNE().fit_transform(x)


@pytest.mark.parametrize("k", [4, 10**6, 2**63 - 1])
def test_more_components_than_samples_are_refused(k):
    # three points move within the span of their differences: a fourth
    # component only carries the random start, at the cost of the others
    x = T([[0.0, 1.0], [2.0, 0.5], [1.0, 1.0]])
    with raises(ValueError, "invalid parameter `n_components`: more components than samples", whole=True):
        ml.TSNE(k).fit_transform(x)
    assert np.array(ml.TSNE(3, 2.0).fit_transform(x).tolist()).shape == (3, 3)


# The child says "go", then runs descents until SIGINT stops one; it reports
# how the call ended. 500 rows spend most of each iteration in the gradient
# kernel, so the signal lands inside it.
STOPPED_CHILD = textwrap.dedent("""
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from dizidoda import _native as n
    x = n.random.Rng(0).uniform([500, 10])
    print("go", flush=True)
    try:
        while True:
            n.ml.TSNE().fit_transform(x)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(n.ml.TSNE(2, 2.0).fit_transform(n.random.Rng(1).uniform([5, 2])).shape(), flush=True)
""")


@pytest.mark.parametrize("delay", [0.3, 0.45, 0.7])
def test_ctrl_c_inside_the_gradient_stops_the_descent(delay):
    p = subprocess.Popen([sys.executable, "-c", STOPPED_CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline().strip() == "go", p.stderr.read()
        time.sleep(delay)
        p.send_signal(signal.SIGINT)
        sent = time.perf_counter()
        assert p.stdout.readline().strip() == "interrupted", p.stderr.read()
        assert time.perf_counter() - sent < (5.0 if os.environ.get("DIZIDODA_SANITIZED") else 1.0)
        assert p.stdout.readline().strip() == "[5, 2]", p.stderr.read()
        assert p.wait(timeout=60) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
