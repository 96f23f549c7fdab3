"""GARCH, VAR with the Granger test, and the trend-and-seasonality forecaster
of `stats`: GARCH against a plain-Python walk through the same grid and
coordinate search, VAR against statsmodels, the forecaster on noiseless series
it must reproduce."""
import math

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native

stats = _native.stats


# ---- GARCH ----

def garch_criterion(r2, v, m, omega, alpha, beta):
    # ln sigma2 is taken in the unit of the power of two at or below v, which
    # shifts the criterion by a constant and makes it the same at every scale.
    n = len(r2)
    unit = 2.0 ** (math.frexp(v)[1] - 1)
    sig = [v] * n
    c = 0.0
    for t in range(m, n):
        s = omega + sum(a * r2[t - 1 - i] for i, a in enumerate(alpha))
        s += sum(b * sig[t - 1 - j] for j, b in enumerate(beta))
        sig[t] = s if s > 1e-12 else 1e-12
    for t in range(m, n):
        c += r2[t] / sig[t] + math.log(sig[t] / unit)
    return c


def garch_reference(returns, p, q):
    """The fit written out plainly: grid or fixed start, then the coordinate search."""
    r2 = [x * x for x in returns]
    n, m = len(r2), max(p, q)
    v = sum(r2) / n
    cur = [0.1 * v] + [0.1] * q + [0.8] * p
    best = math.inf
    crit = lambda x: garch_criterion(r2, v, m, x[0], x[1:1 + q], x[1 + q:])
    if p <= 1 and q <= 1:
        for k in range(1, 10):
            for l in range(10):
                a, b = 0.09 * k, 0.09 * l
                omega = ((1 - a) - b) * v
                if a + b >= 0.999 or omega <= 0:
                    continue
                cand = [omega] + [a] * q + [b] * p
                c = crit(cand)
                if c < best:
                    best, cur = c, cand
    else:
        p0 = q * 0.05 + p * (0.85 / max(p, 1))
        if p0 < 0.999:
            cur = [(1 - p0) * v] + [0.05] * q + [0.85 / p] * p
    step, w = 0.02, 0
    while True:
        accepted = False
        for c in range(1 + p + q):
            for sign in (-1, 1):
                trial = list(cur)
                trial[c] += sign * (v * step if c == 0 else step)
                ok = trial[0] > 0 and all(x >= 0 for x in trial[1:]) and sum(trial[1:]) < 0.999
                if ok and (value := crit(trial)) < best:
                    best, cur, accepted = value, trial, True
                    break
            if accepted:
                break
        if accepted:
            w += 1
            if w == 50:
                break
        else:
            step /= 2
            if step < 1e-8:
                break
            w += 1
            if w == 50:
                break
    return cur


def garch_returns(n, seed, omega=0.2, alpha=0.15, beta=0.7):
    rng = np.random.default_rng(seed)
    r, sig = [], omega / (1 - alpha - beta)
    prev = 0.0
    for _ in range(n):
        sig = omega + alpha * prev * prev + beta * sig
        prev = math.sqrt(sig) * rng.standard_normal()
        r.append(prev)
    return r


@pytest.mark.parametrize("p,q", [(1, 1), (1, 0), (0, 1), (1, 2), (2, 1)])
def test_garch_fit_matches_reference_search(p, q):
    returns = garch_returns(150, seed=p * 10 + q)
    point = garch_reference(returns, p, q)
    persistence = sum(point[1:])
    model = stats.GARCH(p, q)
    assert model.fit(returns) is None
    got = model.forecast(4)
    # With persistence below 1 every forecast is the unconditional variance.
    assert persistence < 0.999
    np.testing.assert_allclose(got, [point[0] / (1 - persistence)] * 4, rtol=1e-9)


