"""Hypothesis tests, effect sizes, corrections, intervals and survival analysis of `stats`."""
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats

from conftest import raises
from dizidoda import _native
from helpers import erf_approximation_two_sided_p, require

stats = _native.stats
Tensor = _native.Tensor
NAN = float("nan")


def normal_sample(seed, n, shift=0.0, scale=1.0):
    return (np.random.default_rng(seed).normal(shift, scale, n)).tolist()


SAMPLE_PAIRS = [
    pytest.param(normal_sample(1, 30), normal_sample(2, 45, 0.4, 2.0), id="unequal"),
    pytest.param(normal_sample(3, 8), normal_sample(4, 5, -1.0), id="small"),
    pytest.param(normal_sample(5, 200, 3.0), normal_sample(6, 150, 3.1, 0.5), id="large"),
]


# ---- hypothesis tests against scipy ----

@pytest.mark.parametrize("x,y", SAMPLE_PAIRS)
def test_welch_t_test(x, y):
    got = stats.ttest_ind(x, y)
    want = scipy.stats.ttest_ind(x, y, equal_var=False)
    assert list(got) == ["statistic", "p_value", "df"]
    assert got["statistic"] == pytest.approx(want.statistic, rel=1e-12)
    assert got["p_value"] == pytest.approx(want.pvalue, rel=1e-8, abs=1e-14)
    assert got["df"] == pytest.approx(want.df, rel=1e-12)


@pytest.mark.parametrize("x,mu", [(normal_sample(7, 20), 0.3), (normal_sample(8, 4, 5.0), 4.0)])
def test_one_sample_t_test(x, mu):
    got = stats.ttest_1samp(x, mu)
    want = scipy.stats.ttest_1samp(x, mu)
    assert got["statistic"] == pytest.approx(want.statistic, rel=1e-12)
    assert got["p_value"] == pytest.approx(want.pvalue, rel=1e-8)
    assert got["df"] == len(x) - 1


@pytest.mark.parametrize("observed,expected", [
    ([10.0, 20.0], [15.0, 15.0]),
    ([18.0, 22.0, 31.0, 29.0], [25.0, 25.0, 25.0, 25.0]),
    ([5.0, 7.0, 9.0], [6.0, 7.5, 7.5]),
])
def test_chi_square_goodness_of_fit(observed, expected):
    got = stats.chi2_test(observed, expected)
    want = scipy.stats.chisquare(observed, expected)
    assert got["statistic"] == pytest.approx(want.statistic, rel=1e-12)
    assert got["p_value"] == pytest.approx(want.pvalue, rel=1e-9)
    assert got["df"] == len(observed) - 1


@pytest.mark.parametrize("groups", [
    [normal_sample(9, 10), normal_sample(10, 12, 0.5), normal_sample(11, 7, -0.2)],
    [[1.0, 2.0, 3.0], [2.0, 4.0, 6.0, 8.0]],
])
def test_one_way_anova(groups):
    got = stats.anova_oneway(groups)
    want = scipy.stats.f_oneway(*groups)
    assert got["statistic"] == pytest.approx(want.statistic, rel=1e-12)
    assert got["p_value"] == pytest.approx(want.pvalue, rel=1e-9)
    assert got["df"] == len(groups) - 1


