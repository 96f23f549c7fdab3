"""Regression functions (ols, glm, lmm) and the KalmanFilter class of `stats`."""
import math

import numpy as np
import pytest
import scipy.stats

from conftest import raises
from dizidoda import _native
from helpers import erf_approximation_two_sided_p, require

stats = _native.stats
Tensor = _native.Tensor


def design(seed, n, p):
    return np.random.default_rng(seed).normal(size=(n, p))


def linear_response(x, seed, noise=1.0):
    rng = np.random.default_rng(seed)
    return 1.0 + x @ np.linspace(1.0, -1.0, x.shape[1]) + noise * rng.normal(size=x.shape[0])


# ---- ols ----

@pytest.mark.parametrize("n,p", [(60, 3), (12, 1), (5, 3)])
def test_ols_matches_statsmodels(n, p):
    sm = require("statsmodels.api")
    x = design(n, n, p)
    y = linear_response(x, p)
    got = stats.ols(Tensor(x.tolist()), y.tolist())
    fit = sm.OLS(y, sm.add_constant(x)).fit()
    assert list(got) == ["coefficients", "std_errors", "t_statistics", "p_values", "r_squared", "r_squared_adj",
                         "f_statistic", "f_p_value", "residuals", "n_obs", "df_resid"]
    assert got["coefficients"] == pytest.approx(fit.params.tolist(), rel=1e-9, abs=1e-12)
    assert got["std_errors"] == pytest.approx(fit.bse.tolist(), rel=1e-9)
    assert got["t_statistics"] == pytest.approx(fit.tvalues.tolist(), rel=1e-9)
    assert got["p_values"] == pytest.approx(fit.pvalues.tolist(), rel=1e-7, abs=1e-14)
    assert (got["r_squared"], got["r_squared_adj"]) == pytest.approx((fit.rsquared, fit.rsquared_adj), rel=1e-10)
    assert got["f_statistic"] == pytest.approx(fit.fvalue, rel=1e-9)
    assert got["f_p_value"] == pytest.approx(fit.f_pvalue, rel=1e-6, abs=1e-14)
    assert got["residuals"] == pytest.approx(fit.resid.tolist(), abs=1e-9)
    assert (got["n_obs"], got["df_resid"]) == (n, n - p - 1)


@pytest.mark.parametrize("ky,kx", [(-1000, -1000), (-600, 0), (0, 700), (300, -300), (1000, 900), (-40, 40)])
def test_ols_in_other_units(ky, kx):
    # y and x in units 2^ky and 2^kx: the coefficients, standard errors and
    # residuals carry the units, every other field is the same
    x = design(3, 40, 3)
    y = linear_response(x, 3)
    base = stats.ols(Tensor(x.tolist()), y.tolist())
    got = stats.ols(Tensor(np.ldexp(x, kx).tolist()), np.ldexp(y, ky).tolist())
    unit = [ky] + [ky - kx] * 3
    for key in ("coefficients", "std_errors"):
        assert np.ldexp(got[key], [-u for u in unit]).tolist() == pytest.approx(base[key], rel=1e-13), key
    assert np.ldexp(got["residuals"], -ky).tolist() == pytest.approx(base["residuals"], rel=1e-12, abs=1e-14)
    for key in ("t_statistics", "p_values", "r_squared", "r_squared_adj", "f_statistic", "f_p_value"):
        assert got[key] == pytest.approx(base[key], rel=1e-12), key


def test_ols_intercept_only_and_degenerate_fits():
    y = [1.0, 4.0, 2.0, 7.0]
    only = stats.ols(Tensor.zeros([4, 0]), y)
    assert only["coefficients"] == pytest.approx([np.mean(y)])
    assert (only["f_statistic"], only["f_p_value"]) == (0.0, 1.0)
    constant = stats.ols(Tensor([[1.0], [2.0], [3.0], [5.0]]), [2.0] * 4)
    assert (constant["r_squared"], constant["r_squared_adj"], constant["f_statistic"]) == (1.0, 1.0, 0.0)
    assert constant["f_p_value"] == 1.0
    assert sum(stats.ols(Tensor(design(1, 9, 2).tolist()), list(map(float, range(9))))["residuals"]) \
        == pytest.approx(0.0, abs=1e-12)


def test_ols_tiny_p_values_keep_their_digits():
    # A slope known to 1e-3 of itself: t near 1000 and tails near 1e-150.
    x = design(14, 80, 2)
    y = linear_response(x, 15, noise=0.002)
    got = stats.ols(Tensor(x.tolist()), y.tolist())
    df = got["df_resid"]
    want = [2 * scipy.stats.t.sf(abs(t), df) for t in got["t_statistics"]]
    assert max(want) < 1e-100
    assert got["p_values"] == pytest.approx(want, rel=1e-10, abs=0)
    assert got["f_p_value"] == pytest.approx(scipy.stats.f.sf(got["f_statistic"], 2, df), rel=1e-10, abs=0)


# ---- glm ----