SCALES = [2.0**40, 2.0**-40, 1e9, 1e-9, 1e-6, 2.0**300, 2.0**-300]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("p,q", [(1, 1), (1, 2)])
def test_garch_fit_follows_the_units_of_the_returns(p, q, scale):
    # Daily returns near 1e-2 in other units (1e-6 puts them near 1e-8): the
    # forecast variance scales by s², the search does not stop at its start.
    returns = np.array(garch_returns(300, seed=5)) * 1e-2
    model, scaled = stats.GARCH(p, q), stats.GARCH(p, q)
    model.fit(returns.tolist())
    scaled.fit((returns * scale).tolist())
    want = np.array(model.forecast(3)) * scale**2
    np.testing.assert_allclose(scaled.forecast(3), want, rtol=1e-9)
    if math.log2(scale).is_integer():
        # a power of two changes no rounding: the same fit, exactly
        assert scaled.forecast(3) == want.tolist()


@pytest.mark.parametrize("scale", [2.0**400, 2.0**-400, 2.0**600, 2.0**-600])
def test_garch_fit_far_from_one_is_fitted_in_its_own_unit_or_refused_by_name(scale):
    # Squares of returns at 2^±400 leave the range of a double: the fit is made
    # in the returns' unit. At 2^±600 the variance itself has no double.
    returns = np.array(garch_returns(300, seed=5)) * 1e-2
    model, scaled = stats.GARCH(1, 1), stats.GARCH(1, 1)
    model.fit(returns.tolist())
    if abs(math.log2(scale)) > 500:
        with raises(ValueError, "invalid parameter `data`: the fitted variance is out of the range of double precision",
                    whole=True):
            scaled.fit((returns * scale).tolist())
        with raises(ValueError, "invalid parameter `model`: model must be fitted before forecasting", whole=True):
            scaled.forecast(1)
    else:
        scaled.fit((returns * scale).tolist())
        assert scaled.forecast(3) == (np.array(model.forecast(3)) * scale**2).tolist()


@pytest.mark.parametrize("q,returns,text", [
    # Every omega is inadmissible: the step halves from 0.02 below 1e-8.
    (1, [0.0] * 30, "convergence failure after 21 iterations"),
    # The start keeps persistence 1.1 and no single step brings it below 0.999.
    (3, garch_returns(40, seed=1), "convergence failure after 21 iterations"),
])
def test_garch_fit_without_admissible_point_fails_and_keeps_model(q, returns, text):
    model = stats.GARCH(1, q)
    with raises(ValueError, text, whole=True):
        model.fit(returns)
    # The failed fit left the model unfitted.
    with raises(ValueError, "invalid parameter `model`: model must be fitted before forecasting", whole=True):
        model.forecast(0)


def test_garch_failed_fit_keeps_previous_parameters():
    model = stats.GARCH(1, 1)
    model.fit(garch_returns(80, seed=5))
    before = model.forecast(2)
    with raises(ValueError, "insufficient data: need at least 11, got 10", whole=True):
        model.fit([0.1] * 10)
    with raises(ValueError, "convergence failure"):
        model.fit([0.0] * 20)
    assert model.forecast(2) == before


def test_garch_errors_and_sizes():
    with raises(ValueError, "invalid parameter `p,q`: at least one of p or q must be positive", whole=True):
        stats.GARCH(0, 0)
    model = stats.GARCH(1, 1)
    with raises(ValueError, "invalid parameter `model`: model must be fitted before forecasting", whole=True):
        model.forecast(3)
    model.fit(garch_returns(11, seed=2))
    assert model.forecast(0) == []
    # Orders whose coefficients no memory holds are refused when the model is made.
    for p, q in [(10**12, 1), (1, 2**63 - 1)]:
        with raises(MemoryError, f"the coefficients of GARCH({p}, {q}) needs"):
            stats.GARCH(p, q)


# ---- VAR ----

def var_series(n, seed):
    rng = np.random.default_rng(seed)
    y = np.zeros((n, 3))
    a1 = np.array([[0.5, 0.1, 0.0], [0.3, 0.2, 0.1], [0.0, -0.2, 0.4]])
    a2 = np.array([[-0.2, 0.0, 0.1], [0.0, 0.1, 0.0], [0.1, 0.0, -0.1]])
    for t in range(2, n):
        y[t] = 0.5 + a1 @ y[t - 1] + a2 @ y[t - 2] + rng.standard_normal(3)
    return y


