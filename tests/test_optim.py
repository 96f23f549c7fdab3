"""The optim submodule: the Python bridges, numerical_gradient and minimize, checked against scipy.optimize."""
import math

import numpy as np
import pytest
from conftest import raises
from scipy import optimize as sopt

from dizidoda import _native
from helpers import arr

T = _native.Tensor
optim = _native.optim

# Every name the submodule can hold, in its order of registration.
REGISTRATION_ORDER = [
    "bisection", "brentq", "newton", "trapezoid", "simpson", "quad", "interp1d", "interp2d",
    "CubicSpline", "BSpline",
    "minimize", "numerical_gradient", "golden_section", "brent_min", "solve_ivp", "euler", "rk45", "bdf2",
    "curve_fit", "linprog", "quadprog", "heat_equation_1d", "wave_equation_1d", "laplace_2d",
    "conjugate_gradient", "bicgstab", "preconditioned_cg",
]
METHODS = ["bfgs", "nelder-mead", "gradient-descent", "l-bfgs-b"]
MINIMIZE_KEYS = ["x", "fun", "iterations", "f_evals", "g_evals", "converged", "message", "grad"]
CLIMBED = "; the last steps made the objective worse, so the best point reached is returned"


def vec(*values):
    return T([float(v) for v in values])


def shifted_square(c):
    """sum (x - c)^2 with its exact gradient, as callables of one Tensor."""
    c = np.asarray(c, dtype=float)

    def f(x):
        return float(np.sum((arr(x) - c) ** 2))

    def g(x):
        return T((2.0 * (arr(x) - c)).tolist())

    return f, g


def rosenbrock(x):
    return float(sopt.rosen(arr(x)))


def rosenbrock_grad(x):
    return T(sopt.rosen_der(arr(x)).tolist())


# ---- the submodule ----


def test_registration_order():
    assert optim.__name__ == "optim" and optim.__doc__ is None
    assert optim.__all__ == [name for name in REGISTRATION_ORDER if hasattr(optim, name)]
    assert {"minimize", "numerical_gradient"} <= set(optim.__all__)


# ---- the bridges ----


@pytest.mark.parametrize(
    "returned, expected",
    [
        (lambda x: 3, 3.0),
        (lambda x: 2.5, 2.5),
        (lambda x: T([4.5]), 4.5),
        (lambda x: True, 1.0),
        (lambda x: None, math.nan),
        (lambda x: "1.0", math.nan),
        (lambda x: [1.0], math.nan),
        (lambda x: T([1.0, 2.0]), math.nan),
        (lambda x: 1 / 0, math.nan),
        (lambda x: x.no_such_method(), math.nan),
    ],
)
def test_objective_results_read_as_float_or_nan(returned, expected):
    # Nelder-Mead with no iterations returns the best initial value as it came back.
    r = optim.minimize(returned, vec(1.0), method="nelder-mead", max_iter=0)
    assert type(r["fun"]) is float
    if math.isnan(expected):
        assert math.isnan(r["fun"])
    else:
        assert r["fun"] == expected


@pytest.mark.parametrize(
    "jac, expected",
    [
        (lambda x: T([3, -4], dtype="i64"), [3.0, -4.0]),
        (lambda x: T([3.5, -4.0], dtype="f32"), [3.5, -4.0]),
        (lambda x: [3.0, -4.0], [0.0, 0.0]),
        (lambda x: None, [0.0, 0.0]),
        (lambda x: 1 / 0, [0.0, 0.0]),
    ],
)
def test_gradient_results_convert_to_f64_or_zeros(jac, expected):
    r = optim.minimize(lambda x: 0.0, vec(1.0, 2.0), jac=jac, max_iter=0)
    assert r["grad"].dtype == "f64"
    assert r["grad"].tolist() == expected