def glm_case(family, seed, n=200):
    x = design(seed, n, 2)
    rng = np.random.default_rng(seed + 1)
    eta = 0.3 + x @ np.array([0.6, -0.4])
    if family == "binomial":
        y = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
    elif family == "poisson":
        y = rng.poisson(np.exp(eta)).astype(float)
    elif family == "gamma":
        y = rng.gamma(5.0, 1.0 / (5.0 * (2.0 + 0.2 * x[:, 0] ** 2 + 0.1 * eta)))
    else:
        y = eta + rng.normal(size=n)
    return x, y


@pytest.mark.parametrize("family,link", [
    ("gaussian", None), ("binomial", None), ("poisson", None), ("gamma", None),
    ("poisson", "identity"), ("binomial", "log"), ("gaussian", "log"),
])
def test_glm_matches_statsmodels(family, link):
    sm = require("statsmodels.api")
    x, y = glm_case(family, 7)
    if link == "identity":
        y = y + 5.0  # keeps the identity-link Poisson mean positive
    if link == "log" and family == "binomial":
        y = (y * (np.random.default_rng(3).uniform(size=y.size) < 0.5)).astype(float)
    if link == "log" and family == "gaussian":
        y = np.exp(0.2 * y)
    families = {"gaussian": sm.families.Gaussian, "binomial": sm.families.Binomial,
                "poisson": sm.families.Poisson, "gamma": sm.families.Gamma}
    links = {"identity": sm.families.links.Identity, "log": sm.families.links.Log}
    fam = families[family]() if link is None else families[family](link=links[link]())
    fit = sm.GLM(y, sm.add_constant(x), family=fam).fit(tol=1e-12)
    got = stats.glm(Tensor(x.tolist()), y.tolist(), family, link)
    assert list(got) == ["coefficients", "std_errors", "z_scores", "p_values", "deviance", "aic",
                         "log_likelihood", "n_iter"]
    assert got["coefficients"] == pytest.approx(fit.params.tolist(), rel=1e-6, abs=1e-8)
    assert got["deviance"] == pytest.approx(fit.deviance, rel=1e-7)
    if family != "gamma":  # statsmodels scales the gamma family by its Pearson dispersion
        assert got["std_errors"] == pytest.approx(fit.bse.tolist(), rel=1e-5)
    assert 1 <= got["n_iter"] < 100
    assert got["aic"] == pytest.approx(2 * 3 - 2 * got["log_likelihood"])


@pytest.mark.parametrize("family", ["poisson", "binomial"])
def test_glm_tiny_p_values_are_the_erf_tail_itself(family):
    x = design(16, 3000, 2) * 2.0
    eta = 0.3 + x @ np.array([1.2, -0.8])
    rng = np.random.default_rng(17)
    y = rng.poisson(np.exp(eta)) if family == "poisson" else rng.uniform(size=eta.size) < 1 / (1 + np.exp(-eta))
    got = stats.glm(Tensor(x.tolist()), y.astype(float).tolist(), family)
    assert min(got["p_values"]) < 1e-100
    want = [erf_approximation_two_sided_p(abs(z)) for z in got["z_scores"]]
    assert got["p_values"] == pytest.approx(want, rel=1e-12, abs=0)


def test_glm_gaussian_identity_is_least_squares():
    x = design(11, 40, 2)
    y = linear_response(x, 12)
    g = stats.glm(Tensor(x.tolist()), y.tolist(), "gaussian")
    o = stats.ols(Tensor(x.tolist()), y.tolist())
    assert g["coefficients"] == pytest.approx(o["coefficients"], rel=1e-10)
    assert g["std_errors"] == pytest.approx(o["std_errors"], rel=1e-8)
    assert g["n_iter"] == 2


# NIST's Longley data: employment against six collinear economic series
# (condition number of X'X about 2e19); columns y, then x1..x6.
LONGLEY = np.array([
    [60323, 83.0, 234289, 2356, 1590, 107608, 1947], [61122, 88.5, 259426, 2325, 1456, 108632, 1948],
    [60171, 88.2, 258054, 3682, 1616, 109773, 1949], [61187, 89.5, 284599, 3351, 1650, 110929, 1950],
    [63221, 96.2, 328975, 2099, 3099, 112075, 1951], [63639, 98.1, 346999, 1932, 3594, 113270, 1952],
    [64989, 99.0, 365385, 1870, 3547, 115094, 1953], [63761, 100.0, 363112, 3578, 3350, 116219, 1954],
    [66019, 101.2, 397469, 2904, 3048, 117388, 1955], [67857, 104.6, 419180, 2822, 2857, 118734, 1956],
    [68169, 108.4, 442769, 2936, 2798, 120445, 1957], [66513, 110.8, 444546, 4681, 2637, 121950, 1958],
    [68655, 112.6, 482704, 3813, 2552, 123366, 1959], [69564, 114.2, 502601, 3931, 2514, 125368, 1960],
    [69331, 115.7, 518173, 4806, 2572, 127852, 1961], [70551, 116.9, 554894, 4007, 2827, 130081, 1962],
])