def test_var_forecast_matches_statsmodels():
    from statsmodels.tsa.api import VAR as SmVAR
    y = var_series(300, seed=1)
    res = SmVAR(y).fit(2)
    model = stats.VAR(2)
    assert model.fit(y.T.tolist()) is None
    got = np.array(model.forecast(5)).T
    np.testing.assert_allclose(got, res.forecast(y[-2:], 5), rtol=1e-9, atol=1e-9)


# Series in other units and series that sit far from zero (a level, a count).
CHANGES = [(s, 0.0) for s in SCALES] + [(1.0, 1e6), (1.0, 1e7), (1e-3, 1e4)]


@pytest.mark.parametrize("scale,shift", CHANGES)
def test_var_forecast_follows_the_units_and_level_of_the_series(scale, shift):
    from statsmodels.tsa.api import VAR as SmVAR
    y = var_series(300, seed=1)
    want = SmVAR(y).fit(2).forecast(y[-2:], 5)
    model = stats.VAR(2)
    model.fit((y * scale + shift).T.tolist())
    got = (np.array(model.forecast(5)).T - shift) / scale
    # A level of 1e7 leaves the data itself only 1e-9 of its unit.
    np.testing.assert_allclose(got, want, rtol=1e-9 if shift == 0 else 1e-6, atol=0 if shift == 0 else 1e-6)


@pytest.mark.parametrize("scale,shift", CHANGES)
def test_granger_follows_the_units_and_level_of_the_series(scale, shift):
    from statsmodels.tsa.stattools import grangercausalitytests
    pair = var_series(200, seed=2)[:, [1, 0]]
    ref = grangercausalitytests(pair, maxlag=[2])[2][0]["ssr_ftest"]
    model = stats.VAR(2)
    model.fit((pair * scale + shift).T.tolist())
    got = model.granger_test(1, 0)
    rel = 1e-9 if shift == 0 else 1e-6
    assert got["f_statistic"] == pytest.approx(ref[0], rel=rel)
    assert got["p_value"] == pytest.approx(ref[1], rel=10 * rel)


@pytest.mark.parametrize("cause,effect", [(0, 1), (1, 0), (2, 1)])
def test_granger_matches_statsmodels(cause, effect):
    from statsmodels.tsa.stattools import grangercausalitytests
    y = var_series(200, seed=2)[:, [0, 1, 2]]
    pair = y[:, [effect, cause]]
    ref = grangercausalitytests(pair, maxlag=[2])[2][0]["ssr_ftest"]
    model = stats.VAR(2)
    model.fit(pair.T.tolist())
    got = model.granger_test(1, 0)
    assert list(got) == ["f_statistic", "p_value", "significant"]
    assert got["f_statistic"] == pytest.approx(ref[0], rel=1e-8)
    assert got["p_value"] == pytest.approx(ref[1], rel=1e-7, abs=1e-14)
    assert got["significant"] is (got["p_value"] < 0.05)


@pytest.mark.parametrize("d1,d2,ar", [(1, 1, 0), (2, 30, 0), (5, 7, 0), (10, 200, 0), (3, 4, 0), (2, 300, 0.95),
                                       (1, 60, 0.99)])
def test_granger_p_value_is_f_tail(d1, d2, ar):
    import scipy.stats
    # An order-d1 model on one series: its Granger test against itself is the
    # F test of its own lags against the intercept alone, with d1 and d2 degrees of freedom.
    # A strongly autoregressive series makes the tail far smaller than 1e-16.
    rng = np.random.default_rng(d1 * 100 + d2)
    n = d1 + d2 + 1 + d1
    s = rng.standard_normal(n)
    for i in range(1, n):
        s[i] += ar * s[i - 1]
    s = s.tolist()
    model = stats.VAR(d1)
    model.fit([s])
    got = model.granger_test(0, 0)
    want = scipy.stats.f.sf(got["f_statistic"], d1, d2)
    assert got["p_value"] == pytest.approx(want, rel=1e-9, abs=0 if ar else 1e-15)
    assert not ar or want < 1e-20


