"""The seventeen distribution classes of `stats`: parameter checks, densities,
cdfs, quantiles and moments against scipy.stats, and the samplers' draw
sequences against the generator of `random`."""
import math

import mpmath
import numpy as np
import pytest
import scipy.stats as ss

from conftest import raises
from dizidoda import _native
from helpers import invalid
from test_stats_distributions_accuracy import beta_tails_large

stats = _native.stats
Rng = _native.random.Rng
INF = math.inf
NAN = math.nan


# ---- construction ----

@pytest.mark.parametrize("cls,args,name,reason", [
    ("Normal", (0.0, 0.0), "sigma", "must be positive"),
    ("Normal", (0.0, -1.0), "sigma", "must be positive"),
    ("LogNormal", (0.0, 0.0), "sigma", "must be positive"),
    ("StudentT", (0.0,), "df", "must be positive"),
    ("ChiSquared", (-1.0,), "df", "must be positive"),
    ("ChiSquared", (5e-324,), "alpha", "must be positive"),
    ("Gamma", (0.0, 0.0), "alpha", "must be positive"),
    ("Gamma", (1.0, 0.0), "beta", "must be positive"),
    ("Beta", (-1.0, 0.0), "alpha", "must be positive"),
    ("Beta", (1.0, 0.0), "beta", "must be positive"),
    ("Exponential", (0.0,), "lambda", "must be positive"),
    ("Uniform", (1.0, 1.0), "a, b", "requires a < b"),
    ("Uniform", (2.0, 1.0), "a, b", "requires a < b"),
    ("Cauchy", (0.0, 0.0), "gamma", "scale must be positive"),
    ("Laplace", (0.0, -2.0), "b", "scale must be positive"),
    ("Pareto", (0.0, 0.0), "alpha", "shape must be positive"),
    ("Pareto", (1.0, 0.0), "x_m", "scale must be positive"),
    ("Weibull", (0.0, 0.0), "k", "shape must be positive"),
    ("Weibull", (1.0, 0.0), "lambda", "scale must be positive"),
    ("Binomial", (0, 2.0), "n", "must be at least 1"),
    ("Binomial", (10, 1.5), "p", "must be in [0, 1]"),
    ("Poisson", (0.0,), "lambda", "must be positive"),
    ("Bernoulli", (1.5,), "p", "must be in [0, 1]"),
    ("Bernoulli", (-0.1,), "p", "must be in [0, 1]"),
    ("Hypergeometric", (5, 6, 7), "big_k", "success states cannot exceed population size"),
    ("Hypergeometric", (5, 5, 6), "n", "number of draws cannot exceed population size"),
    ("NegativeBinomial", (0.0, 0.5), "r", "number of successes must be positive"),
    ("NegativeBinomial", (1.0, 0.0), "p", "probability must be in (0, 1]"),
    ("NegativeBinomial", (1.0, 1.5), "p", "probability must be in (0, 1]"),
])
def test_constructor_checks_in_order(cls, args, name, reason):
    with raises(ValueError, invalid(name, reason), whole=True):
        getattr(stats, cls)(*args)


@pytest.mark.parametrize("cls,args", [
    ("Binomial", (10, 0.0)), ("Binomial", (10, 1.0)), ("Bernoulli", (0.0,)),
    ("Bernoulli", (1.0,)), ("Hypergeometric", (0, 0, 0)), ("NegativeBinomial", (1.0, 1.0)),
    ("NegativeBinomial", (0.5, 0.3)), ("ChiSquared", (1e-300,)),
])
def test_boundary_parameters_are_accepted(cls, args):
    d = getattr(stats, cls)(*args)
    assert isinstance(d.mean(), float)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: stats.Binomial(-1, 0.5), OverflowError, None),
    (lambda: stats.Hypergeometric(2**64, 1, 1), OverflowError, None),
    (lambda: stats.Binomial(2.0, 0.5), TypeError, "argument 'n': "),
    (lambda: stats.Normal("0", 1.0), TypeError, "argument 'mu': "),
    (lambda: stats.Normal(0.0, 1.0).sample(-1), OverflowError, None),
    (lambda: stats.Normal(0.0, 1.0).sample(1.5), TypeError, "argument 'seed': "),
    (lambda: stats.Normal(0.0, 1.0).sample_n(-1, 0), OverflowError, None),
    (lambda: stats.Normal(0.0, 1.0).pdf(x="a"), TypeError, "argument 'x': "),
])
def test_argument_conversions(call, exc, text):
    with raises(exc, text):
        call()


CLASSES = ["Normal", "Uniform", "Exponential", "StudentT", "Beta", "Gamma", "Poisson", "Binomial", "ChiSquared",
           "Bernoulli", "Cauchy", "LogNormal", "Weibull", "Laplace", "Hypergeometric", "NegativeBinomial", "Pareto"]
METHODS = [("pdf", "($self, x)"), ("cdf", "($self, x)"), ("ppf", "($self, p)"), ("mean", "($self)"),
           ("variance", "($self)"), ("sample", "($self, seed)"), ("sample_n", "($self, n, seed)")]


@pytest.mark.parametrize("cls", CLASSES)
def test_methods_in_order_with_signatures_and_empty_docstrings(cls):
    members = [name for name in vars(getattr(stats, cls)) if not name.startswith("__")]
    assert members == [name for name, _ in METHODS]
    for name, signature in METHODS:
        method = getattr(getattr(stats, cls), name)
        assert method.__text_signature__ == signature
        assert not method.__doc__


def test_keyword_arguments_including_the_reserved_word():
    assert stats.Exponential(**{"lambda": 2.0}).mean() == 0.5
    assert stats.Weibull(k=1.0, **{"lambda": 2.0}).mean() == pytest.approx(2.0, rel=1e-12)
    assert stats.Normal(sigma=2.0, mu=1.0).cdf(x=1.0) == stats.Normal(1.0, 2.0).cdf(1.0)


