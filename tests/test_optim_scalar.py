"""The scalar methods of the optim submodule: root finding, quadrature, one-dimensional
minimisation, curve fitting and linear programming, checked against scipy."""
import math
import signal

import mpmath
import numpy as np
import pytest
from conftest import raises
from scipy import integrate as sint
from scipy import optimize as sopt

from dizidoda import _native

optim = _native.optim

BRACKET_TEXT = "bracket does not contain a root (f(a) and f(b) must have opposite signs)"


def counted(f):
    """f with a list of the points it was called at."""
    calls = []

    def wrapper(*args):
        calls.append(args[0] if len(args) == 1 else args)
        return f(*args)

    wrapper.calls = calls
    return wrapper


def always_raises(*args):
    raise ValueError("no value")


# ---- root finding ----

ROOT_PROBLEMS = [
    ("quadratic", lambda x: x * x - 2.0, lambda x: 2.0 * x, 0.0, 2.0, 1.0),
    ("cubic", lambda x: x**3 - x - 1.0, lambda x: 3.0 * x * x - 1.0, 1.0, 2.0, 1.5),
    ("cosine", lambda x: math.cos(x) - x, lambda x: -math.sin(x) - 1.0, 0.0, 1.0, 0.5),
    ("exp", lambda x: math.exp(x) - 5.0, math.exp, 0.0, 3.0, 2.0),
    ("reversed ends", lambda x: math.tanh(x - 0.3), lambda x: 1.0 - math.tanh(x - 0.3) ** 2, 4.0, -2.0, 0.0),
]


@pytest.mark.parametrize("name, f, df, a, b, x0", ROOT_PROBLEMS, ids=[p[0] for p in ROOT_PROBLEMS])
def test_roots_match_scipy(name, f, df, a, b, x0):
    expected = sopt.brentq(f, min(a, b), max(a, b), xtol=1e-14)
    for r in (optim.bisection(f, a, b), optim.brentq(f, a, b), optim.newton(f, df, x0)):
        assert list(r) == ["root", "f_root", "iterations", "converged"]
        assert r["converged"] is True
        assert r["root"] == pytest.approx(expected, abs=1e-10)
        assert r["f_root"] == f(r["root"])
    assert optim.bisection(f, a, b)["root"] == pytest.approx(sopt.bisect(f, min(a, b), max(a, b)), abs=1e-10)
    assert optim.newton(f, df, x0)["root"] == pytest.approx(sopt.newton(f, x0, fprime=df), abs=1e-10)


def test_root_traces_of_the_square_root_of_two():
    f = counted(lambda x: x * x - 2.0)
    r = optim.bisection(f, 0.0, 2.0)
    assert (r["root"], r["iterations"], r["converged"]) == (1.4142135623733338, 39, True)
    assert len(f.calls) == 2 + 39
    f.calls.clear()
    r = optim.brentq(f, 0.0, 2.0)
    assert (r["root"], r["iterations"], len(f.calls)) == (1.414213562373137, 7, 8)
    r = optim.newton(lambda x: x * x - 2.0, lambda x: 2.0 * x, 1.0)
    assert (r["root"], r["f_root"], r["iterations"]) == (1.4142135623730951, 4.440892098500626e-16, 6)


# Beyond 8192 the doubles are further apart than the default xtol: the bracket
# closes at the spacing of the doubles instead.
@pytest.mark.parametrize("offset", [1e4, 1e5, 1e6, 1e7, 1.7e9, -1.7e9, 1e12])
@pytest.mark.parametrize("fn, most", [("brentq", 10), ("bisection", 60)])
def test_roots_away_from_zero_converge_at_the_last_ulp(fn, most, offset):
    def f(x):
        return (x - offset) ** 2 - 2.0

    r = getattr(optim, fn)(f, offset, offset + 2.0)
    assert r["converged"] is True and r["iterations"] <= most
    exact = mpmath.mpf(offset) + mpmath.sqrt(2)
    assert abs(mpmath.mpf(r["root"]) - exact) <= math.ulp(r["root"])
    assert r["f_root"] == f(r["root"])
    peer, info = sopt.brentq(f, offset, offset + 2.0, xtol=1e-12, full_output=True)
    assert info.converged and abs(r["root"] - peer) <= 2 * math.ulp(peer)


@pytest.mark.parametrize(
    "call, root_of",
    [
        (lambda f: optim.bisection(f, 1.0, 3.0, max_iter=0), lambda f: (1.0, f(1.0))),
        (lambda f: optim.brentq(f, 1.0, 3.0, max_iter=0), lambda f: (3.0, f(3.0))),  # the end with smaller |f|
        (lambda f: optim.newton(f, lambda x: 1.0, 1.5, max_iter=0), lambda f: (1.5, f(1.5))),
    ],
)
def test_roots_with_no_iterations(call, root_of):
    f = lambda x: x - 2.5  # noqa: E731
    r = call(f)
    assert (r["root"], r["f_root"]) == root_of(f)
    assert (r["iterations"], r["converged"]) == (0, False)


def test_brentq_stops_at_an_exact_end_and_on_a_narrow_bracket():
    f = counted(lambda x: x)  # f(a) = 0 and f(b) > 0
    assert optim.brentq(f, 0.0, 1.0)["root"] == 0.0 and len(f.calls) == 2
    g = counted(lambda x: x - 1.0)
    r = optim.brentq(g, 0.5, 1.5, xtol=2.0)
    assert r["iterations"] == 1 and r["converged"] and len(g.calls) == 2
    r = optim.brentq(lambda x: x - 1.0, 0.0, 3.0, max_iter=1)
    assert (r["iterations"], r["converged"]) == (1, False)


@pytest.mark.parametrize("fn", [optim.bisection, optim.brentq])
@pytest.mark.parametrize(
    "f, a, b",
    [
        (lambda x: x * x + 1.0, -1.0, 1.0),  # no sign change
        (lambda x: -x, 0.0, 1.0),  # f(a) = 0, f(b) < 0
        (always_raises, 0.0, 1.0),  # NaN at both ends
    ],
)
def test_invalid_bracket(fn, f, a, b):
    with raises(ValueError, BRACKET_TEXT, whole=True):
        fn(f, a, b)


@pytest.mark.parametrize(
    "f, df, x0, context",
    [
        (lambda x: x * x - 2.0, lambda x: 2.0 * x, 0.0, "newton: derivative is near zero"),
        (lambda x: x * x - 2.0, always_raises, 1.0, "newton: iterate became non-finite"),
        (always_raises, lambda x: 1.0, 1.0, "newton: iterate became non-finite"),
    ],
)
def test_newton_errors(f, df, x0, context):
    with raises(ValueError, "non-finite value encountered in " + context, whole=True):
        optim.newton(f, df, x0)


def test_newton_converging_by_step_reports_f_at_the_new_point():
    f = counted(lambda x: x - 3.0)
    r = optim.newton(f, lambda x: 1.0, 0.0, ftol=0.0)
    assert r["root"] == 3.0 and r["f_root"] == 0.0 and r["iterations"] == 2
    assert f.calls == [0.0, 3.0, 3.0]


