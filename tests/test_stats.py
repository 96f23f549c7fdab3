"""The `stats` submodule and the top-level summary functions: registration,
argument conventions, summaries and correlations against numpy, the
`statistics` module, scipy and pandas."""
import functools
import math
from decimal import Context, Decimal
from fractions import Fraction
import operator
import statistics

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from conftest import raises
import dizidoda as od
from dizidoda import _native

stats = _native.stats
Tensor = _native.Tensor

# Every row of stats.__all__ in its order: (name, text signature, docstring);
# None where the docstring's wording is free.
REGISTRATION = [
    ("quantile", "(data, q)", "Compute the `q`-th quantile (0..1) of a list of values."),
    ("skewness", "(data)", "Sample skewness."),
    ("kurtosis", "(data)", "Sample excess kurtosis."),
    ("variance_with_ddof", "(data, ddof)", "Variance with a custom degrees-of-freedom adjustment."),
    ("std_dev_with_ddof", "(data, ddof)", "Standard deviation with a custom degrees-of-freedom adjustment."),
    ("describe", "(data)", "Compute summary statistics (count, mean, std, min, q25, median, q75, max,\n"
     "skewness, kurtosis) and return them as a Python dict."),
    ("Normal", "(mu, sigma)", ""),
    ("Uniform", "(a, b)", ""),
    ("Exponential", "(lambda)", ""),
    ("StudentT", "(df)", ""),
    ("Beta", "(alpha, beta)", ""),
    ("Gamma", "(alpha, beta)", ""),
    ("Poisson", "(lambda)", ""),
    ("Binomial", "(n, p)", ""),
    ("ChiSquared", "(df)", ""),
    ("Bernoulli", "(p)", ""),
    ("Cauchy", "(x0, gamma)", ""),
    ("LogNormal", "(mu, sigma)", ""),
    ("Weibull", "(k, lambda)", ""),
    ("Laplace", "(mu, b)", ""),
    ("Hypergeometric", "(big_n, big_k, n)", ""),
    ("NegativeBinomial", "(r, p)", ""),
    ("Pareto", "(alpha, x_m)", ""),
    ("ttest_1samp", "(data, mu)", "One-sample t-test: test whether the population mean equals `mu`."),
    ("ttest_ind", "(x, y)", "Independent two-sample t-test."),
    ("chi2_test", "(observed, expected)", "Chi-square goodness-of-fit test."),
    ("ks_2samp", "(x, y)", "Two-sample Kolmogorov-Smirnov test."),
    ("anova_oneway", "(groups)", "One-way ANOVA.\n\n`groups` is a list of lists, one per group."),
    ("mann_whitney_u", "(x, y)", "Mann-Whitney U test."),
    ("spearman", "(x, y)", "Spearman rank correlation coefficient."),
    ("kendall", "(x, y)", "Kendall tau-b correlation coefficient."),
    ("corr_matrix", "(data, method)",
     'Compute a correlation matrix.\n\n`method` is one of `"pearson"`, `"spearman"`, or `"kendall"`.'),
    ("ols", "(x, y)", "Ordinary Least Squares regression.\n\n"
     "`x` is a 2-D Tensor `[n_obs, n_features]` (no intercept column needed).\n"
     "Returns a dict with full regression summary."),
    ("glm", "(x, y, family, link=None)", "Generalized Linear Model (IRLS).\n\n"
     '`family` is one of `"gaussian"`, `"binomial"`, `"poisson"`, or `"gamma"`.\n'
     '`link` is optional; one of `"identity"`, `"logit"`, `"log"`, `"inverse"`.\n'
     "If omitted, the canonical link for the chosen family is used."),
    ("ci_mean", "(data, confidence)", "Confidence interval for the mean using the t-distribution.\n\n"
     "Returns a dict with keys: `lower`, `upper`, `estimate`, `confidence`."),
    ("ci_proportion", "(successes, total, confidence)", "Confidence interval for a proportion (Wald method).\n\n"
     "Returns a dict with keys: `lower`, `upper`, `estimate`, `confidence`."),
    ("cohens_d", "(group1, group2)", "Cohen's d \u2014 standardised mean difference with pooled std."),
    ("hedges_g", "(group1, group2)", "Hedges' g \u2014 bias-corrected Cohen's d."),
    ("glass_delta", "(treatment, control)",
     "Glass's delta \u2014 mean difference standardised by the control group std."),
    ("eta_squared", "(groups)", "Eta-squared effect size for one-way ANOVA."),
    ("omega_squared", "(groups)", "Omega-squared effect size for one-way ANOVA."),
    ("cramers_v", "(observed)", "Cramer's V \u2014 association measure for contingency tables.\n\n"
     "`observed` is a list of rows (each row is a list of counts)."),
    ("cohens_w", "(observed, expected)", "Cohen's w \u2014 effect size for chi-square goodness-of-fit."),
    ("point_biserial", "(binary, continuous)",
     "Point-biserial correlation between a binary variable and a continuous one.\n\n"
     "`binary` is a list of booleans, `continuous` is a list of floats."),
    ("bonferroni", "(p_values)", "Bonferroni correction for multiple p-values."),
    ("benjamini_hochberg", "(p_values)", "Benjamini-Hochberg FDR correction for multiple p-values."),
    ("acf", "(data, max_lag)", "Autocorrelation function (ACF) for lags 0..max_lag."),
    ("pacf", "(data, max_lag)", "Partial autocorrelation function (PACF) for lags 0..max_lag."),
    ("adf_test", "(data, max_lags=None)", "Augmented Dickey-Fuller test for stationarity.\n\n"
     "Returns a dict with keys: `statistic`, `n_lags`, `n_obs`, `reject_null`."),
    ("seasonal_decompose", "(data, period)", "Additive seasonal decomposition.\n\n"
     "Returns a dict with keys: `trend`, `seasonal`, `residual`."),
    ("ARIMA", "(p, d, q)", "ARIMA(p, d, q) time series model."),
    ("SARIMAX", "(order_p, order_d, order_q, seasonal_p, seasonal_d, seasonal_q, seasonal_period)",
     "SARIMAX model: Seasonal ARIMA with optional exogenous variables."),
    ("ExponentialSmoothing", "(method, alpha=0.3, beta=0.1, gamma=0.1, season_length=12)",
     "Exponential smoothing models: simple, Holt (double), or Holt-Winters (triple)."),
    ("Prophet", "(yearly_seasonality=True, weekly_seasonality=True, n_changepoints=25, "
     "changepoint_prior_scale=0.05, seasonality_prior_scale=10.0)", None),
    ("kaplan_meier", "(times, events)", "Kaplan-Meier survival estimate.\n\n"
     "Returns a dict with keys: `times`, `survival_prob`, `at_risk`, `events`,\n`ci_lower`, `ci_upper`."),
    ("log_rank_test", "(times1, events1, times2, events2)",
     "Two-sample log-rank test comparing survival distributions.\n\nReturns a dict with keys: `statistic`, `p_value`."),
    ("cox_ph", "(times, events, covariates)", "Cox proportional-hazards regression.\n\n"
     "Returns a dict with keys: `coefficients`, `std_errors`, `hazard_ratios`,\n"
     "`p_values`, `log_likelihood`, `concordance`."),
    ("MetropolisHastings", "(proposal_scale)", None),
    ("trace_summary", "(samples, acceptance_rate, log_probs)", "Compute MCMC trace summary from samples.\n\n"
     "`samples` has shape `[n_chains][n_samples][n_params]`.\n"
     "Returns a dict with keys: `mean`, `std`, `q025`, `q25`, `q50`, `q75`,\n`q975`, `rhat`, `n_eff`."),
    ("rhat", "(chains)", "Compute R-hat convergence diagnostic from MCMC chains.\n\n"
     "`chains` has shape `[n_chains][n_samples][n_params]`.\nReturns one R-hat value per parameter."),
    ("effective_sample_size", "(chains)", "Compute effective sample size from MCMC chains.\n\n"
     "`chains` has shape `[n_chains][n_samples][n_params]`.\nReturns one ESS value per parameter."),
    ("BayesianOptimizer", "(bounds, n_initial=5, n_iterations=50, seed=42, noise_variance=1e-6)", None),
    ("zscore_anomaly", "(data, window_size, threshold)", "Detect anomalies using sliding-window z-score.\n\n"
     "Returns a dict with keys: `anomaly_indices`, `scores`, `threshold`."),
    ("seasonal_anomaly", "(data, period, n_sigma)", "Detect anomalies using seasonal decomposition residuals.\n\n"
     "Returns a dict with keys: `anomaly_indices`, `scores`, `threshold`."),
    ("isolation_forest_anomaly", "(data, window_size, n_trees, contamination, seed)",
     "Detect anomalies using Isolation Forest adapted for time series.\n\n"
     "Returns a dict with keys: `anomaly_indices`, `scores`, `threshold`."),
    ("ewma_anomaly", "(data, alpha, n_sigma)",
     "Detect anomalies using exponentially weighted moving average (EWMA).\n\n"
     "Returns a dict with keys: `anomaly_indices`, `scores`, `threshold`."),
    ("KalmanFilter", "(state_dim, initial_state, initial_cov)", "Kalman filter for linear state estimation."),
    ("GARCH", "(p, q)", "GARCH(p,q) conditional volatility model."),
    ("VAR", "(order)", "Vector Autoregression (VAR) model for multivariate time series."),
    ("lmm", "(y, x, groups)", "Linear mixed-effects model (LMM).\n\n"
     "Returns a dict with keys: `fixed_effects`, `random_effects`,\n"
     "`residual_variance`, `random_effect_variance`, `log_likelihood`,\n`iterations`, `converged`."),
    ("extract_features", "(data, window_size)", "Extract default time series features using rolling windows.\n\n"
     "Returns a dict with keys: `feature_names`, `features`."),
]
NAMES = [row[0] for row in REGISTRATION]
SUMMARY_AND_CORRELATION = ["quantile", "skewness", "kurtosis", "variance_with_ddof", "std_dev_with_ddof",
                           "describe", "spearman", "kendall", "corr_matrix"]