def test_objects_expose_no_attributes_and_cannot_be_subclassed():
    d = stats.Normal(0.0, 1.0)
    assert not hasattr(d, "mu") and not hasattr(d, "__dict__")
    with pytest.raises(TypeError):
        type("Sub", (stats.Normal,), {})


# ---- densities, cdfs, quantiles and moments against scipy ----

# (class, arguments, scipy distribution, family); "normal" marks the types
# whose cdf rests on the normal approximation (absolute error about 1e-7).
CASES = [
    ("Normal", (1.0, 2.0), ss.norm(1.0, 2.0), "normal"),
    ("LogNormal", (0.3, 0.8), ss.lognorm(0.8, scale=math.exp(0.3)), "normal"),
    ("StudentT", (3.0,), ss.t(3.0), "continuous"),
    ("StudentT", (0.7,), ss.t(0.7), "continuous"),
    ("Gamma", (2.5, 1.5), ss.gamma(2.5, scale=1 / 1.5), "continuous"),
    ("Gamma", (0.5, 2.0), ss.gamma(0.5, scale=0.5), "continuous"),
    ("ChiSquared", (4.0,), ss.chi2(4.0), "continuous"),
    ("Beta", (2.0, 3.0), ss.beta(2.0, 3.0), "continuous"),
    ("Beta", (0.5, 0.8), ss.beta(0.5, 0.8), "continuous"),
    ("Exponential", (2.0,), ss.expon(scale=0.5), "continuous"),
    ("Uniform", (1.0, 3.0), ss.uniform(1.0, 2.0), "continuous"),
    ("Cauchy", (0.5, 2.0), ss.cauchy(0.5, 2.0), "continuous"),
    ("Laplace", (-1.0, 0.5), ss.laplace(-1.0, 0.5), "continuous"),
    ("Pareto", (3.0, 2.0), ss.pareto(b=3.0, scale=2.0), "continuous"),
    ("Weibull", (1.7, 2.0), ss.weibull_min(1.7, scale=2.0), "continuous"),
    ("Binomial", (20, 0.3), ss.binom(20, 0.3), "discrete"),
    ("Binomial", (2000, 0.5), ss.binom(2000, 0.5), "discrete"),
    ("Poisson", (3.5,), ss.poisson(3.5), "discrete"),
    ("Poisson", (250.0,), ss.poisson(250.0), "discrete"),
    ("Bernoulli", (0.3,), ss.bernoulli(0.3), "discrete"),
    ("Hypergeometric", (40, 15, 12), ss.hypergeom(M=40, n=15, N=12), "discrete"),
    ("Hypergeometric", (10, 8, 5), ss.hypergeom(M=10, n=8, N=5), "discrete"),
    ("NegativeBinomial", (2.5, 0.4), ss.nbinom(2.5, 0.4), "discrete"),
]
CASE_IDS = [f"{c}{a}" for c, a, _, _ in CASES]
PROBABILITIES = [0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99]


def points(ref, family):
    xs = [float(ref.ppf(p)) for p in PROBABILITIES]
    lo, hi = ref.support()
    below = lo - 1.0 if math.isfinite(lo) else -50.0
    above = hi + 1.0 if math.isfinite(hi) else xs[-1] * 3 + 10
    xs += [below, above]
    if family == "discrete":
        xs += [xs[3] + 0.5]
    return xs


@pytest.mark.parametrize("cls,args,ref,family", CASES, ids=CASE_IDS)
def test_density_and_cdf_match_scipy(cls, args, ref, family):
    d = getattr(stats, cls)(*args)
    density = ref.pmf if family == "discrete" else ref.pdf
    atol = 2e-7 if family == "normal" else 1e-12
    for x in points(ref, family):
        assert d.pdf(x) == pytest.approx(float(density(x)), rel=1e-9, abs=1e-13), x
        at = math.floor(x) if family == "discrete" else x  # a discrete cdf steps at whole numbers
        assert d.cdf(x) == pytest.approx(float(ref.cdf(at)), rel=1e-9, abs=atol), x


@pytest.mark.parametrize("cls,args,ref,family", CASES, ids=CASE_IDS)
def test_cdf_at_the_infinities(cls, args, ref, family):
    d = getattr(stats, cls)(*args)
    assert d.cdf(-INF) == 0.0
    assert abs(d.cdf(INF) - 1.0) <= 1e-12


@pytest.mark.parametrize("cls,args,ref,family", CASES, ids=CASE_IDS)
def test_quantiles_match_scipy(cls, args, ref, family):
    # Bisection stops on a bracket narrower than 1e-12, and near 0 the Student t
    # cdf rounds to 0.5 within a few 1e-8.
    d = getattr(stats, cls)(*args)
    for p in [0.02, 0.25, 0.5, 0.8, 0.97]:
        expected = float(ref.ppf(p))
        if family == "discrete":
            assert d.ppf(p) == expected, p
        else:
            assert d.ppf(p) == pytest.approx(expected, rel=1e-8, abs=5e-8), p


@pytest.mark.parametrize("cls,args,ref,family", CASES, ids=CASE_IDS)
def test_moments_match_scipy(cls, args, ref, family):
    d = getattr(stats, cls)(*args)
    mean, var = ref.stats(moments="mv")
    if cls == "Cauchy":
        assert math.isnan(d.mean()) and math.isnan(d.variance())
        return
    if cls == "StudentT":  # 0 for every df; the variance is infinite up to df = 2
        mean, var = 0.0, (var if args[0] > 2 else INF)
    assert d.mean() == pytest.approx(float(mean), rel=1e-12, abs=1e-15)
    assert d.variance() == pytest.approx(float(var), rel=1e-12)


