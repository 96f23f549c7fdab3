"""Time-series functions and models of `stats`: autocorrelations against
statsmodels, the unit-root test against a numpy least-squares fit, the
decomposition against statsmodels and pandas, the moment-method ARIMA and
SARIMAX against Yule-Walker and small hand-worked series, exponential
smoothing with fixed constants, and rolling features against pandas and scipy."""
import math

import numpy as np
import pandas as pd
import pytest
import scipy.signal
import scipy.stats
from numpy.lib.stride_tricks import sliding_window_view
from statsmodels.regression.linear_model import yule_walker
from statsmodels.tsa.holtwinters import Holt
from statsmodels.tsa.seasonal import seasonal_decompose as sm_decompose
from statsmodels.tsa.stattools import acf as sm_acf
from statsmodels.tsa.stattools import pacf as sm_pacf

from conftest import raises
from dizidoda import _native

stats = _native.stats


def ar_series(n, coeffs, seed, mean=0.0):
    """A stationary autoregressive series with Gaussian shocks."""
    rng = np.random.default_rng(seed)
    x = np.zeros(n + 100)
    e = rng.standard_normal(n + 100)
    for t in range(len(coeffs), n + 100):
        x[t] = sum(c * x[t - 1 - i] for i, c in enumerate(coeffs)) + e[t]
    return (x[100:] + mean).tolist()


LINE = [1.0, 3, 5, 7, 9, 11, 13, 15, 17, 19]


# ---- autocorrelation and partial autocorrelation ----