TOP_LEVEL = [
    ("mean", "(data)", "Arithmetic mean of a list of values."),
    ("variance", "(data)", "Population variance of a list of values."),
    ("std_dev", "(data)", "Population standard deviation of a list of values."),
    ("median", "(data)", "Median of a list of values."),
    ("pearson", "(x, y)", "Pearson correlation coefficient between two lists."),
]


def prefixed(name, text):
    return f"argument '{name}': {text}"


def not_converted(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


def bits(x):
    return np.float64(x).tobytes()


def in_order_sum(values):
    """The sum from -0.0, adding in list order."""
    return functools.reduce(operator.add, values, -0.0)


def sample(seed, n, ties=False):
    rng = np.random.default_rng(seed)
    if ties:
        return rng.integers(-3, 4, n).astype(float).tolist()
    return rng.normal(size=n).tolist()


# ---- registration ----

def test_stats_lists_its_rows_in_table_order():
    registered = list(stats.__all__)
    assert registered == [n for n in NAMES if n in registered]
    assert set(SUMMARY_AND_CORRELATION) <= set(registered)
    assert "stats" in _native.__all__ and type(stats).__name__ == "module"


@pytest.mark.parametrize("name", [n for n, _, _ in TOP_LEVEL])
def test_top_level_summaries_live_only_at_the_top(name):
    assert hasattr(_native, name) and not hasattr(stats, name)


@pytest.mark.parametrize("name", SUMMARY_AND_CORRELATION)
def test_stats_functions_stay_out_of_the_top_level(name):
    assert not hasattr(_native, name)


@pytest.mark.parametrize("owner,name,signature,doc",
                         [pytest.param(stats, *row, id=row[0]) for row in REGISTRATION]
                         + [pytest.param(_native, *row, id="top-" + row[0]) for row in TOP_LEVEL])
def test_signature_and_docstring(owner, name, signature, doc):
    if not hasattr(owner, name):
        pytest.skip(f"{name} is not registered in this build")
    obj = getattr(owner, name)
    assert obj.__text_signature__ == signature
    if doc is not None:
        assert (obj.__doc__ or "") == doc
    if isinstance(obj, type):
        assert obj.__module__ == "builtins"
    else:
        assert obj.__module__ == owner.__name__


# ---- argument conventions ----

class Numbers:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Half:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("data", [(1, 2, 3, 4.5), range(1, 4), Numbers([1, 2.0, True]), [1, 2.0, np.float64(3)]],
                         ids=["tuple", "range", "sequence", "mixed"])
def test_any_numeric_sequence_reads_like_a_list(data):
    as_list = [float(v) for v in data]
    assert bits(stats.skewness(data)) == bits(stats.skewness(as_list))
    assert bits(_native.mean(data)) == bits(_native.mean(as_list))


@pytest.mark.parametrize("call,exc,text", [
    (lambda: stats.skewness("123"), TypeError, prefixed("data", "Can't extract `str` to `Vec`")),
    (lambda: stats.skewness(5), TypeError, prefixed("data", not_converted("int", "Sequence"))),
    (lambda: stats.skewness({1, 2, 3}), TypeError, prefixed("data", not_converted("set", "Sequence"))),
    (lambda: _native.pearson([1, 2], (v for v in [1, 2])), TypeError,
     prefixed("y", not_converted("generator", "Sequence"))),
    (lambda: stats.corr_matrix([[1.0]], "pearson"), TypeError, prefixed("data", not_converted("list", "Tensor"))),
    (lambda: stats.corr_matrix(Tensor([[1.0, 2.0]]), 5), TypeError,
     prefixed("method", not_converted("int", "PyString"))),
    (lambda: stats.corr_matrix(Tensor([[1, 2], [3, 4]], dtype="i64"), "pearson"), TypeError,
     "expected dtype 'f64', got 'i64'"),
])
def test_conversion_failures(call, exc, text):
    with raises(exc, text, whole=True):
        call()


@pytest.mark.parametrize("call,exc,start", [
    (lambda: stats.skewness([1.0, "a", 2.0]), TypeError, prefixed("data", "")),
    (lambda: stats.quantile([1.0, 2.0], "0.5"), TypeError, prefixed("q", "")),
    (lambda: stats.variance_with_ddof([1.0, 2.0], 1.0), TypeError, prefixed("ddof", "")),
    (lambda: stats.kendall(x=[1.0, 2.0], z=[1.0, 2.0]), TypeError, "kendall()"),
    (lambda: stats.kendall([1.0, 2.0]), TypeError, "kendall()"),
    (lambda: _native.mean([1.0], [2.0]), TypeError, "mean()"),
])
def test_failures_name_the_argument_or_function(call, exc, start):
    with raises(exc, start):
        call()


@pytest.mark.parametrize("ddof", [-1, 2**64])
def test_unsigned_arguments_overflow_without_the_argument_name(ddof):
    with raises(OverflowError) as info:
        stats.variance_with_ddof([1.0, 2.0, 3.0], ddof)
    assert "ddof" not in str(info.value)


def test_numbers_convert_through_their_protocols():
    data = [1.0, 2.0, 3.0, 4.0]
    assert stats.variance_with_ddof(data, True) == stats.variance_with_ddof(data, 1)
    assert stats.quantile(data, Half()) == stats.quantile(data, 0.5) == 2.5
    assert stats.quantile(data=data, q=1) == 4.0


def test_first_failing_argument_in_signature_order_wins():
    with raises(TypeError, prefixed("data", "Can't extract `str` to `Vec`"), whole=True):
        stats.quantile("ab", "q")


# ---- library errors ----

@pytest.mark.parametrize("call,text", [
    (lambda: _native.mean([]), "input is empty"),
    (lambda: _native.variance([5.0]), "insufficient data: need at least 2, got 1"),
    (lambda: _native.std_dev([]), "insufficient data: need at least 2, got 0"),
    (lambda: _native.median([]), "input is empty"),
    (lambda: _native.pearson([1.0, 2.0], [1.0, 2.0, 3.0]), "length mismatch: expected 2, got 3"),
    (lambda: _native.pearson([1.0], [2.0]), "insufficient data: need at least 2, got 1"),
    (lambda: stats.variance_with_ddof([], 0), "insufficient data: need at least 1, got 0"),
    (lambda: stats.std_dev_with_ddof([1.0, 2.0], 2), "insufficient data: need at least 3, got 2"),
    (lambda: stats.variance_with_ddof([1.0], 2**64 - 1), "insufficient data: need at least 18446744073709551615, got 1"),
    (lambda: stats.skewness([1.0, 2.0]), "insufficient data: need at least 3, got 2"),
    (lambda: stats.kurtosis([1.0, 2.0, 3.0]), "insufficient data: need at least 4, got 3"),
    (lambda: stats.describe([]), "input is empty"),
    (lambda: stats.quantile([1.0, 2.0, 3.0], 2.0), "invalid parameter `q`: must be in [0, 1]"),
    (lambda: stats.quantile([1.0, 2.0, 3.0], -0.1), "invalid parameter `q`: must be in [0, 1]"),
    (lambda: stats.quantile([], 2.0), "input is empty"),
    (lambda: stats.spearman([1.0, 2.0], [1.0]), "length mismatch: expected 2, got 1"),
    (lambda: stats.spearman([1.0], [1.0]), "insufficient data: need at least 2, got 1"),
    (lambda: stats.kendall([], [1.0]), "length mismatch: expected 0, got 1"),
    (lambda: stats.kendall([3.0], [1.0]), "insufficient data: need at least 2, got 1"),
    (lambda: stats.corr_matrix(Tensor([1.0, 2.0]), "pearson"), "invalid parameter `data`: must be a 2-D tensor"),
    (lambda: stats.corr_matrix(Tensor([[1.0, 2.0]]), "kendall"), "insufficient data: need at least 2, got 1"),
    (lambda: stats.corr_matrix(Tensor([[1, 2]], dtype="i64"), "Pearson"),
     'unknown correlation method: "Pearson"; expected "pearson", "spearman", or "kendall"'),
    (lambda: stats.corr_matrix(Tensor([[1.0]]), 'a"b\\c\n\x01'),
     'unknown correlation method: "a\\"b\\\\c\\n\\u{1}"; expected "pearson", "spearman", or "kendall"'),
])
def test_failures_raise_value_error_with_the_display_text(call, text):
    with raises(ValueError, text, whole=True):
        call()


# ---- summaries ----

@pytest.mark.parametrize("seed,n", [(1, 2), (2, 7), (3, 64), (4, 1001)])
def test_sums_add_in_list_order_from_negative_zero(seed, n):
    data = sample(seed, n)
    m = in_order_sum(data) / n
    ss = in_order_sum([(x - m) * (x - m) for x in data])
    assert bits(_native.mean(data)) == bits(m)
    assert bits(_native.variance(data)) == bits(ss / (n - 1))
    assert bits(_native.std_dev(data)) == bits(math.sqrt(ss / (n - 1)))
    assert bits(stats.variance_with_ddof(data, 0)) == bits(ss / n)
    assert _native.mean(data) == pytest.approx(np.mean(data), rel=1e-13, abs=1e-15)
    assert _native.variance(data) == pytest.approx(statistics.variance(data), rel=1e-12)
    assert stats.std_dev_with_ddof(data, 0) == pytest.approx(np.std(data), rel=1e-12)


def test_sum_of_negative_zeros_keeps_the_sign():
    assert math.copysign(1.0, _native.mean([-0.0, -0.0])) == -1.0


@pytest.mark.parametrize("seed,n,ties", [(5, 3, False), (6, 4, True), (7, 50, False), (8, 301, True)])
def test_skewness_and_kurtosis_standardise_by_the_sample_deviation(seed, n, ties):
    data = sample(seed, n, ties)
    scale = (n - 1) / n
    assert stats.skewness(data) == pytest.approx(scipy.stats.skew(data, bias=True) * scale**1.5, rel=1e-10, abs=1e-12)
    if n >= 4:
        expected = scipy.stats.kurtosis(data, fisher=False, bias=True) * scale**2 - 3
        assert stats.kurtosis(data) == pytest.approx(expected, rel=1e-10)


# Equal values have no spread, also where the running mean of them is not
# their value (0.1 summed 1000 times): every spread, shape and rolling score is 0.
@pytest.mark.parametrize("value,n", [(1.0, 4), (2.5, 9), (0.1, 7), (0.1, 3001), (1.4932, 1000), (1e12 + 0.1, 500),
                                     (1.4932e300, 1000), (1.4932 * 2.0**-600, 1000)])
def test_equal_values_have_no_spread(value, n):
    data = [value] * n
    assert [_native.variance(data), _native.std_dev(data), stats.variance_with_ddof(data, 0),
            stats.std_dev_with_ddof(data, 1), stats.skewness(data), stats.kurtosis(data)] == [0.0] * 6
    d = stats.describe(data)
    assert (d["std"], d["skewness"], d["kurtosis"]) == (0.0, 0.0, 0.0)
    assert stats.acf(data, 3) == [0.0] * 4
    features = stats.extract_features(data, min(n, 10))["features"]
    assert {tuple(row[c] for c in (1, 2, 6, 7)) for row in features} == {(0.0,) * 4}
    assert stats.zscore_anomaly(data, 10, 0.5)["scores"] == [0.0] * n
    assert stats.ewma_anomaly(data, 0.3, 3.0)["scores"] == [0.0] * n


def stable_quantile(data, q):
    """Linear interpolation between the stable sort's order statistics."""
    v = sorted(data)
    pos = q * (len(v) - 1)
    lo, hi = min(math.floor(pos), len(v) - 1), min(math.ceil(pos), len(v) - 1)
    frac = pos - math.floor(pos)
    return frac * v[hi] + (1 - frac) * v[lo]


@pytest.mark.parametrize("seed,n,ties", [(9, 2, False), (10, 5, True), (11, 100, False), (12, 999, True),
                                         (13, 1000, False)])
def test_median_and_quantiles_match_the_sorted_order(seed, n, ties):
    data = sample(seed, n, ties)
    v = sorted(data)
    median = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) * 0.5
    assert bits(_native.median(data)) == bits(median)
    assert _native.median(data) == pytest.approx(statistics.median(data), rel=1e-15)
    for q in [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0, 1 / 3]:
        assert bits(stats.quantile(data, q)) == bits(stable_quantile(data, q))
        assert stats.quantile(data, q) == pytest.approx(np.quantile(data, q), rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("data,expected", [
    ([0.0, -0.0, 1.0], -0.0),   # zeros keep their input order in the sorted copy
    ([-0.0, 0.0, 1.0], 0.0),
    ([1.0, -0.0, -1.0, 0.0, -0.0], 0.0),
])
def test_median_picks_the_zero_the_stable_order_places_there(data, expected):
    assert bits(_native.median(data)) == bits(expected)
    assert bits(stats.quantile(data, 0.5)) == bits(expected)


@pytest.mark.parametrize("data,q,expected", [
    ([1.0, 2.0, 3.0, 4.0], 0.25, 1.75),
    ([1.0, 2.0, 3.0, 4.0], 0.0, 1.0),
    ([1.0, 2.0, 3.0, 4.0], 1.0, 4.0),
    ([1.0, 2.0, 3.0, 4.0], 0.5, 2.5),
    ([7.0], 0.3, 7.0),
])
def test_quantile_examples(data, q, expected):
    assert stats.quantile(data, q) == expected


def test_nan_quantile_and_nan_data():
    # A NaN q lies in no interval: refused like any other q outside [0, 1].
    for data in ([1.0, 2.0, 3.0], [7.0]):
        with raises(ValueError, "invalid parameter `q`: must be in [0, 1]", whole=True):
            stats.quantile(data, math.nan)
    assert math.isnan(_native.median([-math.inf, math.inf]))
    # Statistics of data holding NaN are NaN, the order statistics too (as numpy's).
    for data in ([math.nan, 1.0, 2.0], [math.nan, 3.0, 1.0, 2.0], [1.0, 3.0, 2.0, math.nan],
                 [math.nan, 1.0, 3.0, math.nan, 2.0], [3.0, math.nan, 1.0, math.nan, 2.0] * 20):
        d = stats.describe(data)
        assert np.isnan(np.median(data)) and np.isnan(np.quantile(data, 0.5))
        for v in (_native.median(data), od.median(data), stats.quantile(data, 0.5), stats.quantile(data, 0.3),
                  *(d[k] for k in ("min", "q25", "median", "q75", "max", "mean", "std", "skewness"))):
            assert math.isnan(v)
        assert math.isnan(_native.mean(data)) and math.isnan(_native.variance(data))


@pytest.mark.parametrize("data", [[7.0], [1.0, 2.0], [3.0, 1.0, 2.0], [1.0, 2.0, 3.0, 4.0], sample(14, 500, True),
                                  sample(15, 1001)], ids=["one", "two", "three", "four", "ties", "normal"])
def test_describe_agrees_with_each_summary(data):
    d = stats.describe(data)
    n = len(data)
    assert list(d) == ["count", "mean", "std", "min", "q25", "median", "q75", "max", "skewness", "kurtosis"]
    assert type(d["count"]) is int and d["count"] == n
    expected = {
        "mean": _native.mean(data),
        "std": _native.std_dev(data) if n > 1 else 0.0,
        "min": min(data), "max": max(data),
        "q25": stats.quantile(data, 0.25), "median": _native.median(data), "q75": stats.quantile(data, 0.75),
        "skewness": stats.skewness(data) if n >= 3 else 0.0,
        "kurtosis": stats.kurtosis(data) if n >= 4 else 0.0,
    }
    assert {k: bits(d[k]) for k in expected} == {k: bits(v) for k, v in expected.items()}


def test_describe_of_four_values():
    d = stats.describe([1.0, 2.0, 3.0, 4.0])
    assert d["std"] == pytest.approx(math.sqrt(5 / 3)) and d["q25"] == 1.75 and d["q75"] == 3.25
    assert d["skewness"] == pytest.approx(0.0, abs=1e-15) and d["kurtosis"] == pytest.approx(-2.0775)


# ---- correlation ----

@pytest.mark.parametrize("x,y,expected", [
    ([1.0, 2.0, 3.0], [2.0, 4.0, 6.0], 1.0),
    ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -1.0),
    ([1.0, 2.0, 3.0], [5.0, 5.0, 5.0], 0.0),
    ([5.0, 5.0, 5.0], [5.0, 5.0, 5.0], 0.0),
])
def test_pearson_examples(x, y, expected):
    assert _native.pearson(x, y) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("seed,n", [(16, 2), (17, 10), (18, 500)])
