"""curve_fit's verdict: `converged` only at a minimum the data determine, judged in the data's own
units, so that scaling y moves the parameters that scale and nothing else."""
import math

import numpy as np
import pytest
import scipy.optimize as sopt

from dizidoda import _native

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