@pytest.mark.parametrize("fn", ["bisection", "brentq", "golden_section", "brent_min", "quad", "simpson"])
def test_a_failed_evaluation_is_nan_and_unconverged(fn):
    calls = []

    def once_failing(x):
        calls.append(x)
        if len(calls) == 3:
            raise ArithmeticError("once")
        return x - 0.3

    r = getattr(optim, fn)(once_failing, 0.0, 1.0)
    if "converged" in r:
        assert r["converged"] is False
    else:
        assert math.isnan(r["value"])


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "call",
    [
        lambda f: optim.brentq(f, 0.0, 1.0),
        lambda f: optim.newton(lambda x: x, f, 1.0),
        lambda f: optim.quad(f, 0.0, 1.0, abs_tol=0.0, rel_tol=0.0),
        lambda f: optim.brent_min(f, 0.0, 1.0),
        lambda f: optim.curve_fit(lambda x, p: f(x), [1.0], [1.0], []),
    ],
)
def test_non_exception_ends_the_run_and_propagates(exc, call):
    calls = []

    def failing(x):
        calls.append(x)
        raise exc("stop")

    with pytest.raises(exc, match="^stop$"):
        call(failing)
    assert len(calls) == 1


class Stop(BaseException):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_a_signal_stops_a_long_run_of_a_builtin_callable():
    # math.sin runs no bytecode; with negative tolerances newton would go on for 2^62 steps
    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Stop):
            optim.newton(math.sin, math.cos, 3.0, xtol=-1.0, ftol=-1.0, max_iter=2**62)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize(
    "returned, expected",
    [(lambda x: 3, 3.0), (lambda x: np.float32(0.5), 0.5), (lambda x: "1.0", math.nan), (None, math.nan)],
)
def test_callable_results_read_as_float_or_nan(returned, expected):
    r = optim.trapezoid(returned, 0.0, 2.0, n=1)
    assert r["value"] == pytest.approx(2.0 * expected, nan_ok=True)
    assert not math.isnan(expected) or math.isnan(r["value"])


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: optim.brentq(abs, "a", 1.0), TypeError, "argument 'a'"),
        (lambda: optim.bisection(abs, 0.0, 1.0, max_iter=-1), OverflowError, None),
        (lambda: optim.quad(abs, 0.0, 1.0, max_subdivisions=1.5), TypeError, "argument 'max_subdivisions'"),
    ],
)
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


# ---- quadrature ----

INTEGRANDS = [
    ("sine", math.sin, 0.0, math.pi),
    ("gaussian", lambda x: math.exp(-x * x), -3.0, 2.0),
    ("peak", lambda x: 1.0 / (1e-4 + (x - 0.3) ** 2), 0.0, 1.0),
    ("kink", lambda x: abs(x - 0.37), 0.0, 1.0),
    ("sqrt", math.sqrt, 0.0, 1.0),
    ("reversed", math.exp, 1.0, -1.0),
]


@pytest.mark.parametrize("name, f, a, b", INTEGRANDS, ids=[p[0] for p in INTEGRANDS])
def test_quad_matches_scipy(name, f, a, b):
    g = counted(f)
    r = optim.quad(g, a, b)
    assert list(r) == ["value", "error_estimate", "n_evals", "converged"] and r["converged"] is True
    assert len(g.calls) == r["n_evals"]  # the estimate's rule is the first the refinement evaluates
    sign = 1.0 if a <= b else -1.0
    expected = sign * sint.quad(f, min(a, b), max(a, b), epsabs=1e-13, epsrel=1e-13, limit=500)[0]
    assert r["value"] == pytest.approx(expected, rel=1e-9, abs=1e-10)
    assert r["n_evals"] % 15 == 0
    # the estimate is that of the one rule over the whole interval
    assert r["error_estimate"] == optim.quad(f, a, b, max_subdivisions=0)["error_estimate"]


def test_quad_without_subdivision_is_one_kronrod_rule():
    f = counted(math.exp)
    r = optim.quad(f, -1.0, 1.0, max_subdivisions=0)
    assert r["n_evals"] == 15 and len(f.calls) == 15
    nodes = sorted(f.calls[:15])
    assert f.calls[0] == 0.0 and nodes == sorted(-x for x in nodes)
    # the same 15 values with the weights the nodes imply reproduce K
    x = np.array(nodes)
    weights = np.linalg.solve(np.vander(x, 15, increasing=True).T, [(1 - (-1) ** (k + 1)) / (k + 1) for k in range(15)])
    assert r["value"] == pytest.approx(float(weights @ np.exp(x)), rel=1e-14)
    assert 0 < r["error_estimate"] < 1e-9


@pytest.mark.parametrize("degree", [0, 1, 5, 13])
def test_quad_polynomials_need_one_rule(degree):
    r = optim.quad(lambda x: (x + 0.5) ** degree, -1.0, 2.0)
    assert r["n_evals"] == 15
    assert r["value"] == pytest.approx((2.5 ** (degree + 1) - (-0.5) ** (degree + 1)) / (degree + 1), rel=1e-13)


@pytest.mark.parametrize(
    "f, kwargs",
    [
        (always_raises, {}),  # NaN everywhere
        (math.sin, {"abs_tol": 0.0, "rel_tol": 0.0}),
        (math.sin, {"abs_tol": -1.0, "rel_tol": math.nan, "max_subdivisions": 2**63}),
    ],
)
def test_quad_always_ends(f, kwargs):
    r = optim.quad(f, 0.0, 1.0, **kwargs)
    assert r["n_evals"] <= 1_000_000 + 15 * 2000
    if f is math.sin:
        assert r["value"] == pytest.approx(1.0 - math.cos(1.0), rel=1e-13)
    else:
        assert math.isnan(r["value"]) and r["n_evals"] == 15


def singular_at(c, kind, guarded=False):
    """An integrand singular at c. math raises there (ZeroDivisionError, ValueError); the guarded
    form returns the infinity the raising call stands for."""
    if kind == "inverse root":
        f = lambda x: 1.0 / math.sqrt(abs(x - c))  # noqa: E731
    elif kind == "log":
        f = lambda x: math.log(x - c)  # noqa: E731
    else:  # the derivative of arcsine, singular at both ends of [-1, 1]
        f = lambda x: 1.0 / math.sqrt(1.0 - x * x)  # noqa: E731
    if not guarded:
        return f

    def guarded_f(x):
        try:
            return f(x)
        except (ZeroDivisionError, ValueError):
            return -math.inf if kind == "log" else math.inf

    return guarded_f