def test_callables_get_a_fresh_f64_copy_of_the_point():
    seen = []

    def f(x):
        seen.append((x.dtype, x.shape(), x.tolist()))
        value = float(np.sum(arr(x) ** 2))
        x[[0]] = 1e9  # changing the argument does not move the algorithm's point
        return value

    g = optim.numerical_gradient(f, vec(1.0, 2.0))
    assert [s[:2] for s in seen] == [("f64", [2])] * 4
    assert [s[2] for s in seen] == [[1.0 + 1e-8, 2.0], [1.0 - 1e-8, 2.0], [1.0, 2.0 + 1e-8], [1.0, 2.0 - 1e-8]]
    assert arr(g) == pytest.approx([2.0, 4.0], abs=1e-6)


def test_x0_is_held_for_the_run():
    # The run reads x0 throughout, so a callable cannot change it meanwhile.
    x0 = vec(3.0, -1.0)
    f, g = shifted_square([1.0, 1.0])
    refused = []

    def meddling(x):
        try:
            x0[[0]] = 100.0
        except RuntimeError:
            refused.append(1)
        return f(x)

    r = optim.minimize(meddling, x0, jac=g)
    assert refused and x0.tolist() == [3.0, -1.0]
    assert r["converged"] and arr(r["x"]) == pytest.approx([1.0, 1.0])


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("method", METHODS)
def test_non_exception_ends_the_run_and_propagates(exc, method):
    calls = []

    def failing(x):
        calls.append(1)
        raise exc("stop")

    f, g = shifted_square([1.0])
    with pytest.raises(exc, match="^stop$"):
        optim.minimize(failing, vec(0.0), method=method, jac=g)
    assert len(calls) == 1
    if method != "nelder-mead":
        calls.clear()
        with pytest.raises(exc, match="^stop$"):
            optim.minimize(f, vec(0.0), method=method, jac=failing)
        assert len(calls) == 1


def test_internal_fault_class_propagates():
    import dizidoda

    def failing(x):
        raise dizidoda.InternalFault("inner")

    with pytest.raises(dizidoda.InternalFault, match="^inner$"):
        optim.numerical_gradient(failing, vec(1.0))


@pytest.mark.parametrize("method", ["bfgs", "gradient-descent", "l-bfgs-b"])
def test_a_failing_gradient_never_reports_success(method):
    # A zero gradient would pass the gtol test at once; the failure keeps the run unconverged.
    f, _ = shifted_square([1.0, 2.0])
    r = optim.minimize(f, vec(0.0, 0.0), method=method, jac=lambda x: 1 / 0)
    assert r["converged"] is False
    assert r["message"] == "a call of the objective or the gradient failed; the gradient norm is below gtol"
    assert r["x"].tolist() == [0.0, 0.0] and r["grad"].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("method", METHODS)
def test_one_failed_objective_call_marks_a_converging_run_unconverged(method):
    f, g = shifted_square([1.0, 2.0])
    calls = []

    def once_failing(x):
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("once")
        return f(x)

    clean = optim.minimize(f, vec(0.0, 0.0), method=method, jac=g, learning_rate=0.1)
    flawed = optim.minimize(once_failing, vec(0.0, 0.0), method=method, jac=g, learning_rate=0.1)
    assert clean["converged"] is True
    assert flawed["converged"] is False


# ---- numerical_gradient ----


@pytest.mark.parametrize(
    "fn, x",
    [
        (lambda v: float(np.sum(v**2)), [1.0, 2.0]),
        (lambda v: float(np.sin(v[0]) * np.exp(v[1]) + v[2] ** 3), [0.3, -0.5, 1.5]),
        (lambda v: float(np.log1p(np.sum(v**2))), [10.0, -20.0, 0.0, 5.0]),
    ],
)
def test_numerical_gradient_matches_finite_differences(fn, x):
    ours = optim.numerical_gradient(lambda t: fn(arr(t)), T(x))
    peer = sopt.approx_fprime(np.array(x), fn, 1e-8)
    assert ours.dtype == "f64" and ours.shape() == [len(x)]
    assert arr(ours) == pytest.approx(peer, rel=1e-5, abs=1e-5)


def neg_square(v):
    return -float(np.sum(v**2))