def test_pearson_against_numpy_and_its_sums(seed, n):
    x, y = sample(seed, n), sample(seed + 100, n)
    mx, my = in_order_sum(x) / n, in_order_sum(y) / n
    vx = in_order_sum([(a - mx) * (a - mx) for a in x]) / (n - 1)
    vy = in_order_sum([(b - my) * (b - my) for b in y]) / (n - 1)
    cov = in_order_sum([(a - mx) * (b - my) for a, b in zip(x, y)])
    assert bits(_native.pearson(x, y)) == bits((cov / (n - 1)) / (math.sqrt(vx) * math.sqrt(vy)))
    assert _native.pearson(x, y) == pytest.approx(np.corrcoef(x, y)[0, 1], rel=1e-12, abs=1e-14)


def test_pearson_with_nan_is_nan():
    assert math.isnan(_native.pearson([1.0, math.nan, 3.0], [1.0, 2.0, 3.0]))


@pytest.mark.parametrize("seed,n,ties", [(19, 2, False), (20, 30, True), (21, 400, False), (22, 2000, True)])
def test_rank_correlations_against_scipy(seed, n, ties):
    x, y = sample(seed, n, ties), sample(seed + 1, n, ties)
    y = [a + b for a, b in zip(x, y)]  # correlated, with ties in both when ties is set
    assert stats.spearman(x, y) == pytest.approx(scipy.stats.spearmanr(x, y).statistic, rel=1e-12, abs=1e-14)
    assert stats.kendall(x, y) == pytest.approx(scipy.stats.kendalltau(x, y).statistic, rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("x,y,expected", [
    ([1.0, 2.0, 3.0, 4.0], [1.0, 4.0, 9.0, 16.0], 1.0),
    ([10.0, 20.0, 20.0, 30.0], [1.0, 2.0, 3.0, 4.0], 0.9486832980505138),
])
def test_spearman_examples(x, y, expected):
    assert stats.spearman(x, y) == pytest.approx(expected, rel=1e-15)


def kendall_by_pairs(x, y):
    """Tau-b by the pair rules, every pair compared."""
    c = d = tx = ty = 0
    n = len(x)
    for j in range(n):
        for k in range(j + 1, n):
            sx, sy = (x[j] > x[k]) - (x[j] < x[k]), (y[j] > y[k]) - (y[j] < y[k])
            if sx == 0:
                tx += 1
                ty += sy == 0
            elif sy == 0:
                ty += 1
            elif sx == sy:
                c += 1
            else:
                d += 1
    pairs = n * (n - 1) // 2
    denominator = math.sqrt(float(pairs - ty) * float(pairs - tx))
    return 0.0 if denominator < 2.0**-52 else (c - d) / denominator


@pytest.mark.parametrize("seed", range(6))
def test_kendall_counts_tied_pairs_by_the_pair_rules(seed):
    rng = np.random.default_rng(seed)
    n = 25 + seed * 7
    x = rng.integers(0, 5, n).astype(float)
    y = rng.integers(0, 4, n).astype(float)
    x[rng.random(n) < 0.2] = np.inf
    y[rng.random(n) < 0.15] = -np.inf
    x, y = x.tolist(), y.tolist()
    assert bits(stats.kendall(x, y)) == bits(kendall_by_pairs(x, y))


@pytest.mark.parametrize("x,y,expected", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
    ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -1.0),
    ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], 0.0),
    ([1.0, 2.0, 2.0], [1.0, 2.0, 3.0], 2 / math.sqrt(6)),
    ([-0.0, 0.0, 1.0], [1.0, 2.0, 3.0], 2 / math.sqrt(6)),  # -0.0 and 0.0 are tied
])
def test_kendall_examples(x, y, expected):
    assert stats.kendall(x, y) == pytest.approx(expected, rel=1e-15)