def test_anova_of_constant_groups():
    # Equal constant groups carry no evidence either way, as scipy reports.
    equal = stats.anova_oneway([[1.0, 1.0], [1.0, 1.0]])
    assert math.isnan(equal["statistic"]) and math.isnan(equal["p_value"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert math.isnan(scipy.stats.f_oneway([1.0, 1.0], [1.0, 1.0]).pvalue)
    distinct = stats.anova_oneway([[1.0, 1.0], [2.0, 2.0]])
    assert (distinct["statistic"], distinct["p_value"]) == (math.inf, 0.0)
    # Groups whose sums round (0.1 + 0.1 + 0.1 > 0.3) are constant all the same.
    assert math.isnan(stats.anova_oneway([[0.1, 0.1, 0.1], [0.1, 0.1]])["statistic"])
    assert stats.anova_oneway([[0.1, 0.1, 0.1], [0.2, 0.2]])["statistic"] == math.inf


# ---- NIST's certified one-way layouts ----

def smls(base, pairs):
    """SmLs01-09: nine groups, each its centre then `pairs` pairs of values 0.1 below and above it."""
    return [[float(f"{base}.{c}")] + [float(f"{base}.{c + d}") for _ in range(pairs) for d in (-1, 1)]
            for c in (4, 3, 5, 3, 5, 3, 5, 3, 5)]


SILVER = [  # AtmWtAg: the atomic weight of silver by two instruments
    [107.8681568, 107.8681465, 107.8681572, 107.8681785, 107.8681446, 107.8681903, 107.8681526, 107.8681494,
     107.8681616, 107.8681587, 107.8681519, 107.8681486, 107.8681419, 107.8681569, 107.8681508, 107.8681672,
     107.8681385, 107.8681518, 107.8681662, 107.8681424, 107.8681360, 107.8681333, 107.8681610, 107.8681477],
    [107.8681079, 107.8681344, 107.8681513, 107.8681197, 107.8681604, 107.8681385, 107.8681642, 107.8681365,
     107.8681151, 107.8681082, 107.8681517, 107.8681448, 107.8681198, 107.8681482, 107.8681334, 107.8681609,
     107.8681101, 107.8681512, 107.8681469, 107.8681360, 107.8681254, 107.8681261, 107.8681450, 107.8681368],
]
SILICON = [  # SiRstv: the resistivity of a silicon wafer by five instruments
    [196.3052, 196.1240, 196.1890, 196.2569, 196.3403],
    [196.3042, 196.3825, 196.1669, 196.3257, 196.0422],
    [196.1303, 196.2005, 196.2889, 196.0343, 196.1811],
    [196.2795, 196.1748, 196.1494, 196.1485, 195.9885],
    [196.2119, 196.1051, 196.1850, 196.0052, 196.2090],
]

# name: (groups, certified F, how far the exact F of the values as read may
# lie from it: the decimal data of SmLs07-09 are far from their doubles).
CERTIFIED_LAYOUTS = {
    **{f"SmLs0{3 * i + j + 1}": (smls(base, pairs), 2 * pairs + 1, 1e-3 if i == 2 else 1e-10)
       for i, base in enumerate(["1", "1000000", "1000000000000"]) for j, pairs in enumerate([10, 100, 1000])},
    "AtmWtAg": (SILVER, 15.9467335677930, 1e-10),
    "SiRstv": (SILICON, 1.18046237440255, 1e-10),
}


def exact_mean(values):
    return sum(values, Fraction(0)) / len(values)


def exact_squares(values, centre):
    return sum(((v - centre) ** 2 for v in values), Fraction(0))


@pytest.mark.parametrize("name", CERTIFIED_LAYOUTS)
def test_one_way_layouts_keep_the_digits_of_the_values(name):
    groups, certified_f, distance = CERTIFIED_LAYOUTS[name]
    exact = [[Fraction(v) for v in g] for g in groups]
    values = [v for g in exact for v in g]
    n, k = len(values), len(groups)
    grand = exact_mean(values)
    between = sum(len(g) * (exact_mean(g) - grand) ** 2 for g in exact)
    within = sum(exact_squares(g, exact_mean(g)) for g in exact)
    total = exact_squares(values, grand)
    f = between / (k - 1) / (within / (n - k))
    assert float(f) == pytest.approx(certified_f, rel=distance)
    assert stats.anova_oneway(groups)["statistic"] == pytest.approx(float(f), rel=1e-10, abs=0)
    assert stats.eta_squared(groups) == pytest.approx(float(between / total), rel=1e-10, abs=0)
    ms_within = within / (n - k)
    omega = (between - (k - 1) * ms_within) / (total + ms_within)
    assert stats.omega_squared(groups) == pytest.approx(float(omega), rel=1e-10, abs=0)


@pytest.mark.parametrize("name", CERTIFIED_LAYOUTS)
def test_two_sample_measures_keep_the_digits_of_the_values(name):
    x, y = CERTIFIED_LAYOUTS[name][0][:2]
    ex, ey = [Fraction(v) for v in x], [Fraction(v) for v in y]
    mx, my = exact_mean(ex), exact_mean(ey)
    vx, vy = exact_squares(ex, mx) / (len(x) - 1), exact_squares(ey, my) / (len(y) - 1)
    pooled = ((len(x) - 1) * vx + (len(y) - 1) * vy) / (len(x) + len(y) - 2)
    both = ex + ey
    spread = exact_squares(both, exact_mean(both)) / len(both)
    close = {"rel": 1e-10, "abs": 0}
    assert stats.ttest_ind(x, y)["statistic"] == pytest.approx(float(mx - my) / math.sqrt(vx / len(x) + vy / len(y)),
                                                               **close)
    assert stats.ttest_1samp(x, y[0])["statistic"] == pytest.approx(float(mx - ey[0]) / math.sqrt(vx / len(x)),
                                                                    **close)
    assert stats.cohens_d(x, y) == pytest.approx(float(mx - my) / math.sqrt(pooled), **close)
    assert stats.glass_delta(x, y) == pytest.approx(float(mx - my) / math.sqrt(vy), **close)
    share = math.sqrt(len(x) * len(y)) / len(both)
    assert stats.point_biserial([True] * len(x) + [False] * len(y), x + y) == \
        pytest.approx(float(mx - my) / math.sqrt(spread) * share, **close)
    # The interval's ends are the mean plus and minus the half-width, rounded once.
    interval = stats.ci_mean(x, 0.95)
    half = Fraction(scipy.stats.t.ppf(0.975, len(x) - 1) * math.sqrt(vx / len(x)))
    for got, want in [(interval["lower"], mx - half), (interval["upper"], mx + half)]:
        assert abs(got - float(want)) <= max(2 * math.ulp(float(want)), 1e-10 * half)


@pytest.mark.parametrize("x,y", SAMPLE_PAIRS)
def test_mann_whitney_u_without_ties(x, y):
    got = stats.mann_whitney_u(x, y)
    want = scipy.stats.mannwhitneyu(x, y, use_continuity=False, method="asymptotic")
    assert got["statistic"] == want.statistic
    # The normal tail comes from a 7-digit erf approximation.
    assert got["p_value"] == pytest.approx(want.pvalue, abs=3e-7)
    assert got["df"] is None


def test_mann_whitney_u_ranks_ties():
    # The two 2s share rank 2.5: R_x = 3.5, U = 0.5 (U of x, not the smaller U).
    assert stats.mann_whitney_u([1.0, 2.0], [2.0, 3.0])["statistic"] == 0.5
    assert stats.mann_whitney_u([3.0, 4.0], [1.0, 2.0])["statistic"] == 4.0
    assert stats.mann_whitney_u([1.0], [1.0])["p_value"] == pytest.approx(0.999999999, abs=1e-15)
    # Infinities have their place in the order.
    assert stats.mann_whitney_u([-math.inf, 1.0], [math.inf])["statistic"] == 0.0


# ---- p-values far below 1e-16 ----

def dataset_groups(loader, feature):
    datasets = require("sklearn.datasets")
    data = getattr(datasets, loader)()
    return [data.data[data.target == k, feature].tolist() for k in np.unique(data.target)]


def iris(feature):
    return dataset_groups("load_iris", feature)


def cancer(feature):
    return dataset_groups("load_breast_cancer", feature)


def chi2_sf(observed, expected):
    return scipy.stats.chisquare(observed, expected).pvalue


# (our p-value, scipy's): species of iris, benign and malignant tumours, and
# synthetic samples far apart; scipy reads between 1e-17 and 1e-200 on them.
@pytest.mark.parametrize("case", [
    lambda: (stats.ttest_ind(*iris(0)[:2]), scipy.stats.ttest_ind(*iris(0)[:2], equal_var=False).pvalue),
    lambda: (stats.ttest_ind(*cancer(2)), scipy.stats.ttest_ind(*cancer(2), equal_var=False).pvalue),
    lambda: (stats.ttest_1samp(normal_sample(12, 60, 10.0), 0.0),
             scipy.stats.ttest_1samp(normal_sample(12, 60, 10.0), 0.0).pvalue),
    lambda: (stats.anova_oneway(iris(2)), scipy.stats.f_oneway(*iris(2)).pvalue),
    lambda: (stats.anova_oneway(iris(1)), scipy.stats.f_oneway(*iris(1)).pvalue),
    lambda: (stats.anova_oneway(cancer(0)), scipy.stats.f_oneway(*cancer(0)).pvalue),
    lambda: (stats.chi2_test([900.0, 100.0], [500.0, 500.0]), chi2_sf([900.0, 100.0], [500.0, 500.0])),
    lambda: (stats.chi2_test([400.0, 100.0, 90.0, 110.0], [175.0] * 4),
             chi2_sf([400.0, 100.0, 90.0, 110.0], [175.0] * 4)),
], ids=["t-iris", "t-cancer", "t-one-sample", "anova-iris-petal", "anova-iris-sepal", "anova-cancer",
        "chi2-df1", "chi2-df3"])
def test_tiny_p_values_keep_their_digits(case):
    got, want = case()
    assert want < 1e-16
    assert got["p_value"] == pytest.approx(want, rel=1e-10, abs=0)


@pytest.mark.parametrize("nx,ny", [(40, 60), (500, 500), (3, 4)])
def test_mann_whitney_tail_of_separated_samples(nx, ny):
    # U = 0; the p-value is the erf approximation's tail itself, which follows
    # the normal tail to 1 % at z = 8.4 (p = 3e-17) and 12 % at z = 27 (1e-165).
    x, y = [float(v) for v in range(nx)], [float(v) for v in range(1000, 1000 + ny)]
    got = stats.mann_whitney_u(x, y)
    z = nx * ny / 2 / math.sqrt(nx * ny * (nx + ny + 1) / 12)
    assert got["statistic"] == 0.0
    assert got["p_value"] == pytest.approx(erf_approximation_two_sided_p(z), rel=1e-12, abs=0)
    assert got["p_value"] == pytest.approx(2 * scipy.stats.norm.sf(z), rel=0.15, abs=0)


def old_normal_p(z):
    """2 (1 - Phi) exactly as it was formed through 1 - erf."""
    u = z / math.sqrt(2.0)
    t = 1.0 / (1.0 + 0.3275911 * u)
    poly = (0.254829592 * t - 0.284496736 * t * t + 1.421413741 * t * t * t
            - 1.453152027 * t * t * t * t + 1.061405429 * t * t * t * t * t)
    return 2.0 * (1.0 - 0.5 * (1.0 + (1.0 - poly * math.exp(-u * u))))


@pytest.mark.parametrize("x,y", SAMPLE_PAIRS)
def test_ordinary_p_values_are_one_minus_the_cdf_to_its_rounding(x, y):
    # The upper tail taken directly differs from 1 - F only by the rounding
    # of F near 1: a few units in the last place of 1.
    close = {"abs": 2.0 ** -51, "rel": 0}
    t = stats.ttest_ind(x, y)
    assert t["p_value"] == pytest.approx(2 * (1 - stats.StudentT(t["df"]).cdf(abs(t["statistic"]))), **close)
    one = stats.ttest_1samp(x, 0.1)
    assert one["p_value"] == pytest.approx(2 * (1 - stats.StudentT(one["df"]).cdf(abs(one["statistic"]))), **close)
    u = stats.mann_whitney_u(x, y)
    nx, ny = len(x), len(y)
    z = abs(u["statistic"] - nx * ny / 2) / math.sqrt(nx * ny * (nx + ny + 1) / 12)
    assert u["p_value"] == pytest.approx(old_normal_p(z), **close)
    groups = [x, y, [v + 0.3 for v in x[:5]]]
    a = stats.anova_oneway(groups)
    d2 = sum(map(len, groups)) - 3
    share = a["statistic"] * 2 / (a["statistic"] * 2 + d2)
    assert a["p_value"] == pytest.approx(1 - stats.Beta(1.0, d2 / 2).cdf(share), abs=1e-15, rel=0)
    observed = [abs(v) * 10 + 5 for v in x[:6]]
    c = stats.chi2_test(observed, [sum(observed) / 6] * 6)
    assert c["p_value"] == pytest.approx(1 - stats.ChiSquared(5.0).cdf(c["statistic"]), abs=1e-15, rel=0)


@pytest.mark.parametrize("x,y", SAMPLE_PAIRS)
def test_two_sample_ks(x, y):
    got = stats.ks_2samp(x, y)
    want = scipy.stats.ks_2samp(x, y, method="asymp")
    assert got["statistic"] == pytest.approx(want.statistic, rel=1e-12)
    # Both are the asymptotic Kolmogorov tail, ours with the small-sample
    # correction of lambda.
    assert got["p_value"] == pytest.approx(want.pvalue, abs=0.05)
    assert got["df"] is None


@pytest.mark.parametrize("x", [[1.0, 2.0], [1.0], [1.0, 2.0, 3.0], [1.0] * 1000],
                         ids=["two", "one", "three", "constant"])
def test_ks_of_identical_samples_is_zero(x):
    # Identical samples have identical empirical distribution functions.
    got = stats.ks_2samp(x, list(x))
    assert got["statistic"] == 0.0 and got["p_value"] == 1.0


def ks_sample(seed, n, ties):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 6, n).astype(float) if ties else rng.normal(0.0, 1.0, n)).tolist()