@pytest.mark.parametrize("name, kind, a, b, c, exact, singular_points", [
    *[(f"{kind} at {c:g}", kind, c, c + 1.0, c, exact, [c])
      for kind, exact in [("inverse root", 2.0), ("log", -1.0)] for c in (0.0, 1.0, 1000.0, 1e6, 1e9)],
    ("arcsine derivative", "arcsine", -1.0, 1.0, 0.0, math.pi, [-1.0, 1.0]),
    ("inverse root inside", "inverse root", 0.0, 1.0, 0.3, 2.0 * math.sqrt(0.3) + 2.0 * math.sqrt(0.7), [0.3]),
])
def test_quad_stays_finite_at_a_singular_point(name, kind, a, b, c, exact, singular_points):
    # Halving brings a node onto a singular point (an end, or a point inside
    # that no split reaches) once an interval is a few spacings of doubles
    # wide; that half is dropped and its parent's estimate kept.
    f = counted(singular_at(c, kind))
    r = optim.quad(f, a, b)
    assert all(a <= x <= b for x in f.calls)  # rounded nodes, but never beyond the limits
    assert r == optim.quad(singular_at(c, kind, guarded=True), a, b)  # a raising call reads as its infinity
    # Within a spacing of doubles of a singular point the integrand is not
    # resolved: 2·sqrt(spacing) bounds what an inverse root holds there.
    error = abs(r["value"] - exact)
    assert error <= sum(2.0 * math.sqrt(np.spacing(abs(e))) for e in singular_points) + 1e-8
    assert r["converged"] is False or error <= 1e-10


# Midpoints of intervals 16 or 32 spacings of doubles wide, which halving
# reaches, with the side of each where the singular point stands: on the
# double next to the midpoint, which the parent's rule never samples and
# only the half's nodes beside their shared end reach.
MIDPOINT_NEIGHBOURS = [
    (0.0, 1.0, 0.5 + 2.0**-49, -1.0),
    (0.0, 1.0, 0.5 - 2.0**-50, 1.0),
    (1.0, 0.0, 0.5 - 2.0**-50, 1.0),
    (1000.0, 1001.0, 1000.5 - 2.0**-39, 1.0),
    (0.0, 2.0**-900, (0.5 + 2.0**-49) * 2.0**-900, -1.0),
    (0.0, 2.0**1000, (0.5 - 2.0**-50) * 2.0**1000, 1.0),
]


@pytest.mark.parametrize("power, rel_tol", [(1.0, 0.05), (0.99, 0.03)], ids=["divergent", "integrable"])
@pytest.mark.parametrize("a, b, m, side", MIDPOINT_NEIGHBOURS)
def test_quad_singular_point_beside_a_midpoint_is_not_converged(a, b, m, side, power, rel_tol):
    # The parent's centre node stands on m, where f is finite but huge; the
    # half meeting s keeps the parent's estimate, which does not resolve the
    # mass about s.
    s = math.nextafter(m, side * math.inf)
    r = optim.quad(lambda x: abs(x - s) ** -power if x != s else math.inf, a, b, abs_tol=0.0, rel_tol=rel_tol)
    lo, hi = min(a, b), max(a, b)
    exact = math.inf  # of 1 / |x - s|
    if power < 1.0:
        exact = math.copysign(((s - lo) ** (1 - power) + (hi - s) ** (1 - power)) / (1 - power), b - a)
    assert math.isfinite(r["value"])
    assert r["converged"] is False or abs(r["value"] - exact) <= 10 * rel_tol * abs(r["value"])


OFFSET_INTEGRANDS = [
    # name, f(t) on [0, 1] with t = x - c, c, exact, relative accuracy reached
    ("gaussian of width 0.01", lambda t: math.exp(-(((t - 0.5) / 0.01) ** 2)), 1.7e9,
     math.sqrt(math.pi) * 0.01 * math.erf(50.0), 1e-8),
    ("gaussian of width 0.01", lambda t: math.exp(-(((t - 0.5) / 0.01) ** 2)), 1.7e12,
     math.sqrt(math.pi) * 0.01 * math.erf(50.0), 1e-8),
    ("kink", lambda t: abs(t - 1.0 / 3.0), 1.7e9, 5.0 / 18.0, 1e-11),
    ("kink", lambda t: abs(t - 1.0 / 3.0), 1.7e12, 5.0 / 18.0, 1e-7),
    ("square root", lambda t: math.sqrt(t), 1e12, 2.0 / 3.0, 2e-6),
]


@pytest.mark.parametrize("name, f, c, exact, accuracy", OFFSET_INTEGRANDS,
                         ids=[f"{p[0]} at {p[2]:g}" for p in OFFSET_INTEGRANDS])
def test_quad_at_an_offset_halves_down_to_the_spacing_of_doubles(name, f, c, exact, accuracy):
    # On [c, c + 1] only a few thousand doubles lie between the limits at
    # c = 1.7e12: the halving goes on to intervals a few spacings wide, with
    # the nodes rounded to the nearest doubles, and converged is claimed only
    # where the summed error estimate is within the tolerance.
    r = optim.quad(lambda x: f(x - c), c, c + 1.0, abs_tol=1e-10, rel_tol=1e-10)
    error = abs(r["value"] - exact)
    assert error <= accuracy * exact
    assert r["converged"] is False or error <= 1e-10


def inverse_power(p, side=1.0):
    """t -> |t|^-p on the side of 0 given by `side`, infinite at 0 (and beyond)."""
    return lambda t: (side * t) ** -p if side * t > 0.0 else math.inf


# Integrands g(x - c) over [c + lo, c + hi], with the run's converged flag where
# it is known (None: either, but True only when the answer is within the
# tolerance) and the error allowed. The first three cancel (|value| far below
# the integral of |f|): each interval meets rel_tol·|K| of its own, and the run
# is right to far within the tolerance. At an offset c a singular end is only
# resolvable to the spacing of doubles at c: what an inverse root holds within
# one spacing s of its singular point is 2·sqrt(s), what x^-0.9 holds 10·s^0.1.
VERDICT_AND_COST = [
    # name, g, lo, hi, c, exact, tolerances, converged, error allowed
    ("x cos(0.326x)", lambda t: t * math.cos(0.326 * t), 0.0, 100.0, 0.0,
     100.0 * math.sin(32.6) / 0.326 + (math.cos(32.6) - 1.0) / 0.326**2, {}, True, 1e-10),
    ("sin(2.609x + 2.795)", lambda t: math.sin(2.609 * t + 2.795), 0.0, 100.0, 0.0,
     (math.cos(2.795) - math.cos(263.695)) / 2.609, {}, True, 1e-10),
    ("exp(-x) cos(49.684x)", lambda t: math.exp(-t) * math.cos(49.684 * t), -5.0, 5.0, 0.0,
     (lambda F: F(5.0) - F(-5.0))(lambda t: math.exp(-t) * (49.684 * math.sin(49.684 * t) - math.cos(49.684 * t))
                                  / (1.0 + 49.684**2)), {}, True, 1e-10),
    ("kink", lambda t: abs(t - 1.0 / 3.0), 0.0, 1.0, 1.7e9, 5.0 / 18.0, {"abs_tol": 0.0}, None, 1e-11),
    *[("inverse root at a", inverse_power(0.5), 0.0, 1.0, c, 2.0, {}, False, 1.1 * math.sqrt(np.spacing(abs(c))))
      for c in (1.0, 1e3, 1e6, 1e9, -1e6)],
    *[("inverse root at b", inverse_power(0.5, -1.0), -1.0, 0.0, c, 2.0, {}, False, 1.1 * math.sqrt(np.spacing(abs(c))))
      for c in (1.0, 1e6)],
    *[("x^-0.9 at a", inverse_power(0.9), 0.0, 1.0, c, 10.0, {}, False, 9.2 * np.spacing(abs(c)) ** 0.1)
      for c in (1.0, 1e9)],
]