@pytest.mark.parametrize("d,mean,variance", [
    (stats.StudentT(1.0), 0.0, INF), (stats.StudentT(2.0), 0.0, INF), (stats.Pareto(2.0, 1.0), 2.0, INF),
    (stats.Pareto(1.0, 2.0), INF, INF), (stats.Pareto(3.0, 1.0), 1.5, 0.75), (stats.Hypergeometric(10, 4, 3), 1.2, 0.56),
    (stats.NegativeBinomial(2.0, 0.5), 2.0, 4.0), (stats.Poisson(3.0), 3.0, 3.0),
])
def test_moments_that_do_not_exist_are_numbers(d, mean, variance):
    assert d.mean() == pytest.approx(mean, rel=1e-12)
    assert d.variance() == pytest.approx(variance, rel=1e-12)


@pytest.mark.parametrize("d,p,reason", [
    (stats.Normal(0.0, 1.0), 0.0, "must be in (0, 1)"), (stats.Normal(0.0, 1.0), 1.0, "must be in (0, 1)"),
    (stats.LogNormal(0.0, 1.0), 1.0, "must be in (0, 1)"), (stats.Cauchy(0.0, 1.0), 0.0, "must be in (0, 1)"),
    (stats.Laplace(0.0, 1.0), 1.0, "must be in (0, 1)"), (stats.Exponential(2.0), 1.0, "must be in [0, 1)"),
    (stats.Pareto(1.0, 1.0), 1.0, "must be in [0, 1)"), (stats.Weibull(1.0, 1.0), -0.1, "must be in [0, 1)"),
    (stats.StudentT(3.0), 1.5, "must be in [0, 1]"), (stats.Gamma(1.0, 1.0), -0.5, "must be in [0, 1]"),
    (stats.Beta(1.0, 1.0), 2.0, "must be in [0, 1]"), (stats.Uniform(0.0, 1.0), 1.1, "must be in [0, 1]"),
    (stats.Binomial(5, 0.5), -1.0, "must be in [0, 1]"), (stats.Poisson(1.0), 1.5, "must be in [0, 1]"),
    (stats.Bernoulli(0.5), 2.0, "must be in [0, 1]"), (stats.Hypergeometric(5, 2, 2), -0.5, "must be in [0, 1]"),
    (stats.NegativeBinomial(1.0, 0.5), 1.5, "must be in [0, 1]"), (stats.ChiSquared(2.0), 1.5, "must be in [0, 1]"),
])
def test_quantile_argument_outside_its_range(d, p, reason):
    with raises(ValueError, invalid("p", reason), whole=True):
        d.ppf(p)


@pytest.mark.parametrize("value,expected,tol", [
    (lambda: stats.Normal(0.0, 1.0).cdf(0.0), 0.5000000005, 1e-15),
    (lambda: stats.Normal(0.0, 1.0).cdf(1.96), 0.9750021048517796, 1e-7),
    (lambda: stats.Normal(0.0, 1.0).pdf(0.0), 1 / 2.5066282746310002, 0.0),
    (lambda: stats.Normal(0.0, 1.0).ppf(0.5), 0.0, 0.0),
    (lambda: stats.Normal(0.0, 1.0).ppf(0.975), 1.959963986120195, 1e-12),
    (lambda: stats.Normal(0.0, 1.0).ppf(0.025), -1.959963986120195, 1e-12),
    (lambda: stats.LogNormal(0.7, 1.0).ppf(0.5), math.exp(0.7), 1e-15),
    (lambda: stats.StudentT(4.0).cdf(0.0), 0.5, 0.0),
    (lambda: stats.StudentT(4.0).cdf(INF), 1.0, 0.0),
    (lambda: stats.StudentT(4.0).cdf(-INF), 0.0, 0.0),
    (lambda: stats.StudentT(10.0).ppf(0.975), 2.228139, 1e-6),
    (lambda: stats.StudentT(1.0).ppf(0.0), -100.0, 1e-12),
    (lambda: stats.StudentT(1.0).ppf(1.0), 100.0, 1e-12),
    (lambda: stats.Gamma(1.0, 1.0).pdf(0.0), 1.0, 0.0),
    (lambda: stats.Gamma(0.5, 1.0).pdf(0.0), INF, 0.0),
    (lambda: stats.Gamma(3.0, 2.0).ppf(0.0), 0.0, 0.0),
    (lambda: stats.ChiSquared(2.0).pdf(0.0), 0.5, 0.0),
    (lambda: stats.Beta(1.0, 1.0).ppf(0.25), 0.25, 1e-12),
    (lambda: stats.Beta(1.0, 3.0).pdf(0.0), 3.0, 1e-12),
    (lambda: stats.Exponential(2.0).ppf(0.0), 0.0, 0.0),
    (lambda: stats.Uniform(1.0, 3.0).ppf(1.0), 3.0, 0.0),
    (lambda: stats.Laplace(0.0, 1.0).ppf(0.5), 0.0, 0.0),
    (lambda: stats.Weibull(0.5, 1.0).pdf(0.0), INF, 0.0),
    (lambda: stats.Weibull(2.0, 1.0).pdf(0.0), 0.0, 0.0),
    (lambda: stats.Binomial(10, 0.5).pdf(5.0), 0.24609375, 1e-12),
    (lambda: stats.Binomial(10, 0.5).cdf(4.9), stats.Binomial(10, 0.5).cdf(4.0), 0.0),
    (lambda: stats.Binomial(5, 1.0).cdf(4.0), 0.0, 0.0),
    (lambda: stats.Binomial(5, 0.0).cdf(0.0), 1.0, 0.0),
    (lambda: stats.Binomial(5, 0.0).pdf(0.0), 1.0, 0.0),
    (lambda: stats.Binomial(2000, 0.5).ppf(0.9), 1029.0, 0.0),
    (lambda: stats.Binomial(2000, 0.5).ppf(0.3), 988.0, 0.0),
    (lambda: stats.Poisson(3.0).pdf(0.0), math.exp(-3.0), 1e-15),
    (lambda: stats.Poisson(3.0).cdf(2.9), stats.Poisson(3.0).cdf(2.0), 0.0),
    (lambda: stats.Bernoulli(0.3).cdf(0.5), 0.7, 0.0),
    (lambda: stats.Bernoulli(0.3).ppf(0.7), 0.0, 0.0),
    (lambda: stats.Bernoulli(0.3).ppf(0.71), 1.0, 0.0),
    (lambda: stats.Hypergeometric(10, 4, 3).pdf(0.0), 1 / 6, 1e-14),
    (lambda: stats.Hypergeometric(10, 8, 5).ppf(0.0), 0.0, 0.0),
    (lambda: stats.NegativeBinomial(2.0, 0.5).pdf(0.0), 0.25, 1e-15),
    (lambda: stats.NegativeBinomial(2.0, 0.5).ppf(0.4), 1.0, 0.0),
    # Past the running sum's 10000 terms the search goes on: 1 - (1 - p)^(k + 1) first reaches 1/2 there.
    (lambda: stats.NegativeBinomial(1.0, 1e-6).ppf(0.5), 693146.0, 0.0),
    (lambda: stats.NegativeBinomial(2.0, 1.0).pdf(0.0), 1.0, 0.0),
])
def test_fixed_values(value, expected, tol):
    got = value()
    if tol == 0.0:
        assert got == expected
    else:
        assert abs(got - expected) <= tol


