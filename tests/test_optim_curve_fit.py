"""curve_fit's verdict: `converged` only at a minimum the data determine, judged in the data's own
units, so that scaling y moves the parameters that scale and nothing else."""
import math

import numpy as np
import pytest
import scipy.optimize as sopt

from dizidoda import _native
from helpers import capped_child

optim = _native.optim

# ---- reference problems ----

# NIST StRD nonlinear regression sets (public domain): model, x, y, the two certified starts and the
# certified parameters.
LANCZOS_X = [0.05 * i for i in range(24)]


def lanczos(x, b):
    return b[0] * math.exp(-b[1] * x) + b[2] * math.exp(-b[3] * x) + b[4] * math.exp(-b[5] * x)


LANCZOS_STARTS = ([1.2, 0.3, 5.6, 5.5, 6.5, 7.6], [0.5, 0.7, 3.6, 4.2, 4.0, 6.3])

STRD = {
    # a peak far from its start: the cost is nearly flat there, and undamped
    # steps carry the fit out onto the flat
    "Eckerle4": (
        lambda x, b: b[0] / b[1] * math.exp(-0.5 * ((x - b[2]) / b[1]) ** 2),
        [
         400.0, 405.0, 410.0, 415.0, 420.0, 425.0, 430.0, 435.0, 436.5, 438.0, 439.5, 441.0, 442.5, 444.0,
         445.5, 447.0, 448.5, 450.0, 451.5, 453.0, 454.5, 456.0, 457.5, 459.0, 460.5, 462.0, 463.5, 465.0,
         470.0, 475.0, 480.0, 485.0, 490.0, 495.0, 500.0
        ],
        [
         0.0001575, 0.0001699, 0.000235, 0.0003102, 0.0004917, 0.000871, 0.0017418, 0.00464, 0.0065895,
         0.0097302, 0.0149002, 0.023731, 0.0401683, 0.0712559, 0.1264458, 0.2073413, 0.2902366, 0.3445623,
         0.3698049, 0.3668534, 0.3106727, 0.2078154, 0.1164354, 0.0616764, 0.03372, 0.0194023, 0.0117831,
         0.0074357, 0.0022732, 0.00088, 0.0004579, 0.0002345, 0.0001586, 0.0001143, 7.1e-05
        ],
        ([1.0, 10.0, 500.0], [1.5, 5.0, 450.0]),
        [1.5543827178, 4.0888321754, 4.5154121844e02],
    ),
    "Misra1a": (
        lambda x, b: b[0] * (1.0 - math.exp(-b[1] * x)),
        [77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0],
        [10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78],
        ([500.0, 1e-4], [250.0, 5e-4]),
        [2.3894212918e02, 5.5015643181e-04],
    ),
    # generated to 14 digits: an exact fit whose six parameters are barely separable
    "Lanczos1": (
        lanczos,
        LANCZOS_X,
        [2.513400000000, 2.044333373291, 1.668404436564, 1.366418021208, 1.123232487372, 0.9268897180037,
         0.7679338563728, 0.6388775523106, 0.5337835317402, 0.4479363617347, 0.3775847884350, 0.3197393199326,
         0.2720130773746, 0.2324965529032, 0.1996589546065, 0.1722704126914, 0.1493405660168, 0.1300700206922,
         0.1138119324644, 0.1000415587559, 0.08833209084540, 0.07833544019350, 0.06976693743449,
         0.06239312536719],
        LANCZOS_STARTS,
        [9.5100000027e-02, 1.0000000001e00, 8.6070000013e-01, 3.0000000002e00, 1.5575999998e00, 5.0000000001e00],
    ),
    # the same curve rounded to 5 digits
    "Lanczos3": (
        lanczos,
        LANCZOS_X,
        [2.5134, 2.0443, 1.6684, 1.3664, 1.1232, 0.9269, 0.7679, 0.6389, 0.5338, 0.4479, 0.3776, 0.3197, 0.2720,
         0.2325, 0.1997, 0.1723, 0.1493, 0.1301, 0.1138, 0.1000, 0.0883, 0.0783, 0.0698, 0.0624],
        LANCZOS_STARTS,
        [8.6816414977e-02, 9.5498101505e-01, 8.4400777463e-01, 2.9515951832e00, 1.5825685901e00, 4.9863565084e00],
    ),
    "Roszman1": (
        lambda x, b: b[0] - b[1] * x - math.atan(b[2] / (x - b[3])) / math.pi,
        [-4868.68, -4868.09, -4867.41, -3375.19, -3373.14, -3372.03, -2473.74, -2472.35, -2469.45, -1894.65,
         -1893.40, -1497.24, -1495.85, -1493.41, -1208.68, -1206.18, -1206.04, -997.92, -996.61, -996.31, -834.94,
         -834.66, -710.03, -530.16, -464.17],
        [0.252429, 0.252141, 0.251809, 0.297989, 0.296257, 0.295319, 0.339603, 0.337731, 0.333820, 0.389510,
         0.386998, 0.438864, 0.434887, 0.427893, 0.471568, 0.461699, 0.461144, 0.513532, 0.506641, 0.505062,
         0.535648, 0.533726, 0.568064, 0.612886, 0.624169],
        ([0.1, -1e-5, 1000.0, -100.0], [0.2, -5e-6, 1200.0, -150.0]),
        [2.0196866396e-01, -6.1953516256e-06, 1.2044556708e03, -1.8134269537e02],
    ),
    "BoxBOD": (
        lambda x, b: b[0] * (1.0 - math.exp(-b[1] * x)),
        [1.0, 2.0, 3.0, 5.0, 7.0, 10.0],
        [109.0, 149.0, 149.0, 191.0, 213.0, 224.0],
        ([1.0, 1.0], [100.0, 0.75]),
        [2.1380940889e02, 5.4723748542e-01],
    ),
    "MGH10": (
        lambda x, b: b[0] * math.exp(b[1] / (x + b[2])),
        [50.0 + 5.0 * i for i in range(16)],
        [34780.0, 28610.0, 23650.0, 19630.0, 16370.0, 13720.0, 11540.0, 9744.0, 8261.0, 7030.0, 6005.0, 5147.0,
         4427.0, 3820.0, 3307.0, 2872.0],
        ([2.0, 400000.0, 25000.0], [0.02, 4000.0, 250.0]),
        [5.6096364710e-03, 6.1813463463e03, 3.4522363462e02],
    ),
}