@pytest.mark.parametrize("x", [[3e8, -3e8], [2.0**40], [0.5, -1.5]])
def test_numerical_gradient_far_from_zero_takes_the_smallest_step_that_moves(x):
    # From about 1.3e8 on, the step 1e-8 is below half a unit in the last
    # place and x + 1e-8 == x; nearer zero the step stays 1e-8.
    ours = arr(optim.numerical_gradient(lambda t: neg_square(arr(t)), T(x)))
    expected = []
    for i, xi in enumerate(x):
        h = np.spacing(abs(xi)) if xi + 1e-8 == xi else 1e-8
        plus, minus = np.array(x), np.array(x)
        plus[i], minus[i] = xi + h, xi - h
        expected.append((neg_square(plus) - neg_square(minus)) / (2 * h))
    assert ours.tolist() == expected
    assert ours == pytest.approx(-2 * np.array(x), rel=0.2)


def test_bfgs_does_not_report_a_minimum_of_an_unbounded_objective():
    # The fixed step read a zero gradient near 3e8 and reported convergence there.
    with np.errstate(over="ignore", invalid="ignore"):
        r = optim.minimize(lambda t: neg_square(arr(t)), vec(1.0, 2.0), method="bfgs")
    assert r["converged"] is False
    far = optim.minimize(lambda t: neg_square(arr(t)), vec(3e8, 3e8), method="bfgs")
    assert far["iterations"] > 0 and np.abs(arr(far["x"])).min() > 1e9


def plain_neg_square(t):
    return -sum(v * v for v in t.tolist())


@pytest.mark.parametrize("f, x0, converged", [
    (plain_neg_square, [3e8, 3e8], False),
    (plain_neg_square, [1e9, 1e9], False),
    (rosenbrock, [-1.2, 1.0], True),
    (lambda t: (t.tolist()[0] - 3.0) ** 2 + 10 * (t.tolist()[1] + 1e7) ** 2, [0.0, 0.0], True),
])
def test_bfgs_does_not_report_convergence_from_a_gradient_whose_step_vanished(f, x0, converged):
    # The same run with the same gradient passed as jac: every result agrees,
    # and only a gradient of its own, whose step was lost against x at the
    # point returned and whose flat reading is below the function's rounding
    # there, keeps it from reporting convergence.
    ours = optim.minimize(f, T(x0), method="bfgs")
    given = optim.minimize(f, T(x0), method="bfgs", jac=lambda t: optim.numerical_gradient(f, t))
    assert given["converged"] is True and ours["converged"] is converged
    for key in ("x", "grad"):
        assert arr(ours[key]).tolist() == arr(given[key]).tolist()
    for key in ("fun", "iterations", "f_evals", "g_evals"):
        assert ours[key] == given[key]
    if not converged:
        x = arr(ours["x"])
        assert np.any(x + 1e-8 == x)
        assert ours["message"] == "the numerical gradient is flat only within the rounding of the objective"


@pytest.mark.parametrize("centre, x0", [
    ([2e8, -1.0], [2.1e8, 0.0]),
    ([-3e9, 1e10], [-3.1e9, 1.01e10]),
    ([2.0**60, 5.0], [2.0**60 * 1.01, 0.0]),
    ([1e8, 3.0], [1.05e8, 0.0]),
])
def test_bfgs_converges_at_a_minimum_beyond_the_reach_of_the_step(centre, x0):
    # Beyond about 1.34e8 the step 1e-8 is lost against x and the gradient
    # steps by the spacing of doubles; at the minimum that gradient is small
    # and f's rounding over the step is far below gtol.
    def f(t):
        return sum((v - c) ** 2 for v, c in zip(t.tolist(), centre))

    r = optim.minimize(f, T(x0), method="bfgs")
    assert r["converged"] is True
    assert arr(r["x"]) == pytest.approx(centre, rel=1e-15, abs=1e-5)
    assert r["fun"] < 1e-10 and np.abs(arr(r["grad"])).max() < 1e-5
    if centre[0] == 2e8:
        assert sopt.minimize(lambda v: f(T(list(v))), x0, method="BFGS").success