@pytest.mark.parametrize("seed,nx,ny,ties", [
    (1, 40, 55, True), (2, 7, 3, True), (3, 300, 300, True), (4, 25, 60, False), (5, 1, 9, True),
])
def test_ks_statistic_matches_scipy_with_and_without_ties(seed, nx, ny, ties):
    x, y = ks_sample(seed, nx, ties), ks_sample(seed + 100, ny, ties)
    assert stats.ks_2samp(x, y)["statistic"] == pytest.approx(scipy.stats.ks_2samp(x, y).statistic, rel=1e-12)


@pytest.mark.parametrize("call,df", [
    (lambda: stats.ttest_ind([1.0, 1.0], [2.0, 2.0]), 2.0),
    (lambda: stats.ttest_1samp([5.0, 5.0, 5.0], 0.0), 2.0),
    # 0.1 + 0.1 + 0.1 rounds above 0.3: the spread is still exactly 0.
    (lambda: stats.ttest_ind([0.1, 0.1, 0.1], [0.2, 0.2]), 3.0),
    (lambda: stats.ttest_1samp([0.1, 0.1, 0.1], 0.5), 2.0),
])
def test_t_tests_of_constant_samples(call, df):
    assert call() == {"statistic": 0.0, "p_value": 1.0, "df": df}


# ---- effect sizes ----

def pooled_d(a, b):
    a, b = np.asarray(a), np.asarray(b)
    sp = ((len(a) - 1) * a.var(ddof=1) + (len(b) - 1) * b.var(ddof=1)) / (len(a) + len(b) - 2)
    return (a.mean() - b.mean()) / math.sqrt(sp)


@pytest.mark.parametrize("x,y", SAMPLE_PAIRS)
def test_standardised_mean_differences(x, y):
    d = pooled_d(x, y)
    assert stats.cohens_d(x, y) == pytest.approx(d, rel=1e-12)
    assert stats.hedges_g(x, y) == pytest.approx(d * (1 - 3 / (4 * (len(x) + len(y)) - 9)), rel=1e-12)
    assert stats.glass_delta(x, y) == pytest.approx((np.mean(x) - np.mean(y)) / np.std(y, ddof=1), rel=1e-12)


@pytest.mark.parametrize("groups", [
    [normal_sample(12, 6), normal_sample(13, 9, 1.0), normal_sample(14, 4, -0.5)],
    [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]],
])
def test_eta_and_omega_squared(groups):
    values = np.concatenate(groups)
    grand = values.mean()
    between = sum(len(g) * (np.mean(g) - grand) ** 2 for g in groups)
    within = sum(((np.asarray(g) - np.mean(g)) ** 2).sum() for g in groups)
    total = ((values - grand) ** 2).sum()
    ms_within = within / (len(values) - len(groups))
    assert stats.eta_squared(groups) == pytest.approx(between / total, rel=1e-12)
    omega = (between - (len(groups) - 1) * ms_within) / (total + ms_within)
    assert stats.omega_squared(groups) == pytest.approx(omega, rel=1e-10)


def test_point_biserial_matches_pearson():
    flags = [bool(v) for v in np.random.default_rng(15).integers(0, 2, 40)]
    values = normal_sample(16, 40)
    want = scipy.stats.pointbiserialr(flags, values).statistic
    assert stats.point_biserial(flags, values) == pytest.approx(want, rel=1e-12)
    assert stats.point_biserial([np.True_, np.False_], [1.0, 2.0]) == stats.point_biserial([True, False], [1.0, 2.0])


def test_association_effect_sizes():
    table = [[12.0, 5.0, 9.0], [3.0, 14.0, 7.0]]
    chi2 = scipy.stats.chi2_contingency(table, correction=False).statistic
    assert stats.cramers_v(table) == pytest.approx(math.sqrt(chi2 / (sum(map(sum, table)) * 1)), rel=1e-12)
    assert stats.cramers_v([[10.0, 0.0], [0.0, 10.0]]) == pytest.approx(1.0)
    observed, expected = [10.0, 20.0, 5.0], [15.0, 15.0, 0.0]
    # The cell with expectation 0 is left out, counts and all.
    assert stats.cohens_w(observed, expected) == pytest.approx(math.sqrt((25 / 15 + 25 / 15) / 30), rel=1e-12)


@pytest.mark.parametrize("call", [
    lambda: stats.cohens_d([1.0, 1.0], [5.0, 5.0]),
    lambda: stats.cohens_d([0.1, 0.1, 0.1], [0.2, 0.2]),
    lambda: stats.glass_delta([1.0, 3.0], [2.0, 2.0]),
    lambda: stats.eta_squared([[1.0, 1.0], [1.0, 1.0]]),
    lambda: stats.omega_squared([[1.0], [2.0]]),
    lambda: stats.point_biserial([True, False], [3.0, 3.0]),
    lambda: stats.cohens_w([0.0, 0.0], [1.0, 1.0]),
])
def test_degenerate_spreads_give_zero(call):
    assert call() == 0.0


# ---- corrections and intervals ----

@pytest.mark.parametrize("p", [
    [0.01, 0.04, 0.03, 0.005],
    [0.9, 0.95],
    [0.2],
    [0.0, -0.0, 1.0, 0.5],
    np.random.default_rng(17).uniform(0, 0.2, 25).tolist(),
])
def test_corrections_match_statsmodels(p):
    multipletests = require("statsmodels.stats.multitest").multipletests
    assert stats.bonferroni(p) == pytest.approx(multipletests(p, method="bonferroni")[1].tolist(), rel=1e-12)
    assert stats.benjamini_hochberg(p) == pytest.approx(multipletests(p, method="fdr_bh")[1].tolist(), rel=1e-12)


@pytest.mark.parametrize("data,confidence", [
    ([1.0, 2.0, 3.0], 0.95),
    (normal_sample(18, 50), 0.9),
    # t* beyond 100 (about 636.6): the quantile's bracket widens to reach it.
    ([1.0, 2.0], 0.999),
])
def test_ci_mean_matches_t_interval(data, confidence):
    got = stats.ci_mean(data, confidence)
    lo, hi = scipy.stats.t.interval(confidence, len(data) - 1, loc=np.mean(data), scale=scipy.stats.sem(data))
    assert list(got) == ["lower", "upper", "estimate", "confidence"]
    assert (got["lower"], got["upper"]) == pytest.approx((lo, hi), rel=1e-9)
    assert got["estimate"] == pytest.approx(np.mean(data)) and got["confidence"] == confidence


@pytest.mark.parametrize("successes,total", [(3, 10), (0, 10), (10, 10), (57, 200)])
def test_ci_proportion_matches_wald(successes, total):
    confint = require("statsmodels.stats.proportion").proportion_confint
    got = stats.ci_proportion(successes, total, 0.95)
    lo, hi = confint(successes, total, alpha=0.05, method="normal")
    # The normal quantile is a rational approximation (relative error ~1e-9).
    assert (got["lower"], got["upper"]) == pytest.approx((max(lo, 0.0), min(hi, 1.0)), rel=1e-8, abs=1e-9)
    assert got["estimate"] == successes / total