def test_beta_quantile_of_zero_is_a_tiny_midpoint():
    q = stats.Beta(2.0, 3.0).ppf(0.0)
    assert 0.0 < q < 1e-12


@pytest.mark.parametrize("d,ref,x,mass", [
    (stats.Hypergeometric(2, 1, 1), ss.hypergeom(M=2, n=1, N=1), 0.0, 0.5),
    (stats.Hypergeometric(4, 2, 1), ss.hypergeom(M=4, n=2, N=1), 0.0, 0.5),
    (stats.Hypergeometric(16, 8, 1), ss.hypergeom(M=16, n=8, N=1), 1.0, 0.5),
    (stats.Hypergeometric(200, 100, 1), ss.hypergeom(M=200, n=100, N=1), 0.0, 0.5),
    (stats.Binomial(3, 0.5), ss.binom(3, 0.5), 0.0, 0.125),
    (stats.Binomial(4, 0.5), ss.binom(4, 0.5), 2.0, 0.375),
    (stats.Binomial(8, 0.5), ss.binom(8, 0.5), 4.0, 0.2734375),
])
def test_masses_that_are_representable_come_out_exact(d, ref, x, mass):
    # Small counts take their log-factorials from a table and sum them in
    # extended precision, so a mass of 0.5 is 0.5 and the quantile at 0.5 is
    # scipy's (it was 1 for Hypergeometric(2, 1, 1)).
    assert d.pdf(x) == mass
    if ref.dist.name == "hypergeom":  # its quantile sums these masses
        assert d.ppf(0.5) == float(ref.ppf(0.5))


def test_hypergeometric_cdf_never_exceeds_one():
    d = stats.Hypergeometric(10, 4, 3)
    assert 1.0 - 1e-15 <= d.cdf(3.0) <= 1.0 and d.cdf(INF) <= 1.0


# ---- parameters from 1e-3 to 1e15 ----

def _mp_log_density(cls, args, x):
    """ln of the density or mass at x in 40 digits, for parameters where
    scipy's own ln Γ differences lose digits."""
    m = mpmath
    x = m.mpf(x)
    if cls == "Gamma":
        a, rate = map(m.mpf, args)
        return a * m.log(rate) + (a - 1) * m.log(x) - rate * x - m.loggamma(a)
    if cls == "ChiSquared":
        k = m.mpf(args[0]) / 2
        return (k - 1) * m.log(x) - x / 2 - m.loggamma(k) - k * m.log(2)
    if cls == "StudentT":
        n = m.mpf(args[0])
        return (m.loggamma((n + 1) / 2) - m.loggamma(n / 2) - m.log(m.pi * n) / 2
                - (n + 1) / 2 * m.log1p(x * x / n))
    if cls == "Beta":
        a, b = map(m.mpf, args)
        return (a - 1) * m.log(x) + (b - 1) * m.log1p(-x) - m.log(m.beta(a, b))
    if cls == "Poisson":
        lam = m.mpf(args[0])
        return x * m.log(lam) - lam - m.loggamma(x + 1)
    if cls == "Binomial":
        n, p = m.mpf(args[0]), m.mpf(args[1])
        return (m.loggamma(n + 1) - m.loggamma(x + 1) - m.loggamma(n - x + 1)
                + x * m.log(p) + (n - x) * m.log1p(-p))
    if cls == "NegativeBinomial":
        r, p = map(m.mpf, args)
        return m.loggamma(x + r) - m.loggamma(x + 1) - m.loggamma(r) + r * m.log(p) + x * m.log1p(-p)
    raise ValueError(cls)


SHAPES = [1e-3, 0.1, 1.0, 7.5, 100.0, 3e3, 1e5, 1e8, 1e12, 1e15]
BETA_SHAPES = [(0.5, 0.5), (1.0, 3.0), (7.5, 1e-3), (100.0, 3.0), (100.0, 1e3), (3e3, 1e8),
               (1e5, 1e15), (1e8, 0.5), (1e8, 3.0), (1e8, 1e8), (1e12, 0.5), (1e12, 1e8), (1e15, 3.0),
               (1e8, 1e15), (1e12, 1e15)]