def test_var_one_step_recursion_and_sizes():
    model = stats.VAR(1)
    with raises(ValueError, "invalid parameter `model`: model must be fitted before forecasting", whole=True):
        model.forecast(2)
    with raises(ValueError, "model must be fitted before Granger test", whole=True):
        model.granger_test(0, 1)
    a = [1.0, 2.0, 0.5, 3.0, 2.5]
    b = [0.0, 1.0, 1.5, -1.0, 2.0]
    assert model.fit([a, b]) is None
    f = model.forecast(2)
    assert [len(s) for s in f] == [2, 2]
    assert model.forecast(0) == [[], []]
    with raises(ValueError, "invalid parameter `cause/effect`: index out of range", whole=True):
        model.granger_test(0, 5)
    with raises(ValueError, "insufficient data: need at least 5, got 4", whole=True):
        stats.VAR(1).fit([a[:4], b[:4]])


def test_var_errors_and_failed_fit_keeps_state():
    with raises(ValueError, "invalid parameter `p`: VAR order must be >= 1", whole=True):
        stats.VAR(0)
    model = stats.VAR(1)
    with raises(ValueError, "invalid parameter `data`: must contain at least one variable", whole=True):
        model.fit([])
    with raises(ValueError, "length mismatch: expected 6, got 5", whole=True):
        model.fit([[1.0] * 6, [1.0] * 5])
    y = var_series(60, seed=4)
    model.fit(y[:, :2].T.tolist())
    before = (model.forecast(3), model.granger_test(0, 1))
    # Three series, one constant: its lag column copies the intercept column.
    with raises(ValueError, "singular matrix", whole=True):
        model.fit(y[:, :2].T.tolist() + [[2.0] * 60])
    assert (model.forecast(3), model.granger_test(0, 1)) == before


# ---- trend-and-seasonality forecaster ----

def trend_with_change(t, change, slope1, slope2):
    return np.where(t < change, slope1 * t, slope1 * change + slope2 * (t - change))


def test_prophet_recovers_changepoint_trend_with_weekly_cycle():
    t = np.arange(0.0, 200.0)
    # The changepoint at 0.48 of the span lies on one of the four evenly placed ones.
    change = 0.48 * 199
    weekly = 2.0 * np.sin(2 * np.pi * t / 7) + 0.5 * np.cos(4 * np.pi * t / 7)
    y = 10 + trend_with_change(t, change, 0.3, -0.1) + weekly
    model = stats.Prophet(yearly_seasonality=False, n_changepoints=4, changepoint_prior_scale=50.0,
                          seasonality_prior_scale=100.0)
    model.fit(t.tolist(), y.tolist())
    future = np.arange(200.0, 215.0)
    out = model.predict(future.tolist())
    assert list(out) == ["yhat", "trend", "seasonality"]
    want_trend = 10 + trend_with_change(future, change, 0.3, -0.1)
    want_season = 2.0 * np.sin(2 * np.pi * future / 7) + 0.5 * np.cos(4 * np.pi * future / 7)
    np.testing.assert_allclose(out["trend"], want_trend, atol=1e-2)
    np.testing.assert_allclose(out["seasonality"], want_season, atol=1e-2)
    np.testing.assert_allclose(out["yhat"], np.array(out["trend"]) + out["seasonality"], rtol=1e-12)