@pytest.mark.parametrize("name, g, lo, hi, c, exact, tolerances, converged, allowed", VERDICT_AND_COST,
                         ids=[f"{p[0]} at {p[4]:g}" for p in VERDICT_AND_COST])
def test_quad_verdict_and_cost(name, g, lo, hi, c, exact, tolerances, converged, allowed):
    r = optim.quad(lambda x: g(x - c), c + lo, c + hi, **tolerances)
    error = abs(r["value"] - exact)
    assert error <= allowed
    if converged is not None:
        assert r["converged"] is converged
    tolerance = max(tolerances.get("abs_tol", 1e-10), tolerances.get("rel_tol", 1e-10) * abs(exact))
    assert r["converged"] is False or error <= tolerance
    if c != 0.0:
        # the halving beside a singular end costs no more for its offset: the
        # spacing of doubles there leaves nodes beside it whose error no
        # halving reduces, and which need no refining once the error at the
        # singular point is accepted
        assert r["n_evals"] <= 2 * optim.quad(g, lo, hi, **tolerances)["n_evals"]



def interior_root(t):
    return 1.0 / math.sqrt(abs(t - 0.3)) if t != 0.3 else math.inf


def kink(t):
    return abs(t - 0.7071)


INTERIOR_ROOT = 2.0 * math.sqrt(0.3) + 2.0 * math.sqrt(0.7)
KINK = (0.7071**2 + 0.2929**2) / 2.0

# Integrands g(x - c) over [c, c + 1] (reversed when `rev`), with their
# integral over [0, 1] and the error allowed. A singular point stops the
# halving of its own chain of intervals only: a kink beside it is refined as
# it would be alone. An end steep but finite is an ordinary value, halved to
# the grid of doubles like any other. At an offset an inverse root holds
# 2·sqrt(s) within one spacing s of doubles of its singular point, which no
# rule resolves.
ONE_RULE_PER_INTERVAL = [
    # name, g, c, exact, tolerances, error allowed, evaluations allowed
    *[(f"interior root at {c:g}, abs_tol 1e-8", interior_root, c, INTERIOR_ROOT, {"abs_tol": 1e-8, "rel_tol": 0.0},
       4.0 * math.sqrt(np.spacing(c)), None) for c in (1.0, 1000.0)],
    ("interior root and a kink", lambda t: interior_root(t) + kink(t), 0.0, INTERIOR_ROOT + KINK, {}, 3e-8, None),
    ("inverse root and a kink at 1000", lambda t: inverse_power(0.5)(t) + kink(t), 1000.0, 2.0 + KINK, {},
     1.1 * math.sqrt(np.spacing(1000.0)), 10_000),
    ("1/(t + 1e-9) at 1000", lambda t: 1.0 / (t + 1e-9), 1000.0, math.log1p(1e9), {}, 2.5e-9, None),
    ("1/(t + 1e-12) at 1", lambda t: 1.0 / (t + 1e-12), 1.0, math.log1p(1e12), {}, 3e-9, None),
    ("1/(1.001 - t) at 1e9", lambda t: 1.0 / (1.001 - t), 1e9, math.log(1001.0), {}, 1.1e-9, None),
    ("t^2 at 1e9", lambda t: t * t, 1e9, 1.0 / 3.0, {}, 2e-9, None),
]


@pytest.mark.parametrize("rev", [False, True])
@pytest.mark.parametrize("name, g, c, exact, tolerances, allowed, evals", ONE_RULE_PER_INTERVAL,
                         ids=[p[0] for p in ONE_RULE_PER_INTERVAL])
def test_quad_refines_every_failing_interval_and_judges_every_kept_one(name, g, c, exact, tolerances, allowed,
                                                                        evals, rev):
    a, b = (c + 1.0, c) if rev else (c, c + 1.0)
    r = optim.quad(lambda x: g(x - c), a, b, **tolerances)
    error = abs(r["value"] - (-exact if rev else exact))
    assert error <= allowed
    if evals is not None:
        assert r["n_evals"] <= evals
    # every kept interval counts in the verdict, those where halving stopped included
    tolerance = max(tolerances.get("abs_tol", 1e-10), tolerances.get("rel_tol", 1e-10) * abs(exact))
    assert r["converged"] is False or error <= tolerance


def test_quad_of_an_empty_interval_is_zero_and_converged():
    assert optim.quad(math.exp, 2.0, 2.0) == {"value": 0.0, "error_estimate": 0.0, "n_evals": 15, "converged": True}

# Integrands g(t) singular at t = 0, with their integral over [0, 1].
SINGULAR_ENDS = [
    ("log", math.log, -1.0),
    ("inverse root", lambda t: 1.0 / math.sqrt(t), 2.0),
    ("x^-0.9", lambda t: t**-0.9, 10.0),
    ("log over root", lambda t: math.log(t) / math.sqrt(t), -4.0),
]


def end_forms(g, c, side):
    """g at the distance from the end of [c, c + 1] named by `side`, as a user writes it: with an
    infinite value at that end, and guarded there with 0."""
    end = c if side == "a" else c + 1.0
    t = (lambda x: x - c) if side == "a" else (lambda x: (c + 1.0) - x)  # noqa: E731
    infinity = math.copysign(math.inf, g(0.5))
    return (lambda x: g(t(x)) if t(x) > 0.0 else infinity), (lambda x: 0.0 if x == end else g(t(x)))


@pytest.mark.parametrize("side", ["a", "b"])
@pytest.mark.parametrize("c", [1.0, 1e3, 1e6, 1e9])
@pytest.mark.parametrize("name, g, exact", SINGULAR_ENDS, ids=[p[0] for p in SINGULAR_ENDS])
def test_quad_singular_end_guarded_with_zero_reads_as_its_infinity(name, g, exact, c, side):
    # Beside an end at an offset, halving brings a node onto the end itself,
    # where the guard answers 0: the run must see the singular end as it sees
    # an infinite value there, not halve every interval beside it down to the
    # spacing of doubles.
    infinite, guarded = end_forms(g, c, side)
    r = optim.quad(guarded, c, c + 1.0)
    assert r == optim.quad(infinite, c, c + 1.0)
    at_origin = optim.quad(end_forms(g, 0.0, "a")[1], 0.0, 1.0)
    assert r["n_evals"] <= 2 * at_origin["n_evals"]
    assert r["converged"] is False or abs(r["value"] - exact) <= 1e-10 * abs(exact)


@pytest.mark.parametrize("form", [0, 1])  # infinite at the end, guarded there with 0
@pytest.mark.parametrize("side", ["a", "b"])
@pytest.mark.parametrize("c", [0.0, 1.0, 1e3, 1e6, 1e9])
def test_quad_log_end_at_an_offset_within_half_a_spacing(c, side, form):
    # Below a few thousand spacings of doubles from the end the nodes round by
    # as much as their distance from it, an error in K that no halving removes;
    # the rule kept there is the last one whose nodes stand where it puts them.
    # Summing a hundred kept intervals rounds by a few units in the last place
    # of the value on top.
    f = end_forms(math.log, c, side)[form]
    r = optim.quad(f, c, c + 1.0)
    error = abs(r["value"] + 1.0)
    end = c if side == "a" else c + 1.0
    assert error <= 0.5 * np.spacing(end) + 8.0 * np.spacing(1.0)
    assert r["converged"] is False or error <= 1e-10