WIDE = ([("Gamma", (a, 2.0), ss.gamma(a, scale=0.5)) for a in SHAPES]
        + [("ChiSquared", (a,), ss.chi2(a)) for a in SHAPES]
        + [("StudentT", (a,), ss.t(a)) for a in SHAPES if a >= 1.0]
        + [("Poisson", (a,), ss.poisson(a)) for a in SHAPES]
        + [("NegativeBinomial", (a, 0.3), ss.nbinom(a, 0.3)) for a in SHAPES if a <= 1e12]
        + [("Beta", ab, ss.beta(*ab)) for ab in BETA_SHAPES]
        + [("Binomial", (n, p), ss.binom(n, p)) for n in (10, 1000, 10**5, 10**8, 10**12, 10**15)
           for p in (1e-3, 0.3, 0.5) if (n, p) != (10**15, 0.5)])
WIDE_PROBABILITIES = [0.01, 0.3, 0.5, 0.7, 0.99]


@pytest.mark.parametrize("cls,args,ref", WIDE, ids=[f"{c}{a}" for c, a, _ in WIDE])
def test_pdf_cdf_and_ppf_across_the_parameter_range(cls, args, ref):
    d = getattr(stats, cls)(*args)
    discrete = cls in ("Poisson", "NegativeBinomial", "Binomial")
    # scipy forms its densities from ln Γ differences, which lose digits past
    # about 1e6; there the 40-digit log-density stands in for it.
    accurate_scipy_density = max(args) <= 1e6
    for p in WIDE_PROBABILITIES:
        x = float(ref.ppf(p))
        if 0.0 < abs(x) < 1e-300:  # below the range of the comparison
            continue
        cdf = float(ref.cdf(x))
        if cls == "Binomial" and args[0] >= 10**12 and 0.0 < x < args[0]:
            # scipy's incomplete Beta loses the rounding of (n + 1) q (4e-9 at
            # n = 1e15): the 40-digit integral of the same function instead.
            n, pm = args[0], mpmath.mpf(args[1])
            cdf = float(beta_tails_large(1 - pm, n - x, x + 1, y=pm)[0])
        if cdf > 1e-300:
            assert d.cdf(x) == pytest.approx(cdf, rel=1e-9, abs=0.0), ("cdf", p, x)
        if accurate_scipy_density:
            density = float(ref.pmf(x) if discrete else ref.pdf(x))
        else:
            with mpmath.workdps(40):
                density = float(mpmath.exp(_mp_log_density(cls, args, x)))
        if density > 1e-300:
            assert d.pdf(x) == pytest.approx(density, rel=1e-9, abs=0.0), ("pdf", p, x)
        if abs(x) > 1e-300:
            assert d.ppf(p) == pytest.approx(x, rel=1e-9, abs=0.0), ("ppf", p)


@pytest.mark.parametrize("value,expected", [
    (lambda: stats.Binomial(10**15, 0.5).cdf(5e14), 0.5000000126157769),
    (lambda: stats.Binomial(10**15, 0.5).ppf(0.5), 5e14),
    (lambda: stats.Binomial(2**63, 0.5).ppf(0.5), 2.0**62),
    (lambda: stats.Poisson(1e12).cdf(1e12), float(ss.poisson(1e12).cdf(1e12))),
    (lambda: stats.Gamma(1e12, 1.0).cdf(1e12), float(ss.gamma(1e12).cdf(1e12))),
    (lambda: stats.ChiSquared(2e12).cdf(2e12), float(ss.chi2(2e12).cdf(2e12))),
    (lambda: stats.Beta(1e12, 1e12).cdf(0.5), 0.5),
    (lambda: stats.StudentT(1e15).cdf(1.0), float(ss.norm.cdf(1.0))),
])
def test_large_parameters_that_lost_their_digits(value, expected):
    assert value() == pytest.approx(expected, rel=1e-9)


# ---- the iterations that need more than 200 steps, and what fails ----

@pytest.mark.parametrize("ours,ref,x", [
    (stats.Gamma(1000.0, 1.0), ss.gamma(1000.0), 999.0),
    (stats.Poisson(1000.0), ss.poisson(1000.0), 1000.0),
    (stats.Binomial(100000, 0.5), ss.binom(100000, 0.5), 50000.0),
    (stats.Beta(1e4, 1e4), ss.beta(1e4, 1e4), 0.5),
    (stats.StudentT(1e5), ss.t(1e5), 0.3),
    (stats.ChiSquared(5000.0), ss.chi2(5000.0), 5010.0),
])
def test_cdfs_with_large_parameters_converge(ours, ref, x):
    assert abs(ours.cdf(x) - float(ref.cdf(x))) <= 1e-9


ALL_SEVENTEEN = [("Normal", (0.0, 1.0)), ("LogNormal", (0.0, 1.0)), ("StudentT", (3.0,)), ("Gamma", (2.0, 1.0)),
                 ("ChiSquared", (3.0,)), ("Beta", (2.0, 3.0)), ("Exponential", (1.0,)), ("Uniform", (0.0, 1.0)),
                 ("Cauchy", (0.0, 1.0)), ("Laplace", (0.0, 1.0)), ("Pareto", (2.0, 1.0)), ("Weibull", (1.5, 1.0)),
                 ("Binomial", (10, 0.5)), ("Poisson", (3.0,)), ("Bernoulli", (0.3,)),
                 ("Hypergeometric", (2, 1, 1)), ("NegativeBinomial", (2.0, 0.5))]


@pytest.mark.parametrize("cls,args", ALL_SEVENTEEN, ids=[c for c, _ in ALL_SEVENTEEN])
def test_nan_argument_gives_nan_everywhere(cls, args):
    d = getattr(stats, cls)(*args)
    assert math.isnan(d.pdf(NAN)) and math.isnan(d.cdf(NAN)) and math.isnan(d.ppf(NAN))


@pytest.mark.parametrize("df,p", [(1.0, 0.999), (1.0, 1e-4), (0.5, 0.99), (2.0, 0.99999)])
def test_student_t_quantiles_beyond_a_hundred(df, p):
    expected = float(ss.t(df).ppf(p))
    assert abs(expected) > 100
    assert stats.StudentT(df).ppf(p) == pytest.approx(expected, rel=1e-9)