def test_bfgs_never_ends_above_its_start_at_large_coordinates():
    # At 2e8 the numerical gradient steps by a spacing of doubles and reads
    # slopes of 1e13 against a curvature of 2e8: the line search's last,
    # untested step overshoots, and the run used to end near 1e25.
    def f(t):
        return 1e8 * float(np.sum((arr(t) - 2e8) ** 2))

    def g(t):
        return T((2e8 * (arr(t) - 2e8)).tolist())

    x0 = [2e8 + 2e5 * o for o in (1.0, 1.0, 1.0, 0.5, 0.5)]
    r = optim.minimize(f, T(x0))
    assert r["fun"] == f(r["x"]) <= f(T(x0)) == 1.4e19
    assert r["converged"] is False and r["message"].endswith(CLIMBED)
    assert r["grad"].tolist() == optim.numerical_gradient(f, r["x"]).tolist()
    exact = optim.minimize(f, T(x0), jac=g)
    plane = optim.minimize(f, T(x0[:2]))
    assert exact["converged"] and plane["converged"] and exact["fun"] == plane["fun"] == 0.0


def styblinski_tang(t):
    v = arr(t)
    return float(0.5 * np.sum(v**4 - 16 * v**2 + 5 * v))


def styblinski_tang_grad(t):
    v = arr(t)
    return T((0.5 * (4 * v**3 - 32 * v + 5)).tolist())


def steep_square(t):
    return 1e12 * float(np.sum(arr(t) ** 2))


def steep_square_grad(t):
    return T((2e12 * arr(t)).tolist())


@pytest.mark.parametrize("method, f, g, rate, max_iter", [
    # A steep start: every halving of the line search still overshoots, and its last step is taken untested.
    ("bfgs", steep_square, steep_square_grad, 0.01, 1),
    ("l-bfgs-b", steep_square, steep_square_grad, 0.01, 1),
    # A fixed step beyond the curvature: x doubles and changes sign each time.
    ("gradient-descent", lambda t: float(np.sum(arr(t) ** 2)), lambda t: T((2 * arr(t)).tolist()), 1.5, 5),
    # A fixed step that leaves a well for a higher one, past the start.
    ("gradient-descent", styblinski_tang, styblinski_tang_grad, 0.1, 1000),
])
def test_a_run_that_climbs_returns_the_lowest_point_it_reached(method, f, g, rate, max_iter):
    seen = []
    r = optim.minimize(lambda t: seen.append(f(t)) or seen[-1], vec(1.0, 2.0), method=method, jac=g,
                       learning_rate=rate, max_iter=max_iter)
    assert r["fun"] == min(seen) < seen[-1]
    assert r["fun"] == f(r["x"]) and r["grad"].tolist() == g(r["x"]).tolist()
    assert r["converged"] is False and r["message"] == "the iteration limit was reached" + CLIMBED


@pytest.mark.parametrize("scale, x0", [
    (1.0, [2.002e8, 1.999e8]),
    (1e4, [2.002e8, 1.999e8]),
    (1.0, [2.002e8, 1.998e8, 2.003e8, 1.996e8, 2.005e8]),
])
def test_nelder_mead_converges_where_xtol_is_below_the_spacing_of_doubles(scale, x0):
    # Doubles near 2e8 are 3e-8 apart: the simplex stalls a spacing or two
    # wide, and the absolute xtol 1e-9 is never reached.
    def f(t):
        return scale * float(np.sum((arr(t) - 2e8) ** 2)) + 1e6

    r = optim.minimize(f, T(x0), method="nelder-mead")
    assert r["converged"] is True and r["iterations"] < 1000
    assert r["message"] == "the simplex is within xtol (or a few spacings of doubles) and its values within ftol"
    assert r["fun"] == 1e6 and arr(r["x"]) == pytest.approx([2e8] * len(x0), rel=1e-13)
    peer = sopt.minimize(lambda v: f(T(list(v))), x0, method="Nelder-Mead")
    assert peer.success and r["fun"] <= peer.fun


