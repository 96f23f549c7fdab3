"""The anomaly detectors of `stats`: the z-score and EWMA scores against their
pandas equivalents, the seasonal scores against the decomposition's residuals,
the isolation forest against a Python transcription driven by the same
generator and against scikit-learn's forest on the same window features."""
import math

import numpy as np
import pandas as pd
import pytest

from conftest import raises
from dizidoda import _native
from helpers import SeededRng

stats = _native.stats

KEYS = ["anomaly_indices", "scores", "threshold"]


def spiky(n, seed, spikes=()):
    x = np.sin(np.arange(n) / 7.0) + 0.1 * np.random.default_rng(seed).normal(size=n)
    for i in spikes:
        x[i] += 4.0
    return x


# ---- z-score ----

@pytest.mark.parametrize("window", [3, 4, 7, 20])
def test_zscore_matches_the_centred_rolling_window(window):
    x = spiky(300, 1, spikes=(40, 41, 200))
    # f values score at most (f - 1) / sqrt(f): the threshold sits below that bound
    f = 2 * (window // 2) + 1
    threshold = 0.7 * (f - 1) / math.sqrt(f)
    r = stats.zscore_anomaly(x.tolist(), window, threshold)
    assert list(r) == KEYS and r["threshold"] == threshold
    h = window // 2
    roll = pd.Series(x).rolling(2 * h + 1, center=True, min_periods=1)
    want = (np.abs(x - roll.mean()) / roll.std()).to_numpy()
    assert np.allclose(r["scores"], want, rtol=1e-9, atol=1e-12)
    assert r["anomaly_indices"] == [i for i, s in enumerate(r["scores"]) if s > threshold]
    assert 200 in r["anomaly_indices"]


@pytest.mark.parametrize("level", [0.1, 1.4932, 1e12 + 0.1])
def test_zscore_windows_of_equal_values_score_0(level):
    # Runs of equal values whose running mean is not their value: the windows
    # inside a run score 0, those across two runs as pandas scores them.
    x = np.repeat(level * (1.0 + 1e-3 * np.arange(6)), 11)
    r = stats.zscore_anomaly(x.tolist(), 5, 3.0)
    roll = pd.Series(x).rolling(5, center=True, min_periods=1)
    flat = (roll.max() == roll.min()).to_numpy()
    assert np.array_equal(np.array(r["scores"])[flat], np.zeros(flat.sum()))
    want = (np.abs(x - roll.mean()) / roll.std()).to_numpy()
    assert np.allclose(np.array(r["scores"])[~flat], want[~flat], rtol=1e-6)


@pytest.mark.parametrize("data,window,scores", [
    ([1.0, 1.0, 1.0, 1.0], 3, [0.0] * 4),                 # no spread anywhere
    ([1.0, 3.0], 9, [math.sqrt(0.5)] * 2),                 # shorter than the window: both in one cut window
    ([5.0], 3, [0.0]),                                     # a window of one value
])
def test_zscore_small_series(data, window, scores):
    r = stats.zscore_anomaly(data, window, 1.0)
    assert r["scores"] == pytest.approx(scores, rel=1e-15) and r["anomaly_indices"] == []


# ---- EWMA ----

@pytest.mark.parametrize("alpha", [0.05, 0.3, 0.9])
def test_ewma_matches_the_recursive_mean_and_variance(alpha):
    x = pd.Series(spiky(400, 2, spikes=(150,)))
    mean = x.ewm(alpha=alpha, adjust=False).mean()
    d = x - mean.shift(1)
    sq = (d * d).fillna(0.0)  # the variance starts at 0 and takes alpha * d^2 per step
    var = sq.ewm(alpha=alpha, adjust=False).mean()
    want = (d.abs() / np.sqrt(var.shift(1))).fillna(0.0).to_numpy().copy()
    want[1] = 1e12  # the first change meets a variance of 0
    r = stats.ewma_anomaly(x.tolist(), alpha, 3.0)
    assert np.allclose(r["scores"], want, rtol=1e-9)
    assert r["anomaly_indices"] == [i for i, s in enumerate(r["scores"]) if s > 3.0]
    assert 150 in r["anomaly_indices"]


@pytest.mark.parametrize("data,alpha,want", [
    ([5.0, 5.0, 5.0, 9.0], 0.3, {"anomaly_indices": [3], "scores": [0.0, 0.0, 0.0, 1e12], "threshold": 3.0}),
    ([1.0, 1.0, 1.0, 5.0], 0.5, {"anomaly_indices": [3], "scores": [0.0, 0.0, 0.0, 1e12], "threshold": 3.0}),
    ([2.0], 0.5, {"anomaly_indices": [], "scores": [0.0], "threshold": 3.0}),
])
def test_ewma_small_series(data, alpha, want):
    assert stats.ewma_anomaly(data, alpha, 3.0) == want


# ---- seasonal ----

@pytest.mark.parametrize("period", [4, 7])
def test_seasonal_scores_are_the_absolute_residuals(period):
    x = spiky(120, 3, spikes=(60,))
    r = stats.seasonal_anomaly(x.tolist(), period, 2.0)
    resid = np.array(stats.seasonal_decompose(x.tolist(), period)["residual"])
    finite = np.isfinite(resid)
    assert r["threshold"] == pytest.approx(2.0 * resid[finite].std(ddof=1), rel=1e-12)
    assert np.array_equal(np.array(r["scores"]), np.where(finite, np.abs(resid), 0.0))
    assert r["anomaly_indices"] == [i for i, s in enumerate(r["scores"]) if s > r["threshold"]]
    assert 60 in r["anomaly_indices"] and not set(np.flatnonzero(~finite)) & set(r["anomaly_indices"])


def test_seasonal_needs_two_finite_residuals():
    with raises(ValueError, "insufficient data: need at least 1, got 0", whole=True):
        stats.seasonal_anomaly([math.inf] * 8, 2, 2.0)


# ---- isolation forest ----

def c_of(s):
    return 2.0 * (math.log(s - 1) + 0.5772156649) - 2.0 * (s - 1) / s if s >= 2 else 0.0


def features_of(x, w):
    out = []
    for i in range(len(x) - w + 1):
        v = x[i:i + w]
        s = 0.0
        for a in v:
            s += a
        mean = s / w
        ss = 0.0
        for a in v:
            ss += (a - mean) * (a - mean)
        out.append([mean, math.sqrt(ss / (w - 1)), max(v) - min(v), (v[-1] - v[0]) / (w - 1)])
    return out


def forest_reference(x, w, n_trees, contamination, seed):
    """The forest written out: sub-sample draws, then each tree depth first."""
    feats = features_of(x, w)
    m = len(feats)
    psi, limit = min(m, 256), max(math.ceil(math.log2(m)) if m > 1 else 0, 1)
    rng = SeededRng(seed)
    # a feature splits when it spreads by 1e-15 of its largest magnitude (taken
    # down to a power of two), and by more than 0
    largest = [max(abs(v[f]) for v in feats) for f in range(4)]
    min_spread = [math.ldexp(1e-15, math.frexp(a)[1] - 1) if 0 < a < math.inf else 0.0 for a in largest]

    def build(entries, depth):
        if len(entries) <= 1 or depth >= limit:
            return len(entries)
        f = rng.next_u64() % 4
        vals = [feats[e][f] for e in entries]
        lo, hi = min(vals), max(vals)
        if hi - lo < min_spread[f] or hi == lo:
            return len(entries)
        t = lo + rng.next_f64() * (hi - lo)
        left = [e for e in entries if feats[e][f] < t]
        right = [e for e in entries if not feats[e][f] < t]
        if not left or not right:
            return len(entries)
        return (f, t, build(left, depth + 1), build(right, depth + 1))

    def path(node, p, e=0):
        while isinstance(node, tuple):
            f, t, left, right = node
            node = left if p[f] < t else right
            e += 1
        return e + c_of(node)

    h = [0.0] * m
    for _ in range(n_trees):
        tree = build([rng.next_u64() % m for _ in range(psi)], 0)
        for i in range(m):
            h[i] += path(tree, feats[i])
    cm = c_of(m)
    ws = [2.0 ** (-hi / n_trees / cm) if cm > 0 else 0.5 for hi in h]
    n = len(x)
    scores = [max([0.0] + ws[max(0, p - w + 1):min(p, m - 1) + 1]) for p in range(n)]
    k = min(int(math.floor(n * (1 - contamination))), n - 1)
    thr = sorted(scores)[k]
    return {"anomaly_indices": [i for i, s in enumerate(scores) if s >= thr], "scores": scores, "threshold": thr}


@pytest.mark.parametrize("n,w,n_trees,contamination,seed", [
    (40, 4, 5, 0.1, 7),
    (300, 2, 3, 0.5, 0),
    (9, 9, 2, 0.2, 1),   # one window: every score 0.5, every point flagged
    (700, 12, 2, 0.05, 3),  # more windows than one tree samples
])
def test_isolation_forest_follows_its_draws(n, w, n_trees, contamination, seed):
    x = spiky(n, seed, spikes=(n // 2,)).tolist()
    got = stats.isolation_forest_anomaly(x, w, n_trees, contamination, seed)
    assert list(got) == KEYS
    assert got == forest_reference(x, w, n_trees, contamination, seed)


@pytest.mark.parametrize("flat", [False, True])
def test_isolation_forest_follows_the_units_of_the_data(flat):
    # a flat stretch (a sensor repeating its last value) makes features whose
    # spread is rounding noise: noise of the data's own size, never split
    x = np.round(spiky(240, 0, spikes=(120,)), 2)
    if flat:
        x[40:80] = 0.3
    want = stats.isolation_forest_anomaly(x.tolist(), 10, 100, 0.05, 7)
    assert want == forest_reference(x.tolist(), 10, 100, 0.05, 7)
    assert 120 in want["anomaly_indices"] and len(want["anomaly_indices"]) < 30
    for k in (-1000, -300, -40, 40, 300, 1000):
        got = stats.isolation_forest_anomaly(np.ldexp(x, k).tolist(), 10, 100, 0.05, 7)
        assert got["scores"] == want["scores"] and got["anomaly_indices"] == want["anomaly_indices"], k
    for s in (1e-16, 1e-9, 1e-3, 1e6, 1e9):
        got = stats.isolation_forest_anomaly((x * s).tolist(), 10, 100, 0.05, 7)
        assert got["anomaly_indices"] == want["anomaly_indices"], s
        assert np.allclose(got["scores"], want["scores"], rtol=0, atol=1e-12), s


def test_isolation_forest_one_window_flags_everything():
    r = stats.isolation_forest_anomaly([1.0, 2.0, 5.0], 3, 4, 0.1, 42)
    assert r == {"anomaly_indices": [0, 1, 2], "scores": [0.5] * 3, "threshold": 0.5}


def test_isolation_forest_threshold_is_the_contamination_quantile():
    r = stats.isolation_forest_anomaly(spiky(100, 4).tolist(), 5, 20, 0.1, 1)
    s = np.array(r["scores"])
    assert r["threshold"] == np.sort(s)[90]
    assert r["anomaly_indices"] == np.flatnonzero(s >= r["threshold"]).tolist()
    assert len(r["anomaly_indices"]) >= 10


def test_isolation_forest_agrees_with_scikit_learn():
    from sklearn.ensemble import IsolationForest

    spikes = (300, 700, 1500)
    x = spiky(2000, 5, spikes=spikes)
    w = 8
    ours = stats.isolation_forest_anomaly(x.tolist(), w, 100, 0.02, 11)
    feats = np.array(features_of(x.tolist(), w))
    peer = -IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(feats).score_samples(feats)
    peer_points = np.array([peer[max(0, p - w + 1):min(p, len(peer) - 1) + 1].max() for p in range(len(x))])
    top = len(ours["anomaly_indices"])
    peer_top = set(np.argsort(-peer_points, kind="stable")[:top].tolist())
    assert all(p in ours["anomaly_indices"] for p in spikes)
    assert len(peer_top & set(ours["anomaly_indices"])) >= 0.8 * top


def test_isolation_forest_passes_infinities_through():
    x = spiky(60, 6).tolist()
    x[30] = math.inf
    r = stats.isolation_forest_anomaly(x, 4, 10, 0.1, 2)
    assert len(r["scores"]) == 60 and all(0.0 < s <= 1.0 for s in r["scores"])


# ---- refusals ----

@pytest.mark.parametrize("call,text", [
    (lambda: stats.zscore_anomaly([], 3, 1.0), "input is empty"),
    (lambda: stats.zscore_anomaly([1.0], 2, 1.0), "invalid parameter `window_size`: must be >= 3"),
    (lambda: stats.zscore_anomaly([1.0], 3, 0.0), "invalid parameter `threshold`: must be > 0"),
    (lambda: stats.zscore_anomaly([1.0], 3, math.nan), "invalid parameter `threshold`: must be > 0"),
    (lambda: stats.ewma_anomaly([], 0.5, 1.0), "input is empty"),
    (lambda: stats.ewma_anomaly([1.0], 1.0, 1.0), "invalid parameter `alpha`: must be in (0.0, 1.0)"),
    (lambda: stats.ewma_anomaly([1.0], 0.0, 1.0), "invalid parameter `alpha`: must be in (0.0, 1.0)"),
    (lambda: stats.ewma_anomaly([1.0], 0.5, -1.0), "invalid parameter `n_sigma`: must be > 0"),
    (lambda: stats.seasonal_anomaly([], 2, 1.0), "input is empty"),
    (lambda: stats.seasonal_anomaly([1.0] * 8, 2, 0.0), "invalid parameter `n_sigma`: must be > 0"),
    (lambda: stats.seasonal_anomaly([1.0] * 8, 1, 1.0), "invalid parameter `period`: must be >= 2"),
    (lambda: stats.seasonal_anomaly([1.0] * 5, 3, 1.0), "insufficient data: need at least 6, got 5"),
    (lambda: stats.isolation_forest_anomaly([], 2, 1, 0.1, 0), "input is empty"),
    (lambda: stats.isolation_forest_anomaly([1.0], 1, 1, 0.1, 0), "invalid parameter `window_size`: must be >= 2"),
    (lambda: stats.isolation_forest_anomaly([1.0], 2, 0, 0.1, 0), "invalid parameter `n_trees`: must be >= 1"),
    (lambda: stats.isolation_forest_anomaly([1.0], 2, 1, 0.0, 0),
     "invalid parameter `contamination`: must be in (0.0, 0.5]"),
    (lambda: stats.isolation_forest_anomaly([1.0], 2, 1, 0.51, 0),
     "invalid parameter `contamination`: must be in (0.0, 0.5]"),
    (lambda: stats.isolation_forest_anomaly([1.0, 2.0], 3, 1, 0.5, 0), "insufficient data: need at least 3, got 2"),
    (lambda: stats.isolation_forest_anomaly([1.0, math.nan, 2.0], 2, 1, 0.5, 0),
     "invalid parameter `data`: must not contain NaN"),
])
def test_refusals(call, text):
    with raises(ValueError, text, whole=True):
        call()


@pytest.mark.parametrize("call,exc,text", [
    (lambda: stats.zscore_anomaly("abc", 3, 1.0), TypeError, "argument 'data': Can't extract `str` to `Vec`"),
    (lambda: stats.zscore_anomaly([1.0], -3, 1.0), OverflowError, ""),
    (lambda: stats.isolation_forest_anomaly([1.0], 2, 1, 0.1, 1.5), TypeError, "argument 'seed': "),
])
def test_conversion_failures(call, exc, text):
    with raises(exc, text):
        call()


def test_isolation_forest_beyond_memory_is_refused_before_the_first_tree():
    # The forest is counted as if every tree were kept (up to 2 * 256 - 1 nodes each).
    for n_trees in (10**9, 2**63 - 1):
        with raises(MemoryError, f"an isolation forest of {n_trees} trees of up to 511 nodes needs"):
            stats.isolation_forest_anomaly([float(i % 13) for i in range(300)], 8, n_trees, 0.1, 0)