def test_glm_gaussian_on_longley_gives_the_certified_least_squares_fit():
    certified = [-3482258.63459582, 15.0618722713733, -0.358191792925910e-01, -2.02022980381683,
                 -1.03322686717359, -0.511041056535807e-01, 1829.15146461355]
    residual_sd = 304.854073561965
    fit = stats.glm(Tensor(LONGLEY[:, 1:].tolist()), LONGLEY[:, 0].tolist(), "gaussian")
    assert fit["coefficients"] == pytest.approx(certified, rel=1e-10)
    assert fit["deviance"] == pytest.approx(residual_sd ** 2 * 9, rel=1e-10)


# NIST's Filip data: a degree-10 polynomial in x, whose design has a condition number near
# 1e15 (XᵀX's is past 1e30); pairs of y, x.
FILIP = np.array("""
    0.8116 -6.860120914  0.9072 -4.324130045  0.9052 -4.358625055  0.9039 -4.358426747  0.8053 -6.955852379
    0.8377 -6.661145254  0.8667 -6.355462942  0.8809 -6.118102026  0.7975 -7.115148017  0.8162 -6.815308569
    0.8515 -6.519993057  0.8766 -6.204119983  0.8885 -5.853871964  0.8859 -6.109523091  0.8959 -5.79832982
    0.8913 -5.482672118  0.8959 -5.171791386  0.8971 -4.851705903  0.9021 -4.517126416  0.909 -4.143573228
    0.9139 -3.709075441  0.9199 -3.499489089  0.8692 -6.300769497  0.8872 -5.953504836  0.89 -5.642065153
    0.891 -5.031376979  0.8977 -4.680685696  0.9035 -4.329846955  0.9078 -3.928486195  0.7675 -8.56735134
    0.7705 -8.363211311  0.7713 -8.107682739  0.7736 -7.823908741  0.7775 -7.522878745  0.7841 -7.218819279
    0.7971 -6.920818754  0.8329 -6.628932138  0.8641 -6.323946875  0.8804 -5.991399828  0.7668 -8.781464495
    0.7633 -8.663140179  0.7678 -8.473531488  0.7697 -8.247337057  0.77 -7.971428747  0.7749 -7.676129393
    0.7796 -7.352812702  0.7897 -7.072065318  0.8131 -6.774174009  0.8498 -6.478861916  0.8741 -6.159517513
    0.8061 -6.835647144  0.846 -6.53165267  0.8751 -6.224098421  0.8856 -5.910094889  0.8919 -5.598599459
    0.8934 -5.290645224  0.894 -4.974284616  0.8957 -4.64454848  0.9047 -4.290560426  0.9129 -3.885055584
    0.9209 -3.408378962  0.9219 -3.13200249  0.7739 -8.726767166  0.7681 -8.66695597  0.7665 -8.511026475
    0.7703 -8.165388579  0.7702 -7.886056648  0.7761 -7.588043762  0.7809 -7.283412422  0.7961 -6.995678626
    0.8253 -6.691862621  0.8602 -6.392544977  0.8809 -6.067374056  0.8301 -6.684029655  0.8664 -6.378719832
    0.8834 -6.065855188  0.8898 -5.752272167  0.8964 -5.132414673  0.8963 -4.811352704  0.9074 -4.098269308
    0.9119 -3.66174277  0.9228 -3.2644011
""".split(), dtype=float).reshape(-1, 2)
# NIST's Pontius (degree 2 in x = 150000 … 3000000, twice) and Wampler3-5 (degree 5 in
# x = 0 … 20) responses.
PONTIUS_Y = [0.11019, 0.21956, 0.32949, 0.43899, 0.54803, 0.65694, 0.76562, 0.87487, 0.98292, 1.09146, 1.20001,
             1.30822, 1.41599, 1.52399, 1.63194, 1.73947, 1.84646, 1.95392, 2.06128, 2.16844, 0.11052, 0.22018,
             0.32939, 0.43886, 0.54798, 0.65739, 0.76596, 0.87474, 0.983, 1.0915, 1.20004, 1.30818, 1.41613,
             1.52408, 1.63159, 1.73965, 1.84696, 1.95445, 2.06177, 2.16829]
WAMPLER_Y = {
    3: [760, -2042, 2111, -1684, 3888, 1858, 11379, 17560, 39287, 64382, 113159, 175108, 273291, 400186, 581243,
        811568, 1121004, 1506550, 2002767, 2611612, 3369180],
    4: [75901, -204794, 204863, -204436, 253665, -200894, 214131, -185192, 221249, -138370, 315911, -27644, 455253,
        197434, 783995, 608816, 1370781, 1303798, 2205519, 2408860, 3444321],
    5: [7590001, -20479994, 20480063, -20479636, 25231365, -20476094, 20489331, -20460392, 18417449, -20413570,
        20591111, -20302844, 18651453, -20077766, 21059195, -19666384, 26348481, -18971402, 22480719, -17866340,
        10958421],
}


def _powers(x, degree):
    return np.column_stack([np.asarray(x, dtype=float) ** j for j in range(1, degree + 1)])