def test_negative_binomial_cdf_far_in_the_tail():
    d = stats.NegativeBinomial(3.0, 0.2)
    assert d.cdf(INF) == 1.0
    assert d.pdf(INF) == 0.0  # it was NaN
    assert d.cdf(1e15) == pytest.approx(1.0, abs=1e-12)
    assert d.cdf(200.0) == pytest.approx(float(ss.nbinom(3.0, 0.2).cdf(200)), rel=1e-10)


@pytest.mark.parametrize("n", [2**62, 2**64 - 1])
def test_sample_n_beyond_memory_raises_memory_error(n):
    with raises(MemoryError):
        stats.Normal(0.0, 1.0).sample_n(n, 1)


# ---- samplers ----

class Draws:
    """The generator's uniform (U) and normal (Z) draws."""

    def __init__(self, seed):
        self.rng = Rng(seed)

    def u(self):
        return self.rng.next_f64()

    def z(self):
        return self.rng.next_normal_f64()


def marsaglia_tsang(g, shape):
    d = shape - 0.3333333333333333
    c = 1.0 / math.sqrt(9.0 * d)
    while True:
        z = g.z()
        v = 1.0 + c * z
        if v <= 0.0:
            continue
        w = v * v * v
        u = g.u()
        z2 = z * z
        if u < 1.0 + (-0.0331 * z2) * z2 or math.log(u) < 0.5 * z2 + d * ((1.0 - w) + math.log(w)):
            return d * w


def gamma_draw(g, alpha, beta):
    if alpha < 1.0:
        x = marsaglia_tsang(g, alpha + 1.0)
        return x * g.u() ** (1.0 / alpha) / beta
    return marsaglia_tsang(g, alpha) / beta


def mixture_gamma(g, shape, rate):
    if shape < 1.0:
        u = g.u()
        return u ** (1.0 / shape) * mixture_gamma(g, shape + 1.0, rate)
    return marsaglia_tsang(g, shape) / rate


def poisson_draw(g, lam):
    if lam >= 30.0:
        return ptrs_draw(g, lam)
    limit, product, count = math.exp(-lam), g.u(), 0.0
    while product > limit:
        product *= g.u()
        count += 1.0
    return count


def binomial_draw(g, n, p):
    if n <= 50:
        return float(sum(g.u() < p for _ in range(n)))
    s = min(p, 1.0 - p)
    k = binomial_inversion_draw(g, n, s) if n * s < 10.0 else btrs_draw(g, n, s)
    return float(n) - k if p > 0.5 else k


# Hoermann's transformed rejection with squeeze, from the published
# algorithms, with scipy's log mass in the acceptance test.
def ptrs_draw(g, lam):
    b = 0.931 + 2.53 * math.sqrt(lam)
    a = -0.059 + 0.02483 * b
    log_inv_alpha, v_r = math.log(1.1239 + 1.1328 / (b - 3.4)), 0.9277 - 3.6224 / (b - 2.0)
    while True:
        u, v = g.u() - 0.5, g.u()
        us = 0.5 - abs(u)
        k = math.floor((2.0 * a / us + b) * u + lam + 0.43)
        if us >= 0.07 and v <= v_r:
            return float(k)
        if k >= 0 and not (us < 0.013 and v > us) and \
                math.log(v) + log_inv_alpha - math.log(a / (us * us) + b) <= ss.poisson.logpmf(k, lam):
            return float(k)


def btrs_draw(g, n, p):
    spq = math.sqrt(n * p * (1.0 - p))
    b = 1.15 + 2.53 * spq
    a, c, v_r = -0.0873 + 0.0248 * b + 0.01 * p, n * p + 0.5, 0.92 - 4.2 / b
    alpha, m = (2.83 + 5.1 / b) * spq, math.floor((n + 1) * p)
    while True:
        u, v = g.u() - 0.5, g.u()
        us = 0.5 - abs(u)
        k = math.floor((2.0 * a / us + b) * u + c)
        if k < 0 or k > n:
            continue
        if (us >= 0.07 and v <= v_r) or \
                math.log(v * alpha / (a / (us * us) + b)) <= ss.binom.logpmf(k, n, p) - ss.binom.logpmf(m, n, p):
            return float(k)


def binomial_inversion_draw(g, n, p):
    q_n, bound = (1.0 - p) ** n, min(n, n * p + 10.0 * math.sqrt(n * p * (1.0 - p) + 1.0))
    k, mass, u = 0, q_n, g.u()
    while u > mass:
        k += 1
        if k > bound:
            k, mass, u = 0, q_n, g.u()
        else:
            u -= mass
            mass *= (n - k + 1) / k * (p / (1.0 - p))
    return float(k)


def hypergeometric_draw(g, big_n, big_k, n):
    count = 0
    for _ in range(n):
        if big_k / big_n > g.u():
            count += 1
            big_k -= 1
        big_n -= 1
    return float(count)


def negative_binomial_draw(g, r, p):
    lam = mixture_gamma(g, r, p / (1.0 - p))
    if lam >= 30.0:
        return ptrs_draw(g, lam)
    limit = math.exp(-lam)
    product, draws = 1.0, 0.0
    while True:
        product *= g.u()
        draws += 1.0
        if product <= limit:
            return draws - 1.0


def laplace_draw(g, mu, b):
    u = g.u() - 0.5
    return mu - (b * (-1.0 if u < 0.0 else 1.0)) * math.log(1.0 - 2.0 * abs(u))


def student_t_draw(g, df):
    z = g.z()
    return z / max(math.sqrt(gamma_draw(g, df / 2.0, 0.5) / df), 1e-30)


def beta_draw(g, a, b):
    x = gamma_draw(g, a, 1.0)
    y = gamma_draw(g, b, 1.0)
    return x / (x + y)