def wood(x):
    return float(100 * (x[0] ** 2 - x[1]) ** 2 + (x[0] - 1) ** 2 + (x[2] - 1) ** 2 + 90 * (x[2] ** 2 - x[3]) ** 2
                 + 10.1 * ((x[1] - 1) ** 2 + (x[3] - 1) ** 2) + 19.8 * (x[1] - 1) * (x[3] - 1))


@pytest.mark.parametrize("name, f, x0, k", [
    ("wood", wood, [-3.0, -1.0, -3.0, -1.0], 36),
    ("wood", wood, [-3.0, -1.0, -3.0, -1.0], 60),
    ("rosenbrock", lambda x: float(sopt.rosen(x)), [-1.2, 1.0], 40),
])
def test_nelder_mead_arrives_at_an_exact_minimum_on_the_grid_of_doubles(name, f, x0, k):
    # x in units 2^k: the minimum 0 sits at 2^k·(1, ..., 1), where doubles are
    # far coarser than xtol. The vertices a spacing or two from it differ in f
    # by about f(best) itself, a few times 1e-29: a grid step lower is no
    # descent the simplex stopped short of.
    s = 2.0**k
    r = optim.minimize(lambda t: f(arr(t) / s), T([v * s for v in x0]), method="nelder-mead")
    assert r["converged"] is True and r["fun"] < 1e-27
    assert arr(r["x"]) / s == pytest.approx([1.0] * len(x0), abs=1e-13)


def scaled_shifted_rosenbrock(scale, shift):
    """scale·rosen(x - shift) with its gradient."""
    def f(t):
        return scale * float(sopt.rosen(arr(t) - shift))

    def g(t):
        return T((scale * sopt.rosen_der(arr(t) - shift)).tolist())

    return f, g


SCIPY_ROSEN5 = [1.3, 0.7, 0.8, 1.9, 1.2]


@pytest.mark.parametrize("method, scale, shift, x0, arrives", [
    # Every halving of L-BFGS-B's unscaled first step rises, the forced step is
    # taken untested, and the next short step is no arrival.
    ("l-bfgs-b", 2.0**28, 0.0, [-1.2, 1.0], False),
    ("l-bfgs-b", 1e9, 0.0, [-1.2, 1.0], False),
    ("l-bfgs-b", 2.0**28, 0.0, SCIPY_ROSEN5, False),
    ("l-bfgs-b", 1.0, 0.0, SCIPY_ROSEN5, True),
    # Near 1.7e9 the simplex collapses onto the doubles' grid (spacing 2.4e-7)
    # on the valley floor at (-1.2, 1.44) + c: a restart from there arrives.
    ("nelder-mead", 1.0, 1.7e9, [-1.2, 1.0], True),
    ("nelder-mead", 1.0, 1e9, [-1.2, 1.0], True),
    ("nelder-mead", 1.0, 1.7e9, [2.0, -1.0], True),
])
def test_a_stop_that_is_not_arrival_never_says_converged(method, scale, shift, x0, arrives):
    f, g = scaled_shifted_rosenbrock(scale, shift)
    r = optim.minimize(f, T([v + shift for v in x0]), method=method, jac=g)
    at_minimum = bool(np.abs(arr(r["x"]) - shift - 1.0).max() < 1e-5 and r["fun"] < 1e-10 * scale)
    assert at_minimum is arrives and r["converged"] is arrives
    if method == "l-bfgs-b" and not arrives:
        assert r["message"] == "the step is shorter than xtol after a line search found no decrease: not converged"