# The certified standard errors of NIST's linear regression data sets; the fits take the
# intercept first, then x, x², … (Longley: its six regressors).
NIST_STANDARD_ERRORS = {
    "Filip": (_powers(FILIP[:, 1], 10), FILIP[:, 0],
             [298.084530995537, 559.77986547495, 466.477572127796, 227.204274477751, 71.6478660875927,
              15.28971787474, 2.23691159816033, 0.221624321934227, 0.0142363763154724, 0.000535617408889821,
              8.96632837373868e-06]),
    "Longley": (LONGLEY[:, 1:], LONGLEY[:, 0],
               [890420.383607373, 84.9149257747669, 0.0334910077722432, 0.488399681651699, 0.214274163161675,
                0.22607320006937, 455.478499142212]),
    "Pontius": (_powers(np.tile(np.arange(1, 21) * 150000.0, 2), 2), PONTIUS_Y,
               [0.000107938612033077, 1.57817399981659e-10, 4.86652849992036e-17]),
    "Wampler3": (_powers(range(21), 5), WAMPLER_Y[3],
                [2152.3262467817, 2363.55173469681, 779.343524331583, 101.47550755035, 5.64566512170752,
                 0.112324854679312]),
    "Wampler4": (_powers(range(21), 5), WAMPLER_Y[4],
                [215232.62467817, 236355.173469681, 77934.3524331583, 10147.550755035, 564.566512170752,
                 11.2324854679312]),
    "Wampler5": (_powers(range(21), 5), WAMPLER_Y[5],
                [21523262.467817, 23635517.3469681, 7793435.24331583, 1014755.0755035, 56456.6512170752,
                 1123.24854679312]),
}


# The covariance comes from the inverse of QR's triangular factor: Filip keeps 7 digits,
# the others 12 or more. From inv(XᵀX), Filip lost every digit (one error exactly 0) and
# Longley kept 8.6.
@pytest.mark.parametrize("name, rel", [("Filip", 1e-6), ("Longley", 1e-11), ("Pontius", 1e-12), ("Wampler3", 1e-12),
                                       ("Wampler4", 1e-12), ("Wampler5", 1e-12)])
def test_standard_errors_reach_nist_certified_values(name, rel):
    x, y, certified = NIST_STANDARD_ERRORS[name]
    o = stats.ols(Tensor(x.tolist()), list(y))
    g = stats.glm(Tensor(x.tolist()), list(y), "gaussian")
    assert o["std_errors"] == pytest.approx(certified, rel=rel)
    assert g["std_errors"] == pytest.approx(certified, rel=rel)


def test_filip_coefficient_of_x6_is_significant():
    x, y, _ = NIST_STANDARD_ERRORS["Filip"]
    fit = stats.ols(Tensor(x.tolist()), list(y))
    t = -10.8753180355343 / 2.23691159816033  # certified estimate over its certified error
    assert fit["t_statistics"][6] == pytest.approx(t, rel=1e-6)
    assert fit["p_values"][6] == pytest.approx(2.0 * scipy.stats.t.cdf(t, 71), rel=1e-5)


# Executions by state in 1997 (the Cpunish data of R's and statsmodels' GLM
# tests): executions, median income, % in poverty, % black, violent crimes per
# 100,000 (taken as its logarithm), southern state, % with a degree.
CPUNISH = np.array([
    [37, 34453, 16.7, 12.2, 644, 1, 0.16], [9, 41534, 12.5, 20.0, 351, 1, 0.27], [6, 35802, 10.6, 11.2, 591, 0, 0.21],
    [4, 26954, 18.4, 16.1, 524, 1, 0.16], [3, 31468, 14.8, 25.9, 565, 1, 0.19], [2, 32552, 18.8, 3.5, 632, 0, 0.25],
    [2, 40873, 11.6, 15.3, 886, 0, 0.25], [2, 34861, 13.1, 30.1, 997, 1, 0.21], [1, 42562, 9.4, 4.3, 405, 0, 0.31],
    [1, 31900, 14.3, 15.4, 1051, 1, 0.24], [1, 37421, 8.2, 8.2, 537, 0, 0.19], [1, 33305, 16.4, 7.2, 321, 0, 0.16],
    [1, 32108, 18.4, 32.1, 929, 1, 0.18], [1, 45844, 9.3, 27.4, 931, 0, 0.29], [1, 34743, 10.0, 4.0, 435, 0, 0.24],
    [1, 29709, 15.2, 7.7, 597, 0, 0.21], [1, 36777, 11.7, 1.8, 463, 0, 0.25],
])


def test_glm_poisson_on_cpunish_converges_to_r():
    x = CPUNISH[:, 1:].copy()
    x[:, 3] = np.log(x[:, 3])
    fit = stats.glm(Tensor(x.tolist()), CPUNISH[:, 0].tolist(), "poisson")
    # R's coefficients to the seven digits it prints.
    assert fit["coefficients"] == pytest.approx(
        [-6.801480, 2.611017e-04, 7.781801e-02, -9.493111e-02, 2.969349e-01, 2.301183, -1.872207e+01], rel=1e-6)
    assert fit["deviance"] == pytest.approx(18.591641759528944, rel=1e-12)
    assert fit["n_iter"] <= 10