# ---- survival ----

def survival_data(seed, n):
    rng = np.random.default_rng(seed)
    times = rng.exponential(5.0, n).round(2)  # with ties
    events = rng.uniform(size=n) < 0.7
    return times.tolist(), [bool(e) for e in events]


def test_kaplan_meier_small_table():
    got = stats.kaplan_meier([1.0, 2.0, 2.0, 3.0], [True, True, False, True])
    assert list(got) == ["times", "survival_prob", "at_risk", "events", "ci_lower", "ci_upper"]
    assert got["times"] == [1.0, 2.0, 3.0]
    assert got["at_risk"] == [4, 3, 1] and got["events"] == [1, 1, 1]
    assert got["survival_prob"] == pytest.approx([0.75, 0.5, 0.0])
    # Everyone at risk has the event at the end: both band ends close at 0.
    assert (got["ci_lower"][-1], got["ci_upper"][-1]) == (0.0, 0.0)
    assert stats.kaplan_meier([1.0, 2.0], [False, False]) == {k: [] for k in got}


# The larger size takes the linear-time sort of the times.
@pytest.mark.parametrize("n,distinct", [(120, 30), (6000, 900)])
def test_kaplan_meier_matches_statsmodels(n, distinct):
    sm = require("statsmodels.api")
    times = (np.random.default_rng(19).integers(-5, distinct, n) / 4.0).tolist()
    events = [bool(e) for e in np.random.default_rng(20).uniform(size=n) < 0.6]
    got = stats.kaplan_meier(times, events)
    sf = sm.SurvfuncRight(np.array(times), np.array(events, dtype=float))
    keep = sf.n_events > 0
    assert got["times"] == sf.surv_times[keep].tolist()
    assert got["at_risk"] == sf.n_risk[keep].astype(int).tolist()
    assert got["survival_prob"] == pytest.approx(sf.surv_prob[keep].tolist(), rel=1e-12)
    # statsmodels leaves the band undefined once S reaches 0; ours closes it at 0.
    defined = keep & (sf.surv_prob > 0)
    half = 1.96 * sf.surv_prob_se[defined]
    band = np.clip(sf.surv_prob[defined] - half, 0, 1), np.clip(sf.surv_prob[defined] + half, 0, 1)
    n = int(defined.sum())
    assert got["ci_lower"][:n] == pytest.approx(band[0].tolist(), abs=1e-12)
    assert got["ci_upper"][:n] == pytest.approx(band[1].tolist(), abs=1e-12)
    assert all(v == 0.0 for v in got["ci_lower"][n:] + got["ci_upper"][n:])


@pytest.mark.parametrize("n1,n2", [(60, 45), (3000, 2500)])
def test_log_rank_matches_statsmodels(n1, n2):
    survfunc = require("statsmodels.duration.survfunc")
    t1, e1 = survival_data(21, n1)
    t2, e2 = survival_data(22, n2)
    t2 = [t * 1.6 for t in t2]
    got = stats.log_rank_test(t1, e1, t2, e2)
    chisq, p_value = survfunc.survdiff(np.array(t1 + t2), np.array(e1 + e2, dtype=float),
                                       np.array([0] * len(t1) + [1] * len(t2)))
    assert got["statistic"] == pytest.approx(chisq, rel=1e-10)
    assert got["p_value"] == pytest.approx(p_value, rel=1e-8)


def test_survival_tiny_p_values_keep_their_digits():
    # Two groups whose times barely overlap, and a hazard that a covariate
    # sets to within a few per cent.
    rng = np.random.default_rng(24)
    t1, t2 = rng.exponential(1.0, 200).tolist(), rng.exponential(30.0, 200).tolist()
    events = [True] * 200
    rank = stats.log_rank_test(t1, events, t2, events)
    assert rank["p_value"] == pytest.approx(scipy.stats.chi2.sf(rank["statistic"], 1), rel=1e-10, abs=0)
    assert rank["p_value"] < 1e-30
    x = rng.normal(size=(400, 1))
    times = rng.exponential(1.0 / np.exp(2.0 * x[:, 0]))
    cox = stats.cox_ph(times.tolist(), [True] * 400, Tensor(x.tolist()))
    z = cox["coefficients"][0] / cox["std_errors"][0]
    assert cox["p_values"][0] < 1e-30
    assert cox["p_values"][0] == pytest.approx(erf_approximation_two_sided_p(abs(z)), rel=1e-12, abs=0)


@pytest.mark.parametrize("group1,group2", [
    (([1.0, 2.0, 3.0], [True, False, True]), ([1.0, 2.0, 3.0], [True, False, True])),
    (([1.0], [False]), ([5.0, 6.0], [False, False])),
], ids=["identical", "no-events"])
def test_log_rank_without_evidence(group1, group2):
    assert stats.log_rank_test(*group1, *group2) == {"statistic": 0.0, "p_value": 1.0}


def harrell_concordance(times, events, risk):
    """Pairs ordered by an observed event: concordant when the earlier one has the higher risk."""
    concordant = pairs = 0.0
    for i in range(len(times)):
        if not events[i]:
            continue
        later = times > times[i]
        pairs += later.sum()
        concordant += (risk[i] > risk[later]).sum() + 0.5 * (risk[i] == risk[later]).sum()
    return concordant / pairs


def test_cox_matches_statsmodels_without_ties():
    hazard = require("statsmodels.duration.hazard_regression")
    rng = np.random.default_rng(23)
    n = 150
    x = rng.normal(size=(n, 2))
    times = rng.exponential(1.0 / np.exp(x @ np.array([0.8, -0.5])))
    events = rng.uniform(size=n) < 0.8
    got = stats.cox_ph(times.tolist(), [bool(e) for e in events], Tensor(x.tolist()))
    fit = hazard.PHReg(times, x, status=events.astype(float), ties="breslow").fit()
    assert list(got) == ["coefficients", "std_errors", "hazard_ratios", "p_values", "log_likelihood", "concordance"]
    assert got["coefficients"] == pytest.approx(fit.params.tolist(), rel=1e-5)
    assert got["std_errors"] == pytest.approx(fit.bse.tolist(), rel=1e-5)
    assert got["hazard_ratios"] == pytest.approx(np.exp(fit.params).tolist(), rel=1e-5)
    assert got["p_values"] == pytest.approx(fit.pvalues.tolist(), rel=1e-4, abs=1e-7)
    assert got["log_likelihood"] == pytest.approx(fit.llf, rel=1e-8)
    risk = x @ np.array(got["coefficients"])
    assert got["concordance"] == pytest.approx(harrell_concordance(times, events, risk), rel=1e-12)


def cox_covariates(collinear):
    rng = np.random.default_rng(5)
    x1, x2, x3 = rng.normal(size=(3, 200))
    times = rng.exponential(1.0 / np.exp(0.5 * x1 - 0.3 * x3))
    events = rng.uniform(size=200) < 0.8
    # Two covariates that differ by 1e-4 of a third: their information is
    # nearly singular, yet positive definite.
    x = np.column_stack([x1, x1 + 1e-4 * x2, x3] if collinear else [x1, x3])
    return times, events, x


@pytest.mark.parametrize("scale", [1.0, 1e6, 1e-6, 2.0**40, 2.0**-40, 2.0**1000, 2.0**-1000])
@pytest.mark.parametrize("collinear", [False, True], ids=["ordinary", "collinear"])
def test_cox_matches_statsmodels_in_any_units(collinear, scale):
    hazard = require("statsmodels.duration.hazard_regression")
    times, events, x = cox_covariates(collinear)
    fit = hazard.PHReg(times, x, status=events.astype(float), ties="breslow").fit()
    got = stats.cox_ph(times.tolist(), events.tolist(), Tensor((x * scale).tolist()))
    beta, se = np.array(got["coefficients"]) * scale, np.array(got["std_errors"]) * scale
    np.testing.assert_allclose(se, fit.bse, rtol=1e-4)
    np.testing.assert_allclose(beta, fit.params, rtol=1e-5, atol=1e-6 * fit.bse.min())
    np.testing.assert_allclose(got["p_values"], fit.pvalues, rtol=1e-4, atol=1e-7)
    assert got["log_likelihood"] == pytest.approx(fit.llf, rel=1e-10)
    if scale != 1.0:
        base = stats.cox_ph(times.tolist(), events.tolist(), Tensor(x.tolist()))
        # Decimal units round each covariate, and the collinear pair turns that into 1e-8 of the information.
        rel = 0 if math.frexp(scale)[0] == 0.5 else 1e-6
        np.testing.assert_allclose(beta / se, np.array(base["coefficients"]) / base["std_errors"], rtol=rel)
        np.testing.assert_allclose(got["p_values"], base["p_values"], rtol=rel)


