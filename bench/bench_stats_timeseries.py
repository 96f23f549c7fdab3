"""Time-series functions and models against statsmodels and pandas.

Both sides start from Python lists of floats, so each timing includes the list
conversion. statsmodels' `acf(fft=False)` and `pacf(method="ldb")` correlate
the whole series with itself whatever the number of lags (quadratic in n), so
on 10^6 points they are timed through statsmodels' own lag-bounded path, the
same statistic: `acovf(nlag=50, fft=False)` (one dot product per lag), then its
Levinson-Durbin for the partial autocorrelations; the public calls themselves
are timed on 2*10^4 points. The decomposition (period 12) and the rolling
features (window 20) run on 10^5 points, the features against the pandas
rolling equivalent of the same 13 columns. ARIMA(2,1,2) is fitted and forecast
on 10^4 points; statsmodels estimates it by maximum likelihood, a different and
costlier estimator, so that ratio is only reported."""
import warnings

import numpy as np

from harness import Case

N_LAGS = 1_000_000
N_PUBLIC = 20_000
N_DECOMP = 100_000
N_ARIMA = 10_000
MAX_LAG = 50
PERIOD = 12
WINDOW = 20


def pandas_features(data, w):
    import pandas as pd

    s = pd.Series(data)
    r = s.rolling(w)
    t = pd.Series(np.arange(len(data), dtype=float))
    mn, mx = r.min(), r.max()
    st = w * (w - 1) / 2
    st2 = (w - 1) * w * (2 * w - 1) / 6
    slope = (w * (s * t).rolling(w).sum() - w * t.rolling(w).mean() * r.sum()) / (w * st2 - st * st)
    return pd.DataFrame({
        "mean": r.mean(), "variance": r.var(), "std_dev": r.std(), "min": mn, "max": mx, "median": r.median(),
        "skewness": r.skew(), "kurtosis": r.kurt(), "range": mx - mn, "sum": r.sum(),
        "abs_energy": (s * s).rolling(w).sum(), "mean_abs_change": s.diff().abs().rolling(w - 1).mean(),
        "linear_trend_slope": slope,
    }).iloc[w - 1:]


def arima_statsmodels(data):
    from statsmodels.tsa.arima.model import ARIMA

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ARIMA(np.asarray(data), order=(2, 1, 2)).fit().forecast(10)


def arima_ours(stats, data):
    m = stats.ARIMA(2, 1, 2)
    m.fit(data)
    return m.predict(10)


def cases():
    from statsmodels.tsa.seasonal import seasonal_decompose
    from statsmodels.tsa.stattools import acf, acovf, levinson_durbin, pacf

    import dizidoda as od

    stats = od.stats
    rng = np.random.default_rng(28)
    # White noise plus a slow wave, so that the lags carry correlation.
    long = (rng.standard_normal(N_LAGS) + np.sin(np.arange(N_LAGS) * 0.01)).tolist()
    seasonal = (np.sin(np.arange(N_DECOMP) * 2 * np.pi / PERIOD) + 0.01 * np.arange(N_DECOMP)
                + rng.standard_normal(N_DECOMP)).tolist()
    walk = np.cumsum(rng.standard_normal(N_ARIMA)).tolist()

    short = long[:N_PUBLIC]

    def sm_acf_lagged(x):
        acov = acovf(x, adjusted=False, fft=False, nlag=MAX_LAG)
        return acov / acov[0]

    def sm_pacf_lagged(x):
        acov = acovf(x, adjusted=False, fft=False, nlag=MAX_LAG)
        return levinson_durbin(acov, nlags=MAX_LAG, isacov=True)[2]

    yield Case("acf(1e6, 50 lags)", lambda: stats.acf(long, MAX_LAG), lambda: sm_acf_lagged(long),
               "sm acovf", repeat=5, target=1.0)
    yield Case("pacf(1e6, 50 lags)", lambda: stats.pacf(long, MAX_LAG), lambda: sm_pacf_lagged(long),
               "sm ldb", repeat=5, target=1.0)
    yield Case("acf(2e4, 50 lags)", lambda: stats.acf(short, MAX_LAG),
               lambda: acf(short, nlags=MAX_LAG, adjusted=False, fft=False), "statsmodels", target=1.0)
    yield Case("pacf(2e4, 50 lags)", lambda: stats.pacf(short, MAX_LAG),
               lambda: pacf(short, nlags=MAX_LAG, method="ldb"), "statsmodels", target=1.0)
    yield Case("seasonal_decompose(1e5, period 12)", lambda: stats.seasonal_decompose(seasonal, PERIOD),
               lambda: seasonal_decompose(seasonal, model="additive", period=PERIOD), "statsmodels", target=1.0)
    yield Case("extract_features(1e5, window 20)", lambda: stats.extract_features(seasonal, WINDOW),
               lambda: pandas_features(seasonal, WINDOW), "pandas", target=1.0)
    yield Case("ARIMA(2,1,2) fit+forecast (1e4)", lambda: arima_ours(stats, walk),
               lambda: arima_statsmodels(walk), "statsmodels", repeat=3)
