"""Distribution values against 40-digit mpmath references where the large-shape
code used to be wrong: the Student t centre and far tails, the incomplete Beta
below x = 1e-16 and with one huge and one moderate shape, Student t quantiles
for df < 1, Hypergeometric tails at large populations; then the refusal of
non-finite parameters, the exact medians and moments whose intermediates overflow."""
import math
import time

import mpmath as mp
import pytest

from conftest import raises
from dizidoda import _native
from helpers import invalid

stats = _native.stats
Rng = _native.random.Rng
NAN, INF = math.nan, math.inf
REL = 1e-9

mp.mp.dps = 40


# ---- references ----

def _positive_series(v, w, p, q):
    """I_v(p, q) with w = 1 - v: v^p w^q / (p B(p, q)) times the series
    sum (p + q)_n / (p + 1)_n v^n, whose terms are all positive."""
    front = mp.exp(p * mp.log(v) + q * mp.log(w) - mp.log(p)
                   - (mp.loggamma(p) + mp.loggamma(q) - mp.loggamma(p + q)))
    total, term, n, eps = mp.mpf(1), mp.mpf(1), 0, mp.mpf(10) ** -45
    while True:
        term *= (p + q + n) * v / (p + 1 + n)
        total += term
        n += 1
        if term < eps * total and (p + q + n) * v < 0.9 * (p + 1 + n):
            return front * total
        assert n < 200_000, "reference series too long for this grid"


def beta_tails(x, a, b, y=None):
    """I_x(a, b) and 1 - I_x(a, b), each from the series in the smaller variable."""
    x, a, b = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    y = 1 - x if y is None else mp.mpf(y)
    if x <= y:
        lower = _positive_series(x, y, a, b)
        return lower, 1 - lower
    upper = _positive_series(y, x, b, a)
    return 1 - upper, upper


def t_cdf(x, df):
    x = mp.mpf(x)
    if x == 0:
        return mp.mpf(0.5)
    if df == INF:
        return mp.ncdf(x)
    df = mp.mpf(df)
    central, outside = beta_tails(x * x / (x * x + df), mp.mpf(0.5), df / 2, df / (x * x + df))
    return (1 + central) / 2 if x > 0 else outside / 2


def t_pdf(x, df):
    x, df = mp.mpf(x), mp.mpf(df)
    return mp.exp(mp.loggamma((df + 1) / 2) - mp.loggamma(df / 2) - mp.log(mp.pi * df) / 2
                  - (df + 1) / 2 * mp.log1p(x * x / df))


def beta_pdf(x, a, b):
    x, a, b = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    return mp.exp((a - 1) * mp.log(x) + (b - 1) * mp.log1p(-x)
                  - (mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(a + b)))


def hypergeometric_cdf(x, big_n, big_k, n):
    """P(X <= x): the smaller tail summed outward from x with the mass ratios."""
    def ln_choose(a, b):
        return mp.loggamma(a + 1) - mp.loggamma(b + 1) - mp.loggamma(a - b + 1)
    lower = x + 0.5 <= n * big_k / big_n
    k = x if lower else x + 1
    f = mp.exp(ln_choose(big_k, k) + ln_choose(big_n - big_k, n - k) - ln_choose(big_n, n))
    total, eps = mp.mpf(0), mp.mpf(10) ** -45
    while f > eps * total:
        total += f
        if lower:
            f *= mp.mpf(k) * (big_n - big_k - n + k) / ((big_k - k + 1) * (n - k + 1))
            k -= 1
        else:
            f *= mp.mpf(big_k - k) * (n - k) / ((k + 1) * (big_n - big_k - n + k + 1))
            k += 1
    return total if lower else 1 - total


def quantile(cdf, p, start, width=None):
    """The root of cdf(x) = p by bisection from a bracket around `start`
    (1e-6 of it wide unless `width` is given)."""
    p, start = mp.mpf(p), mp.mpf(start)
    width = abs(start) * mp.mpf("1e-6") if width is None else mp.mpf(width)
    lo, hi = start - width, start + width
    while cdf(lo) > p:
        lo -= 2 * (hi - lo)
    while cdf(hi) < p:
        hi += 2 * (hi - lo)
    for _ in range(200):
        mid = (lo + hi) / 2
        if cdf(mid) < p:
            lo = mid
        else:
            hi = mid
        if hi - lo <= abs(mid) * mp.mpf("1e-25"):
            break
    return (lo + hi) / 2


def assert_close(got, expected, rel=REL):
    expected = float(expected)
    assert got == pytest.approx(expected, rel=rel, abs=0.0), (got, expected)


# ---- Student t ----