def cox_at_level_data():
    # A year of entry with a log hazard of 0.3 per year and two ordinary
    # covariates, all on a grid of 2^-20 so that adding any level up to 1e9
    # is exact.
    rng = np.random.default_rng(31)
    n = 300
    x = np.round(np.column_stack([4.0 * rng.normal(size=n), rng.normal(size=(n, 2))]) * 2.0**20) / 2.0**20
    times = rng.exponential(1.0 / np.exp(x @ np.array([0.3, 0.5, -0.4])))
    events = rng.uniform(size=n) < 0.8
    return times, events, x


def cox_fields(fit):
    beta, se = np.array(fit["coefficients"]), np.array(fit["std_errors"])
    return {"coef": beta, "se": se, "z": beta / se, "p": np.array(fit["p_values"])}


@pytest.mark.parametrize("scale", [1.0, 1e6, 1e-6])
@pytest.mark.parametrize("level", [0.0, 300.0, 1000.0, 1e6, 1e9])
def test_cox_covariates_at_a_level_give_the_fit_of_their_deviations(level, scale):
    hazard = require("statsmodels.duration.hazard_regression")
    times, events, x = cox_at_level_data()
    data = (x + level) * scale
    got = stats.cox_ph(times.tolist(), events.tolist(), Tensor(data.tolist()))
    # What the data hold beside their level: exact differences, which are x
    # itself in units of 1 (decimal units round some of the deviations' digits
    # into the level).
    deviations = data - level * scale
    if scale == 1.0:
        assert np.array_equal(deviations, x)
    base = stats.cox_ph(times.tolist(), events.tolist(), Tensor(deviations.tolist()))
    for name, want in cox_fields(base).items():
        np.testing.assert_allclose(cox_fields(got)[name], want, rtol=1e-9, atol=0, err_msg=name)
    assert got["log_likelihood"] == pytest.approx(base["log_likelihood"], rel=1e-12)
    assert got["concordance"] == base["concordance"]
    fit = hazard.PHReg(times, x, status=events.astype(float), ties="breslow").fit()
    np.testing.assert_allclose(np.array(got["coefficients"]) * scale, fit.params, rtol=1e-6)
    np.testing.assert_allclose(np.array(got["std_errors"]) * scale, fit.bse, rtol=1e-6)


def test_cox_without_covariates_is_the_null_model():
    # Risk sets of 3 and 1 at the two events.
    got = stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([[], [], []]))
    assert got == {"coefficients": [], "std_errors": [], "hazard_ratios": [], "p_values": [],
                   "log_likelihood": -math.log(3.0), "concordance": 0.5}


def cox_singular_data():
    rng = np.random.default_rng(8)
    n = 80
    x1, x2 = rng.normal(size=(2, n))
    times = rng.exponential(1.0 / np.exp(0.5 * x1)) + 1.0
    events = rng.uniform(size=n) < 0.7
    # Five observations censored before any event: a covariate that differs
    # only among them is the same in every risk set.
    times[:5], events[:5] = np.linspace(0.1, 0.5, 5), False
    before_events = np.full(n, 0.3)
    before_events[:5] = x2[:5]
    return times, events, x1, x2, before_events


@pytest.mark.parametrize("columns,events,text", [
    (lambda x1, x2, b: [x1, 2.0 * x1], None, "singular matrix: covariates 0 and 1 are collinear"),
    (lambda x1, x2, b: [x2, x1, 3.0 * x1 - x2], None, "singular matrix: covariates 0, 1 and 2 are collinear"),
    (lambda x1, x2, b: [x1, np.full_like(x1, 7.25), x2], None, "singular matrix: covariate 1 is constant"),
    (lambda x1, x2, b: [x1, b], None,
     "singular matrix: covariate 1 does not vary within the risk sets of the events"),
    (lambda x1, x2, b: [x1, x2], False, "no events: every observation is censored"),
], ids=["collinear", "combination", "constant", "constant-in-risk-sets", "no-events"])
def test_cox_refuses_coefficients_the_data_do_not_determine(columns, events, text):
    times, flags, x1, x2, before_events = cox_singular_data()
    x = np.column_stack(columns(x1, x2, before_events))
    if events is not None:
        flags = np.full(len(times), events)
    with raises(ValueError, text, whole=True):
        stats.cox_ph(times.tolist(), flags.tolist(), Tensor(x.tolist()))


def cox_separated_data():
    # The five carriers of an exposure fail first: the likelihood rises
    # without end as its coefficient grows.
    rng = np.random.default_rng(3)
    n = 100
    times = rng.permutation(np.arange(1.0, n + 1.0))
    events = np.ones(n, bool)
    events[times > 90] = False
    carrier = (times <= 5).astype(float)
    return times, events, carrier, rng.normal(size=n)


@pytest.mark.parametrize("columns,text", [
    (lambda c, z: [c], "covariate 0 separates"),
    (lambda c, z: [-c], "covariate 0 separates"),
    (lambda c, z: [z, c], "covariate 1 separates"),
    (lambda c, z: [z * 2.0**-900, c * 2.0**900], "covariate 1 separates"),
    (lambda c, z: [c * 86400.0 + 1.7e9, z], "covariate 0 separates"),
], ids=["alone", "negated", "beside-another", "opposite-units", "unix-seconds"])
def test_cox_refuses_a_covariate_that_orders_the_event_times(columns, text):
    times, events, carrier, z = cox_separated_data()
    x = np.column_stack(columns(carrier, z))
    with raises(ValueError, f"the likelihood has no maximum: {text} the event times", whole=True):
        stats.cox_ph(times.tolist(), events.tolist(), Tensor(x.tolist()))


def cox_unix_entry_data():
    # 200 subjects at risk whose entry dates in Unix seconds vary by +-10 s,
    # beside 150 censored before any event whose entry dates lie years away.
    rng = np.random.default_rng(120)
    entry = 1.7e9 + np.round(rng.uniform(-10.0, 10.0, 200), 3)
    times = rng.exponential(1.0 / np.exp(-0.03 * (entry - 1.7e9))) + 1.0
    events = rng.uniform(size=200) < 0.8
    early = 1.7e9 - 3.2e7 * rng.uniform(2.0, 6.0, 150)
    return (np.concatenate([rng.uniform(0.05, 0.9, 150), times]), np.concatenate([np.zeros(150, bool), events]),
            np.concatenate([early, entry]))


@pytest.mark.parametrize("scale", [1.0, 2.0**-1000, 2.0**900])
def test_cox_fits_a_covariate_that_varies_by_seconds_within_the_risk_sets(scale):
    hazard = require("statsmodels.duration.hazard_regression")
    times, events, entry = cox_unix_entry_data()
    # beside an ordinary covariate, the two scaled in opposite directions
    z = np.random.default_rng(1).normal(size=entry.size)
    x = np.column_stack([entry * scale, z / scale])
    got = stats.cox_ph(times.tolist(), events.tolist(), Tensor(x.tolist()))
    # statsmodels, centred on the subjects at risk (on the raw dates its
    # standard errors are NaN)
    fit = hazard.PHReg(times, np.column_stack([entry - 1.7e9, z]), status=events.astype(float), ties="breslow").fit()
    units = np.array([scale, 1.0 / scale])
    np.testing.assert_allclose(np.array(got["coefficients"]) * units, fit.params, rtol=1e-6)
    np.testing.assert_allclose(np.array(got["std_errors"]) * units, fit.bse, rtol=1e-6)
    assert got["log_likelihood"] == pytest.approx(fit.llf, rel=1e-10)