@pytest.mark.parametrize("call", ["quad", "trapezoid", "simpson"])
@pytest.mark.parametrize("a, b, name", [(0.0, math.inf, "b"), (-math.inf, 0.0, "a"), (math.nan, 1.0, "a"),
                                        (-math.inf, math.inf, "a")])
def test_limits_that_are_not_finite_are_refused(call, a, b, name):
    f = counted(lambda x: math.exp(-abs(x)))
    with raises(ValueError, f"invalid parameter `{name}`: must be finite", whole=True):
        getattr(optim, call)(f, a, b)
    assert f.calls == []


def test_quad_depth_bound_refines_only_failing_intervals():
    r = optim.quad(lambda x: abs(x - 0.3), 0.0, 1.0, max_subdivisions=3)
    # a kink is resolved only in the branch holding it: one interval per level on top of the smooth ones
    assert 15 < r["n_evals"] <= 15 * 7


@pytest.mark.parametrize("n", [2, 10, 1000])
@pytest.mark.parametrize("f, a, b", [(math.cos, 0.0, 2.0), (lambda x: x**3, 0.0, 1.0), (math.exp, 1.0, -1.0)])
def test_fixed_rules_match_scipy_on_the_same_samples(n, f, a, b):
    x = a + np.arange(n + 1) * ((b - a) / n)
    y = np.array([f(v) for v in x])
    s = optim.simpson(f, a, b, n=n)
    t = optim.trapezoid(f, a, b, n=n)
    assert s["value"] == pytest.approx(sint.simpson(y, x=x), rel=1e-12, abs=1e-14)
    assert t["value"] == pytest.approx(sint.trapezoid(y, x=x), rel=1e-12, abs=1e-14)
    assert s["n_evals"] == t["n_evals"] == n + 1
    assert s["error_estimate"] == t["error_estimate"] == 0.0


def test_fixed_rule_small_cases():
    assert optim.simpson(lambda x: x**3, 0.0, 1.0, n=2) == {"value": 0.25, "error_estimate": 0.0, "n_evals": 3}
    r = optim.trapezoid(math.exp, 0.5, 2.0, n=1)
    assert r["value"] == (2.0 - 0.5) * (math.exp(0.5) + math.exp(2.0)) * 0.5 and r["n_evals"] == 2


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda f: optim.simpson(f, 0.0, 1.0, n=3), "invalid parameter `n`: must be a positive even number"),
        (lambda f: optim.simpson(f, 0.0, 1.0, n=0), "invalid parameter `n`: must be a positive even number"),
        (lambda f: optim.trapezoid(f, 0.0, 1.0, n=0), "invalid parameter `n`: must be positive"),
    ],
)
def test_fixed_rule_panel_errors_come_before_any_call(call, text):
    f = counted(math.sin)
    with raises(ValueError, text, whole=True):
        call(f)
    assert f.calls == []


# ---- one-dimensional minimisation ----

MIN_PROBLEMS = [
    ("parabola", lambda x: (x - 2.0) ** 2, 0.0, 5.0),
    ("quartic", lambda x: (x - 0.7) ** 4 + 0.1 * x, -1.0, 2.0),
    ("cosine", math.cos, 2.0, 4.5),
    ("cosh", lambda x: math.cosh(x - 1.2) + 0.3 * x, 0.1, 4.0),
]


@pytest.mark.parametrize("name, f, a, b", MIN_PROBLEMS, ids=[p[0] for p in MIN_PROBLEMS])
def test_minimum_matches_scipy(name, f, a, b):
    expected = sopt.minimize_scalar(f, bounds=(a, b), method="bounded", options={"xatol": 1e-12}).x
    golden = optim.golden_section(f, a, b)
    brent = optim.brent_min(f, a, b, xtol=1e-10)
    peer = sopt.minimize_scalar(f, bracket=(a, b), method="brent")
    for r in (golden, brent):
        assert list(r) == ["x_min", "f_min", "iterations", "converged"]
        assert r["converged"] is True and r["f_min"] == f(r["x_min"])
        assert r["x_min"] == pytest.approx(expected, abs=2e-4 if name == "quartic" else 1e-6)
        assert r["f_min"] <= peer.fun + 1e-12
    assert sopt.minimize_scalar(f, bracket=(a, b), method="golden").x == pytest.approx(golden["x_min"], abs=1e-4)


@pytest.mark.parametrize("name", ["golden_section", "brent_min"])
@pytest.mark.parametrize("f", [lambda x: math.nan, always_raises, lambda x: math.nan if x > 0.2 else -x])
def test_a_minimiser_that_ends_on_nan_is_not_converged(name, f):
    r = getattr(optim, name)(f, 0.0, 1.0)
    assert math.isnan(r["f_min"]) and r["converged"] is False


def test_minimiser_traces_on_a_parabola():
    f = counted(lambda x: (x - 2.0) ** 2)
    g = optim.golden_section(f, 0.0, 5.0)
    assert (g["x_min"], g["iterations"], len(f.calls)) == (1.9999999999999745, 62, 2 + 61)
    f.calls.clear()
    b = optim.brent_min(f, 0.0, 5.0)
    assert (b["x_min"], b["f_min"], b["iterations"], len(f.calls)) == (2.0, 0.0, 6, 6)


def test_minimisers_with_no_iterations_and_narrow_intervals():
    f = counted(lambda x: (x - 0.9) ** 2)
    g = optim.golden_section(f, 0.0, 1.0, max_iter=0)
    assert (g["x_min"], g["iterations"], g["converged"], len(f.calls)) == (f.calls[1], 0, False, 2)
    f.calls.clear()
    b = optim.brent_min(f, 0.0, 1.0, max_iter=0)
    assert f.calls == [(1.0 - 0.0) * 0.381966011250105 + 0.0] and b["x_min"] == f.calls[0]
    f.calls.clear()
    g = optim.golden_section(f, 0.0, 1e-13)
    assert g["iterations"] == 1 and g["converged"] and len(f.calls) == 2
    # near zero the tolerance of Brent's method is about 1e-20, so a narrow interval is still reduced
    b = optim.brent_min(lambda x: (x - 3e-14) ** 2, 0.0, 1e-13)
    assert b["iterations"] > 1 and b["x_min"] == pytest.approx(3e-14, abs=1e-18)


def test_constant_function_moves_golden_section_to_b():
    g = optim.golden_section(lambda x: 1.0, 0.0, 1.0, xtol=1e-6)
    assert g["converged"] and 1.0 - 1e-6 < g["x_min"] <= 1.0
    b = optim.brent_min(lambda x: 1.0, 0.0, 1.0, xtol=1e-6)
    assert b["converged"] and b["f_min"] == 1.0 and 0.0 <= b["x_min"] <= 1.0