@pytest.mark.parametrize("method", METHODS)
def test_an_unbounded_objective_ends_at_its_last_finite_iterate(method):
    # The objective overflows to -inf and the steps to inf and NaN; the result
    # is the last point whose value and gradient were still finite.
    def f(t):
        with np.errstate(over="ignore", invalid="ignore"):
            return neg_square(arr(t))

    def g(t):
        with np.errstate(over="ignore", invalid="ignore"):
            return T((-2.0 * arr(t)).tolist())

    jac = None if method == "nelder-mead" else g
    rate = 1.0 if method == "gradient-descent" else 0.01  # x triples per step
    r = optim.minimize(f, vec(1.0, 2.0), method=method, jac=jac, max_iter=5000, learning_rate=rate)
    assert r["converged"] is False
    x = arr(r["x"])
    assert np.isfinite(x).all() and math.isfinite(r["fun"])
    assert r["fun"] == f(r["x"]) and r["fun"] < -1e300
    if method != "nelder-mead":
        assert np.isfinite(arr(r["grad"])).all()
        assert arr(r["grad"]).tolist() == (-2.0 * x).tolist()


def test_numerical_gradient_flattens_and_handles_empty_and_failures():
    shapes = []
    g = optim.numerical_gradient(lambda t: shapes.append(t.shape()) or float(np.sum(arr(t))), T([[1.0] * 3] * 2))
    assert g.shape() == [6] and set(map(tuple, shapes)) == {(6,)} and len(shapes) == 12
    calls = []
    empty = optim.numerical_gradient(lambda t: calls.append(1) or 0.0, T([]))
    assert empty.shape() == [0] and calls == []
    nan = optim.numerical_gradient(lambda t: 1 / 0, vec(1.0, 2.0))
    assert all(math.isnan(v) for v in nan.tolist())


@pytest.mark.parametrize(
    "x, exc, text",
    [
        (T([1, 2], dtype="i64"), TypeError, "expected dtype 'f64', got 'i64'"),
        ([1.0, 2.0], TypeError, "argument 'x': 'list' object cannot be converted to 'Tensor'"),
    ],
)
def test_numerical_gradient_argument_errors(x, exc, text):
    with raises(exc, text, whole=True):
        optim.numerical_gradient(lambda t: 0.0, x)


# ---- minimize: against scipy ----


def _problems():
    q3, q3g = shifted_square([1.0, -2.0, 3.0])
    return [
        ("rosenbrock2", rosenbrock, rosenbrock_grad, [-1.2, 1.0]),
        ("rosenbrock5", rosenbrock, rosenbrock_grad, [0.5, -0.5, 1.5, 0.2, 0.9]),
        ("quadratic3", q3, q3g, [0.0, 0.0, 0.0]),
    ]


@pytest.mark.parametrize("method, peer", [("bfgs", "BFGS"), ("l-bfgs-b", "L-BFGS-B"), ("nelder-mead", "Nelder-Mead")])
@pytest.mark.parametrize("name, f, g, x0", _problems(), ids=[p[0] for p in _problems()])
def test_minimum_matches_scipy(method, peer, name, f, g, x0):
    max_iter = 20000 if method == "nelder-mead" else 1000
    ours = optim.minimize(f, T(x0), method=method, jac=g, max_iter=max_iter)
    fn = lambda v: f(T(v.tolist()))  # noqa: E731
    jac = (lambda v: arr(g(T(v.tolist())))) if peer != "Nelder-Mead" else None
    options = {"maxiter": max_iter, "xatol": 1e-9, "fatol": 1e-12} if peer == "Nelder-Mead" else {}
    theirs = sopt.minimize(fn, np.array(x0), method=peer, jac=jac, options=options)
    assert ours["converged"] is True
    assert arr(ours["x"]) == pytest.approx(theirs.x, abs=2e-4)
    assert ours["fun"] == pytest.approx(theirs.fun, abs=1e-7)


def test_bfgs_without_jac_uses_numerical_gradient():
    r = optim.minimize(rosenbrock, vec(-1.2, 1.0))
    assert r["converged"] and arr(r["x"]) == pytest.approx([1.0, 1.0], abs=1e-4)
    assert r["grad"].shape() == [2]


# ---- minimize: traces and counts ----