@pytest.mark.parametrize("n,max_lag", [(200, 10), (57, 56), (30, 100), (4, 5)])
def test_acf_and_pacf_match_statsmodels(n, max_lag):
    x = ar_series(n, [0.6, -0.2], seed=n)
    lags = min(max_lag, n - 1)
    got_acf = stats.acf(x, max_lag)
    assert len(got_acf) == lags + 1 and got_acf[0] == 1.0
    np.testing.assert_allclose(got_acf, sm_acf(x, nlags=lags, adjusted=False, fft=False), rtol=1e-10, atol=1e-13)
    # statsmodels stops its partial autocorrelations below half the sample;
    # a value at one lag does not depend on how many lags are asked for.
    sm_lags = min(lags, n // 2 - 1)
    got_pacf = stats.pacf(x, max_lag)
    assert len(got_pacf) == lags + 1
    np.testing.assert_allclose(got_pacf[:sm_lags + 1], sm_pacf(x, nlags=sm_lags, method="ldb"), rtol=1e-8, atol=1e-11)


@pytest.mark.parametrize("fn,data,max_lag,expected", [
    (stats.acf, [1, 2, 3, 4], 10, [1.0, 0.25, -0.3, -0.45]),
    (stats.acf, [3, 3, 3, 3], 3, [0.0, 0.0, 0.0, 0.0]),
    (stats.pacf, [3, 3, 3, 3], 3, [1.0, 0.0, 0.0, 0.0]),
    (stats.pacf, [1, 5, 2, 8], 0, [1.0]),
    (stats.acf, [1, 5, 2, 8], 0, [1.0]),
])
def test_acf_pacf_small_series(fn, data, max_lag, expected):
    assert fn(data, max_lag) == pytest.approx(expected, abs=1e-15)


def test_acf_of_nan_is_all_zero():
    assert stats.acf([1.0, math.nan, 2.0], 2) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("fn", [stats.acf, stats.pacf])
def test_acf_pacf_need_two_values(fn):
    with raises(ValueError, "insufficient data: need at least 2, got 1", whole=True):
        fn([4.0], 3)
    with raises(OverflowError):
        fn([1.0, 2.0], -1)


# ---- augmented Dickey-Fuller test ----

def adf_by_least_squares(y, p):
    """The lagged-level t statistic of the regression of dy_t on
    [1, y_t, dy_{t-1} .. dy_{t-p}] for t = p+1 .. n-2, by numpy."""
    y = np.asarray(y, dtype=float)
    dy = np.diff(y)
    rows = [[1.0, y[t]] + [dy[t - j] for j in range(1, p + 1)] for t in range(p + 1, len(dy))]
    x = np.array(rows)
    target = dy[p + 1:]
    beta, *_ = np.linalg.lstsq(x, target, rcond=None)
    ssr = float(np.sum((target - x @ beta) ** 2))
    s2 = ssr / (len(target) - x.shape[1])
    se = math.sqrt(s2 * np.linalg.inv(x.T @ x)[1, 1])
    return beta[1] / se, len(target)


@pytest.mark.parametrize("n,max_lags,p", [(100, None, 12), (100, 50, 33), (11, None, 3), (60, 2, 2), (40, 0, 0)])
def test_adf_statistic_and_lags(n, max_lags, p):
    rng = np.random.default_rng(n + (max_lags or 0))
    y = np.cumsum(rng.standard_normal(n)).tolist()
    r = stats.adf_test(y, max_lags) if max_lags is not None else stats.adf_test(y)
    assert list(r) == ["statistic", "n_lags", "n_obs", "reject_null"]
    statistic, nobs = adf_by_least_squares(y, p)
    assert (r["n_lags"], r["n_obs"]) == (p, nobs)
    assert r["statistic"] == pytest.approx(statistic, rel=1e-8)
    assert r["reject_null"] is (r["statistic"] < -2.86)


def test_adf_rejects_for_white_noise_and_not_for_a_random_walk():
    rng = np.random.default_rng(5)
    noise = rng.standard_normal(300)
    assert stats.adf_test(noise.tolist())["reject_null"] is True
    assert stats.adf_test(np.cumsum(noise).tolist())["reject_null"] is False


@pytest.mark.parametrize("scale,shift", [(s, 0.0) for s in (2.0**40, 2.0**-40, 1e9, 1e-9, 1e160, 2.0**300, 2.0**-300)]
                         + [(1.0, 1e6), (1.0, 1e7), (1.0, 1e9), (1e-3, 1e7)])
@pytest.mark.parametrize("kind", ["walk", "ar"])
def test_adf_statistic_follows_neither_units_nor_level(kind, scale, shift):
    from statsmodels.tsa.stattools import adfuller
    rng = np.random.default_rng(11)
    e = rng.standard_normal(200)
    y = np.cumsum(e) if kind == "walk" else scipy.signal.lfilter([1.0], [1.0, -0.7], e)
    # Our rows start one difference later than statsmodels' own: the same
    # regression is its test of y[1:] with the same lags.
    base = stats.adf_test(y.tolist())
    want = adfuller(y[1:], maxlag=base["n_lags"], autolag=None, regression="c")[0]
    got = stats.adf_test((y * scale + shift).tolist())
    # A level of 1e9 leaves the data itself only 1e-7 of its unit.
    assert got["statistic"] == pytest.approx(want, rel=1e-9 if shift == 0 else 1e-14 * shift / scale)
    assert got["reject_null"] is (got["statistic"] < -2.86) is base["reject_null"]


def with_value(y, where, value):
    y = list(y)
    y[where] = value
    return y


WALK = np.cumsum(np.random.default_rng(8).standard_normal(100))


@pytest.mark.parametrize("data,max_lags", [
    (with_value(WALK, 50, math.nan), None),
    (with_value(WALK, 1, math.nan), 0),
    (with_value(WALK, 99, math.nan), 2),
    # The first value enters no row of the regression, but the series has a hole.
    (with_value(WALK, 0, math.nan), 2),
    (with_value(WALK, 40, math.inf), None),
    (with_value(WALK, 40, -math.inf), 0),
    (with_value([1.0] * 20, 5, math.nan), 1),
], ids=["nan", "nan-early", "nan-last", "nan-first", "inf", "minus-inf", "constant-with-nan"])
def test_adf_of_a_series_with_a_hole_is_nan_and_rejects_nothing(data, max_lags):
    n = len(data)
    p = min(math.floor(12 * (n / 100) ** 0.25) if max_lags is None else max_lags, n // 3)
    r = stats.adf_test(data, max_lags)
    assert math.isnan(r["statistic"]) and r["reject_null"] is False
    assert (r["n_lags"], r["n_obs"]) == (p, n - 2 - p)


@pytest.mark.parametrize("data,max_lags,message", [
    (list(range(9)), None, "insufficient data: need at least 10, got 9"),
    (list(range(10)), None, "insufficient data: need at least 11, got 10"),
    ([0.0, 1.0] * 6, 4, "insufficient data: need at least 13, got 12"),
    ([5.0] * 20, 1, "singular matrix"),
])
def test_adf_errors(data, max_lags, message):
    with raises(ValueError, message, whole=True):
        stats.adf_test(data, max_lags)


# ---- seasonal decomposition ----

@pytest.mark.parametrize("period,n", [(3, 6), (5, 23), (7, 70)])
def test_odd_period_decomposition_matches_statsmodels(period, n):
    rng = np.random.default_rng(period)
    x = 0.1 * np.arange(n) + np.sin(np.arange(n)) + rng.standard_normal(n)
    r = stats.seasonal_decompose(x.tolist(), period)
    want = sm_decompose(x, model="additive", period=period)
    for key, ref in [("trend", want.trend), ("seasonal", want.seasonal), ("residual", want.resid)]:
        np.testing.assert_allclose(r[key], ref, rtol=1e-12, atol=1e-12)
    h = period // 2
    assert all(math.isnan(v) for v in r["trend"][:h] + r["trend"][n - h:])


def test_even_period_example():
    r = stats.seasonal_decompose([1, 3, 1, 3], 2)
    assert list(r) == ["trend", "seasonal", "residual"]
    assert math.isnan(r["trend"][0]) and math.isnan(r["trend"][3])
    assert r["trend"][1:3] == pytest.approx([5 / 3, 2.0])
    assert r["seasonal"] == pytest.approx([-7 / 6, 7 / 6, -7 / 6, 7 / 6])
    assert math.isnan(r["residual"][0]) and math.isnan(r["residual"][3])
    assert r["residual"][1:3] == pytest.approx([1 / 6, 1 / 6])


@pytest.mark.parametrize("period,n", [(4, 8), (12, 100)])
def test_even_period_trend_averages_neighbouring_plain_means(period, n):
    rng = np.random.default_rng(n)
    x = pd.Series(np.cos(np.arange(n) * 2 * np.pi / period) + rng.standard_normal(n))
    plain = x.rolling(period + 1, center=True).mean()
    trend = ((plain + plain.shift(1)) / 2).fillna(plain)
    detrended = x - trend
    phase = np.arange(n) % period
    means = detrended.groupby(phase).mean()
    seasonal = (means - means.mean()).to_numpy()[phase]
    r = stats.seasonal_decompose(x.tolist(), period)
    np.testing.assert_allclose(r["trend"], trend, rtol=1e-12)
    np.testing.assert_allclose(r["seasonal"], seasonal, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r["residual"], x - trend - seasonal, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("data,period,message", [
    ([1.0] * 10, 1, "invalid parameter `period`: must be >= 2"),
    ([1.0] * 5, 3, "insufficient data: need at least 6, got 5"),
    ([], 0, "invalid parameter `period`: must be >= 2"),
])
def test_decomposition_errors(data, period, message):
    with raises(ValueError, message, whole=True):
        stats.seasonal_decompose(data, period)


# ---- ARIMA ----

@pytest.mark.parametrize("order", [(1, 1, 0), (1, 2, 0)])
def test_arima_continues_a_line(order):
    m = stats.ARIMA(*order)
    m.fit(LINE)
    assert m.predict(3) == pytest.approx([21.0, 23.0, 25.0], abs=1e-12)
    assert m.predict(0) == []


@pytest.mark.parametrize("p", [1, 2, 3])
def test_autoregressive_forecast_uses_yule_walker(p):
    x = ar_series(300, [0.5, -0.3, 0.1][:p], seed=p, mean=4.0)
    rho, _ = yule_walker(x, order=p, method="mle", result_object=False)
    c = np.mean(x) * (1 - rho.sum())
    path = list(x)
    for _ in range(4):
        path.append(c + sum(rho[i] * path[-1 - i] for i in range(p)))
    m = stats.ARIMA(p, 0, 0)
    m.fit(x)
    np.testing.assert_allclose(m.predict(4), path[-4:], rtol=1e-10)


def test_moving_average_term_from_residual_autocorrelation():
    x = np.array(ar_series(80, [0.4], seed=9, mean=2.0))
    c = x.mean()
    theta = sm_acf(x - c, nlags=1, adjusted=False, fft=False)[1]
    e = np.zeros(len(x))
    e[0] = x[0] - c
    for t in range(1, len(x)):
        e[t] = x[t] - (c + theta * e[t - 1])
    m = stats.ARIMA(0, 0, 1)
    m.fit(x.tolist())
    assert m.predict(3) == pytest.approx([c + theta * e[-1], c, c], rel=1e-12)


def test_arima_refit_forgets_and_failed_fit_keeps_the_model():
    a, b = ar_series(60, [0.5], seed=1), ar_series(90, [-0.4], seed=2)
    fresh = stats.ARIMA(2, 1, 1)
    fresh.fit(b)
    m = stats.ARIMA(2, 1, 1)
    m.fit(a)
    before = m.predict(5)
    with raises(ValueError, "insufficient data: need at least 6, got 5", whole=True):
        m.fit(a[:5])
    assert m.predict(5) == before
    m.fit(b)
    assert m.predict(5) == fresh.predict(5)


@pytest.mark.parametrize("make,message", [
    (lambda: stats.ARIMA(0, 1, 0), "invalid parameter `p, q`: at least one of p or q must be > 0"),
    (lambda: stats.ARIMA(1, 0, 0).predict(0), "invalid parameter `model`: model must be fitted before forecasting"),
    (lambda: stats.ARIMA(1, 0, 0).fit([1.0, 2.0]), "insufficient data: need at least 3, got 2"),
    (lambda: stats.SARIMAX(0, 0, 0, 0, 1, 0, 0), "invalid parameter `p, q, P, Q`: at least one of p, q, P, Q must be > 0"),
    (lambda: stats.SARIMAX(1, 0, 0, 0, 0, 0, 0), "invalid parameter `m`: seasonal period m must be > 0"),
    (lambda: stats.SARIMAX(1, 0, 0, 0, 0, 0, 1).forecast(1), "invalid parameter `model`: model must be fitted before forecasting"),
    (lambda: stats.SARIMAX(1, 1, 1, 1, 1, 1, 12).fit([0.5] * 40), "insufficient data: need at least 41, got 40"),
    (lambda: stats.ARIMA(2**63, 2**63, 1).fit([1.0]), "insufficient data: need at least 18446744073709551615, got 1"),
])
def test_arima_sarimax_errors(make, message):
    with raises(ValueError, message, whole=True):
        make()


# [1, 2, 4]: mean 7/3, deviations -4/3, -1/3, 5/3, lag-1 autocorrelation
# (4/9 - 5/9) / (42/9) = -1/42.
R1 = -1 / 42
E1 = -1 / 3 - R1 * (-4 / 3)  # the second-pass residual at t = 1


@pytest.mark.parametrize("order,expected", [
    ((1, 0, 0), 7 / 3 * (1 - R1) + R1 * 4),
    ((0, 0, 1), 7 / 3 + R1 * (5 / 3 - R1 * E1)),
])
def test_arima_on_the_shortest_series(order, expected):
    m = stats.ARIMA(*order)
    m.fit([1.0, 2.0, 4.0])
    assert m.predict(2)[0] == pytest.approx(expected, rel=1e-14)


def test_full_seasonal_model_on_its_shortest_series():
    m = stats.SARIMAX(1, 1, 1, 1, 1, 1, 12)
    m.fit(np.sin(np.arange(41.0)).tolist())
    f = m.forecast(14)
    assert len(f) == 14 and all(math.isfinite(v) for v in f)


# ---- SARIMAX ----

def test_seasonal_difference_forecast_repeats_the_season():
    m = stats.SARIMAX(1, 0, 0, 0, 1, 0, 4)
    m.fit([1.0, 2, 3, 4] * 3)
    assert m.forecast(6) == pytest.approx([1.0, 2.0, 3.0, 4.0, 1.0, 2.0], abs=1e-12)
    assert m.forecast(0) == []


@pytest.mark.parametrize("order", [(2, 0, 0), (1, 1, 1), (0, 2, 2), (3, 1, 0)])
def test_sarimax_without_seasonal_terms_is_arima(order):
    x = ar_series(120, [0.3, 0.2], seed=sum(order))
    a = stats.ARIMA(*order)
    s = stats.SARIMAX(*order, 0, 0, 0, 1)
    a.fit(x)
    s.fit(x)
    assert s.forecast(7) == a.predict(7)


def test_seasonal_autoregressive_term():
    period = 6
    rng = np.random.default_rng(3)
    x = np.sin(np.arange(150) * 2 * np.pi / period) * 3 + rng.standard_normal(150) + 1.0
    big_phi = sm_acf(x, nlags=period, adjusted=False, fft=False)[period]
    c = x.mean() * (1 - big_phi)
    path = list(x)
    for _ in range(8):
        path.append(c + big_phi * path[-period])
    m = stats.SARIMAX(0, 0, 0, 1, 0, 0, period)
    m.fit(x.tolist())
    np.testing.assert_allclose(m.forecast(8), path[-8:], rtol=1e-10)


# ---- exponential smoothing ----

def test_simple_smoothing_is_the_unadjusted_ewm():
    x = ar_series(50, [0.7], seed=4)
    m = stats.ExponentialSmoothing("ses", alpha=0.35)
    m.fit(x)
    level = pd.Series(x).ewm(alpha=0.35, adjust=False).mean().iloc[-1]
    assert m.forecast(3) == pytest.approx([level] * 3, rel=1e-12)


def test_holt_matches_statsmodels_with_known_start():
    x = np.cumsum(np.random.default_rng(6).standard_normal(40)) + np.arange(40)
    m = stats.ExponentialSmoothing("holt", alpha=0.4, beta=0.2)
    m.fit(x.tolist())
    # The first update uses x_1 with the starting level x_0 and trend x_1 - x_0.
    ref = Holt(x[1:], initialization_method="known", initial_level=x[0], initial_trend=x[1] - x[0])
    fitted = ref.fit(smoothing_level=0.4, smoothing_trend=0.2, optimized=False)
    np.testing.assert_allclose(m.forecast(5), fitted.forecast(5), rtol=1e-10)


@pytest.mark.parametrize("method,kwargs,data,steps,expected", [
    ("simple", {"alpha": 0.5}, [0.0, 10.0], 3, [5.0, 5.0, 5.0]),
    ("ses", {}, [7.0], 2, [7.0, 7.0]),
    ("double", {"alpha": 0.9, "beta": 0.05}, [1.0, 2.0], 3, [3.0, 4.0, 5.0]),
    ("holt", {"alpha": 0.3, "beta": 0.6}, [2.0, 4.5, 7.0, 9.5, 12.0], 2, [14.5, 17.0]),
    ("triple", {"season_length": 2}, [1.0, 3.0, 1.0, 3.0], 4, [1.0, 3.0, 1.0, 3.0]),
    ("holt-winters", {"season_length": 3}, [1.0, 2.0, 6.0] * 3, 5, [1.0, 2.0, 6.0, 1.0, 2.0]),
    ("simple", {"alpha": 0.5}, [1.0, 2.0], 0, []),
])
def test_smoothing_forecasts(method, kwargs, data, steps, expected):
    m = stats.ExponentialSmoothing(method, **kwargs)
    m.fit(data)
    assert m.forecast(steps) == pytest.approx(expected, abs=1e-12)


def test_holt_winters_recursion_by_hand():
    # m = 2, a = b = g = 0.5 on [2, 4, 4, 8, 6]: start level 3, trend 1.5, seasonal [-1, 1];
    # t=2: level 4.75, seasonal_0 -0.875, trend 1.625;
    # t=3: level 6.6875, seasonal_1 1.15625, trend 1.78125;
    # t=4: level 7.671875, seasonal_0 -1.2734375, trend 1.3828125.
    # The forecasts take the phases of positions 5 and 6.
    m = stats.ExponentialSmoothing("triple", alpha=0.5, beta=0.5, gamma=0.5, season_length=2)
    m.fit([2.0, 4.0, 4.0, 8.0, 6.0])
    level, trend = 7.671875, 1.3828125
    assert m.forecast(2) == [level + trend + 1.15625, level + 2 * trend - 1.2734375]


def test_smoothing_failed_fit_keeps_state():
    m = stats.ExponentialSmoothing("holt-winters", season_length=3)
    m.fit([1.0, 2, 3, 2, 3, 4, 3])
    before = m.forecast(4)
    with raises(ValueError, "insufficient data: need at least 6, got 5", whole=True):
        m.fit([1.0] * 5)
    assert m.forecast(4) == before


@pytest.mark.parametrize("make,exc,message", [
    (lambda: stats.ExponentialSmoothing("Simple"), ValueError,
     'unknown method: Simple; expected "simple", "ses", "double", "holt", "triple", or "holt-winters"'),
    (lambda: stats.ExponentialSmoothing("simple", alpha=1.0), ValueError,
     "invalid parameter `alpha/beta/gamma`: smoothing parameter must be in (0, 1)"),
    (lambda: stats.ExponentialSmoothing("holt", beta=0.0), ValueError,
     "invalid parameter `alpha/beta/gamma`: smoothing parameter must be in (0, 1)"),
    # NaN is in no interval: a NaN constant would make every forecast NaN.
    (lambda: stats.ExponentialSmoothing("simple", alpha=math.nan), ValueError,
     "invalid parameter `alpha/beta/gamma`: smoothing parameter must be in (0, 1)"),
    (lambda: stats.ExponentialSmoothing("holt-winters", gamma=math.nan), ValueError,
     "invalid parameter `alpha/beta/gamma`: smoothing parameter must be in (0, 1)"),
    (lambda: stats.ExponentialSmoothing("holt-winters", season_length=1), ValueError,
     "invalid parameter `season_length`: must be >= 2"),
    (lambda: stats.ExponentialSmoothing("holt-winters", gamma=1.0, season_length=1), ValueError,
     "invalid parameter `alpha/beta/gamma`: smoothing parameter must be in (0, 1)"),
    (lambda: stats.ExponentialSmoothing("ses").fit([]), ValueError, "input is empty"),
    (lambda: stats.ExponentialSmoothing("holt").fit([1.0]), ValueError, "insufficient data: need at least 2, got 1"),
    (lambda: stats.ExponentialSmoothing("triple", season_length=2).fit([1.0] * 3), ValueError,
     "insufficient data: need at least 4, got 3"),
    (lambda: stats.ExponentialSmoothing("ses").forecast(0), ValueError,
     "invalid parameter `model`: model must be fitted before forecasting"),
])
def test_smoothing_errors(make, exc, message):
    with raises(exc, message, whole=True):
        make()


def test_smoothing_constants_not_used_are_not_checked():
    for m in [stats.ExponentialSmoothing("ses", alpha=0.5, beta=7.0),
              stats.ExponentialSmoothing("holt", gamma=-1.0, season_length=0)]:
        m.fit([1.0, 2.0])
        assert len(m.forecast(1)) == 1


# ---- rolling features ----

FEATURES = ["mean", "variance", "std_dev", "min", "max", "median", "skewness", "kurtosis", "range", "sum",
            "abs_energy", "mean_abs_change", "linear_trend_slope"]


def rolling_reference(x, w):
    s = pd.Series(x)
    r = s.rolling(w)
    win = sliding_window_view(np.asarray(x), w)
    skew = scipy.stats.skew(win, axis=1, bias=True) * ((w - 1) / w) ** 1.5 if w >= 3 else np.zeros(len(win))
    kurt = (scipy.stats.kurtosis(win, axis=1, fisher=False, bias=True) * ((w - 1) / w) ** 2 - 3
            if w >= 4 else np.zeros(len(win)))
    slope = np.polyfit(np.arange(w), win.T, 1)[0] if w > 1 else np.zeros(len(win))
    change = s.diff().abs().rolling(w - 1).mean() if w > 1 else pd.Series(np.zeros(len(x)))
    cols = [r.mean(), r.var(), r.std(), r.min(), r.max(), r.median(), None, None, r.max() - r.min(), r.sum(),
            (s * s).rolling(w).sum(), change, None]
    out = np.column_stack([np.zeros(len(win)) if c is None else c.to_numpy()[w - 1:] for c in cols])
    out[:, 6], out[:, 7], out[:, 12] = skew, kurt, slope
    if w == 1:
        out[:, 1] = out[:, 2] = 0.0
    return out


@pytest.mark.parametrize("n,w", [(40, 7), (12, 12), (9, 2), (6, 3), (5, 1)])
def test_features_match_pandas_rolling(n, w):
    x = (np.random.default_rng(n * w).standard_normal(n) * 3 + 1).tolist()
    r = stats.extract_features(x, w)
    assert list(r) == ["feature_names", "features"]
    assert r["feature_names"] == FEATURES
    assert len(r["features"]) == n - w + 1
    np.testing.assert_allclose(r["features"], rolling_reference(x, w), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("window,row", [
    ([1.0, 2, 3, 4], [2.5, 5 / 3, math.sqrt(5 / 3), 1, 4, 2.5, 0, -2.0775, 3, 10, 30, 1, 1]),
    ([5.0, 5, 5, 5], [5, 0, 0, 5, 5, 5, 0, 0, 0, 20, 100, 0, 0]),
    ([-2.0], [-2, 0, 0, -2, -2, -2, 0, 0, 0, -2, 4, 0, 0]),
])
def test_feature_rows_by_hand(window, row):
    assert stats.extract_features(window, len(window))["features"] == [pytest.approx(row, abs=1e-12)]


@pytest.mark.parametrize("data,w,message", [
    ([], 0, "input is empty"),
    ([1.0], 0, "invalid parameter `window_size`: must be greater than zero"),
    ([1.0, 2.0], 3, "insufficient data: need at least 3, got 2"),
])
def test_feature_errors(data, w, message):
    with raises(ValueError, message, whole=True):
        stats.extract_features(data, w)


# ---- argument conventions and borrows ----

@pytest.mark.parametrize("call,argument", [
    (lambda: stats.ExponentialSmoothing(3), "method"),
    (lambda: stats.seasonal_decompose("abcd", 2), "data"),
    (lambda: stats.ARIMA(1, 0, 0).fit([1.0, "x"]), "data"),
    (lambda: stats.adf_test([1.0] * 20, max_lags=2.5), "max_lags"),
])
def test_argument_type_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}'"):
        call()


@pytest.mark.parametrize("call", [
    lambda: stats.extract_features([1.0], -1),
    lambda: stats.ARIMA(1, 0, 0).predict(-2),
    lambda: stats.adf_test([1.0] * 20, max_lags=-1),
    lambda: stats.SARIMAX(1, 0, 0, 0, 0, 0, -4),
])
def test_negative_counts_overflow(call):
    with raises(OverflowError):
        call()


def test_keywords_and_adf_default():
    y = np.cumsum(np.random.default_rng(2).standard_normal(50)).tolist()
    assert stats.adf_test(data=y, max_lags=None) == stats.adf_test(y)
    assert stats.acf(data=y, max_lag=3) == stats.acf(y, 3)
    m = stats.SARIMAX(order_p=1, order_d=0, order_q=0, seasonal_p=0, seasonal_d=1, seasonal_q=0, seasonal_period=4)
    m.fit(data=[1.0, 2, 3, 4] * 3)
    assert m.forecast(steps=2) == pytest.approx([1.0, 2.0])


def test_fit_holds_the_model_exclusively():
    m = stats.ARIMA(1, 0, 0)
    m.fit([1.0, 2.0, 4.0, 3.0])
    before = m.predict(2)

    class Reentrant:
        """A sequence whose items read the model being fitted."""
        def __len__(self):
            return 4

        def __getitem__(self, i):
            if i >= 4:
                raise IndexError
            m.predict(1)
            return float(i)

    with raises(RuntimeError, "Already mutably borrowed", whole=True):
        m.fit(Reentrant())
    assert m.predict(2) == before


def test_adf_lag_bound_beyond_memory_raises_before_computing():
    # A bound near n / 3 on 10^6 values needs normal equations of 3 * 10^5 squared.
    with pytest.raises(MemoryError):
        stats.adf_test([0.0, 1.0] * 500_000, 10**9)


def test_forecast_beyond_memory_raises_before_computing():
    m = stats.ExponentialSmoothing("ses")
    m.fit([1.0])
    with pytest.raises(MemoryError):
        m.forecast(2**62)