def test_minimiser_ends_in_either_order():
    f = lambda x: (x - 1.3) ** 2  # noqa: E731
    assert optim.brent_min(f, 4.0, -1.0) == optim.brent_min(f, -1.0, 4.0)
    forward, backward = optim.golden_section(f, -1.0, 4.0), optim.golden_section(f, 4.0, -1.0)
    assert backward["x_min"] == pytest.approx(forward["x_min"], abs=1e-10)


# ---- curve fitting ----


def test_exponential_decay_matches_scipy_lm():
    rng = np.random.default_rng(7)
    x = np.linspace(0.0, 4.0, 60)
    y = 2.5 * np.exp(-1.3 * x) + 0.4 + 0.01 * rng.standard_normal(x.size)
    model = lambda t, p: p[0] * math.exp(-p[1] * t) + p[2]  # noqa: E731
    r = optim.curve_fit(model, x.tolist(), y.tolist(), [1.0, 1.0, 0.0])
    assert list(r) == ["params", "residuals", "cost", "iterations", "converged"]
    expected, _ = sopt.curve_fit(lambda t, a, k, c: a * np.exp(-k * t) + c, x, y, p0=[1.0, 1.0, 0.0], method="lm")
    assert r["converged"] is True
    assert r["params"] == pytest.approx(expected.tolist(), rel=1e-5)
    assert r["residuals"] == pytest.approx([yi - model(xi, r["params"]) for xi, yi in zip(x, y)], abs=1e-15)
    assert r["cost"] == pytest.approx(sum(v * v for v in r["residuals"]), rel=1e-12)


def test_straight_line_fit_trace():
    model = counted(lambda x, p: p[0] + p[1] * x)
    r = optim.curve_fit(model, [0.0, 1.0, 2.0, 3.0], [1.0, 3.0, 5.0, 7.0], [0.0, 0.0])
    # an exact fit converges once what the undamped step would gain is within
    # the rounding of the model: here at the exact line, cost 0
    assert r["iterations"] == 4 and r["converged"] is True and r["cost"] == 0.0
    assert r["params"] == [1.0, 2.0]
    # 4 initial values, then per pass 16 for the Jacobian and 4 for the trial
    assert len(model.calls) == 4 + 4 * (16 + 4)
    # as many points as parameters is enough
    r = optim.curve_fit(lambda x, p: p[0] * x + p[1], [1.0, 2.0], [5.0, 7.0], [0.0, 0.0])
    assert r["converged"] and r["cost"] < 1e-20 and r["params"] == pytest.approx([2.0, 3.0], abs=1e-10)


def test_model_gets_a_fresh_list_and_cannot_move_the_fit():
    def meddling(x, p):
        assert type(p) is list and all(type(v) is float for v in p)
        value = p[0] * x
        p[0] = 1e9
        return value

    r = optim.curve_fit(meddling, [1.0, 2.0], [2.0, 4.0], [1.0])
    assert r["converged"] and r["params"] == pytest.approx([2.0], rel=1e-7)


@pytest.mark.parametrize(
    "model, p0, max_iter, converged",
    [
        (lambda x, p: p[0] * x, [0.5], 0, False),  # no iterations: p0 and its residuals
        (always_raises, [0.5], 5, False),  # every value NaN
        (lambda x, p: x, [], 3, False),  # no parameters: every step is rejected
    ],
)
def test_fits_that_do_not_move(model, p0, max_iter, converged):
    calls = counted(model)
    r = optim.curve_fit(calls, [1.0, 2.0], [2.0, 5.0], p0, max_iter=max_iter)
    assert r["params"] == p0 and (r["iterations"], r["converged"]) == (max_iter, converged)
    if model is always_raises:
        assert math.isnan(r["cost"])
    else:
        residuals = [y - model(x, p0) for x, y in [(1.0, 2.0), (2.0, 5.0)]]
        assert r["residuals"] == residuals and r["cost"] == sum(v * v for v in residuals)
    if max_iter == 0:
        assert len(calls.calls) == 2


@pytest.mark.parametrize(
    "x, y, p0, exc, text",
    [
        ([1.0, 2.0], [1.0], [1.0], ValueError, "invalid parameter `y_data`: must have same length as x_data"),
        ([1.0], [1.0], [1.0, 2.0], ValueError,
         "invalid parameter `p0`: number of data points must be >= number of parameters"),
        ("12", [1.0, 2.0], [1.0], TypeError, "argument 'x_data'"),
    ],
)
def test_curve_fit_argument_errors(x, y, p0, exc, text):
    model = counted(lambda t, p: t)
    with raises(exc, text, whole=exc is ValueError):
        optim.curve_fit(model, x, y, p0)
    assert model.calls == []


# ---- linear programming ----


@pytest.mark.parametrize(
    "c, a, b, x, fun, slack, iterations",
    [
        ([-1.0, -1.0], [[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]], [4.0, 3.0, 3.0], [3.0, 1.0], -4.0, [0.0, 0.0, 2.0], 2),
        ([-3.0, -5.0], [[1.0, 0.0], [0.0, 2.0], [3.0, 2.0]], [4.0, 12.0, 18.0], [2.0, 6.0], -36.0, [2.0, 0.0, 0.0], 3),
        ([0.0, 0.0], [[1.0, 1.0]], [5.0], [0.0, 0.0], 0.0, [5.0], 0),
        ([-1e-17, 1.0], [[1.0, 1.0]], [5.0], [0.0, 0.0], 0.0, [5.0], 0),
        ([1.0, 2.0], [], [9.0], [0.0, 0.0], 0.0, [], 0),
    ],
)
def test_linprog_worked_problems(c, a, b, x, fun, slack, iterations):
    r = optim.linprog(c, a, b)
    assert list(r) == ["x", "fun", "slack", "iterations", "converged"]
    assert r["x"] == pytest.approx(x, abs=1e-12) and r["fun"] == pytest.approx(fun, abs=1e-12)
    assert r["slack"] == pytest.approx(slack, abs=1e-12)
    assert (r["iterations"], r["converged"]) == (iterations, True)


def _random_problem(seed, m, n, negative_rows):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.1, 1.0, (m, n))
    b = rng.uniform(1.0, 2.0, m) * n
    c = -rng.uniform(0.5, 1.5, n)
    # rows "sum of a few x >= level" as -a·x <= -level, feasible inside the box
    for i in range(negative_rows):
        a[i] = -rng.uniform(0.1, 1.0, n)
        b[i] = -0.2 * n
        c[i % n] = rng.uniform(0.5, 1.5)
    return c, a, b


# The larger programs take pivots that sweep the slack and artificial columns
# one by one (many rows) and the whole row (many columns), with a first phase.
@pytest.mark.parametrize("seed, m, n, negative_rows", [(0, 3, 2, 0), (1, 6, 4, 0), (2, 8, 8, 0), (3, 5, 3, 2),
                                                       (4, 10, 6, 4), (5, 4, 4, 4), (6, 3, 1, 3), (7, 50, 30, 0),
                                                       (8, 50, 30, 6), (9, 120, 60, 12), (10, 12, 40, 5)])