def test_cox_tied_times_depend_on_input_order():
    x = [[0.3], [1.2], [-0.4], [0.8], [0.1]]
    times, events = [1.0, 1.0, 2.0, 3.0, 4.0], [True, True, True, False, True]
    a = stats.cox_ph(times, events, Tensor(x))
    b = stats.cox_ph(times, events, Tensor([x[1], x[0]] + x[2:]))
    assert a["coefficients"] != b["coefficients"]


# ---- statistics that do not depend on the data's units ----

def _unit_pair():
    rng = np.random.default_rng(1)
    return rng.normal(0.0, 1.0, 40), rng.normal(0.4, 1.5, 47)


# x ~ N(0, 1) and y ~ N(0.4, 1.5): one-sample t = 0.0188, Welch t = -0.8008.
UNIT_X, UNIT_Y = _unit_pair()
UNIT_FLAGS = [True] * 40 + [False] * 47
UNIT_FIELDS = ("lower", "upper", "estimate", "mean", "std")

UNIT_FREE = {
    "ttest_1samp": lambda x, y: stats.ttest_1samp(x, 0.0),
    "ttest_ind": lambda x, y: stats.ttest_ind(x, y),
    "anova_oneway": lambda x, y: stats.anova_oneway([x, y, x[:9]]),
    "skewness": lambda x, y: stats.skewness(y),
    "kurtosis": lambda x, y: stats.kurtosis(y),
    "describe": lambda x, y: {k: v for k, v in stats.describe(y).items() if k in ("mean", "std", "skewness", "kurtosis")},
    "cohens_d": lambda x, y: stats.cohens_d(x, y),
    "hedges_g": lambda x, y: stats.hedges_g(x, y),
    "glass_delta": lambda x, y: stats.glass_delta(x, y),
    "eta_squared": lambda x, y: stats.eta_squared([x, y]),
    "omega_squared": lambda x, y: stats.omega_squared([x, y]),
    "point_biserial": lambda x, y: stats.point_biserial(UNIT_FLAGS, x + y),
    "cramers_v": lambda x, y: stats.cramers_v([[abs(v) for v in x[:5]], [abs(v) for v in y[:5]]]),
    "cohens_w": lambda x, y: stats.cohens_w([abs(v) for v in x[:6]], [abs(v) for v in y[:6]]),
    "ci_mean": lambda x, y: stats.ci_mean(y, 0.95),
    "pearson": lambda x, y: _native.pearson(x, y[:40]),
    "corr_matrix": lambda x, y: stats.corr_matrix(Tensor([list(r) for r in zip(x, y[:40])]), "pearson").tolist(),
}


@pytest.mark.parametrize("k", [-1000, -600, -260, 255, 600, 1000])
@pytest.mark.parametrize("name", sorted(UNIT_FREE))
def test_statistics_in_any_power_of_two_units(name, k):
    # Squares of values near 2^±1000 leave the double range; the statistics
    # are those of the same data near 1, to the bit (the interval's ends and
    # the mean and spread brought back).
    call = UNIT_FREE[name]
    plain = call(UNIT_X.tolist(), UNIT_Y.tolist())
    got = call([math.ldexp(v, k) for v in UNIT_X], [math.ldexp(v, k) for v in UNIT_Y])
    if isinstance(got, dict):
        got = {key: math.ldexp(v, -k) if key in UNIT_FIELDS else v for key, v in got.items()}
    assert got == plain


@pytest.mark.parametrize("scale", [1e-300, 1e300])
def test_statistics_at_the_ends_of_the_range_show_the_effect(scale):
    # Decimal units round each value once: the statistics move by rounding only,
    # and none reads "no effect" (t = 0, p = 1, d = 0, an interval of width 0).
    x, y = UNIT_X.tolist(), UNIT_Y.tolist()
    xs, ys = (UNIT_X * scale).tolist(), (UNIT_Y * scale).tolist()
    t = stats.ttest_ind(xs, ys)
    want = scipy.stats.ttest_ind(x, y, equal_var=False)
    assert (t["statistic"], t["p_value"]) == pytest.approx((want.statistic, want.pvalue), rel=1e-12)
    assert stats.ttest_1samp(xs, 0.0)["statistic"] == pytest.approx(scipy.stats.ttest_1samp(x, 0.0).statistic, rel=1e-10)
    f = stats.anova_oneway([xs, ys])
    assert f["statistic"] == pytest.approx(scipy.stats.f_oneway(x, y).statistic, rel=1e-12)
    z = (UNIT_Y - UNIT_Y.mean()) / UNIT_Y.std(ddof=1)
    assert stats.kurtosis(ys) == pytest.approx(np.mean(z ** 4) - 3, rel=1e-12)
    assert stats.cohens_d(xs, ys) == pytest.approx(pooled_d(x, y), rel=1e-12)
    ci = stats.ci_mean(ys, 0.95)
    lo, hi = scipy.stats.t.interval(0.95, len(y) - 1, loc=np.mean(y), scale=scipy.stats.sem(y))
    assert (ci["lower"] / scale, ci["upper"] / scale) == pytest.approx((lo, hi), rel=1e-12)


# ---- two samples, each in its own unit ----

def _exact(values):
    """The exact mean and sum of squared deviations of the doubles."""
    v = [Fraction(t) for t in values]
    m = sum(v) / len(v)
    return m, sum((t - m) ** 2 for t in v)


def _over_root(num, den):
    """num / sqrt(den) for exact rationals, rounded once to a double (inf beyond the range); 0 for a
    spread of 0, as the statistics define it."""
    import mpmath
    if den == 0:
        return 0.0
    with mpmath.workdps(40):
        r = (mpmath.mpf(num.numerator) / num.denominator) / mpmath.sqrt(mpmath.mpf(den.numerator) / den.denominator)
        return float(r) if abs(r) < mpmath.mpf("1.7976931348623157e308") else math.copysign(math.inf, r)