def test_bfgs_trace_one_halving_then_exact_minimum():
    f, g = shifted_square([1.0, -2.0])
    r = optim.minimize(f, vec(0.0, 0.0), jac=g)
    assert list(r) == MINIMIZE_KEYS
    assert r["x"].tolist() == [1.0, -2.0] and r["fun"] == 0.0
    assert r["message"] == "the gradient norm is below gtol"
    assert (r["iterations"], r["f_evals"], r["g_evals"], r["converged"]) == (1, 3, 2, True)


def test_bfgs_failed_line_search_takes_the_forced_step():
    # f rises in every direction from 0 while the gradient claims a descent:
    # all 20 halvings fail and the step 2^-20 is taken untested. It climbs,
    # so the run returns the start.
    seen = []
    r = optim.minimize(lambda x: seen.append(x.tolist()) or (0.0 if x.tolist() == [0.0] else 1.0), vec(0.0),
                       jac=lambda x: vec(1.0), max_iter=1)
    assert seen[-1] == [-(2.0**-20)]
    assert r["x"].tolist() == [0.0] and r["fun"] == 0.0 and r["grad"].tolist() == [1.0]
    assert (r["iterations"], r["f_evals"], r["g_evals"], r["converged"]) == (1, 22, 2, False)
    assert r["message"] == "the iteration limit was reached" + CLIMBED


def test_gradient_descent_trace():
    r = optim.minimize(lambda x: x.tolist()[0] ** 2, vec(1.0), method="gd",
                       jac=lambda x: vec(2 * x.tolist()[0]), learning_rate=0.1)
    assert (r["iterations"], r["f_evals"], r["g_evals"], r["converged"]) == (46, 47, 46, True)
    assert r["message"] == "the objective changed by less than ftol"
    # The stop returns the new point with the gradient of the point before it.
    assert r["x"].tolist()[0] == pytest.approx(0.8**46, rel=1e-12)
    assert r["grad"].tolist()[0] == pytest.approx(2 * 0.8**45, rel=1e-12)


@pytest.mark.parametrize(
    "method, counts",
    [
        ("bfgs", (0, 1, 1)),
        ("gradient-descent", (0, 1, 1)),
        ("l-bfgs-b", (0, 1, 1)),
        ("nelder-mead", (0, 3, 0)),
    ],
)
def test_max_iter_zero(method, counts):
    f, g = shifted_square([1.0, 2.0])
    r = optim.minimize(f, vec(3.0, 0.0), method=method, jac=g, max_iter=0)
    assert (r["iterations"], r["f_evals"], r["g_evals"], r["converged"]) == (*counts, False)
    assert list(r) == (MINIMIZE_KEYS[:-1] if method == "nelder-mead" else MINIMIZE_KEYS)
    assert r["message"] == "the iteration limit was reached"


@pytest.mark.parametrize("method", ["bfgs", "gradient-descent", "l-bfgs-b"])
def test_gradient_below_gtol_at_start(method):
    f, g = shifted_square([1.0, 2.0])
    r = optim.minimize(f, vec(1.0, 2.0), method=method, jac=g)
    expected_iterations = 1 if method == "gradient-descent" else 0
    assert (r["iterations"], r["f_evals"], r["g_evals"], r["converged"]) == (expected_iterations, 1, 1, True)
    assert r["x"].tolist() == [1.0, 2.0]


def test_nelder_mead_initial_simplex_and_flat_result():
    seen = []
    optim.minimize(lambda x: seen.append(x.tolist()) or 0.0, vec(0.0, 2.0), method="nelder-mead", max_iter=0)
    assert seen == [[0.0, 2.0], [0.00025, 2.0], [0.0, 2.1]]
    f, _ = shifted_square([1.0, 2.0, 3.0, 4.0])
    r = optim.minimize(f, T([[0.0, 0.0], [0.0, 0.0]]), method="nelder-mead", max_iter=5000)
    assert r["x"].shape() == [4] and r["converged"]