def test_linprog_matches_highs(seed, m, n, negative_rows):
    c, a, b = _random_problem(seed, m, n, negative_rows)
    peer = sopt.linprog(c, A_ub=a, b_ub=b, method="highs")
    assert peer.status == 0
    r = optim.linprog(c.tolist(), a.tolist(), b.tolist())
    assert r["fun"] == pytest.approx(peer.fun, rel=1e-9, abs=1e-9)
    assert r["x"] == pytest.approx(peer.x.tolist(), abs=1e-7)
    assert min(r["slack"]) >= -1e-9 and min(r["x"]) >= 0.0


@pytest.mark.parametrize("seed", [10131, 10003, 10007, 10008, 10013])
def test_linprog_with_equality_rows_matches_highs(seed):
    # a row and its exact negation make an equality, one side with a negative bound; a
    # doubled copy leaves a redundant row after the first phase, whose rounding-level
    # entries must not become pivots
    rng = np.random.default_rng(seed)
    m, n = int(rng.integers(1, 6)), int(rng.integers(1, 5))
    a, b = rng.normal(size=(m, n)), rng.normal(size=m)
    a = np.vstack([a, -a[:1], 2 * a[:1]])
    b = np.concatenate([b, -b[:1], 2 * b[:1]])
    c = rng.normal(size=n)
    peer = sopt.linprog(c, A_ub=a, b_ub=b, method="highs")
    assert peer.status == 0
    r = optim.linprog(c.tolist(), a.tolist(), b.tolist())
    assert r["fun"] == pytest.approx(peer.fun, rel=1e-9, abs=1e-9)
    assert min(r["slack"]) >= -1e-9 and min(r["x"]) >= 0.0


def test_linprog_negative_bounds_give_a_feasible_optimum():
    r = optim.linprog([1.0], [[-1.0]], [-1.0])  # minimise x subject to x >= 1
    assert r["x"] == pytest.approx([1.0]) and r["fun"] == pytest.approx(1.0)
    assert r["slack"] == pytest.approx([0.0], abs=1e-12)


# name: (c, a_ub, b_ub), and x at the optimum or the error
LINPROG_CASES = {
    "optimum": (([-3.0, -5.0], [[1.0, 0.0], [0.0, 2.0], [3.0, 2.0]], [4.0, 12.0, 18.0]), [2.0, 6.0]),
    "two phases": (([1.0, 2.0], [[-1.0, -1.0], [1.0, 0.0], [0.0, 1.0]], [-1.0, 3.0, 3.0]), [1.0, 0.0]),
    "unbounded": (([-1.0, 1.0], [[-1.0, 1.0]], [1.0]), "invalid parameter `c`: problem is unbounded"),
    "infeasible": (([1.0], [[1.0], [-1.0]], [1.0, -2.0]), "invalid parameter `b_ub`: problem is infeasible"),
}


def _linprog_scaled(c, a, b, what, f):
    """The program with `what` in other units: (c, a, b, x factor, objective factor)."""
    c, a, b = np.array(c), np.array(a), np.array(b)
    if what == "rows":
        return c, a * f, b * f, 1.0, 1.0
    if what == "alternate rows":
        s = np.where(np.arange(len(b)) % 2 == 0, f, 1.0)
        return c, a * s[:, None], b * s, 1.0, 1.0
    if what == "costs":
        return c * f, a, b, 1.0, f
    if what == "variables":
        return c / f, a / f, b, f, 1.0
    if what == "first variable":
        xs = np.r_[f, np.ones(len(c) - 1)]
        return c / xs, a / xs, b, xs, 1.0
    return c, a, b * f, f, f  # bounds: x and the objective scale with them


@pytest.mark.parametrize("f", [1e-18, 1e-9, 1e9, 1e18, 2.0**-300, 2.0**300])
@pytest.mark.parametrize("what", ["rows", "alternate rows", "costs", "variables", "first variable", "bounds"])
@pytest.mark.parametrize("case", list(LINPROG_CASES))
def test_linprog_answers_scale_with_the_units(case, what, f):
    # The pivots run on the program brought to a scale of one by powers of two, so
    # other units take the same pivots: the same answer, scaled, bit for bit at 2^k.
    (c, a, b), expected = LINPROG_CASES[case]
    c, a, b, xs, fs = _linprog_scaled(c, a, b, what, f)
    if isinstance(expected, str):
        with raises(ValueError, expected, whole=True):
            optim.linprog(c.tolist(), a.tolist(), b.tolist())
        return
    ref = optim.linprog(*LINPROG_CASES[case][0])
    assert ref["x"] == expected
    r = optim.linprog(c.tolist(), a.tolist(), b.tolist())
    x, fun = (np.array(r["x"]) / xs).tolist(), r["fun"] / fs
    assert r["iterations"] == ref["iterations"] and r["converged"] is True
    if math.log2(f).is_integer():
        assert (x, fun) == (ref["x"], ref["fun"])
    else:
        assert x == pytest.approx(ref["x"], rel=1e-12) and fun == pytest.approx(ref["fun"], rel=1e-12)


def _scipy_bug_5400():
    f, g, h = 1 / 9, -1e4, -3.1
    top = [[1, -2.99, 0, 0, -3, 0, 0, 0, -1, -1, 0, -1, -1, 1, 1, 0, 0, 0, 0],
           [1, 0, -2.9, h, 0, -3, 0, -1, 0, 0, -1, 0, -1, 0, 0, 1, 1, 0, 0],
           [1, 0, 0, h, 0, 0, -3, -1, -1, 0, -1, -1, 0, 0, 0, 0, 0, 1, 1]]
    bottom = [[0, 1.99, -1, -1, 0, 0, 0, -1, f, f, 0, 0, 0, g, 0, 0, 0, 0, 0],
              [0, 0, 0, 0, 2, -1, -1, 0, 0, 0, -1, f, f, 0, g, 0, 0, 0, 0],
              [0, -1, 1.9, 2.1, 0, 0, 0, f, -1, -1, 0, 0, 0, 0, 0, g, 0, 0, 0],
              [0, 0, 0, 0, -1, 2, -1, 0, 0, 0, f, -1, f, 0, 0, 0, g, 0, 0],
              [0, -1, -1, 2.1, 0, 0, 0, f, f, -1, 0, 0, 0, 0, 0, 0, 0, g, 0],
              [0, 0, 0, 0, -1, -1, 2, 0, 0, 0, f, f, -1, 0, 0, 0, 0, 0, g]]
    a = np.vstack([top, np.eye(19)[1:13], -np.eye(19)[13:], bottom])
    b = np.r_[np.zeros(3), np.full(6, 100.0), np.full(6, 900.0), np.zeros(12)]
    return np.r_[-1.0, np.ones(12), np.zeros(6)], a, b


def _scipy_bug_8174():
    a = np.array([[22714, 1008, 13380, -2713.5, -1116], [-4986, -1092, -31220, 17386.5, 684],
                  [-4986, 0, 0, -2713.5, 0], [22714, 0, 0, 17386.5, 0]])
    return -np.ones(5), np.vstack([a, np.eye(5)]), np.r_[np.zeros(4), np.ones(5)]