@pytest.mark.parametrize("df,x", [
    (1e15, -0.1), (1e13, -0.03), (1e15, 3.0), (1e9, -1e-6), (1.0, 1e-9), (1.0, -1e-5), (5.0, -1e-12),
    (7.5, -2.5), (200.0, -0.3), (1e6, -10.0),
    (0.5, -1e8), (3.0, -1e9), (0.01, -1e200), (0.01, -1e300), (0.01, 1e250),
])
def test_student_t_cdf(df, x):
    assert_close(stats.StudentT(df).cdf(x), t_cdf(x, df))


@pytest.mark.parametrize("df,x", [(0.01, 1e200), (0.5, -1e160), (1e15, 0.5), (3.0, -1e9), (150.0, 2.0), (7.5, 1e-8)])
def test_student_t_pdf(df, x):
    assert_close(stats.StudentT(df).pdf(x), t_pdf(x, df))


@pytest.mark.parametrize("df,p", [
    (0.01, 0.01), (0.01, 0.1), (0.01, 0.4), (0.5, 1e-12), (1.0, 0.5 + 2.0**-40), (5.0, 0.5 - 2.0**-50),
    (1e9, 0.5 - 1e-10), (1e15, 0.4), (1e13, 0.3), (3.0, 1e-20), (7.5, 0.975),
])
def test_student_t_quantile(df, p):
    got = stats.StudentT(df).ppf(p)
    assert_close(got, quantile(lambda x: t_cdf(x, df), p, got))


@pytest.mark.parametrize("df", [0.01, 1.0, 3.0, 7.5, 1e9, 1e15, INF])
def test_student_t_median_is_exactly_zero(df):
    assert stats.StudentT(df).ppf(0.5) == 0.0
    assert stats.StudentT(df).cdf(0.0) == 0.5


@pytest.mark.parametrize("a", [0.001, 0.5, 1.0, 7.5, 1e4, 1e15])
def test_symmetric_beta_median_is_exactly_one_half(a):
    assert stats.Beta(a, a).ppf(0.5) == 0.5


def test_student_t_quantile_past_the_largest_double_is_infinite():
    assert stats.StudentT(0.01).ppf(1e-300) == -INF
    assert stats.StudentT(0.01).ppf(1.0 - 2.0**-53) == INF


def test_student_t_with_infinite_df_is_the_standard_normal():
    d = stats.StudentT(INF)
    assert_close(d.cdf(1.0), mp.ncdf(1))
    assert_close(d.cdf(-30.0), mp.ncdf(-30))
    assert_close(d.pdf(0.7), mp.npdf(0.7))
    assert_close(d.ppf(0.975), quantile(mp.ncdf, 0.975, 1.96))
    assert d.mean() == 0.0 and d.variance() == 1.0
    # The draw is the generator's normal alone: X/df is 1.
    assert d.sample_n(5, 3) == _normals(3, 5)
    assert d.sample(3) == _normals(3, 1)[0]


def _normals(seed, n):
    g = Rng(seed)
    return [g.next_normal_f64() for _ in range(n)]


# ---- Beta and the incomplete Beta ----

HUGE_AND_MODERATE = [
    (41.653405021865346, 347363059074803.1, 1.442552221422613e-13),
    (136996929270835.0, 1321.98, 0.9999999999895093),
    (12.5, 1e12, 2.2157052448109573e-11),
    (1e14, 300.0, 0.9999999999965824),
    (1e14, 12.5, 0.9999999999994473),
    (1e10, 3000.0, 0.9999996871111966),
    (3000.0, 1e8, 3.5e-5),
]


@pytest.mark.parametrize("a,b,x", [
    (0.01, 0.01, 1e-17), (0.0044, 10.0, 1e-20), (0.5, 0.5, 1e-300), (2.0, 3.0, 1e-18), (0.3, 200.0, 1e-40),
    (2.0, 3.0, 0.3), (0.5, 0.8, 0.999999),
] + HUGE_AND_MODERATE)
def test_beta_cdf(a, b, x):
    assert_close(stats.Beta(a, b).cdf(x), beta_tails(x, a, b)[0])


@pytest.mark.parametrize("a,b,x", [(0.0044, 10.0, 1e-20), (0.01, 0.01, 1e-17)] + HUGE_AND_MODERATE[:3])
def test_beta_pdf(a, b, x):
    assert_close(stats.Beta(a, b).pdf(x), beta_pdf(x, a, b))