SAMPLERS = [
    ("Normal", (1.0, 2.0), lambda g: 1.0 + 2.0 * g.z()),
    ("LogNormal", (0.5, 0.3), lambda g: math.exp(0.5 + 0.3 * g.z())),
    ("Uniform", (-1.0, 3.0), lambda g: -1.0 + 4.0 * g.u()),
    ("Exponential", (2.0,), lambda g: -math.log(1.0 - g.u()) / 2.0),
    ("Cauchy", (1.0, 0.5), lambda g: 1.0 + 0.5 * math.tan(3.141592653589793 * (g.u() - 0.5))),
    ("Laplace", (1.0, 2.0), lambda g: laplace_draw(g, 1.0, 2.0)),
    ("Pareto", (3.0, 2.0), lambda g: 2.0 / (1.0 - g.u()) ** (1.0 / 3.0)),
    ("Weibull", (1.5, 2.0), lambda g: 2.0 * (-math.log(1.0 - g.u())) ** (1.0 / 1.5)),
    ("Bernoulli", (0.3,), lambda g: 1.0 if g.u() < 0.3 else 0.0),
    ("Gamma", (3.5, 2.0), lambda g: gamma_draw(g, 3.5, 2.0)),
    ("Gamma", (1.0, 1.0), lambda g: gamma_draw(g, 1.0, 1.0)),
    ("Gamma", (0.5, 1.5), lambda g: gamma_draw(g, 0.5, 1.5)),
    ("ChiSquared", (3.0,), lambda g: gamma_draw(g, 1.5, 0.5)),
    ("Beta", (0.7, 2.5), lambda g: beta_draw(g, 0.7, 2.5)),
    ("StudentT", (4.0,), lambda g: student_t_draw(g, 4.0)),
    ("StudentT", (1.0,), lambda g: student_t_draw(g, 1.0)),
    ("Poisson", (29.9,), lambda g: poisson_draw(g, 29.9)),
    ("Poisson", (30.0,), lambda g: poisson_draw(g, 30.0)),
    ("Poisson", (1e6,), lambda g: poisson_draw(g, 1e6)),
    ("Binomial", (50, 0.3), lambda g: binomial_draw(g, 50, 0.3)),
    ("Binomial", (51, 0.3), lambda g: binomial_draw(g, 51, 0.3)),
    ("Binomial", (51, 0.02), lambda g: binomial_draw(g, 51, 0.02)),
    ("Binomial", (1000, 0.9), lambda g: binomial_draw(g, 1000, 0.9)),
    ("Hypergeometric", (20, 7, 5), lambda g: hypergeometric_draw(g, 20, 7, 5)),
    ("NegativeBinomial", (2.5, 0.4), lambda g: negative_binomial_draw(g, 2.5, 0.4)),
    ("NegativeBinomial", (0.5, 0.3), lambda g: negative_binomial_draw(g, 0.5, 0.3)),
    ("NegativeBinomial", (1e4, 0.5), lambda g: negative_binomial_draw(g, 1e4, 0.5)),
]


@pytest.mark.parametrize("cls,args,draw", SAMPLERS, ids=[f"{c}{a}" for c, a, _ in SAMPLERS])
@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_draw_sequences_follow_the_generator(cls, args, draw, seed):
    d = getattr(stats, cls)(*args)
    g = Draws(seed)
    expected = [draw(g) for _ in range(7)]
    assert d.sample_n(7, seed) == expected
    assert d.sample(seed) == expected[0]


def test_sample_n_is_a_prefix_and_sample_repeats():
    d = stats.Gamma(0.8, 1.0)
    assert d.sample_n(0, 7) == []
    assert d.sample_n(1, 7) == [d.sample(7)] and d.sample(7) == d.sample(7)
    assert d.sample_n(50, 9)[:20] == d.sample_n(20, 9)


MOMENT_CASES = [
    ("Normal", (1.0, 2.0), ss.norm(1.0, 2.0)), ("LogNormal", (0.0, 0.5), ss.lognorm(0.5)),
    ("Uniform", (1.0, 3.0), ss.uniform(1.0, 2.0)), ("Exponential", (2.0,), ss.expon(scale=0.5)),
    ("Laplace", (1.0, 2.0), ss.laplace(1.0, 2.0)), ("Pareto", (5.0, 1.0), ss.pareto(5.0)),
    ("Weibull", (1.5, 2.0), ss.weibull_min(1.5, scale=2.0)), ("Gamma", (0.6, 2.0), ss.gamma(0.6, scale=0.5)),
    ("Gamma", (7.0, 1.0), ss.gamma(7.0)), ("ChiSquared", (3.0,), ss.chi2(3.0)), ("Beta", (0.7, 2.5), ss.beta(0.7, 2.5)),
    ("StudentT", (6.0,), ss.t(6.0)), ("Cauchy", (0.0, 1.0), ss.cauchy()),
    ("Poisson", (4.0,), ss.poisson(4.0)), ("Poisson", (200.0,), ss.poisson(200.0)),
    ("Binomial", (30, 0.4), ss.binom(30, 0.4)), ("Binomial", (500, 0.1), ss.binom(500, 0.1)),
    ("Bernoulli", (0.3,), ss.bernoulli(0.3)), ("Hypergeometric", (50, 20, 10), ss.hypergeom(50, 20, 10)),
    ("NegativeBinomial", (2.5, 0.4), ss.nbinom(2.5, 0.4)), ("NegativeBinomial", (0.5, 0.3), ss.nbinom(0.5, 0.3)),
]


@pytest.mark.parametrize("cls,args,ref", MOMENT_CASES, ids=[f"{c}{a}" for c, a, _ in MOMENT_CASES])
def test_draws_have_the_distributions_moments(cls, args, ref):
    n = 100_000
    x = np.array(getattr(stats, cls)(*args).sample_n(n, 2024))
    if cls == "Cauchy":
        assert abs(np.median(x) - ref.median()) < 0.05
        return
    mean, var = (float(v) for v in ref.stats(moments="mv"))
    assert abs(x.mean() - mean) < 5 * math.sqrt(var / n)
    assert x.var(ddof=1) == pytest.approx(var, rel=0.05)