def test_nelder_mead_always_failing_objective_runs_to_the_limit():
    r = optim.minimize(lambda x: 1 / 0, vec(1.0, 2.0), method="nelder-mead", max_iter=7)
    assert math.isnan(r["fun"]) and r["iterations"] == 7 and r["converged"] is False
    assert r["f_evals"] == 3 + 7 * 4  # reflection, contraction, then a shrink of both other vertices


def test_lbfgsb_flattens_x0():
    shapes = []
    f, g = shifted_square([1.0, 2.0, 3.0, 4.0])
    r = optim.minimize(lambda x: shapes.append(x.shape()) or f(x), T([[0.0, 0.0], [0.0, 0.0]]),
                       method="l-bfgs-b", jac=g)
    assert r["x"].shape() == [4] and r["grad"].shape() == [4] and {tuple(s) for s in shapes} == {(4,)}
    assert arr(r["x"]) == pytest.approx([1.0, 2.0, 3.0, 4.0])


# ---- minimize: arguments and errors ----


@pytest.mark.parametrize("name", ["BFGS", "Nelder-Mead", "NELDER_MEAD", "GD", "Gradient_Descent", "L-BFGS-B", "LBFGSB"])
def test_method_names_ignore_case(name):
    f, g = shifted_square([1.0])
    r = optim.minimize(f, vec(0.0), method=name, jac=g)
    assert arr(r["x"]) == pytest.approx([1.0], abs=1e-3)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"method": " bfgs"}, ValueError, "method must be 'bfgs', 'nelder-mead', 'gradient-descent', or 'l-bfgs-b'"),
        ({"method": "nelder mead"}, ValueError, "method must be 'bfgs', 'nelder-mead', 'gradient-descent', or 'l-bfgs-b'"),
        ({"method": "newton", "x0": T([1], dtype="i64")}, ValueError,
         "method must be 'bfgs', 'nelder-mead', 'gradient-descent', or 'l-bfgs-b'"),
        ({"method": "gd", "jac": None, "x0": T([1], dtype="i64")}, ValueError,
         "gradient-descent requires 'jac' (gradient function)"),
        ({"method": "l-bfgs-b", "jac": None}, ValueError, "l-bfgs-b requires 'jac' (gradient function)"),
        ({"x0": T([1.0], dtype="f32")}, TypeError, "expected dtype 'f64', got 'f32'"),
        ({"x0": [1.0]}, TypeError, "argument 'x0': 'list' object cannot be converted to 'Tensor'"),
        ({"method": 3}, TypeError, "argument 'method': 'int' object cannot be converted to 'str'"),
        ({"gtol": "small"}, TypeError, "argument 'gtol': must be real number, not str"),
        ({"x0": T([[1.0]])}, ValueError, "invalid parameter `x0`: must be a 1-D tensor"),
        ({"x0": T([[1.0]]), "method": "gd"}, ValueError, "invalid parameter `x0`: must be a 1-D tensor"),
        ({"x0": T([]), "method": "nelder-mead"}, ValueError, "invalid parameter `x0`: must not be empty"),
    ],
)
def test_argument_errors(kwargs, exc, text):
    f, g = shifted_square([1.0])
    args = {"x0": vec(0.0), "jac": g, **kwargs}
    with raises(exc, text, whole=True):
        optim.minimize(f, **args)


def test_negative_max_iter_overflows():
    with pytest.raises(OverflowError):
        optim.minimize(lambda x: 0.0, vec(0.0), max_iter=-1)


@pytest.mark.parametrize("method", ["bfgs", "gradient-descent", "l-bfgs-b"])
@pytest.mark.parametrize("bad", [[1.0], [1.0, 2.0, 3.0], [[1.0, 2.0]]])
def test_gradient_of_another_shape_is_refused(method, bad):
    f, _ = shifted_square([1.0, 2.0])
    with raises(ValueError, "invalid parameter `jac`: gradient must have the shape of x0", whole=True):
        optim.minimize(f, vec(0.0, 0.0), method=method, jac=lambda x: T(bad))