@pytest.mark.parametrize("family,seed", [("poisson", 6), ("binomial", 3)])
def test_glm_converges_when_coefficients_outgrow_the_tolerance(family, seed):
    # Regressors in millionths put the slopes near 1e6, whose units in the
    # last place exceed the absolute tolerance of 1e-10; the fit is the
    # unscaled one with its slopes multiplied by 1e6.
    x, y = glm_case(family, seed, 60)
    plain = stats.glm(Tensor(x.tolist()), y.tolist(), family)
    scaled = stats.glm(Tensor((x * 1e-6).tolist()), y.tolist(), family)
    assert max(map(abs, scaled["coefficients"])) > 1e5
    assert scaled["n_iter"] < 20
    want = [plain["coefficients"][0]] + [c * 1e6 for c in plain["coefficients"][1:]]
    assert scaled["coefficients"] == pytest.approx(want, rel=1e-9)


# Regressors times sx (one factor per column) and, for the Gaussian family, y times sy.
# The fit carries the units: each slope and its error times sy/sx_j (the identity link) or
# (1/sy)/sx_j (the inverse link), the intercept times sy or 1/sy, or plus ln(sy) under the
# log link; deviance and log-likelihood times sy². At powers of two every field is the
# unscaled fit's to the last bit; at decimal factors, to rounding.
@pytest.mark.parametrize("family,link,sx,sy", [
    ("poisson", None, (2.0**-1000, 2.0**-1000), 1.0), ("poisson", None, (2.0**600, 2.0**-170), 1.0),
    ("binomial", None, (2.0**1000, 2.0**-300), 1.0), ("binomial", None, (2.0**-565, 1.0), 1.0),
    ("gaussian", None, (2.0**-1000, 2.0**-900), 2.0**-100), ("gaussian", None, (2.0**500, 1.0), 2.0**-1000),
    ("gaussian", None, (2.0**-400, 2.0**-400), 2.0**500), ("gaussian", "log", (2.0**900, 1.0), 2.0**-700),
    ("gaussian", "inverse", (1.0, 2.0**-1000), 2.0**300),
    ("poisson", None, (1e-300, 1e-160), 1.0), ("binomial", None, (1e-170, 1e300), 1.0),
    ("gaussian", None, (1e-300, 1e-250), 1e-150), ("gaussian", None, (1e200, 1.0), 1e100),
])
def test_glm_in_other_units(family, link, sx, sy):
    from fractions import Fraction
    x, y = glm_case(family, 21, 80)
    if link == "log":
        y = np.exp(0.2 * y)
    elif link == "inverse":
        y = 1.0 / (2.0 + 0.1 * y)
    base = stats.glm(Tensor(x.tolist()), y.tolist(), family, link)
    exact = all(math.frexp(f)[0] == 0.5 for f in (*sx, sy))
    eta_unit = {None: Fraction(sy), "log": Fraction(1), "inverse": 1 / Fraction(sy)}[link]
    units = [eta_unit] + [eta_unit / Fraction(f) for f in sx]
    # A nonzero field that would round to zero is refused, like one beyond the
    # double range: the first the fit brings back is named.
    order = [(what, base[key][j], u) for j, u in enumerate(units)
             for what, key in (("a coefficient", "coefficients"), ("a standard error", "std_errors"))]
    order += [(what, base[key], Fraction(sy) ** 2) for what, key in (("the deviance", "deviance"),
                                                                     ("the log-likelihood", "log_likelihood"))]
    below = [what for what, v, u in order if v != 0.0 and float(Fraction(v) * u) == 0.0]
    if below:
        with raises(ValueError, f"glm: {below[0]} lies below the double range", whole=True):
            stats.glm(Tensor((x * sx).tolist()), (y * sy).tolist(), family, link)
        return
    got = stats.glm(Tensor((x * sx).tolist()), (y * sy).tolist(), family, link)
    for key in ("coefficients", "std_errors"):
        want = [float(Fraction(v) * u) for v, u in zip(base[key], units)]
        if link == "log" and key == "coefficients":
            want[0] = base[key][0] + math.log(sy)
        assert got[key] == (want if exact and link != "log" else pytest.approx(want, rel=1e-14 if exact else 1e-9))
    want = {key: float(Fraction(base[key]) * Fraction(sy) ** 2) for key in ("deviance", "log_likelihood")}
    want["aic"] = 2 * 3 - 2 * want["log_likelihood"]
    if link == "log":
        z0 = got["coefficients"][0] / got["std_errors"][0]
        want["z_scores"] = [z0] + base["z_scores"][1:]
        want["p_values"] = [erf_approximation_two_sided_p(abs(z0))] + base["p_values"][1:]
    for key in ("z_scores", "p_values", "deviance", "log_likelihood", "aic"):
        w = want.get(key, base[key])
        assert got[key] == (w if exact and link != "log" else pytest.approx(w, rel=1e-13 if exact else 1e-9)), key
    if exact:
        assert got["n_iter"] == base["n_iter"]