def strd_fit(name, start):
    model, x, y, starts, _ = STRD[name]
    return optim.curve_fit(model, x, y, starts[start - 1])


def at_certified_minimum(name, params):
    """Every parameter to 4 significant digits."""
    return all(abs(p - c) <= 1e-4 * abs(c) for p, c in zip(params, STRD[name][4]))


# ---- the verdict ----


@pytest.mark.parametrize(
    "name, start, converges",
    [
        ("Misra1a", 1, True),
        ("Misra1a", 2, True),
        ("Lanczos1", 1, True),
        ("Lanczos1", 2, True),
        ("Lanczos3", 1, True),
        ("Lanczos3", 2, True),
        ("Roszman1", 1, True),
        ("Roszman1", 2, True),
        ("BoxBOD", 2, True),
        ("MGH10", 2, True),
        ("Eckerle4", 1, True),
        ("Eckerle4", 2, True),
        # no minimum within the iterations
        ("MGH10", 1, False),
    ],
)
def test_converged_fits_are_at_the_certified_minimum(name, start, converges):
    r = strd_fit(name, start)
    assert r["converged"] is converges
    assert at_certified_minimum(name, r["params"]) is converges, r["params"]
    if converges:
        assert r["iterations"] < 1000


def exact_saturation(scale):
    """Exact data y = s·(1 - e^(-x/2)) on x = 1..10, with its model and the start (2s, 0.1)."""
    x = [float(i) for i in range(1, 11)]
    return (lambda t, p: p[0] * (1.0 - math.exp(-p[1] * t)), x, [scale * (1.0 - math.exp(-t / 2.0)) for t in x],
            [2.0 * scale, 0.1])


@pytest.mark.parametrize("scale", [1.0, 1e-3, 1e-6])
def test_exact_data_fits_at_any_scale(scale):
    model, x, y, p0 = exact_saturation(scale)
    r = optim.curve_fit(model, x, y, p0)
    assert r["converged"] is True
    assert r["params"] == pytest.approx([scale, 0.5], rel=1e-9)
    assert r["cost"] <= 1e-20 * sum(v * v for v in y)


def sine_from_a_low_frequency():
    """A sine started below its frequency: the fit runs off to the frequency 0 limit."""
    rng = np.random.default_rng(3)
    x = np.linspace(0.0, 10.0, 80)
    y = 2.0 * np.sin(1.3 * x + 0.4) + 0.05 * rng.standard_normal(x.size)
    return lambda t, p: p[0] * math.sin(p[1] * t + p[2]), x.tolist(), y.tolist(), [1.0, 0.5, 0.0]