def _rounded(q):
    """An exact rational rounded to a double, an infinity beyond the range."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def _two_sample_exact(x, y, g):
    (mx, ssx), (my, ssy), (mg, ssg) = _exact(x), _exact(y), _exact(g)
    nx, ny, ng = len(x), len(y), len(g)
    ax, ay = ssx / (nx - 1) / nx, ssy / (ny - 1) / ny
    n = nx + ny + ng
    grand = (mx * nx + my * ny + mg * ng) / n
    between = nx * (mx - grand) ** 2 + ny * (my - grand) ** 2 + ng * (mg - grand) ** 2
    within = ssx + ssy + ssg
    ms_within = within / (n - 3)
    m_all = (mx * nx + my * ny) / (nx + ny)
    ss_all = ssx + ssy + nx * (mx - m_all) ** 2 + ny * (my - m_all) ** 2
    pooled = (ssx + ssy) / (nx + ny - 2)
    return {
        "t": _over_root(mx - my, ax + ay),
        "df": _rounded((ax + ay) ** 2 / (ax ** 2 / (nx - 1) + ay ** 2 / (ny - 1))),
        "t1": _over_root(mx, ax),
        "d": _over_root(mx - my, pooled),
        "g": _over_root((mx - my) * (1 - Fraction(3, 4 * (nx + ny) - 9)), pooled),
        "delta": _over_root(mx - my, ssy / (ny - 1)),
        "r": _over_root(mx - my, ss_all * (nx + ny) / (nx * ny)),
        "F": _rounded(between / 2 / ms_within),
        "eta": _rounded(between / (between + within)),
        "omega": _rounded((between - 2 * ms_within) / (between + within + ms_within)),
    }


def _two_sample_ours(x, y, g):
    t = stats.ttest_ind(x, y)
    return {
        "t": t["statistic"], "df": t["df"], "t1": stats.ttest_1samp(x, 0.0)["statistic"],
        "d": stats.cohens_d(x, y), "g": stats.hedges_g(x, y), "delta": stats.glass_delta(x, y),
        "r": stats.point_biserial([True] * len(x) + [False] * len(y), x + y),
        "F": stats.anova_oneway([x, y, g])["statistic"],
        "eta": stats.eta_squared([x, y, g]), "omega": stats.omega_squared([x, y, g]),
    }


def _apart(a, b, c=0):
    return ([math.ldexp(v, a) for v in UNIT_X[:30]], [math.ldexp(v, b) for v in UNIT_Y[:25]],
            [math.ldexp(v, c) for v in UNIT_Y[25:37]])


def _one_among(big):
    x = UNIT_X[:30].tolist()
    x[-1] = big
    return x, UNIT_Y[:25].tolist(), UNIT_Y[25:37].tolist()


TWO_UNITS = {
    "2^1000 beside 2^-1000": _apart(1000, -1000, 1000),
    "1 beside 2^-540": _apart(0, -540, -300),
    "2^700 beside 2^-200": _apart(700, -200, 100),
    "2^-300 beside 2^-1060": _apart(-300, -1060),
    "constant 1e300 beside ordinary": ([1e300] * 30, UNIT_Y[:25].tolist(), UNIT_Y[25:37].tolist()),
    "constant 1 beside a spread of 1e-170": ([1.0] * 30, (UNIT_Y[:25] * 1e-170).tolist(), UNIT_Y[25:37].tolist()),
    "a spread of 1e-170 beside constant 1": ((UNIT_Y[:25] * 1e-170).tolist(), [1.0] * 30, UNIT_Y[25:37].tolist()),
    "constant group 1e300 beside two": (UNIT_X[:30].tolist(), UNIT_Y[:25].tolist(), [1e300] * 12),
    "one 1e170 among ordinary": _one_among(1e170),
    "one 1e300 among ordinary": _one_among(1e300),
}


@pytest.mark.parametrize("name", list(TWO_UNITS))
def test_two_samples_of_any_magnitudes_against_exact_arithmetic(name):
    # Each sample's spread is formed in its own unit, so neither one's squares
    # flush to 0 beside the other's; every statistic is the exact one of the
    # same doubles to a few units in the last place.
    x, y, g = TWO_UNITS[name]
    got, want = _two_sample_ours(x, y, g), _two_sample_exact(x, y, g)
    for key, w in want.items():
        assert got[key] == pytest.approx(w, rel=8 * 2.0 ** -52, abs=0), key
    assert 0.0 <= got["eta"] <= 1.0 and got["omega"] <= 1.0


def test_a_constant_sample_beside_a_spread_is_significant():
    got = stats.ttest_ind([1e300] * 30, UNIT_Y[:25].tolist())
    assert got["statistic"] > 1e299 and got["p_value"] == 0.0


@pytest.mark.parametrize("call,text", [
    (lambda: stats.ci_mean([-1.7e308, 1.7e308], 0.95), "ci_mean: an end of the interval lies beyond the double range"),
    (lambda: stats.describe([-1.7e308, 1.7e308]), "describe: the standard deviation lies beyond the double range"),
])
def test_results_beyond_the_double_range_are_refused(call, text):
    with raises(ValueError, text, whole=True):
        call()


# ---- NaN and infinities ----

NOT_FINITE = "must not contain NaN or infinity"


@pytest.mark.parametrize("call,text", [
    (lambda: stats.mann_whitney_u([1.0, NAN, 3.0], [2.0, 4.0]), "invalid parameter `x`: must not contain NaN"),
    (lambda: stats.mann_whitney_u([1.0, 3.0], [NAN]), "invalid parameter `y`: must not contain NaN"),
    (lambda: stats.ks_2samp([1.0, NAN, 3.0], [2.0, 4.0]), "invalid parameter `x`: must not contain NaN"),
    (lambda: stats.ks_2samp([1.0, 3.0], [2.0, NAN]), "invalid parameter `y`: must not contain NaN"),
    (lambda: stats.chi2_test([10.0, NAN], [15.0, 15.0]), "invalid parameter `observed`: " + NOT_FINITE),
    (lambda: stats.ttest_ind([1.0, NAN, 3.0], [2.0, 4.0]), "invalid parameter `x`: " + NOT_FINITE),
    (lambda: stats.ttest_ind([1.0, 3.0], [2.0, math.inf]), "invalid parameter `y`: " + NOT_FINITE),
    (lambda: stats.ttest_1samp([1.0, -math.inf, 3.0], 0.0), "invalid parameter `data`: " + NOT_FINITE),
    (lambda: stats.ttest_1samp([1.0, 2.0, 3.0], NAN), "invalid parameter `mu`: must not be NaN"),
    (lambda: stats.anova_oneway([[1.0, 2.0], [3.0, NAN]]), "invalid parameter `groups`: " + NOT_FINITE),
    (lambda: stats.anova_oneway([[1.0, math.inf], [3.0, 4.0]]), "invalid parameter `groups`: " + NOT_FINITE),
])
def test_nan_and_infinities_are_refused_by_name(call, text):
    with raises(ValueError, text, whole=True):
        call()


# One rule for every parameter: NaN and the infinities are refused by name
# (where an order or a count has no place for them, or a sibling refuses
# them), or give the answer the arithmetic gives: NaN propagates, and the
# infinities take their place in an order as scipy's do.
RX = [0.3, -1.2, 2.5, 0.8, -0.4, 1.7, -2.1, 0.9, 1.3]
RY = [1.1, -0.7, 1.9, 0.2, 0.5, 2.2, -1.5, 0.1, -0.3]
P_VALUES = [0.01, 0.04, 0.03, 0.2, 0.005]
COUNTS, EXPECTED = [12.0, 25.0, 31.0, 18.0], [21.5] * 4
CHAINS = [[[v, 2.0 * v] for v in normal_sample(40 + c, 12)] for c in range(3)]


def _with(values, bad):
    values = list(values)
    values[3] = bad
    return values


def _matrix(bad):
    return Tensor([[a, b, a * b] for a, b in zip(_with(RX, bad), RY)])


def _chains(bad):
    chains = [[list(d) for d in c] for c in CHAINS]
    chains[1][3][0] = bad
    return chains


def _pairs(name, ours, peer):
    """Rows for x and y of a two-sample statistic: NaN refused, infinities as scipy orders them."""
    def row(put):
        return lambda b: ours(*put(b)), {"nan": NO_NAN, "inf": lambda b: peer(*put(b))}
    return {(name, "x"): row(lambda b: (_with(RX, b), RY)), (name, "y"): row(lambda b: (RX, _with(RY, b)))}


def _scipy_matrix(coefficient):
    def want(bad):
        cols = list(zip(*_matrix(bad).tolist()))
        return [[1.0 if i == j else coefficient(cols[i], cols[j]).statistic for j in range(3)] for i in range(3)]
    return want


NO_NAN = "must not contain NaN"
NAN_VALUE = "NaN"  # the answer is NaN
NON_FINITE = {"nan": NOT_FINITE, "inf": NOT_FINITE}
PROPAGATES = {"nan": NAN_VALUE, "inf": NAN_VALUE}
# (function, parameter) -> (call with the value in that parameter,
#                           {"nan" / "inf" (both signs): the refusal's reason, NaN, or scipy's answer})
NON_FINITE_RULE = {
    **_pairs("spearman", stats.spearman, lambda x, y: scipy.stats.spearmanr(x, y).statistic),
    **_pairs("kendall", stats.kendall, lambda x, y: scipy.stats.kendalltau(x, y).statistic),
    **_pairs("mann_whitney_u", lambda x, y: stats.mann_whitney_u(x, y)["statistic"],
             lambda x, y: scipy.stats.mannwhitneyu(x, y).statistic),
    **_pairs("ks_2samp", lambda x, y: stats.ks_2samp(x, y)["statistic"],
             lambda x, y: scipy.stats.ks_2samp(x, y).statistic),
    ("corr_matrix spearman", "data"): (lambda b: stats.corr_matrix(_matrix(b), "spearman").tolist(),
                                       {"nan": NO_NAN, "inf": _scipy_matrix(scipy.stats.spearmanr)}),
    ("corr_matrix kendall", "data"): (lambda b: stats.corr_matrix(_matrix(b), "kendall").tolist(),
                                      {"nan": NO_NAN, "inf": _scipy_matrix(scipy.stats.kendalltau)}),
    ("pearson", "x"): (lambda b: _native.pearson(_with(RX, b), RY), PROPAGATES),
    ("bonferroni", "p_values"): (lambda b: stats.bonferroni(_with(P_VALUES, b)), NON_FINITE),
    ("benjamini_hochberg", "p_values"): (lambda b: stats.benjamini_hochberg(_with(P_VALUES, b)), NON_FINITE),
    ("chi2_test", "observed"): (lambda b: stats.chi2_test(_with(COUNTS, b), EXPECTED), NON_FINITE),
    ("chi2_test", "expected"): (lambda b: stats.chi2_test(COUNTS, _with(EXPECTED, b)), NON_FINITE),
    ("cohens_w", "expected"): (lambda b: stats.cohens_w(COUNTS, _with(EXPECTED, b)), PROPAGATES),
    ("cohens_d", "group1"): (lambda b: stats.cohens_d(_with(RX, b), RY), PROPAGATES),
    ("ttest_ind", "x"): (lambda b: stats.ttest_ind(_with(RX, b), RY), NON_FINITE),
    ("rhat", "chains"): (lambda b: stats.rhat(_chains(b))[0], {"nan": NO_NAN, "inf": NAN_VALUE}),
    ("effective_sample_size", "chains"): (lambda b: stats.effective_sample_size(_chains(b))[0],
                                          {"nan": NO_NAN, "inf": NAN_VALUE}),
}


@pytest.mark.parametrize("bad", [NAN, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("function,parameter", [pytest.param(f, p, id=f"{f}-{p}") for f, p in NON_FINITE_RULE])
def test_nan_and_infinities_are_refused_by_name_or_propagate(function, parameter, bad):
    call, rule = NON_FINITE_RULE[function, parameter]
    want = rule["nan" if math.isnan(bad) else "inf"]
    if want == NAN_VALUE:
        assert math.isnan(call(bad))
    elif isinstance(want, str):
        with raises(ValueError, f"invalid parameter `{parameter}`: {want}", whole=True):
            call(bad)
    else:
        np.testing.assert_allclose(call(bad), want(bad), rtol=1e-12, atol=1e-15)


# ---- failures ----

INSUFFICIENT = "insufficient data: need at least "


@pytest.mark.parametrize("call,exc,text", [
    (lambda: stats.ttest_ind([1.0], [2.0, 3.0]), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.ttest_1samp([1.0], 0.0), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.chi2_test([1.0, 2.0], [1.0]), ValueError, "length mismatch: expected 2, got 1"),
    (lambda: stats.chi2_test([1.0], [1.0]), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.chi2_test([1.0, 2.0], [0.0, 3.0]), ValueError,
     "invalid parameter `expected`: all values must be positive"),
    (lambda: stats.chi2_test([1.0, 2.0], [math.nan, 3.0]), ValueError,
     "invalid parameter `expected`: must not contain NaN or infinity"),
    (lambda: stats.ks_2samp([], [1.0]), ValueError, "input is empty"),
    (lambda: stats.mann_whitney_u([], [1.0]), ValueError, "input is empty"),
    (lambda: stats.anova_oneway([[1.0, 2.0]]), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.anova_oneway([[1.0], [2.0]]), ValueError, INSUFFICIENT + "3, got 2"),
    (lambda: stats.anova_oneway([[1.0, 2.0, 3.0], []]), ValueError, "input is empty"),
    (lambda: stats.anova_oneway("ab"), TypeError, "argument 'groups': Can't extract `str` to `Vec`"),
    (lambda: stats.cohens_d([1.0, 2.0], [1.0]), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.eta_squared([[1.0, 2.0], []]), ValueError, "input is empty"),
    (lambda: stats.omega_squared([[1.0]]), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.point_biserial([1, 0], [1.0, 2.0]), TypeError,
     "argument 'binary': 'int' object cannot be converted to 'PyBool'"),
    (lambda: stats.point_biserial([True, True], [1.0, 2.0]), ValueError, INSUFFICIENT + "1, got 0"),
    (lambda: stats.cramers_v([]), ValueError, INSUFFICIENT + "2, got 0"),
    (lambda: stats.cramers_v([[1.0, 2.0], [3.0]]), ValueError, "length mismatch: expected 2, got 1"),
    (lambda: stats.cramers_v([[0.0, 0.0], [0.0, 0.0]]), ValueError, "input is empty"),
    (lambda: stats.cohens_w([1.0], [1.0, 2.0]), ValueError, "length mismatch: expected 2, got 1"),
    (lambda: stats.cohens_w([], []), ValueError, "input is empty"),
    (lambda: stats.bonferroni([]), ValueError, "input is empty"),
    (lambda: stats.benjamini_hochberg([]), ValueError, "input is empty"),
    (lambda: stats.bonferroni([0.2, 1.5]), ValueError, "invalid parameter `p_values`: must lie in [0, 1]"),
    (lambda: stats.benjamini_hochberg([0.2, -1e-300]), ValueError, "invalid parameter `p_values`: must lie in [0, 1]"),
    (lambda: stats.ci_mean([1.0], 0.0), ValueError, INSUFFICIENT + "2, got 1"),
    (lambda: stats.ci_mean([1.0, 2.0], 1.0), ValueError, "invalid parameter `confidence`: must be in (0, 1)"),
    (lambda: stats.ci_mean([1.0, 2.0], math.nan), ValueError, "invalid parameter `confidence`: must be in (0, 1)"),
    (lambda: stats.ci_proportion(5, 10, math.nan), ValueError, "invalid parameter `confidence`: must be in (0, 1)"),
    (lambda: stats.ci_proportion(3, 0, 0.95), ValueError, "input is empty"),
    (lambda: stats.ci_proportion(11, 10, 0.95), ValueError, "invalid parameter `successes`: cannot exceed total"),
    (lambda: stats.ci_proportion(5, 10, 1.0), ValueError, "invalid parameter `confidence`: must be in (0, 1)"),
    (lambda: stats.ci_proportion(-1, 10, 0.95), OverflowError, None),
    (lambda: stats.kaplan_meier([1.0, 2.0], [True]), ValueError, "times and events must have the same length"),
    (lambda: stats.kaplan_meier([], []), ValueError, "input is empty"),
    (lambda: stats.log_rank_test([1.0], [True], [2.0, 3.0], [True]), ValueError,
     "times and events must have the same length within each group"),
    (lambda: stats.log_rank_test([], [], [2.0], [True]), ValueError, "input is empty"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([1.0, 2.0, 3.0])), ValueError,
     "invalid parameter `covariates`: must be a 2-D tensor"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([[1.0, 2.0, 3.0]] * 3)), ValueError,
     INSUFFICIENT + "4, got 3"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False], Tensor([[1.0]] * 3)), ValueError,
     "length mismatch: expected 3, got 2"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([[1.0]] * 4)), ValueError,
     "length mismatch: expected 3, got 4"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([[1.0]] * 3, dtype="f32")), TypeError,
     "expected dtype 'f64', got 'f32'"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], [[1.0]] * 3), TypeError,
     "argument 'covariates': 'list' object cannot be converted to 'Tensor'"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([[1.0], [NAN], [0.5]])), ValueError,
     "invalid parameter `covariates`: must not contain NaN or infinity"),
    (lambda: stats.cox_ph([1.0, 2.0, 3.0], [True, False, True], Tensor([[1.0], [2.0], [-math.inf]])), ValueError,
     "invalid parameter `covariates`: must not contain NaN or infinity"),
])
def test_failures(call, exc, text):
    with raises(exc, text, whole=text is not None):
        call()


# The refusal names the parameter that holds the NaN.
@pytest.mark.parametrize("call,name", [
    (lambda: stats.kaplan_meier([1.0, NAN, 2.0], [True, True, False]), "times"),
    (lambda: stats.log_rank_test([1.0, NAN], [True, True], [2.0], [True]), "times1"),
    (lambda: stats.log_rank_test([1.0], [True], [NAN], [True]), "times2"),
    (lambda: stats.log_rank_test([NAN], [True], [NAN], [True]), "times1"),
    (lambda: stats.cox_ph([1.0, NAN, 3.0], [True, True, True], Tensor([[0.1], [0.2], [0.3]])), "times"),
])
def test_nan_times_are_refused(call, name):
    with raises(ValueError, f"invalid parameter `{name}`: must not contain NaN", whole=True):
        call()