@pytest.mark.parametrize("family", ["poisson", "binomial", "gaussian", "gamma"])
def test_glm_regressor_far_from_its_origin_takes_the_same_passes(family):
    # A calendar date or Unix time as regressor: the intercept is about
    # -slope·c; the fit and its iterations are those at the origin, and
    # the coefficients those of statsmodels on the centred column.
    sm = require("statsmodels.api")
    x, y = glm_case(family, 5, 150)
    plain = stats.glm(Tensor(x.tolist()), y.tolist(), family)
    families = {"gaussian": sm.families.Gaussian, "binomial": sm.families.Binomial,
                "poisson": sm.families.Poisson, "gamma": sm.families.Gamma}
    for c in (1e3, 1e6, 1e9, 1e12):
        xc = x.copy()
        xc[:, 0] += c
        got = stats.glm(Tensor(xc.tolist()), y.tolist(), family)
        assert got["n_iter"] == plain["n_iter"], c
        m = xc.mean(axis=0)
        fit = sm.GLM(y, sm.add_constant(xc - m), family=families[family]()).fit(tol=1e-13)
        a = np.r_[1.0, -m]
        want = [fit.params[0] + a[1:] @ fit.params[1:]] + fit.params[1:].tolist()
        assert got["coefficients"] == pytest.approx(want, rel=1e-12), c
        if family != "gamma":  # statsmodels scales the gamma family by its Pearson dispersion
            se = [math.sqrt(a @ fit.cov_params() @ a)] + fit.bse[1:].tolist()
            assert got["std_errors"] == pytest.approx(se, rel=1e-7), c
        assert got["deviance"] == pytest.approx(plain["deviance"], rel=1e-9 if c < 1e9 else 1e-5), c


def test_glm_canonical_link_is_the_default():
    x, y = glm_case("poisson", 13, 50)
    t = Tensor(x.tolist())
    assert stats.glm(t, y.tolist(), "poisson") == stats.glm(t, y.tolist(), "poisson", None) \
        == stats.glm(t, y.tolist(), "poisson", "log")


# ---- lmm ----

def lmm_data():
    rng = np.random.default_rng(21)
    groups = np.repeat(np.arange(8), 25)
    x1 = rng.normal(size=groups.size)
    y = 2.0 + 1.5 * x1 + rng.normal(0, 1.0, 8)[groups] + rng.normal(0, 0.5, groups.size)
    return y, x1, groups


def test_lmm_matches_mixedlm_loosely():
    sm = require("statsmodels.api")
    y, x1, groups = lmm_data()
    got = stats.lmm(y.tolist(), [[1.0] * y.size, x1.tolist()], groups.tolist())
    assert list(got) == ["fixed_effects", "random_effects", "residual_variance", "random_effect_variance",
                         "log_likelihood", "iterations", "converged"]
    fit = sm.MixedLM(y, np.column_stack([np.ones(y.size), x1]), groups).fit(reml=False)
    assert got["fixed_effects"] == pytest.approx(fit.fe_params.tolist(), abs=0.05)
    assert got["residual_variance"] == pytest.approx(fit.scale, rel=0.05)
    assert got["random_effect_variance"][0] == pytest.approx(float(np.asarray(fit.cov_re)[0, 0]), rel=0.2)
    assert len(got["random_effects"]) == 8 and all(len(b) == 1 for b in got["random_effects"])


@pytest.mark.parametrize("scale", [2.0**40, 2.0**-40, 1e9, 1e-9, 1e-8, 2.0**300, 2.0**-300])
def test_lmm_follows_the_units_of_y(scale):
    # A concentration in mol/L measured to nanomolar is y * 1e-9: both
    # variances scale by s², nothing sticks to a floor.
    y, x1, groups = lmm_data()
    x = [[1.0] * y.size, x1.tolist()]
    base = stats.lmm(y.tolist(), x, groups.tolist())
    got = stats.lmm((y * scale).tolist(), x, groups.tolist())
    exact = math.frexp(scale)[0] == 0.5
    rel = 0 if exact else 1e-8
    np.testing.assert_allclose(got["fixed_effects"], np.array(base["fixed_effects"]) * scale, rtol=rel)
    np.testing.assert_allclose(got["random_effects"], np.array(base["random_effects"]) * scale, rtol=rel)
    assert got["residual_variance"] == pytest.approx(base["residual_variance"] * scale**2, rel=rel)
    np.testing.assert_allclose(got["random_effect_variance"], np.array(base["random_effect_variance"]) * scale**2,
                               rtol=rel)
    # Each of the n observations and G group effects carries one factor 1 / s.
    shift = (y.size + 8) * math.log(scale)
    assert got["log_likelihood"] == pytest.approx(base["log_likelihood"] - shift, rel=1e-12)
    assert got["converged"] is base["converged"]
    if exact:
        assert got["iterations"] == base["iterations"]


