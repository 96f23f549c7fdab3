"""GARCH, VAR and the trend-and-seasonality forecaster against their peers.

Both sides start from Python lists (ours) or the same numbers as arrays (the
peers). VAR(2) is fitted on 10^4 x 5 points against statsmodels `VAR.fit(2)`,
and the Granger test of one pair against statsmodels' `test_causality` on the
fitted result. GARCH(1,1) is fitted on 10^4 returns against the `arch`
package's `arch_model(...).fit()` (zero mean, as ours); the forecaster is
fitted on 10^4 daily points against a statsmodels OLS on the same design
(trend, 25 changepoint hinges, 20 yearly and 6 weekly Fourier columns). Those
two estimators differ from ours, so their ratios are only reported."""
import warnings

import numpy as np

from harness import Case

N = 10_000
K = 5


def var_data(rng):
    y = np.zeros((N, K))
    a1 = 0.3 * np.eye(K) + 0.05
    a2 = -0.1 * np.eye(K)
    e = rng.standard_normal((N, K))
    for t in range(2, N):
        y[t] = a1 @ y[t - 1] + a2 @ y[t - 2] + e[t]
    return y


def garch_data(rng):
    r = np.empty(N)
    sig, prev = 1.0, 0.0
    z = rng.standard_normal(N)
    for t in range(N):
        sig = 0.1 + 0.1 * prev * prev + 0.8 * sig
        prev = np.sqrt(sig) * z[t]
        r[t] = prev
    return r


def forecaster_design(t):
    ts = (t - t[0]) / (t[-1] - t[0])
    cps = 0.8 * np.arange(1, 26) / 26
    cols = [ts, np.maximum(ts[:, None] - cps[None, :], 0.0), np.ones_like(ts)]
    for period, order in ((365.25, 10), (7.0, 3)):
        for o in range(1, order + 1):
            ang = o * 2 * np.pi * t / period
            cols += [np.cos(ang), np.sin(ang)]
    return np.column_stack([c if c.ndim == 2 else c[:, None] for c in cols])


def cases():
    from statsmodels.regression.linear_model import OLS
    from statsmodels.tsa.api import VAR as SmVAR

    import dizidoda as od

    stats = od.stats
    rng = np.random.default_rng(29)
    y = var_data(rng)
    series = y.T.tolist()

    def ours_var():
        m = stats.VAR(2)
        m.fit(series)
        return m

    fitted = ours_var()
    sm_fitted = SmVAR(y).fit(2)
    yield Case("VAR(2) fit 1e4 x 5", ours_var, lambda: SmVAR(y).fit(2), "statsmodels", repeat=5, target=1.0)
    yield Case("Granger test", lambda: fitted.granger_test(1, 0),
               lambda: sm_fitted.test_causality(0, [1], kind="f"), "statsmodels", repeat=7, target=1.0)

    returns = garch_data(rng)
    returns_list = returns.tolist()

    def ours_garch():
        m = stats.GARCH(1, 1)
        m.fit(returns_list)
        return m

    from arch import arch_model

    def peer_garch():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return arch_model(returns, mean="Zero", p=1, q=1).fit(disp="off")

    yield Case("GARCH(1,1) fit 1e4", ours_garch, peer_garch, "arch", repeat=3)

    t = np.arange(N, dtype=float)
    yv = 0.01 * t + np.sin(2 * np.pi * t / 7) + np.sin(2 * np.pi * t / 365.25) + rng.standard_normal(N)
    t_list, y_list = t.tolist(), yv.tolist()

    def ours_prophet():
        m = stats.Prophet()
        m.fit(t_list, y_list)
        return m

    yield Case("Prophet fit 1e4 daily", ours_prophet, lambda: OLS(yv, forecaster_design(t)).fit(),
               "statsmodels OLS", repeat=5)