@pytest.mark.parametrize(
    "model, x, y, p0",
    [
        # the exponential term underflows at every x: its amplitude and rate have no effect on the model
        (lambda t, p: p[0] + p[1] * math.exp(-p[2] * t), [float(i) for i in range(1, 11)],
         [1.0 + 2.0 * math.exp(-0.3 * i) for i in range(1, 11)], [0.0, 1.0, 1000.0]),
        # only the product of the parameters is determined
        (lambda t, p: p[0] * p[1] * t, [1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [1.0, 1.0]),
        sine_from_a_low_frequency(),
    ],
    ids=["underflowed term", "redundant parameters", "sine to frequency 0"],
)
def test_undetermined_parameters_are_not_a_converged_fit(model, x, y, p0):
    # and the fit says so once such a direction has held for a few passes without gain, long
    # before its iterations run out
    r = optim.curve_fit(model, x, y, p0)
    assert r["converged"] is False and r["iterations"] < 200


def test_a_start_beyond_the_data_is_left_rather_than_given_up():
    # at a midpoint of 30 the logistic is a·e^(t - 30) on the data: amplitude and midpoint are barely
    # separable and every early trial is rejected, yet the fit finds its way back to the minimum
    rng = np.random.default_rng(5)
    x = np.linspace(0.0, 10.0, 50)
    y = 5.0 / (1.0 + np.exp(-1.5 * (x - 4.0))) + 0.05 * rng.standard_normal(x.size)
    r = optim.curve_fit(lambda t, p: p[0] / (1.0 + math.exp(min(-p[1] * (t - p[2]), 700.0))), x.tolist(),
                        y.tolist(), [1.0, 1.0, 30.0])
    expected, _ = sopt.curve_fit(lambda t, a, k, m: a / (1.0 + np.exp(-k * (t - m))), x, y, p0=[5.0, 1.5, 4.0])
    assert r["converged"] is True
    assert r["params"] == pytest.approx(expected.tolist(), rel=1e-5)


def decay_of_flat_data(kx, ky):
    """A decay a·e^(-x/τ) on data without decay (2 plus noise, rising by chance), x and y scaled by 2^kx and 2^ky:
    the cost falls towards its infimum, the constant fit, only as τ runs to infinity."""
    rng = np.random.default_rng(0)
    x = np.linspace(0.0, 10.0, 50)
    y = 2.0 + 0.05 * rng.standard_normal(x.size)
    r = optim.curve_fit(lambda t, p: p[0] * math.exp(-t / p[1]), [math.ldexp(v, kx) for v in x],
                        [math.ldexp(v, ky) for v in y], [math.ldexp(1.0, ky), math.ldexp(5.0, kx)])
    return r, float(np.sum((y - y.mean()) ** 2))


@pytest.mark.parametrize("kx, ky", [(40, -40), (-60, 500), (900, -1000)])
def test_a_fit_without_progress_ends_unconverged(kx, ky):
    # every pass carries τ further out and lowers the cost by less than the last, while the gain the undamped
    # model promises stays a fixed share of the cost: nothing settles, and without an end to such a run the fit
    # spends all its passes (1000, 260,000 model calls); it ends once 100 passes have gained less than tol of
    # the cost, by then within tol of the infimum, and scaling x and y scales the parameters and nothing else
    base, infimum = decay_of_flat_data(0, 0)
    assert base["converged"] is False and 100 <= base["iterations"] < 1000
    assert infimum <= base["cost"] <= infimum * (1.0 + 1e-8)
    r, _ = decay_of_flat_data(kx, ky)
    assert (r["converged"], r["iterations"]) == (False, base["iterations"])
    assert r["params"] == [math.ldexp(base["params"][0], ky), math.ldexp(base["params"][1], kx)]
    assert r["cost"] == math.ldexp(base["cost"], 2 * ky)


# ---- scale invariance ----


def misra1a_case():
    model, x, y, starts, _ = STRD["Misra1a"]
    return model, x, y, starts[1], [1, 0]


def lanczos3_case():
    model, x, y, starts, _ = STRD["Lanczos3"]
    return model, x, y, starts[0], [1, 0, 1, 0, 1, 0]


def saturation_case():
    return (*exact_saturation(1.0), [1, 0])


# each case with the power of the scale of y that each parameter takes
SCALE_CASES = {"exact saturation": saturation_case, "Misra1a": misra1a_case, "Lanczos3": lanczos3_case}


def scaled_fit(case, factor):
    model, x, y, p0, powers = SCALE_CASES[case]()
    r = optim.curve_fit(model, x, [v * factor for v in y], [p * factor**e for p, e in zip(p0, powers)])
    return r, powers


# down to where the squares of the residuals underflow (-550) and the data themselves near it (-1000),
# up to where the cost overflows
@pytest.mark.parametrize("k", [-1000, -550, -40, -20, -10, 10, 20, 500])
@pytest.mark.parametrize("case", sorted(SCALE_CASES))
def test_scaling_y_by_a_power_of_two_scales_the_fit_and_nothing_else(case, k):
    base, powers = scaled_fit(case, 1.0)
    factor = 2.0**k
    r, _ = scaled_fit(case, factor)
    assert (r["converged"], r["iterations"]) == (base["converged"], base["iterations"])
    assert base["converged"] is True
    assert r["params"] == [p * factor**e for p, e in zip(base["params"], powers)]
    assert r["cost"] == math.ldexp(base["cost"], 2 * k)


@pytest.mark.parametrize("factor", [1e-3, 1e-6, 1e-170, 1e150])
@pytest.mark.parametrize("case", sorted(SCALE_CASES))
def test_scaling_y_by_a_power_of_ten_keeps_the_verdict_and_the_fit(case, factor):
    # the same minimum, found to the 4 digits the stopping rule guarantees
    base, powers = scaled_fit(case, 1.0)
    r, _ = scaled_fit(case, factor)
    assert r["converged"] is base["converged"] is True
    assert [p / factor**e for p, e in zip(r["params"], powers)] == pytest.approx(base["params"], rel=1e-4)


@pytest.mark.parametrize(
    "y",
    [
        [1.0, float("nan"), 3.0],  # a NaN observation
        [1e200, -1e200, 1e200],  # squares that overflow the cost
    ],
    ids=["NaN observation", "overflowing cost"],
)
def test_a_cost_that_is_not_finite_never_converges(y):
    r = optim.curve_fit(lambda t, p: p[0] * t, [1.0, 2.0, 3.0], y, [1.0], max_iter=50)
    assert (r["converged"], r["iterations"]) == (False, 50)


# model, x, y, p0 as Python source, with X = [1, 1.5, ..., 5.5]
NOT_FINITE = {
    "+inf": "lambda t, p: t / p[0], [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [math.inf]",
    "-inf": "lambda t, p: t / p[0], [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [-math.inf]",
    "inf beside a finite parameter": "lambda t, p: p[0] + t / p[1], X, [1.0 + v for v in X], [1.0, math.inf]",
    # the first step, scaled by the curvature at a subnormal start, overflows the parameter
    "step past the largest double": "lambda t, p: t / p[0], [math.ldexp(v, -1000) for v in X], X, "
                                    "[math.ldexp(1e-20, -1000)]",
}


@pytest.mark.parametrize("case", sorted(NOT_FINITE))
def test_parameters_that_are_not_finite_end_the_fit_unconverged(case):
    # the model is finite at an infinite parameter (t/inf = 0) and NaN at inf - inf: halving an infinite
    # difference step there never ended; and a step that overflowed was taken as a point of the model.
    # In a child, so that a fit that never ends fails the test rather than stops the suite.
    code = (
        "import math\nfrom dizidoda import _native\nX = [1.0 + 0.5 * i for i in range(10)]\n"
        f"model, x, y, p0 = {NOT_FINITE[case]}\n"
        "r = _native.optim.curve_fit(model, x, y, p0)\n"
        "print((r['converged'], r['iterations'], [math.isfinite(v) for v in r['params']],"
        " [math.isfinite(v) for v in p0]))"
    )
    converged, iterations, finite, finite_at_start = capped_child(code, None, timeout=60)
    assert converged is False and iterations < 1000
    assert finite == finite_at_start


# ---- models linear in their parameters, and starts near 0 ----


def polynomial(t, p):
    return sum(p[i] * t**i for i in range(len(p)))


@pytest.mark.parametrize("noisy", [False, True], ids=["exact", "noisy"])
@pytest.mark.parametrize("lo, hi", [(0.0, 10.0), (-1.0, 1.0)])
@pytest.mark.parametrize("degree", [6, 7, 8, 9, 10])
def test_polynomials_settle_at_the_least_squares_solution(degree, lo, hi, noisy):
    # coefficients falling as 10^-i, so that every term counts at x = 10
    rng = np.random.default_rng(degree)
    x = np.sort(rng.uniform(lo, hi, 60))
    y = np.polyval((rng.uniform(-1.0, 1.0, degree + 1) / 10.0 ** np.arange(degree + 1))[::-1], x)
    if noisy:
        y += 0.01 * rng.standard_normal(x.size)
    r = optim.curve_fit(polynomial, x.tolist(), y.tolist(), [0.0] * (degree + 1))
    assert r["converged"] is True and r["iterations"] <= 10
    if noisy:
        v = np.vander(x, degree + 1, increasing=True)
        best = float(np.sum((y - v @ np.linalg.lstsq(v, y, rcond=None)[0]) ** 2))
        assert r["cost"] == pytest.approx(best, rel=1e-8)
    else:
        assert r["cost"] <= 1e-16 * float(np.sum(y * y))


def decay_data():
    rng = np.random.default_rng(1)
    x = [0.1 * i for i in range(50)]
    return x, [4.0 * math.exp(-1.3 * t) + 0.01 * rng.standard_normal() for t in x]


@pytest.mark.parametrize("s", [1e-300, 1e-20, 1e-14, 1e-9, 1e-6])
def test_a_rate_started_near_zero_moves(s):
    # a relative difference step lost in the rounding of exp(-s·x) reads as a parameter without effect
    x, y = decay_data()
    model = lambda t, p: p[0] * math.exp(-p[1] * t)  # noqa: E731
    base = optim.curve_fit(model, x, y, [1.0, 0.0])
    r = optim.curve_fit(model, x, y, [1.0, s])
    assert base["converged"] is r["converged"] is True
    assert r["params"][1] == pytest.approx(base["params"][1], abs=1e-4)
    assert base["params"][1] == pytest.approx(1.3, abs=0.01)


@pytest.mark.parametrize("tol", [float("nan"), -1e-8, -math.inf])
def test_a_tolerance_that_is_nan_or_negative_is_refused(tol):
    calls = []
    with pytest.raises(ValueError, match=r"^invalid parameter `tol`: must be non-negative$"):
        optim.curve_fit(lambda t, p: calls.append(t) or p[0], [1.0, 2.0], [1.0, 2.0], [1.0], tol=tol)
    assert calls == []


# ---- parameters far from zero against the scale of their effect ----


def _least_squares_minimum(model_np, x, y, start):
    """scipy's least_squares at tight tolerances: the parameters and the cost at its minimum."""
    r = sopt.least_squares(lambda p: model_np(x, *p) - y, start, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                           max_nfev=20000)
    return r.x, float(np.sum((model_np(x, *r.x) - y) ** 2))


def _gauss(t, p):
    return p[3] + p[0] * math.exp(-0.5 * ((t - p[1]) / p[2]) ** 2)


def _gauss_np(t, a, c, w, b):
    return b + a * np.exp(-0.5 * ((t - c) / w) ** 2)


def _logistic(t, p):
    return p[0] / (1.0 + math.exp(min(-p[1] * (t - p[2]), 700.0)))


def _logistic_np(t, a, k, c):
    return a / (1.0 + np.exp(-k * (t - c)))


def _decay(t, p):
    return p[0] + p[1] * math.exp(-p[2] * t)


def _decay_np(t, c, a, k):
    return c + a * np.exp(-k * t)


def two_gaussians_near_574():
    """scipy's regression case 2639: two peaks of width 0.01 at x = 574."""
    x = np.array([574.142, 574.154, 574.165, 574.177, 574.188, 574.199, 574.211, 574.222, 574.234, 574.245])
    y = np.array([859.0, 997.0, 1699.0, 2604.0, 2013.0, 1964.0, 2435.0, 1550.0, 949.0, 841.0])

    def model_np(t, x0, x1, a0, a1, s, c):
        return a0 * np.exp(-(t - x0) ** 2 / (2 * s * s)) + a1 * np.exp(-(t - x1) ** 2 / (2 * s * s)) + c

    p0 = [574.1861428571428, 574.2155714285715, 1302.0, 1302.0, 0.0035019999999983615, 859.0]
    # centred on 574 for the oracle: the same minimum, without the rounding of x - 574
    return (lambda t, p: float(model_np(t, *p)), model_np, x, y, p0, {0: 574.0, 1: 574.0}, 0.0,
            [574.17715, 574.209188, 1741.87, 1586.46, 0.0100685, 857.45])


def unix_time_event(from_truth):
    rng = np.random.default_rng(0)
    t = 1.7e9 + np.arange(0.0, 12001.0, 60.0)
    truth = [3.0, 1.7e9 + 6000.0, 600.0, 0.5]
    y = _gauss_np(t, *truth) + 0.02 * rng.standard_normal(t.size)
    p0 = truth if from_truth else [2.0, 1.7e9 + 5000.0, 1000.0, 0.0]
    return _gauss, _gauss_np, t, y, p0, {1: 1.7e9}, 0.0, truth


def shifted_peak(shift):
    rng = np.random.default_rng(0)
    x = np.linspace(0.0, 10.0, 60) + shift
    truth = [rng.uniform(1, 5), shift + rng.uniform(3, 7), rng.uniform(0.5, 1.5), 0.0]
    y = _gauss_np(x, *truth) + 0.02 * rng.standard_normal(x.size)
    p0 = [truth[0] * 0.8, truth[1] + 0.3, truth[2] * 1.2, 0.0]
    return _gauss, _gauss_np, x, y, p0, {1: shift}, 0.0, truth


def shifted_logistic(shift):
    rng = np.random.default_rng(0)
    x = np.linspace(0.0, 10.0, 60) + shift
    truth = [rng.uniform(2, 8), rng.uniform(0.8, 2), shift + rng.uniform(3, 7)]
    y = _logistic_np(x, *truth) + 0.02 * rng.standard_normal(x.size)
    p0 = [truth[0] * 0.8, truth[1] * 0.7, truth[2] + 0.5]
    return _logistic, _logistic_np, x, y, p0, {2: shift}, 0.0, truth


def poor_start_logistic():
    """Exact data; the start makes the logistic nearly flat over the data."""
    x = np.linspace(0.0, 8.0, 40)
    return _logistic, _logistic_np, x, _logistic_np(x, 10.0, 1.5, 3.0), [0.9, 0.18, 0.9], {}, 0.0, [10.0, 1.5, 3.0]


def offset_decay(c):
    rng = np.random.default_rng(1)
    x = np.arange(50) * 0.1
    y = c + 4.0 * np.exp(-1.3 * x) + 0.01 * rng.standard_normal(50)
    return _decay, _decay_np, x, y, [c, 1.0, 0.5], {0: c}, c, [c, 4.0, 1.3]


def offset_family(family, c):
    """Ordinary families with a constant term, lifted by c."""
    rng = np.random.default_rng(1)
    x = np.arange(50) * 0.1
    noise = 0.01 * rng.standard_normal(50)
    if family == "gaussian":
        model_np, truth, p0 = (lambda t, b, a, m, s: b + a * np.exp(-0.5 * ((t - m) / s) ** 2)), [c, 3, 2.5, 0.7], [c, 2, 2, 1]
    elif family == "logistic":
        model_np, truth, p0 = (lambda t, b, a, k, m: b + a / (1 + np.exp(-k * (t - m)))), [c, 5, 2, 2.5], [c, 4, 1.5, 2]
    elif family == "sine":
        model_np, truth, p0 = (lambda t, b, a, w, ph: b + a * np.sin(w * t + ph)), [c, 2, 1.7, 0.3], [c, 1.5, 1.6, 0]
    elif family == "line":
        model_np, truth, p0 = (lambda t, b, a: b + a * t), [c, 0.7], [c, 1.0]
    else:  # saturation
        model_np, truth, p0 = (lambda t, b, v, k: b + v * t / (k + t)), [c, 5, 0.8], [c, 3, 1]
    y = model_np(x, *truth) + noise
    return (lambda t, p: float(model_np(t, *p))), model_np, x, y, [float(v) for v in p0], {0: c}, c, truth


def centred_cost(model_np, x, y, params, shifts, y_shift):
    """The cost at `params` on the data moved back by the shifts (exact subtractions), free of the rounding of
    the large values, so that two points near one minimum compare."""
    q = [p - shifts.get(j, 0.0) for j, p in enumerate(params)]
    x_shift = next(iter(shifts.values()), 0.0) if y_shift == 0.0 else 0.0
    return float(np.sum((y - y_shift - model_np(x - x_shift, *q)) ** 2))


FAR_CASES = {
    "two gaussians near x = 574": two_gaussians_near_574,
    "event in Unix seconds": lambda: unix_time_event(False),
    "event in Unix seconds, from the truth": lambda: unix_time_event(True),
    **{f"peak at x + {s:g}": (lambda s=s: shifted_peak(s)) for s in (1e4, 1e5, 1e6, 1e7)},
    **{f"logistic at x + {s:g}": (lambda s=s: shifted_logistic(s)) for s in (1e4, 1e5, 1e6, 1e7)},
    "logistic from a nearly flat start": poor_start_logistic,
    **{f"decay over a constant of {c:g}": (lambda c=c: offset_decay(c)) for c in (1e6, 1e7, 1e8, 1e9, 1e10)},
    **{f"{f} over a constant of 1e9": (lambda f=f: offset_family(f, 1e9)) for f in
       ("gaussian", "logistic", "sine", "line", "saturation")},
}


@pytest.mark.parametrize("case", sorted(FAR_CASES))
def test_parameters_far_from_zero_converge_at_the_minimum(case):
    # a difference step relative to a centre of 574 or 1.7e9 is as wide as the peak, and a step
    # test against all the parameters reads a fit over a constant of 1e9 as settled after one pass
    model, model_np, x, y, p0, shifts, y_shift, truth = FAR_CASES[case]()
    r = optim.curve_fit(model, x.tolist(), y.tolist(), p0)
    assert r["converged"] is True
    # the oracle on the centred data, from the truth
    x_shift = next(iter(shifts.values()), 0.0) if y_shift == 0.0 else 0.0
    start = [p - shifts.get(j, 0.0) for j, p in enumerate(truth)]
    _, best = _least_squares_minimum(model_np, x - x_shift, y - y_shift, start)
    assert centred_cost(model_np, x, y, r["params"], shifts, y_shift) == pytest.approx(best, rel=1e-8, abs=1e-20)


@pytest.mark.parametrize("c", [1e11, 1e12])
def test_a_constant_that_buries_the_data_in_rounding_fits_within_it(c):
    # near 1e12 the data themselves are stored to 1.2e-4 against noise of 0.01, and the cost moves by
    # about Σ|r_i|·ulp(c) as the rounding of the model values changes: a converged fit is at the
    # minimum within that, never thousands of times above it
    model, model_np, x, y, p0, shifts, y_shift, truth = offset_decay(c)
    r = optim.curve_fit(model, x.tolist(), y.tolist(), p0)
    _, best = _least_squares_minimum(model_np, x, y - c, [0.0, 4.0, 1.3])
    cost = centred_cost(model_np, x, y, r["params"], shifts, y_shift)
    rounding = float(np.sum(np.abs(y - c))) * np.spacing(c)
    assert r["converged"] is False or cost - best <= rounding
    assert cost <= 1.01 * best


@pytest.mark.parametrize(
    "model, y_of, p0, zero",
    [
        (lambda t, p: p[0] + p[1] * t, lambda t: 2.0 * t, [1.0, 1.0], 0),
        (_decay, lambda t: 4.0 * math.exp(-1.3 * t), [1.0, 1.0, 0.5], 0),
        (_gauss, lambda t: 3.0 * math.exp(-0.5 * ((t - 1.7e9 - 6000.0) / 600.0) ** 2), [2.0, 1.7e9 + 5000.0, 1000.0, 0.1],
         3),
    ],
    ids=["line through the origin", "decay without a constant", "event in Unix seconds without a baseline"],
)
def test_exact_fits_with_a_parameter_at_zero_settle(model, y_of, p0, zero):
    x = [1.7e9 + 60.0 * i for i in range(201)] if p0[1] > 1e6 else [0.1 * i for i in range(50)]
    y = [y_of(t) for t in x]
    r = optim.curve_fit(model, x, y, p0)
    assert r["converged"] is True and r["iterations"] < 50
    assert r["cost"] <= 1e-28 * sum(v * v for v in y)
    assert abs(r["params"][zero]) <= 1e-14 * max(abs(v) for v in y)


# ---- a shift of x and a level of y together ----


def _sine_c(t, p):
    return p[0] * math.sin(p[1] * t + p[2]) + p[3]


def _logistic_c(t, p):
    z = -p[1] * (t - p[2])
    return p[0] / (1.0 + math.exp(z)) + p[3] if z < 700.0 else p[3]


# model, truth, start, x range, points, and the parameters under x -> a·x + b, y -> c·y + d
AFFINE_FAMILIES = {
    "sine + C": (_sine_c, [2.0, 1.5, 0.4, 0.3], [1.8, 1.45, 0.3, 0.0], (0.0, 10.0), 80,
                 lambda p, a, b, c, d: [c * p[0], p[1] / a, p[2] - p[1] * b / a, c * p[3] + d]),
    "logistic + C": (_logistic_c, [10.0, 1.5, 3.0, 1.0], [8.0, 1.0, 2.5, 0.5], (0.0, 8.0), 40,
                     lambda p, a, b, c, d: [c * p[0], p[1] / a, a * p[2] + b, c * p[3] + d]),
}


@pytest.mark.parametrize(
    "family, a, b, c, d",
    [
        ("sine + C", 2.0**30, 0.0, -3.0, 1e12),
        ("sine + C", 2.0**30, 1e3, -3.0, 1e12),
        ("sine + C", 2.0**30, 1e12, -3.0, 1.7e9),
        ("sine + C", 1e-3, 0.0, 1.0, 1.7e9),
        ("logistic + C", 2.0**-30, 0.0, 1.0, 1e12),
        ("logistic + C", 2.0**30, 0.0, 1e-6, 1e6),
    ],
)
def test_a_level_that_only_adds_rounding_keeps_the_fit_settled(family, a, b, c, d):
    # the level rounds every model value by about ulp(d), far below the noise, and holds each difference
    # column to about 1e-3 of its size: a settle test blind to the residuals' cross term with that rounding,
    # and a frequency's step grown past the balance into aliasing, kept these fits rejecting steps at their
    # minimum until the no-progress end (70-100 passes, 20 times the model calls of the fit without the level)
    model, truth, start, (lo, hi), n, mapped = AFFINE_FAMILIES[family]
    rng = np.random.default_rng(100)
    x = np.sort(rng.uniform(lo, hi, n))
    y0 = np.array([model(t, truth) for t in x])
    y = y0 + 0.02 * np.ptp(y0) * rng.standard_normal(n)
    xt, yt = a * x + b, c * y + d
    r = optim.curve_fit(model, xt.tolist(), yt.tolist(), mapped(start, a, b, c, d))
    assert r["converged"] is True and r["iterations"] <= 20
    # the oracle: the minimum on the data mapped back to the original units, times c²
    u, v = (xt - b) / a, (yt - d) / c
    fit = sopt.least_squares(lambda p: [model(t, p) - w for t, w in zip(u, v)], truth, method="lm", xtol=1e-15,
                             ftol=1e-15, gtol=1e-15)
    assert r["cost"] == pytest.approx(c * c * float(np.sum(fit.fun**2)), rel=1e-3)


# ---- difference steps from the parameter's current value ----


def _line(t, p):
    return p[0] + p[1] * t


def _quadratic(t, p):
    return p[0] + p[1] * t + p[2] * t * t


def small_start(model, pattern, s):
    """A line or a quadratic started with the parameters marked "s" at s and the others at 1."""
    rng = np.random.default_rng(11)
    x = np.linspace(-1.0, 3.0, 15)
    y = 1.0 - 2.0 * x + (0.5 * x * x if model is _quadratic else 0.0) + 0.05 * rng.standard_normal(x.size)
    v = np.vander(x, 3 if model is _quadratic else 2, increasing=True)
    best = float(np.sum((y - v @ np.linalg.lstsq(v, y, rcond=None)[0]) ** 2))
    return model, x, y, [s if c == "s" else 1.0 for c in pattern], best, 1e-8 * best


def lifted_family(family, scale):
    """y = scale·(1 + shape + noise): every value near ±1e12, the constant started at 0."""
    rng = np.random.default_rng(100)
    x = np.arange(50) * 0.1
    model_np, truth, start = {
        "gaussian": (_gauss_np, [3.0, 2.5, 0.7, 1.0], [2.5, 2.3, 0.8, 0.0]),
        "exponential": (_decay_np, [1.0, 4.0, 1.3], [0.0, 3.0, 1.0]),
        "logistic": (lambda t, c, a, k, m: c + a / (1.0 + np.exp(-k * (t - m))), [1.0, 5.0, 2.0, 2.5],
                     [0.0, 4.0, 1.5, 2.2]),
    }[family]
    y = scale * (model_np(x, *truth) + 0.01 * rng.standard_normal(x.size))
    linear = [0, 3] if family == "gaussian" else [0, 1]  # the parameters that scale with y
    lift = lambda p: [v * scale if j in linear else v for j, v in enumerate(p)]  # noqa: E731
    _, best = _least_squares_minimum(model_np, x, y, lift(truth))
    return (lambda t, p: float(model_np(t, *p))), x, y, lift(start), best, 1e-8 * best


def _logistic_math(t, p):
    return p[0] / (1.0 + math.exp(-p[1] * (t - p[2])))


def _damped_cosine_math(t, p):
    return p[0] * math.exp(-(t - p[1]) / p[2]) * math.cos(p[3] * (t - p[1]))


def unix_seconds(model, origin):
    """Models through math.exp, which raises OverflowError where the first difference step of a centre
    at 1e9 s (7,600 s) carries the exponent past 709."""
    rng = np.random.default_rng(3)
    if model is _logistic_math:
        t = origin + np.arange(0.0, 300.0, 2.0)
        truth, start, centre = [5.0, 0.15, 150.0], [4.0, 0.12, 160.0], 2
    else:
        t = origin + np.arange(0.0, 60.0, 0.25)
        truth, start, centre = [3.0, 0.0, 20.0, 0.8], [2.5, 0.5, 18.0, 0.79], 1
    at = lambda p, o: [v + o if j == centre else v for j, v in enumerate(p)]  # noqa: E731
    y = np.array([model(v - origin, truth) for v in t]) + 0.02 * rng.standard_normal(t.size)
    # the oracle on the centred times, from the truth; at 1.7e12 the centre is stored to 2.4e-4 s,
    # which moves the cost by up to about 1e-4 of itself
    r = sopt.least_squares(lambda p: np.array([model(v - origin, p) for v in t]) - y, truth, method="lm",
                           xtol=1e-15, ftol=1e-15, gtol=1e-15)
    best = float(np.sum(r.fun ** 2))
    return model, t, y, at(start, origin), best, (1e-8 if origin < 1e10 else 1e-4) * best


def double_root(a):
    """scipy's gh-18793 as a fit: the one residual (p - a)², whose derivative vanishes at the root."""
    return (lambda t, p: -((p[0] - a) ** 2)), np.zeros(1), np.zeros(1), [1.1 * a], 0.0, (4.0 * EPS * a) ** 4


EPS = np.finfo(float).eps

STEP_CASES = {
    "line y = 1 + 2x from [1e-50, 1]": lambda: (_line, np.arange(10.0), 1.0 + 2.0 * np.arange(10.0), [1e-50, 1.0], 0.0,
                                               1e-28),
    **{f"{m.__name__[1:]} from {pat} at s = {s:g}": (lambda m=m, pat=pat, s=s: small_start(m, pat, s))
       for m, pats in ((_line, ("ss", "1s", "s1")), (_quadratic, ("sss", "1ss", "s11")))
       for pat in pats for s in (1e-1, 1e-16, 1e-300, 0.0)},
    **{f"{f} at y = {k:g}": (lambda f=f, k=k: lifted_family(f, k)) for f in ("gaussian", "exponential", "logistic")
       for k in (1e12, -1e12)},
    **{f"{m.__name__[1:]} at t = {o:g} s": (lambda m=m, o=o: unix_seconds(m, o))
       for m in (_logistic_math, _damped_cosine_math) for o in (1e9, 1.7e9, 1.7e12)},
    **{f"double root at {a:g}": (lambda a=a: double_root(a)) for a in (1e-12, 1.0, 1e12)},
}


@pytest.mark.parametrize("case", sorted(STEP_CASES))
def test_difference_steps_follow_the_parameter(case):
    # a step carried from an earlier pass stopped a parameter that had since grown from 0 or 1e-50
    # (p ± h rounding to p), and a step at which math.exp overflowed left its column NaN for good
    model, x, y, p0, best, slack = STEP_CASES[case]()
    r = optim.curve_fit(model, x.tolist(), y.tolist(), p0)
    assert r["converged"] is True and r["iterations"] < 100
    assert r["cost"] <= best + slack


@pytest.mark.parametrize("model, start", [("x·log(p)", 1e-20), ("x·log(p)", 1e-50), ("x·log(p)", 1e-100),
                                          ("x/p", 1e-10), ("x/p", 1e-20), ("x/p", 1e-50)])
def test_a_fit_from_a_tiny_start_converges(model, start):
    # the column of p shrinks by orders of magnitude as p grows from its start; a damping floor measured against
    # the largest curvature p had shown held every later step back, and the fit spent all its passes short of
    # the minimum (x·log(p) from 1e-20 ended at p = 5e-3)
    rng = np.random.default_rng(11)
    x = np.linspace(0.5, 5.0, 15)
    f, inverse, truth = {"x·log(p)": (math.log, math.exp, 3.0), "x/p": (lambda v: 1.0 / v, lambda c: 1.0 / c, 2.0)}[model]
    y = x * f(truth) + 0.05 * rng.standard_normal(x.size)
    c = float(x @ y / (x @ x))  # the model is linear in f(p)
    best = float(np.sum((y - c * x) ** 2))
    r = optim.curve_fit(lambda t, p: t * f(p[0]), x.tolist(), y.tolist(), [start])
    assert r["converged"] is True and r["iterations"] < 1000
    assert r["cost"] <= best * (1.0 + 1e-10)
    assert r["params"][0] == pytest.approx(inverse(c), rel=1e-7)