def columns(t):
    return [list(c) for c in zip(*t.tolist())]


PAIRWISE = {"pearson": _native.pearson, "spearman": stats.spearman, "kendall": stats.kendall}


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
@pytest.mark.parametrize("shape,ties", [((4, 3), False), ((40, 5), True), ((300, 7), False)])
def test_corr_matrix_equals_the_pairwise_coefficients(method, shape, ties):
    rng = np.random.default_rng(shape[0])
    values = rng.integers(0, 4, shape).astype(float) if ties else rng.normal(size=shape)
    values[:, -1] = values[:, 0] * 2 + values[:, 1]
    t = Tensor(values.tolist())
    before = t.tolist()
    m = stats.corr_matrix(t, method)
    assert t.tolist() == before and m.dtype == "f64" and m.shape() == [shape[1], shape[1]]
    got = np.array(m.tolist())
    cols = columns(t)
    p = shape[1]
    expected = [[1.0 if i == j else PAIRWISE[method](cols[min(i, j)], cols[max(i, j)]) for j in range(p)]
                for i in range(p)]
    assert got.tolist() == expected
    oracle = pd.DataFrame(values).corr(method=method).to_numpy()
    np.testing.assert_allclose(got, oracle, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_corr_matrix_shapes_at_the_edges(method):
    assert stats.corr_matrix(Tensor([[3.0], [1.0], [2.0], [5.0], [4.0]]), method).tolist() == [[1.0]]
    constant = stats.corr_matrix(Tensor([[1.0, 2.0], [2.0, 2.0], [4.0, 2.0]]), method)
    assert constant.tolist() == [[1.0, 0.0], [0.0, 1.0]]
    assert stats.corr_matrix(Tensor.zeros([0, 0]), method).shape() == [0, 0]
    assert stats.corr_matrix(Tensor.zeros([0, 1]), method).tolist() == [[1.0]]


# ---- summaries in any power-of-two unit ----

UNIT_SERIES = (3.0 + np.random.default_rng(41).normal(0.0, 1.5, 72)).tolist()
FEATURE_POWERS = [1, 2, 1, 1, 1, 1, 0, 0, 1, 1, 2, 1, 1]  # of the default columns, mean .. linear_trend_slope


def _scaled_back(name, got, k):
    """The result at data x 2^k, each field brought back by the power of the data it carries."""
    if name in ("variance", "variance_with_ddof"):
        return math.ldexp(got, -2 * k)
    if name in ("std_dev", "std_dev_with_ddof", "mean"):
        return math.ldexp(got, -k)
    if name == "seasonal_anomaly":
        return {**got, "scores": [math.ldexp(v, -k) for v in got["scores"]], "threshold": math.ldexp(got["threshold"], -k)}
    if name == "extract_features":
        # The variance and the energy carry the square of 2^±540, beyond the range.
        return [[math.ldexp(v, -p * k) for v, p in zip(row, FEATURE_POWERS) if p < 2] for row in got["features"]]
    return got


UNIT_SUMMARIES = {
    "mean": lambda x: _native.mean(x),
    "variance": lambda x: _native.variance(x),
    "std_dev": lambda x: _native.std_dev(x),
    "variance_with_ddof": lambda x: stats.variance_with_ddof(x, 0),
    "std_dev_with_ddof": lambda x: stats.std_dev_with_ddof(x, 0),
    "acf": lambda x: stats.acf(x, 6),
    "pacf": lambda x: stats.pacf(x, 6),
    "zscore_anomaly": lambda x: stats.zscore_anomaly(x, 7, 1.5),
    "ewma_anomaly": lambda x: stats.ewma_anomaly(x, 0.3, 1.5),
    "seasonal_anomaly": lambda x: stats.seasonal_anomaly(x, 12, 1.0),
    "extract_features": lambda x: stats.extract_features(x, 10),
}
# Powers of two at which the results compared are normal doubles while the
# data's squares (or their sum) leave the range: at 2^511 the variance is near
# 2^1023 while the sum of the squares overflows, and at 2^1018 the mean is near
# 2^1020 while the sum of the 72 values overflows.
UNIT_CASES = [(name, k) for name in UNIT_SUMMARIES
              for k in ((511,) if "variance" in name else (1018,) if name == "mean" else (-1000, -540, 540, 1000))]


@pytest.mark.parametrize("name,k", UNIT_CASES)
def test_summaries_in_any_power_of_two_units(name, k):
    # The squares of data near 2^±540 leave the double range; each result is
    # that of the same data near 1, to the bit, in the unit it carries.
    call = UNIT_SUMMARIES[name]
    plain = _scaled_back(name, call(UNIT_SERIES), 0)
    assert _scaled_back(name, call([math.ldexp(v, k) for v in UNIT_SERIES]), k) == plain


def _in_own_unit(window):
    """The window times 2^-e, e the exponent of its largest magnitude, and e."""
    e = math.frexp(max(abs(v) for v in window))[1]
    return np.ldexp(np.asarray(window), -e), e


def _ldexp_or_inf(v, e):
    try:
        return math.ldexp(v, e)
    except OverflowError:
        return math.copysign(math.inf, v)


# One huge value sets no unit for the rolling windows that do not hold it.
@pytest.mark.parametrize("pos", [0, 3, 40, 71])
@pytest.mark.parametrize("spike", [1e10, 1e200, 2.0**700, -1e300, 1.7e308])
def test_rolling_windows_keep_their_own_unit_beside_a_spike(pos, spike):
    x = list(UNIT_SERIES)
    x[pos] = spike
    n, h, w = len(x), 3, 10
    z, z_plain = (stats.zscore_anomaly(v, 2 * h + 1, 1.5)["scores"] for v in (x, UNIT_SERIES))
    f, f_plain = (stats.extract_features(v, w)["features"] for v in (x, UNIT_SERIES))
    # Windows without the spike: as if there were none, to the bit.
    assert [z[i] for i in range(n) if abs(i - pos) > h] == [z_plain[i] for i in range(n) if abs(i - pos) > h]
    away = [i for i in range(n - w + 1) if not i <= pos < i + w]
    assert [f[i] for i in away] == [f_plain[i] for i in away]
    # Windows with it: numpy on the window in its own unit.
    for i in range(max(0, pos - h), min(n, pos + h + 1)):
        lo = max(0, i - h)
        u, _ = _in_own_unit(x[lo:i + h + 1])
        assert z[i] == pytest.approx(abs(u[i - lo] - u.mean()) / u.std(ddof=1), rel=1e-12)
    for i in range(max(0, pos - w + 1), min(pos, n - w) + 1):
        u, e = _in_own_unit(x[i:i + w])
        sd = u.std(ddof=1)
        d = (u - u.mean()) / sd
        want = [_ldexp_or_inf(u.mean(), e), _ldexp_or_inf(sd * sd, 2 * e), _ldexp_or_inf(sd, e),
                np.mean(d**3), np.mean(d**4) - 3.0, _ldexp_or_inf(np.sum(u * u), 2 * e)]
        got = [f[i][c] for c in (0, 1, 2, 6, 7, 10)]
        assert got == pytest.approx(want, rel=1e-12, abs=1e-12)


def _ewma_exact(x, alpha):
    """The EWMA scores in exact arithmetic, each rounded once."""
    a, mean, var, out = Fraction(alpha), Fraction(x[0]), Fraction(0), [0.0]
    for v in map(Fraction, x[1:]):
        d = v - mean
        if var > 0:
            q = d * d / var  # the score is sqrt(q): a square root rounded from 80 digits
            out.append(float(Decimal(q.numerator).sqrt(_CTX) / Decimal(q.denominator).sqrt(_CTX)))
        else:
            out.append(1e12 if d != 0 else 0.0)
        mean, var = mean * (1 - a) + v * a, var * (1 - a) + a * d * d
    return out


_CTX = Context(prec=80)


# The EWMA's running mean and variance follow the series' magnitude: the points
# before one value of any magnitude score as without it, to the bit, and those
# after it as exact arithmetic does.
@pytest.mark.parametrize("spike", [2.0**-1000, -(2.0**-1000), 1e200, -1e200, 2.0**700, 2.0**1000, -(2.0**1000),
                                   1.7976931348623157e308])
@pytest.mark.parametrize("pos", [60, 119])
def test_ewma_beside_a_value_of_any_magnitude(spike, pos):
    x = list(UNIT_SERIES) + list(UNIT_SERIES[:48])
    plain = stats.ewma_anomaly(x, 0.3, 3.0)
    x[pos] = spike
    got = stats.ewma_anomaly(x, 0.3, 3.0)
    assert got["scores"][:pos] == plain["scores"][:pos]
    exact = _ewma_exact(x, 0.3)
    assert got["scores"][pos:] == pytest.approx(exact[pos:], rel=1e-12)
    assert got["anomaly_indices"] == [i for i, v in enumerate(exact) if v > 3.0]


# ---- NaN and infinities in the model classes ----

# A NaN or an infinity handed to a model is refused with the parameter's name
# before anything changes: a fitted model keeps its forecast, a filter its state.
WAVE = [10.0 + 3.0 * math.sin(i * math.pi / 2) + 0.3 * math.cos(1.7 * i) + 0.05 * i for i in range(48)]
SHOCKS = [0.01 * math.sin(2.3 * i) * (1.0 + 0.5 * math.cos(0.7 * i)) for i in range(120)]
TIMES = [float(i) for i in range(48)]


def _bad_at(values, bad):
    values = list(values)
    values[len(values) // 2] = bad
    return values


def _fitted(model, *data):
    model.fit(*data)
    return model


def _kalman():
    return stats.KalmanFilter(2, [0.0, 1.0], [1.0, 0.2, 0.2, 2.0])


def _sample(scale=(0.5, 0.5), mean=(1.0, -1.0), precision=(1.0, 2.0), initial=(0.0, 0.0)):
    return stats.MetropolisHastings(list(scale)).sample_gaussian(list(mean), list(precision), list(initial), 20, 5, 1, 1)


def _optimise(bounds=(0.0, 1.0), noise=1e-6, centers=(0.5,), weights=(1.0,)):
    return stats.BayesianOptimizer([bounds], 3, 2, 1, noise).minimize_quadratic(list(centers), list(weights))


def _prophet(**settings):
    return stats.Prophet(yearly_seasonality=False, n_changepoints=3, **settings)


NOT_FINITE = "must not contain NaN or infinity"
MUST_BE_FINITE = "must be finite"
# (class, method, parameter) -> (a model or None, the call with the value in that
# parameter, what must stay as it was (None: nothing to keep), the refusal's reason)
MODEL_NON_FINITE = {
    ("ARIMA", "fit", "data"): (lambda: _fitted(stats.ARIMA(1, 1, 1), WAVE), lambda m, b: m.fit(_bad_at(WAVE, b)),
                               lambda m: m.predict(3), NOT_FINITE),
    ("SARIMAX", "fit", "data"): (lambda: _fitted(stats.SARIMAX(1, 0, 0, 1, 0, 0, 4), WAVE),
                                 lambda m, b: m.fit(_bad_at(WAVE, b)), lambda m: m.forecast(3), NOT_FINITE),
    ("ExponentialSmoothing", "fit", "data"): (
        lambda: _fitted(stats.ExponentialSmoothing("holt-winters", 0.3, 0.1, 0.1, 4), WAVE),
        lambda m, b: m.fit(_bad_at(WAVE, b)), lambda m: m.forecast(3), NOT_FINITE),
    ("GARCH", "fit", "data"): (lambda: _fitted(stats.GARCH(1, 1), SHOCKS), lambda m, b: m.fit(_bad_at(SHOCKS, b)),
                               lambda m: m.forecast(3), NOT_FINITE),
    ("VAR", "fit", "data"): (lambda: _fitted(stats.VAR(2), [WAVE, SHOCKS[:48]]),
                             lambda m, b: m.fit([WAVE, _bad_at(SHOCKS[:48], b)]),
                             lambda m: (m.forecast(2), m.granger_test(1, 0)), NOT_FINITE),
    ("KalmanFilter", "__init__", "initial_state"): (None, lambda _, b: stats.KalmanFilter(1, [b], [1.0]), None,
                                                    NOT_FINITE),
    ("KalmanFilter", "__init__", "initial_cov"): (None, lambda _, b: stats.KalmanFilter(1, [0.0], [b]), None,
                                                  NOT_FINITE),
    ("KalmanFilter", "predict", "transition"): (_kalman, lambda k, b: k.predict([1.0, b, 0.0, 1.0], [0.1] * 4),
                                                lambda k: k.state(), NOT_FINITE),
    ("KalmanFilter", "predict", "process_noise"): (_kalman, lambda k, b: k.predict([1.0, 1.0, 0.0, 1.0], [b] * 4),
                                                   lambda k: k.state(), NOT_FINITE),
    ("KalmanFilter", "update", "observation"): (_kalman, lambda k, b: k.update([b], [1.0, 0.0], [0.5]),
                                                lambda k: k.state(), NOT_FINITE),
    ("KalmanFilter", "update", "obs_matrix"): (_kalman, lambda k, b: k.update([1.3], [1.0, b], [0.5]),
                                               lambda k: k.state(), NOT_FINITE),
    ("KalmanFilter", "update", "obs_noise"): (_kalman, lambda k, b: k.update([1.3], [1.0, 0.0], [b]),
                                              lambda k: k.state(), NOT_FINITE),
    ("Prophet", "__init__", "changepoint_prior_scale"): (None, lambda _, b: _prophet(changepoint_prior_scale=b),
                                                         None, MUST_BE_FINITE),
    ("Prophet", "__init__", "seasonality_prior_scale"): (None, lambda _, b: _prophet(seasonality_prior_scale=b),
                                                         None, MUST_BE_FINITE),
    ("Prophet", "fit", "t"): (lambda: _fitted(_prophet(), TIMES, WAVE), lambda m, b: m.fit(_bad_at(TIMES, b), WAVE),
                              lambda m: m.predict([48.0, 50.5]), NOT_FINITE),
    ("Prophet", "fit", "y"): (lambda: _fitted(_prophet(), TIMES, WAVE), lambda m, b: m.fit(TIMES, _bad_at(WAVE, b)),
                              lambda m: m.predict([48.0, 50.5]), NOT_FINITE),
    ("MetropolisHastings", "__init__", "proposal_scale"): (None, lambda _, b: _sample(scale=(0.5, b)), None,
                                                           NOT_FINITE),
    ("MetropolisHastings", "sample_gaussian", "target_mean"): (None, lambda _, b: _sample(mean=(b, 0.0)), None,
                                                               NOT_FINITE),
    ("MetropolisHastings", "sample_gaussian", "target_precision"): (None, lambda _, b: _sample(precision=(1.0, b)),
                                                                    None, NOT_FINITE),
    ("MetropolisHastings", "sample_gaussian", "initial"): (None, lambda _, b: _sample(initial=(b, 0.0)), None,
                                                           NOT_FINITE),
    ("BayesianOptimizer", "__init__", "bounds"): (None, lambda _, b: _optimise(bounds=(0.0, b)), None, NOT_FINITE),
    ("BayesianOptimizer", "__init__", "noise_variance"): (None, lambda _, b: _optimise(noise=b), None,
                                                          MUST_BE_FINITE),
    ("BayesianOptimizer", "minimize_quadratic", "centers"): (None, lambda _, b: _optimise(centers=(b,)), None,
                                                             NOT_FINITE),
    ("BayesianOptimizer", "minimize_quadratic", "weights"): (None, lambda _, b: _optimise(weights=(b,)), None,
                                                             NOT_FINITE),
}


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("cls,method,parameter",
                         [pytest.param(*key, id="-".join(key)) for key in MODEL_NON_FINITE])
def test_models_refuse_nan_and_infinities_by_name(cls, method, parameter, bad):
    make, call, kept, reason = MODEL_NON_FINITE[cls, method, parameter]
    model = make() if make else None
    before = kept(model) if kept else None
    with raises(ValueError, f"invalid parameter `{parameter}`: {reason}", whole=True):
        call(model, bad)
    if kept:
        assert repr(kept(model)) == repr(before)
