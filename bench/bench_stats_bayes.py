"""MCMC diagnostics and anomaly detectors against arviz, scikit-learn and pandas.

The effective sample size runs on 4 AR(1) chains (rho 0.9) of 10^4 draws, ours
from the nested [chain][draw][param] lists it takes, arviz from the [chain,
draw] array it takes; arviz's default "bulk" method rank-normalises first, its
"mean" method is the plain autocorrelation estimate closest to ours (both sum
autocorrelations up to a cut-off; arviz's come from an FFT). The isolation
forest scores 10^5 points with windows of 10 and 100 trees; scikit-learn fits
and scores its forest of 100 trees on the same window features, computed
beforehand (256 windows per tree on both sides). The z-score (window 21) and
EWMA detectors run on 10^6 points against their pandas rolling and ewm
equivalents; both sides start from a list of floats and return the scores and
the flagged positions as lists."""
import warnings

import numpy as np

from harness import Case

N_DRAWS = 10_000
N_CHAINS = 4
N_FOREST = 100_000
FOREST_WINDOW = 10
N_TREES = 100
N_SERIES = 1_000_000
ZSCORE_WINDOW = 21
ALPHA = 0.1


def ar1(n_chains, n, rho, seed):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=(n_chains, n))
    x = np.empty_like(e)
    x[:, 0] = e[:, 0]
    for t in range(1, n):
        x[:, t] = rho * x[:, t - 1] + e[:, t]
    return x


def series(n, seed):
    x = np.sin(np.arange(n) / 50.0) + 0.2 * np.random.default_rng(seed).normal(size=n)
    x[:: n // 20] += 3.0
    return x


def window_features(x, w):
    v = np.lib.stride_tricks.sliding_window_view(x, w)
    return np.column_stack([v.mean(1), v.std(1, ddof=1), v.max(1) - v.min(1), (v[:, -1] - v[:, 0]) / (w - 1)])


def pandas_zscore(data, window, threshold):
    import pandas as pd

    s = pd.Series(data)
    r = s.rolling(window, center=True, min_periods=1)
    score = ((s - r.mean()).abs() / r.std()).fillna(0.0).to_numpy()
    return {"anomaly_indices": np.flatnonzero(score > threshold).tolist(), "scores": score.tolist()}


def pandas_ewma(data, alpha, n_sigma):
    import pandas as pd

    s = pd.Series(data)
    d = s - s.ewm(alpha=alpha, adjust=False).mean().shift(1)
    var = (d * d).fillna(0.0).ewm(alpha=alpha, adjust=False).mean().shift(1)
    score = (d.abs() / np.sqrt(var)).fillna(0.0).to_numpy()
    return {"anomaly_indices": np.flatnonzero(score > n_sigma).tolist(), "scores": score.tolist()}


def cases():
    from dizidoda import _native
    from sklearn.ensemble import IsolationForest

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import arviz

    stats = _native.stats
    chains = ar1(N_CHAINS, N_DRAWS, 0.9, 1)
    nested = chains[:, :, None].tolist()
    for method in ("bulk", "mean"):
        yield Case(f"effective_sample_size 4x10^4 (arviz {method})", lambda: stats.effective_sample_size(nested),
                   lambda m=method: arviz.ess(chains, method=m), peer_name="arviz")

    x = series(N_FOREST, 2)
    xl = x.tolist()
    feats = window_features(x, FOREST_WINDOW)

    def sklearn_forest():
        f = IsolationForest(n_estimators=N_TREES, max_samples=256, random_state=0).fit(feats)
        return f.score_samples(feats)

    yield Case("isolation_forest_anomaly 10^5", lambda: stats.isolation_forest_anomaly(xl, FOREST_WINDOW, N_TREES,
                                                                                      0.05, 1),
               sklearn_forest, peer_name="sklearn", repeat=3)

    y = series(N_SERIES, 3).tolist()
    yield Case("zscore_anomaly 10^6", lambda: stats.zscore_anomaly(y, ZSCORE_WINDOW, 3.0),
               lambda: pandas_zscore(y, ZSCORE_WINDOW, 3.0), peer_name="pandas", repeat=5, target=1.0)
    yield Case("ewma_anomaly 10^6", lambda: stats.ewma_anomaly(y, ALPHA, 3.0),
               lambda: pandas_ewma(y, ALPHA, 3.0), peer_name="pandas", repeat=5, target=1.0)