def test_negative_binomial_draws_grow_past_the_underflow_of_its_poisson_stage():
    x = np.array(stats.NegativeBinomial(2000.0, 0.2).sample_n(2000, 3))
    assert x.mean() == pytest.approx(8000.0, rel=0.02)


@pytest.mark.parametrize("d,expected", [
    (stats.Hypergeometric(10, 4, 10), 4.0), (stats.Hypergeometric(10, 0, 5), 0.0), (stats.Hypergeometric(10, 4, 0), 0.0),
    (stats.Bernoulli(0.0), 0.0), (stats.Bernoulli(1.0), 1.0), (stats.NegativeBinomial(2.0, 1.0), 0.0),
])
def test_draws_forced_by_the_parameters(d, expected):
    assert set(d.sample_n(200, 5)) == {expected}


def chi_square_p(x, ref, cells=40):
    """Chi-square p of integer draws against ref's cdf over cells cut at the
    normal quantiles (scipy's Poisson ppf fails at 1e12), merged until each
    expects 20 draws."""
    z = ss.norm.ppf(np.linspace(0.0, 1.0, cells + 1)[1:-1])
    tops = np.unique(np.floor(ref.mean() + ref.std() * z))
    mass = np.diff(np.concatenate([[0.0], ref.cdf(tops), [1.0]]))
    merged_tops, merged_mass, acc = [], [], 0.0
    for top, m in zip(list(tops) + [np.inf], mass):
        acc += m
        if acc * x.size >= 20:
            merged_tops.append(top), merged_mass.append(acc)
            acc = 0.0
    merged_mass[-1] += acc
    merged_tops[-1] = np.inf
    counts = np.bincount(np.searchsorted(merged_tops, x), minlength=len(merged_tops))
    expected = np.array(merged_mass) * x.size
    return ss.chi2.sf(((counts - expected) ** 2 / expected).sum(), len(expected) - 1)


# Above the counting bounds: inversion (n p below 10), transformed rejection,
# and the count of failures for p above one half.
@pytest.mark.parametrize("cls,args,ref", [
    ("Binomial", (51, 0.02), ss.binom(51, 0.02)), ("Binomial", (100, 0.3), ss.binom(100, 0.3)),
    ("Binomial", (1000, 0.01), ss.binom(1000, 0.01)), ("Binomial", (10**6, 0.99), ss.binom(10**6, 0.99)),
    ("Poisson", (30.0,), ss.poisson(30.0)), ("Poisson", (500.0,), ss.poisson(500.0)),
    ("Poisson", (1e12,), ss.poisson(1e12)),
], ids=lambda v: str(v) if not hasattr(v, "dist") else "")
def test_draws_follow_the_mass(cls, args, ref):
    x = np.array(getattr(stats, cls)(*args).sample_n(200_000, 120))
    # One fixed seed: an exact sampler passes with probability 1 - 1e-6.
    assert chi_square_p(x, ref) > 1e-6


# Narrow mixtures (a Poisson stage near 1000, where a rounded normal in its
# place misses the skew by 12 standard errors at this size) and wide ones.
@pytest.mark.parametrize("r,p", [(1e6, 0.999), (1e5, 0.99), (1e4, 0.9), (2.5, 0.01), (50.0, 0.5), (0.7, 0.02)])
@pytest.mark.parametrize("seed", [1, 2])
def test_negative_binomial_draws_follow_the_mass(r, p, seed):
    x = np.array(stats.NegativeBinomial(r, p).sample_n(1_000_000, seed))
    ref = ss.nbinom(r, p)
    assert chi_square_p(x, ref) > 1e-6
    skew = float(ref.stats(moments="s"))
    if skew < 0.1:  # near normal: the sample skew's standard error is sqrt(6 / n)
        assert abs(ss.skew(x) - skew) < 5 * math.sqrt(6 / x.size)


def test_draws_at_extreme_parameters():
    assert stats.Poisson(1e300).sample_n(100, 3) == [1e300] * 100
    x = np.array(stats.Binomial(2**62, 0.5).sample_n(2000, 3))
    assert np.all(x == np.floor(x)) and abs(x.mean() - 2.0**61) < 5 * 2.0**30 / math.sqrt(x.size)
    assert x.std() == pytest.approx(2.0**30, rel=0.1)
    assert [math.copysign(1.0, v) for v in stats.Binomial(2**62, 1e-300).sample_n(100, 3)] == [1.0] * 100
    assert set(stats.Binomial(2**64 - 1, 1.0).sample_n(10, 3)) == {2.0**64}
    assert set(stats.Binomial(51, 0.0).sample_n(10, 3)) == {0.0}


@pytest.mark.parametrize("d", [stats.Poisson(30.0), stats.Binomial(60, 0.02), stats.Binomial(60, 0.98)])
def test_draws_above_the_counting_bounds_stay_in_the_support(d):
    x = d.sample_n(5000, 11)
    assert all(v >= 0 and v == math.floor(v) for v in x)
    if d.mean() > 50:
        assert max(x) <= 60




def test_hypergeometric_with_a_billion_draws_takes_one_normal():
    big_n, big_k, n = 10**12, 3 * 10**11, 10**9
    mean = n * big_k / big_n
    std = math.sqrt(mean * (1 - big_k / big_n) * (big_n - n) / (big_n - 1))
    x = np.array(stats.Hypergeometric(big_n, big_k, n).sample_n(4000, 5))
    assert np.all(x == np.floor(x))
    assert abs(x.mean() - mean) < 5 * std / math.sqrt(x.size)
    assert x.std() == pytest.approx(std, rel=0.05)
