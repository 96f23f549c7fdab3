"""Summaries and correlations against numpy, scipy and pandas.

The summaries take Python lists of 10^6 floats on both sides, so each timing
includes the list conversion; rank correlations take lists of 10^5 pairs;
correlation matrices take a [10^4, 100] table already held by each side
(our Tensor, a pandas DataFrame)."""
import numpy as np

from harness import Case

N = 1_000_000
N_PAIRS = 100_000
ROWS, COLS = 10_000, 100


def numpy_describe(data):
    a = np.asarray(data, dtype=float)
    m = a.mean()
    s = a.std(ddof=1)
    q25, median, q75 = np.quantile(a, [0.25, 0.5, 0.75])
    z = (a - m) / s
    return {"count": a.size, "mean": m, "std": s, "min": a.min(), "q25": q25, "median": median, "q75": q75,
            "max": a.max(), "skewness": np.mean(z**3), "kurtosis": np.mean(z**4) - 3}


def cases():
    import pandas as pd
    import scipy.stats

    import dizidoda as od

    rng = np.random.default_rng(25)
    data = rng.normal(size=N).tolist()
    other = rng.normal(size=N).tolist()
    yield Case("mean(1e6 list)", lambda: od.mean(data), lambda: np.mean(data), target=1.0)
    yield Case("variance(1e6 list)", lambda: od.variance(data), lambda: np.var(data, ddof=1), target=1.0)
    yield Case("median(1e6 list)", lambda: od.median(data), lambda: np.median(data), target=1.0)
    yield Case("pearson(1e6 lists)", lambda: od.pearson(data, other), lambda: np.corrcoef(data, other)[0, 1],
               target=1.0)
    yield Case("quantile(1e6 list, 0.3)", lambda: od.stats.quantile(data, 0.3), lambda: np.quantile(data, 0.3),
               target=1.0)
    yield Case("describe(1e6 list)", lambda: od.stats.describe(data), lambda: numpy_describe(data), target=1.0)

    x = rng.normal(size=N_PAIRS)
    y = (x + rng.normal(size=N_PAIRS)).tolist()
    x = x.tolist()
    yield Case("spearman(1e5 pairs)", lambda: od.stats.spearman(x, y), lambda: scipy.stats.spearmanr(x, y),
               peer_name="scipy", target=1.0)
    yield Case("kendall(1e5 pairs)", lambda: od.stats.kendall(x, y), lambda: scipy.stats.kendalltau(x, y),
               peer_name="scipy", target=1.0)

    table = rng.normal(size=(ROWS, COLS))
    tensor = od.Tensor(table.tolist())
    frame = pd.DataFrame(table)
    for method in ["pearson", "spearman"]:
        yield Case(f"corr_matrix([1e4, 100], {method})", lambda m=method: od.stats.corr_matrix(tensor, m),
                   lambda m=method: frame.corr(method=m), peer_name="pandas", repeat=5, target=1.0)