def test_lmm_gap_labels_are_empty_groups():
    y = [1.0, 2.0, 3.0, 4.0, 5.0, 7.0]
    got = stats.lmm(y, [[1.0] * 6], [0, 0, 0, 2, 2, 2])
    assert len(got["random_effects"]) == 3 and got["random_effects"][1] == [0.0]
    assert got["iterations"] >= 2 or not got["converged"]
    assert stats.lmm(y, [], [0] * 6)["fixed_effects"] == []


# ---- Kalman filter ----

def test_kalman_scalar_step():
    k = stats.KalmanFilter(1, [0.0], [1.0])
    # K = 0.5: halfway to the observation, variance halved.
    assert k.update([2.0], [1.0], [1.0]) == [1.0] == k.state()
    assert k.predict([1.0], [0.0]) == [1.0]
    assert k.update([1.0], [1.0], [1.0]) == pytest.approx([1.0])


def test_kalman_tracks_a_constant_velocity_model():
    # Reference filter written out with numpy.
    f = np.array([[1.0, 1.0], [0.0, 1.0]])
    q = np.eye(2) * 0.01
    h = np.array([[1.0, 0.0]])
    r = np.array([[0.5]])
    x, p = np.zeros(2), np.eye(2)
    k = stats.KalmanFilter(2, [0.0, 0.0], [1.0, 0.0, 0.0, 1.0])
    for step, z in enumerate(np.arange(10) * 0.7 + np.random.default_rng(5).normal(0, 0.3, 10)):
        x, p = f @ x, f @ p @ f.T + q
        assert k.predict(f.ravel().tolist(), q.ravel().tolist()) == pytest.approx(x.tolist(), rel=1e-12)
        s = h @ p @ h.T + r
        gain = p @ h.T @ np.linalg.inv(s)
        x = x + gain @ (np.array([z]) - h @ x)
        p = (np.eye(2) - gain @ h) @ p
        assert k.update([float(z)], h.ravel().tolist(), r.ravel().tolist()) == pytest.approx(x.tolist(), rel=1e-10)


def test_kalman_failed_steps_leave_the_filter_unchanged():
    k = stats.KalmanFilter(1, [3.0], [0.0])
    with raises(ValueError, "singular matrix", whole=True):
        k.update([1.0], [1.0], [0.0])
    with raises(ValueError, "invalid shape [1, 1]: shape product does not match data length", whole=True):
        k.update([1.0], [1.0, 2.0], [1.0])
    assert k.state() == [3.0]
    # The covariance is still 0: a new observation with R = 1 has zero gain.
    assert k.update([10.0], [1.0], [1.0]) == [3.0]


# ---- failures ----

X3 = Tensor([[1.0], [2.0], [3.0]])