def test_prophet_constant_and_unseasonal():
    model = stats.Prophet()
    model.fit([1.0, 2.0, 3.0, 5.0], [4.0] * 4)
    out = model.predict([1.0, 10.0])
    assert out == {"yhat": [4.0, 4.0], "trend": [4.0, 4.0], "seasonality": [0.0, 0.0]}
    plain = stats.Prophet(yearly_seasonality=False, weekly_seasonality=False)
    t = [5.0, 4.0, 3.0, 2.0, 1.0]  # decreasing times fit too
    plain.fit(t, [2 * x + 1 for x in t])
    out = plain.predict([6.0, 0.0])
    assert out["seasonality"] == [0.0, 0.0]
    np.testing.assert_allclose(out["trend"], [13.0, 1.0], rtol=1e-3)
    assert plain.predict([]) == {"yhat": [], "trend": [], "seasonality": []}


@pytest.mark.parametrize("t,y,text", [
    ([], [], "input is empty"),
    ([1.0, 2.0], [1.0], "length mismatch: expected 2, got 1"),
    ([1.0], [1.0], "insufficient data: need at least 2, got 1"),
    ([3.0, 1.0, 3.0], [1.0, 2.0, 3.0], "invalid parameter `t`: all time values are identical"),
])
def test_prophet_fit_errors_keep_model(t, y, text):
    model = stats.Prophet()
    with raises(ValueError, "invalid parameter `model`: model has not been fitted; call fit() first", whole=True):
        model.predict([])
    model.fit([0.0, 1.0, 2.0], [1.0, 2.0, 4.0])
    before = model.predict([0.5, 3.0])
    with raises(ValueError, text, whole=True):
        model.fit(t, y)
    assert model.predict([0.5, 3.0]) == before


def test_granger_with_exact_unrestricted_fit_is_significant():
    # The effect is exactly the lagged cause: no residual left, F is infinite.
    cause = np.random.default_rng(7).standard_normal(40)
    effect = np.concatenate([[0.0], 2.0 * cause[:-1]])
    model = stats.VAR(1)
    model.fit([effect.tolist(), cause.tolist()])
    got = model.granger_test(1, 0)
    assert got["f_statistic"] > 1e12 or math.isinf(got["f_statistic"])
    assert got["p_value"] == pytest.approx(0.0, abs=1e-12)
    assert got["significant"] is True


class Reentrant:
    """A sequence whose items call `touch` (which reads the model being fitted)."""

    def __init__(self, values, touch):
        self.values, self.touch = values, touch

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        if i >= len(self.values):
            raise IndexError
        self.touch()
        return self.values[i]


@pytest.mark.parametrize("make,fit,read", [
    (lambda: stats.GARCH(1, 1), lambda m, d: m.fit(d), lambda m: m.forecast(2)),
    (lambda: stats.VAR(1), lambda m, d: m.fit([d, garch_returns(30, seed=8)]), lambda m: m.forecast(2)),
    (lambda: stats.Prophet(), lambda m, d: m.fit(list(range(len(d))), d), lambda m: m.predict([1.0])),
])
def test_fit_holds_the_model_exclusively(make, fit, read):
    m = make()
    data = garch_returns(30, seed=9)
    fit(m, data)
    before = read(m)
    with raises(RuntimeError, "Already mutably borrowed", whole=True):
        fit(m, Reentrant(data, lambda: read(m)))
    assert read(m) == before


def test_keywords():
    g = stats.GARCH(p=1, q=1)
    g.fit(data=garch_returns(30, seed=4))
    assert g.forecast(steps=1) == g.forecast(1)
    v = stats.VAR(order=1)
    v.fit(data=[[1.0, 2.0, 0.5, 3.0, 2.5], [0.0, 1.0, 1.5, -1.0, 2.0]])
    assert v.granger_test(cause=1, effect=0) == v.granger_test(1, 0)
    p = stats.Prophet(yearly_seasonality=True, weekly_seasonality=False, n_changepoints=3,
                      changepoint_prior_scale=0.5, seasonality_prior_scale=1.0)
    p.fit(t=[0.0, 1.0, 2.0, 3.0], y=[1.0, 0.0, 2.0, 3.0])
    assert p.predict(t_future=[4.0]) == p.predict([4.0])