@pytest.mark.parametrize("a,b,p", [
    (0.0044, 10.0, 0.5), (0.01, 0.01, 0.3), (0.5, 0.5, 1e-100), (2.0, 3.0, 0.25),
    (41.653405021865346, 347363059074803.1, 0.9), (136996929270835.0, 1321.98, 0.001), (12.5, 1e12, 0.5),
])
def test_beta_quantile(a, b, p):
    got = stats.Beta(a, b).ppf(p)
    # The bracket stays within a millionth of the distance to either end.
    width = mp.mpf("1e-6") * min(got, 1 - mp.mpf(got))
    assert_close(got, quantile(lambda x: beta_tails(x, a, b)[0], p, got, width))


@pytest.mark.parametrize("n,p,k", [(678584569818846, 2.6627e-11, 17320), (10**15, 1e-12, 900), (2**40, 1e-9, 1200),
                                   (10**12, 0.999999999999, 10**12 - 2)])
def test_binomial_cdf(n, p, k):
    # P(X <= k) = I_q(n - k, k + 1), its complement I_p(k + 1, n - k).
    pm = mp.mpf(p)
    assert_close(stats.Binomial(n, p).cdf(k), beta_tails(1 - pm, n - k, k + 1, y=pm)[0])


# ---- Hypergeometric at large populations ----

@pytest.mark.parametrize("big_n,big_k,n,z", [
    (2 * 10**7, 10**7, 10**7, -37.0), (2 * 10**7, 10**7, 10**7, -8.0), (2 * 10**7, 10**7, 10**7, 0.0),
    (2 * 10**7, 10**7, 10**7, 3.0), (10**12, 10**7, 5 * 10**11, -20.0), (10**12, 10**7, 5 * 10**11, 0.4),
    (10**10, 3 * 10**6, 2 * 10**9, -1.0), (25603, 12800, 12800, -8.0), (25603, 12800, 12800, 0.5),
    (10**6, 10**5, 2 * 10**5, -30.0), (10**6, 10**5, 2 * 10**5, 12.0), (10**9, 10**4, 10**8, -5.0),
])
def test_hypergeometric_cdf_at_large_populations(big_n, big_k, n, z):
    d = stats.Hypergeometric(big_n, big_k, n)
    x = math.floor(d.mean() + z * math.sqrt(d.variance()))
    assert_close(d.cdf(x), hypergeometric_cdf(x, big_n, big_k, n))


@pytest.mark.parametrize("big_n,big_k,n", [(10**12, 5 * 10**11, 5 * 10**11), (10**8, 5 * 10**7, 5 * 10**7),
                                           (10**15, 3 * 10**14, 10**13), (2**63, 2**62, 2**61)])
def test_hypergeometric_at_large_populations_is_fast(big_n, big_k, n):
    d = stats.Hypergeometric(big_n, big_k, n)
    elapsed = []
    for _ in range(3):  # the best of three, so that a pause of a busy machine does not count
        start = time.perf_counter()
        c = d.cdf(d.mean())
        q = d.ppf(0.3)
        elapsed.append(time.perf_counter() - start)
    assert min(elapsed) < 0.05  # under a millisecond; it was seconds at 1e12
    if big_n < 2**53:  # above, counts themselves are no longer whole doubles
        assert 0.5 < c < 0.5 + 1e-3
        assert d.cdf(q) >= 0.3 > d.cdf(q - 1)
    else:
        assert c == pytest.approx(0.5, abs=1e-9)
        assert q == pytest.approx(d.mean() - 0.5244 * math.sqrt(d.variance()), rel=1e-9)


def test_hypergeometric_quantile_and_cdf_agree_in_the_tails():
    d = stats.Hypergeometric(10**12, 5 * 10**11, 5 * 10**11)
    for p in (1e-300, 1e-10, 0.5, 1 - 1e-10):
        q = d.ppf(p)
        assert d.cdf(q) >= p > d.cdf(q - 1), p
    assert d.ppf(0.5) == 2.5e11


# ---- non-finite parameters ----