@pytest.mark.parametrize("problem", [_scipy_bug_5400, _scipy_bug_8174])
def test_linprog_scipy_pivot_problems_match_highs(problem):
    # Rows mixing entries of 0.1 and 1e4 (scipy's issue 5400: once an optimum of -106.32
    # reported for -106.635), and a degenerate program whose tableau leaves rounding
    # remnants of 4e-16 that must never become pivots (issue 8174).
    c, a, b = problem()
    peer = sopt.linprog(c, A_ub=a, b_ub=b, method="highs")
    r = optim.linprog(c.tolist(), a.tolist(), b.tolist())
    assert r["fun"] == pytest.approx(peer.fun, rel=1e-9)
    assert min(r["slack"]) > -1e-9 and min(r["x"]) > -1e-12


def _magic_square_program(n, seed):
    """The n x n magic square as a linear program in linprog's form: x[i, j, k] = 1 when cell
    (i, j) holds the number k + 1; each cell one number, each number once, every row, column
    and diagonal summing to the magic constant (equalities as row pairs), 0 <= x <= 1 as rows,
    random costs. Highly degenerate: most vertices have many basic variables at zero."""
    cells = n * n
    total = n * (cells + 1) / 2
    var = np.arange(cells * cells).reshape(n, n, cells)
    numbers = np.arange(1.0, cells + 1)
    eq, rhs = [], []

    def add(columns, weights, level):
        row = np.zeros(cells * cells)
        row[np.ravel(columns)] = np.ravel(weights)
        eq.append(row), rhs.append(level)

    for i in range(n):
        for j in range(n):
            add(var[i, j], 1.0, 1.0)
    for k in range(cells):
        add(var[:, :, k], 1.0, 1.0)
    lines = [[(i, j) for j in range(n)] for i in range(n)] + [[(j, i) for j in range(n)] for i in range(n)]
    lines += [[(j, j) for j in range(n)], [(j, n - 1 - j) for j in range(n)]]
    for line in lines:
        add([var[i, j] for i, j in line], np.tile(numbers, n), total)
    eq, rhs = np.array(eq), np.array(rhs)
    c = np.random.default_rng(seed).random(cells * cells)
    return c, np.vstack([eq, -eq, np.eye(cells * cells)]), np.concatenate([rhs, -rhs, np.ones(cells * cells)])


@pytest.mark.parametrize(
    "n, seed",
    [
        (3, 21), (3, 43), (3, 96),  # once optimal at fun 2e8 .. 7e14, x far below zero
        (3, 71),  # once 10,000 pivots without reaching the optimum
        (4, 30), (4, 52),  # feasible, once refused as infeasible
        (4, 54), (4, 55),  # once optimal at fun 6e31, and at 2.0219 for 1.9106
    ],
)
def test_linprog_degenerate_magic_squares_match_highs(n, seed):
    # Rounding leaves basic values of -1e-14 and entries of 1e-11 where exact arithmetic
    # gives zeros; a ratio test that divides the one by the other, or a tie broken in
    # favour of such an entry, had ended at a point violating the rows by 1e14 and more
    # and said it was optimal.
    c, a, b = _magic_square_program(n, seed)
    peer = sopt.linprog(c, A_ub=a, b_ub=b, method="highs")
    r = optim.linprog(c.tolist(), a.tolist(), b.tolist())
    x = np.array(r["x"])
    assert r["converged"] is True and r["fun"] == pytest.approx(peer.fun, rel=1e-9)
    assert min(x) >= 0.0 and max(a @ x - b) <= 1e-12 and r["slack"] == pytest.approx((b - a @ x).tolist(), abs=1e-12)


@pytest.mark.parametrize("n, seed", [(3, 21), (3, 71), (4, 30)])
@pytest.mark.parametrize("k", [40, 300])
def test_linprog_magic_squares_in_other_units(n, seed, k):
    # Rows alternately 2^k and 2^-k, each variable in its own unit 2^U(-40, 40): rows
    # alone give the same pivots bit for bit; with the variables too, the same optimum.
    c, a, b = _magic_square_program(n, seed)
    rng = np.random.default_rng(seed)
    rows = np.where(np.arange(len(b)) % 2 == 0, k, -k)
    cols = rng.integers(-40, 41, len(c))
    ref = optim.linprog(c.tolist(), a.tolist(), b.tolist())
    r = optim.linprog(c.tolist(), np.ldexp(a, rows[:, None]).tolist(), np.ldexp(b, rows).tolist())
    assert (r["x"], r["fun"], r["iterations"]) == (ref["x"], ref["fun"], ref["iterations"])
    r = optim.linprog(np.ldexp(c, cols).tolist(), np.ldexp(a, rows[:, None] + cols).tolist(), np.ldexp(b, rows).tolist())
    x = np.ldexp(r["x"], cols)
    assert r["fun"] == pytest.approx(ref["fun"], rel=1e-12) and min(x) >= 0.0 and max(a @ x - b) <= 1e-12


@pytest.mark.parametrize(
    "c, a, b, text",
    [
        ([1.0], [[1.0], [-1.0]], [1.0, -2.0], "invalid parameter `b_ub`: problem is infeasible"),
        ([-1.0], [[-1.0]], [1.0], "invalid parameter `c`: problem is unbounded"),
        ([1.0, -1.0], [], [], "invalid parameter `c`: problem is unbounded (no constraints and negative cost)"),
        ([math.nan], [], [], "invalid parameter `c`: must hold finite values only"),
        ([1.0, math.nan], [[1.0, 1.0]], [1.0], "invalid parameter `c`: must hold finite values only"),
        ([1.0, math.inf], [[1.0, 1.0]], [1.0], "invalid parameter `c`: must hold finite values only"),
        ([-1.0, -1.0], [[1.0, 1.0], [math.nan, 1.0]], [1.0, 1.0], "invalid parameter `a_ub`: must hold finite values only"),
        ([-1.0, -1.0], [[1.0, 1.0]], [math.nan], "invalid parameter `b_ub`: must hold finite values only"),
        ([-1.0, -1.0], [[1.0, 1.0]], [-math.inf], "invalid parameter `b_ub`: must hold finite values only"),
        ([-1e-17], [], [], "invalid parameter `c`: problem is unbounded (no constraints and negative cost)"),
        # a row without coefficients states 0 <= b_i, and a column without any lets its cost
        # fall freely, however small the bound or the cost
        ([-1.0, -1.0], [[1.0, 1.0], [0.0, 0.0]], [1.0, -1e-300], "invalid parameter `b_ub`: problem is infeasible"),
        ([0.0, -1e-17], [[1.0, 0.0]], [1.0], "invalid parameter `c`: problem is unbounded"),
        ([-1.0], [[5e-324]], [1e308], "non-finite value encountered in linprog solution"),
        ([1.0], [[1.0]], [1.0, 2.0], "invalid parameter `b_ub`: length must match number of rows in a_ub"),
        ([1.0, 1.0], [[1.0, 1.0], [1.0]], [1.0, 2.0], "invalid parameter `a_ub`: all rows must have length equal to c"),
    ],
)
def test_linprog_errors(c, a, b, text):
    with raises(ValueError, text, whole=True):
        optim.linprog(c, a, b)


def test_linprog_refuses_str_arguments():
    with raises(TypeError, "argument 'a_ub'"):
        optim.linprog([1.0], "ab", [1.0])