@pytest.mark.parametrize("call,exc,text", [
    (lambda: stats.ols(Tensor([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]), ValueError,
     "invalid parameter `x`: must be a 2-D tensor"),
    (lambda: stats.ols(X3, [1.0, 2.0]), ValueError, "length mismatch: expected 3, got 2"),
    (lambda: stats.ols(Tensor([[1.0], [2.0]]), [1.0, 2.0]), ValueError, "insufficient data: need at least 3, got 2"),
    (lambda: stats.ols(Tensor([[float(i), float(i)] for i in range(1, 11)]), list(map(float, range(10)))),
     ValueError, "core error: invalid argument: QR solve: matrix does not have full column rank"),
    (lambda: stats.ols(Tensor([[1, 2]], dtype="i64"), [1.0]), TypeError, "expected dtype 'f64', got 'i64'"),
    (lambda: stats.ols([[1.0]], [1.0]), TypeError, "argument 'x': 'list' object cannot be converted to 'Tensor'"),
    (lambda: stats.glm(X3, [1.0, 2.0, 3.0], "Gaussian"), ValueError,
     'unknown family: "Gaussian"; expected "gaussian", "binomial", "poisson", or "gamma"'),
    (lambda: stats.glm(X3, [1.0, 2.0, 3.0], "gaussian", 'pro"bit'), ValueError,
     'unknown link: "pro\\"bit"; expected "identity", "logit", "log", or "inverse"'),
    (lambda: stats.glm(Tensor([[1, 2]], dtype="i64"), [1.0], "nope"), ValueError, "unknown family"),
    (lambda: stats.glm(X3, [1.0, 2.0], "poisson"), ValueError, "length mismatch: expected 3, got 2"),
    (lambda: stats.glm(Tensor([[1.0], [2.0], [3.0], [4.0]]), [2.0**600, 0.0, 2.0**601, 2.0**600], "gaussian"),
     ValueError, "glm: the deviance lies beyond the double range"),
    (lambda: stats.glm(Tensor((np.array([[1.0], [2.0], [3.0], [4.0]]) * 2.0**-1000).tolist()),
                       [2.0**100, 2.0**101, 3 * 2.0**100, 5 * 2.0**100], "gaussian"),
     ValueError, "glm: a coefficient lies beyond the double range"),
    # a fit refuses values it has no use for by name, rather than answering NaN or "singular matrix"
    (lambda: stats.ols(Tensor([[1.0], [float("nan")], [3.0], [4.0]]), [1.0, 2.0, 3.0, 5.0]), ValueError,
     "invalid parameter `x`: must not contain NaN or infinity"),
    (lambda: stats.ols(Tensor([[1.0], [2.0], [3.0], [4.0]]), [1.0, float("nan"), 3.0, 5.0]), ValueError,
     "invalid parameter `y`: must not contain NaN or infinity"),
    (lambda: stats.glm(Tensor([[1.0], [float("-inf")], [3.0], [4.0]]), [1.0, 2.0, 3.0, 5.0], "poisson"),
     ValueError, "invalid parameter `x`: must not contain NaN or infinity"),
    (lambda: stats.glm(Tensor([[1.0], [2.0], [3.0], [4.0]]), [0.0, float("nan"), 1.0, 1.0], "binomial"),
     ValueError, "invalid parameter `y`: must not contain NaN or infinity"),
    (lambda: stats.glm(Tensor([[1.0], [2.0], [3.0], [4.0]]), [1.0, float("inf"), 3.0, 5.0], "gaussian"),
     ValueError, "invalid parameter `y`: must not contain NaN or infinity"),
    (lambda: stats.glm(Tensor([[1.0], [2.0], [3.0], [4.0]]), [v * 2.0**-600 for v in (1.0, 0.0, 3.0, 2.0)],
                       "gaussian"),
     ValueError, "glm: the deviance lies below the double range"),
    (lambda: stats.glm(Tensor((np.array([[1.0], [2.0], [3.0], [4.0]]) * 2.0**1000).tolist()),
                       [2.0**-100, 2.0**-101, 3 * 2.0**-100, 5 * 2.0**-100], "gaussian"),
     ValueError, "glm: a coefficient lies below the double range"),
    (lambda: stats.lmm([1.0, float("nan"), 3.0, 4.0], [[1.0, 2.0, 0.0, 1.0]], [0, 0, 1, 1]), ValueError,
     "invalid parameter `y`: must not contain NaN or infinity"),
    (lambda: stats.lmm([1.0, 2.0, 3.0, float("-inf")], [[1.0, 2.0, 0.0, 1.0]], [0, 0, 1, 1]), ValueError,
     "invalid parameter `y`: must not contain NaN or infinity"),
    (lambda: stats.lmm([1.0, 2.0, 3.0, 4.0], [[1.0, float("inf"), 0.0, 1.0]], [0, 0, 1, 1]), ValueError,
     "invalid parameter `x`: must not contain NaN or infinity"),
    (lambda: stats.lmm([1.0, 2.0, 3.0, 4.0], [[1.0, 2.0, 0.0, 1.0], [0.5, float("nan"), 0.0, 1.0]], [0, 0, 1, 1]),
     ValueError, "invalid parameter `x`: must not contain NaN or infinity"),
    (lambda: stats.lmm([], [], []), ValueError, "input is empty"),
    (lambda: stats.lmm([1.0, 2.0], [[1.0, 1.0]], [0]), ValueError, "length mismatch: expected 2, got 1"),
    (lambda: stats.lmm([1.0, 2.0], [[1.0, 1.0], [1.0, 2.0]], [0, 1]), ValueError,
     "insufficient data: need at least 3, got 2"),
    (lambda: stats.lmm([1.0, 2.0, 3.0], [[1.0] * 3], [0, 1, 3]), ValueError,
     "invalid parameter `groups`: group labels must be 0-based contiguous integers"),
    (lambda: stats.lmm([1.0, 2.0, 3.0], [[1.0] * 3], [0, 2**64 - 1, 1]), ValueError,
     "invalid parameter `groups`: group labels must be 0-based contiguous integers"),
    (lambda: stats.lmm([1.0, 2.0, 3.0], [[1.0, 1.0]], [0, 0, 1]), ValueError, "length mismatch: expected 3, got 2"),
    (lambda: stats.lmm([1.0, 2.0, 3.0], [[1.0] * 4, [1.0] * 3], [0, 0, 1]), ValueError,
     "length mismatch: expected 4, got 3"),
    (lambda: stats.lmm([1.0], [[1.0]], [-1]), OverflowError, None),
    (lambda: stats.KalmanFilter(2, [0.0, 0.0], [1.0, 0.0, 1.0]), ValueError,
     "invalid shape [2, 2]: shape product does not match data length"),
    (lambda: stats.KalmanFilter(2, [0.0], [1.0, 0.0, 0.0, 1.0]), ValueError, "length mismatch: expected 2, got 1"),
    (lambda: stats.KalmanFilter(2, [0.0], [1.0]), ValueError, "invalid shape [2, 2]"),
    (lambda: stats.KalmanFilter(1, [0.0], [1.0]).predict([1.0, 0.0], [0.0]), ValueError,
     "invalid shape [1, 1]: shape product does not match data length"),
])
def test_failures(call, exc, text):
    with raises(exc, text, whole=text is not None and not text.endswith(("family", "[2, 2]"))):
        call()