@pytest.mark.parametrize("cls,args,name,reason", [
    ("Normal", (NAN, 1.0), "mu", "must be finite"), ("Normal", (0.0, INF), "sigma", "must be finite"),
    ("Normal", (0.0, NAN), "sigma", "must be finite"), ("LogNormal", (INF, 1.0), "mu", "must be finite"),
    ("StudentT", (NAN,), "df", "must be positive"), ("StudentT", (-INF,), "df", "must be positive"),
    ("ChiSquared", (INF,), "df", "must be finite"), ("ChiSquared", (NAN,), "df", "must be finite"),
    ("Gamma", (NAN, 1.0), "alpha", "must be finite"), ("Gamma", (1.0, INF), "beta", "must be finite"),
    ("Beta", (NAN, 1.0), "alpha", "must be finite"), ("Beta", (1.0, INF), "beta", "must be finite"),
    ("Beta", (-INF, 1.0), "alpha", "must be finite"),
    ("Exponential", (INF,), "lambda", "must be finite"), ("Uniform", (NAN, 1.0), "a, b", "must be finite"),
    ("Uniform", (0.0, INF), "a, b", "must be finite"), ("Cauchy", (NAN, 1.0), "x0", "must be finite"),
    ("Cauchy", (0.0, INF), "gamma", "must be finite"), ("Laplace", (-INF, 1.0), "mu", "must be finite"),
    ("Laplace", (0.0, NAN), "b", "must be finite"), ("Pareto", (INF, 1.0), "alpha", "must be finite"),
    ("Pareto", (1.0, NAN), "x_m", "must be finite"), ("Weibull", (NAN, 1.0), "k", "must be finite"),
    ("Weibull", (1.0, INF), "lambda", "must be finite"), ("Poisson", (INF,), "lambda", "must be finite"),
    ("Poisson", (NAN,), "lambda", "must be finite"), ("Bernoulli", (NAN,), "p", "must be in [0, 1]"),
    ("Binomial", (10, NAN), "p", "must be in [0, 1]"), ("NegativeBinomial", (NAN, 0.5), "r", "must be finite"),
    ("NegativeBinomial", (INF, 0.5), "r", "must be finite"),
    ("NegativeBinomial", (1.0, NAN), "p", "probability must be in (0, 1]"),
])
def test_non_finite_parameters_are_refused(cls, args, name, reason):
    with raises(ValueError, invalid(name, reason), whole=True):
        getattr(stats, cls)(*args)


# ---- moments whose intermediates overflow ----

@pytest.mark.parametrize("d,mean,variance", [
    (stats.Beta(1e308, 1e308), mp.mpf(0.5), None),  # the variance, 1.25e-309, is subnormal
    (stats.Beta(1e200, 3e200), mp.mpf(0.25), mp.mpf(3) / (16 * (4 * mp.mpf(1e200) + 1))),
    (stats.Beta(1e-300, 1e-300), mp.mpf(0.5), mp.mpf(0.25) / (1 + 2 * mp.mpf(1e-300))),
    (stats.Gamma(1e300, 1e200), mp.mpf(1e300) / mp.mpf(1e200), mp.mpf(1e300) / mp.mpf(1e200) ** 2),
    (stats.Pareto(1e200, 1e200), mp.mpf(1e200) * mp.mpf(1e200) / (mp.mpf(1e200) - 1),
     (mp.mpf(1e200) / (mp.mpf(1e200) - 1)) ** 2 * mp.mpf(1e200) / (mp.mpf(1e200) - 2)),
    (stats.LogNormal(-1000.0, math.sqrt(1000.0)), mp.exp(-1000 + mp.mpf(1000) / 2),
     (mp.exp(1000) - 1) * mp.exp(-2000 + 1000)),
    (stats.LogNormal(0.0, 1e-10), mp.exp(mp.mpf(1e-10) ** 2 / 2), mp.expm1(mp.mpf(1e-10) ** 2) * mp.exp(mp.mpf(1e-10) ** 2)),
    (stats.NegativeBinomial(1e-300, 1e-170), mp.mpf(1e-300) * (1 - mp.mpf(1e-170)) / mp.mpf(1e-170),
     mp.mpf(1e-300) * (1 - mp.mpf(1e-170)) / mp.mpf(1e-170) ** 2),
    (stats.Uniform(1e308, 1.5e308), (mp.mpf(1e308) + mp.mpf(1.5e308)) / 2, (mp.mpf(0.5e308)) ** 2 / 12),
])
def test_moments_whose_intermediates_overflow(d, mean, variance):
    assert_close(d.mean(), mean, rel=1e-14)
    if variance is None:
        assert 0.0 <= d.variance() < 1e-300
    elif mp.isinf(variance) or variance > mp.mpf("1.79e308"):
        assert d.variance() == INF
    else:
        assert_close(d.variance(), variance, rel=1e-14)


def test_weibull_variance_with_a_scale_whose_square_overflows():
    k, lam = 100.0, 1e155
    g1, g2 = mp.gamma(1 + mp.mpf(1) / k), mp.gamma(1 + mp.mpf(2) / k)
    assert_close(stats.Weibull(k, lam).variance(), mp.mpf(lam) ** 2 * (g2 - g1 * g1), rel=1e-9)


def test_hypergeometric_of_one_item_has_no_variance():
    assert stats.Hypergeometric(1, 1, 1).variance() == 0.0
    assert stats.Hypergeometric(1, 0, 1).variance() == 0.0
