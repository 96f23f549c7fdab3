"""Integration, equation solving and Taylor series of the sym submodule: the
rule tables' texts and messages, and sympy as the oracle of values."""
import math
import os
import random
import threading

import pytest

from dizidoda import _native

from conftest import raises
from helpers import require

sym = _native.sym
c = sym.constant
x, y = sym.var("x"), sym.var("y")
sin, cos, tan, exp, ln, sqrt = sym.sym_sin, sym.sym_cos, sym.sym_tan, sym.sym_exp, sym.sym_ln, sym.sym_sqrt
integrate, definite = sym.sym_integrate, sym.sym_definite_integral
solve_linear, solve_quadratic = sym.sym_solve_linear, sym.sym_solve_quadratic
taylor, maclaurin = sym.sym_taylor, sym.sym_maclaurin
nan, inf = float("nan"), float("inf")


def P(base, exponent):
    return base ** exponent


def texts(exprs):
    return [str(e) for e in exprs]


# ---- integration -------------------------------------------------------------------

INTEGRALS = [
    (P(x, c(2)), "(0.3333333333333333 * (x^3))"),
    (x, "(0.5 * (x^2))"),
    (P(x, c(-2)), "((-1) * (x^(-1)))"),
    (P(x, c(0.5)), "(0.6666666666666666 * (x^1.5))"),
    (c(1) / x, "ln(x)"),
    (c(5), "(5 * x)"),
    (y, "(y * x)"),
    (x - c(3), "((0.5 * (x^2)) + ((-3) * x))"),
    (-x, "(-(0.5 * (x^2)))"),
    (sin(x), "(-cos(x))"),
    (cos(x), "sin(x)"),
    (exp(x), "exp(x)"),
    (ln(x), "((x * ln(x)) + (-x))"),
    (exp(c(2) * x), "(0.5 * exp((2 * x)))"),
    (sin(c(2) * x + c(1)), "(0.5 * (-cos(((2 * x) + 1))))"),
    (P(c(2) * x + c(1), c(2)), "(0.16666666666666666 * (((2 * x) + 1)^3))"),
    (c(1) / (c(2) * x + c(1)), "(0.5 * ln(((2 * x) + 1)))"),
    (P(c(2), x), "(1.4426950408889634 * (2^x))"),
    (x * exp(x), "((x * exp(x)) + (-exp(x)))"),
    (x * sin(x), "((x * (-cos(x))) + sin(x))"),
    (sin(x) * x, "((x * (-cos(x))) + sin(x))"),
    (x * x, "((x * (0.5 * (x^2))) + (-(0.5 * (0.3333333333333333 * (x^3)))))"),
    # a linear argument of slope 0 holds x without depending on it: a constant
    (sin(x - x + c(1)), "(sin(((x + (-x)) + 1)) * x)"),
    (P(x - x + c(1), c(2)), "((((x + (-x)) + 1)^2) * x)"),
    (c(1) / (x - x + c(2)), "((((x + (-x)) + 2)^(-1)) * x)"),
    (exp(x * c(3) - c(3) * x), "(exp(((x * 3) + (-(3 * x)))) * x)"),
]


@pytest.mark.parametrize("expr, text", INTEGRALS, ids=[t for _, t in INTEGRALS])
def test_integrate_texts(expr, text):
    before = str(expr)
    assert str(integrate(expr, "x")) == text
    assert str(expr) == before


@pytest.mark.parametrize("expr, message", [
    (P(c(1), x), "cannot integrate this power expression"),
    (P(c(-2), x), "cannot integrate this power expression"),
    (P(x, x), "cannot integrate this power expression"),
    (P(x, y), "cannot integrate this power expression"),
    (P(y, x), "cannot integrate this power expression"),
    (sin(x) * cos(x), "cannot integrate this product"),
    (tan(x), "cannot integrate this function"),
    (sqrt(x), "cannot integrate this function"),
    (ln(c(2) * x), "cannot integrate this function with linear argument"),
    (sqrt(c(2) * x), "cannot integrate this function with linear argument"),
    (sin(P(x, c(2))), "cannot integrate this function expression"),
    (sin(x + y), "cannot integrate this function expression"),
    (exp(x) + tan(x), "cannot integrate this function"),   # the left operand succeeds, the right fails
])
def test_integrate_failures(expr, message):
    with raises(ValueError, "unsupported operation: " + message, whole=True):
        integrate(expr, "x")


def test_slope_zero_antiderivative_is_finite():
    # a reciprocal slope of 1 / 0 would make the antiderivative -inf or NaN wherever it is evaluated
    for expr, value in [(sin(x - x + c(1)), math.sin(1)), (P(x - x + c(1), c(2)), 1.0), (sqrt(x - x + c(4)), 2.0)]:
        assert integrate(expr, "x").eval({"x": 2.0}) == pytest.approx(2 * value)
    assert definite(sin(x - x + c(1)), "x", 0, 2) == pytest.approx(2 * math.sin(1))


@pytest.mark.parametrize("expr, a, b, expected", [
    (P(x, c(2)), 0, 3, 9.0),
    (c(1) / x, 1, 2.718281828459045, 1.0),
    (c(1) / x, -2, -1, nan),
    (c(1) / x, -1, 1, nan),
    (exp(x), 0, 0, 0.0),
])
def test_definite_integral_values(expr, a, b, expected):
    got = definite(expr, "x", a, b)
    assert type(got) is float
    assert math.isnan(got) if math.isnan(expected) else got == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("expr, a, b, message", [
    (x * y, 0, 1, "could not evaluate antiderivative at upper bound"),
    (x * y, 1, 0, "could not evaluate antiderivative at lower bound"),
    (tan(x), 0, 1, "cannot integrate this function"),
])
def test_definite_integral_failures(expr, a, b, message):
    with raises(ValueError, "unsupported operation: " + message, whole=True):
        definite(expr, "x", a, b)


@pytest.mark.parametrize("build", [
    # each step by parts moves a degree from one polynomial factor to the other
    lambda: P(x, c(2)) * P(x, c(2)),
    # the antiderivative of ln(x) holds x ln(x) again
    lambda: x * ln(x),
])
def test_by_parts_without_end_finds_no_antiderivative(build):
    with raises(ValueError, "unsupported operation: cannot integrate this product", whole=True):
        integrate(build(), "x")


def test_by_parts_without_end_leaves_the_other_order_of_factors():
    sp = require("sympy")
    X = sp.Symbol("x")
    # ((x - 1)(x + 1)) by parts against (x - 2) has no end; (x - 2) against the rest has
    ours = integrate((x - c(1)) * (x + c(1)) * (x - c(2)), "x")
    theirs = sp.lambdify(X, sp.integrate((X - 1) * (X + 1) * (X - 2), X), modules="math")
    for a, b in [(0.0, 1.0), (-2.5, 3.0), (1.5, 7.0)]:
        assert ours.eval({"x": b}) - ours.eval({"x": a}) == pytest.approx(theirs(b) - theirs(a), rel=1e-13)


def test_long_by_parts_chain_fits_a_small_stack():
    """x^250 exp(x) integrates by parts 250 times, each adding one exp(x); it runs
    in a 2 MiB thread stack."""
    results = []

    def work():
        results.append(str(integrate(P(x, c(250)) * exp(x), "x")).count("exp(x)"))

    old = threading.stack_size(2 * 1024 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results == [251]


# ---- sympy as the oracle of integration ---------------------------------------------

def to_sympy(sp, expr):
    """Our text form read by sympy (^ is a power, ln the natural logarithm)."""
    return sp.sympify(str(expr).replace("^", "**"), locals={"x": sp.Symbol("x"), "y": sp.Symbol("y")})


def random_integrand(rng):
    """An integrand the rule table handles: sums of scaled powers, functions of
    linear arguments, and polynomials times exp, sin or cos."""
    def linear():
        return c(rng.choice([0.5, 1.0, 2.0, -1.5])) * x + c(rng.choice([0.0, 1.0, -0.25]))

    def term():
        kind = rng.randrange(6)
        k = c(rng.choice([1.0, -2.0, 0.75, 3.0]))
        if kind == 0:
            return k * P(x, c(rng.choice([0.0, 1.0, 2.0, 3.0, -2.0, 0.5, -0.5])))
        if kind == 1:
            return k * rng.choice([sin, cos, exp])(linear())
        if kind == 2:
            return P(linear(), c(rng.choice([2.0, 3.0, -1.0, -2.0])))
        if kind == 3:
            poly = P(x, c(rng.choice([1.0, 2.0, 3.0])))
            return poly * rng.choice([sin, cos, exp])(linear())
        if kind == 4:
            return rng.choice([sin, cos, exp])(x) * (x + c(rng.choice([1.0, -2.0])))
        return -(k * y * x)

    e = term()
    for _ in range(rng.randrange(3)):
        e = e + term() if rng.random() < 0.5 else e - term()
    return e


@pytest.mark.parametrize("seed", range(4))
def test_antiderivatives_differentiate_back(seed):
    sp = require("sympy")
    X = sp.Symbol("x")
    rng = random.Random(seed)
    for _ in range(15):
        f = random_integrand(rng)
        F = integrate(f, "x")
        dF = sp.lambdify((X, sp.Symbol("y")), sp.diff(to_sympy(sp, F), X), modules="math")
        for _ in range(4):
            vx, vy = rng.uniform(0.2, 2.0), rng.uniform(-1, 1)
            expected = f.eval({"x": vx, "y": vy})
            assert dF(vx, vy) == pytest.approx(expected, rel=1e-9, abs=1e-9), (str(f), str(F))


@pytest.mark.parametrize("seed", range(2))
def test_definite_integrals_match_sympy(seed):
    sp = require("sympy")
    X = sp.Symbol("x")
    rng = random.Random(100 + seed)
    for _ in range(8):
        f = random_integrand(rng).substitute("y", c(0.5))
        a, b = rng.uniform(0.1, 1.0), rng.uniform(1.0, 2.5)
        expected = float(sp.integrate(to_sympy(sp, f), (X, a, b)))
        assert definite(f, "x", a, b) == pytest.approx(expected, rel=1e-9, abs=1e-9), str(f)


# ---- equation solving -------------------------------------------------------------

@pytest.mark.parametrize("expr, text", [
    (c(2) * x + c(4), "(-2)"),
    (c(3) * x - c(6), "2"),
    (sym.var("a") * x + sym.var("b"), "((-b) * (a^(-1)))"),
    (x + sin(y), "(-sin(y))"),
    (x, "-0"),
    (c(5), "(-inf)"),
    (c(0) * x, "NaN"),
])
def test_solve_linear(expr, text):
    assert str(solve_linear(expr, "x")) == text


@pytest.mark.parametrize("expr, roots", [
    (P(x, c(2)) - c(5) * x + c(6), ["2", "3"]),
    (c(2) * P(x, c(2)) - c(8), ["(-2)", "2"]),
    (P(x, c(2)) - c(2), ["(-1.4142135623730951)", "1.4142135623730951"]),
    (P(x, c(2)) + c(1), []),
    (P(x, c(2)) - c(2) * x + c(1), ["1"]),
    (P(x, c(2)), ["-0"]),
    (P(x, c(2)) + x, ["(-1)", "0"]),
    (P(x, c(2)) - x, ["0", "1"]),
])
def test_solve_quadratic(expr, roots):
    got = solve_quadratic(expr, "x")
    assert type(got) is list and texts(got) == roots
    assert all(type(r) is sym.Expr and r.is_const() for r in got)


def test_quadratic_roots_in_total_order():
    """-0 before +0: the two roots of x^2 + x are -1 and +0, of -(x^2) + x are -0 and 1."""
    got = [r.as_const() for r in solve_quadratic(-P(x, c(2)) + x, "x")]
    assert got == [0.0, 1.0] and math.copysign(1, got[0]) == -1.0


@pytest.mark.parametrize("call, message", [
    (lambda: solve_linear(P(x, c(2)) - c(1), "x"), "expression is not linear in the variable"),
    (lambda: solve_linear(sin(x), "x"), "expression is not linear in the variable"),
    (lambda: solve_quadratic(c(2) * x + c(1), "x"), "leading coefficient is zero; not a quadratic"),
    (lambda: solve_quadratic(P(x, c(3)), "x"), "expression is not quadratic in the variable"),
    (lambda: solve_quadratic(P(x, c(2)) + y, "x"), "could not evaluate quadratic coefficient c"),
    (lambda: solve_quadratic(P(x, c(2)) + y * x, "x"), "could not evaluate quadratic coefficient b"),
    (lambda: solve_quadratic(y * P(x, c(2)), "x"), "could not evaluate quadratic coefficient a"),
    # every coefficient fails: a is reported
    (lambda: solve_quadratic(y * P(x, c(2)) + y * x + y, "x"), "could not evaluate quadratic coefficient a"),
])
def test_solve_failures(call, message):
    with raises(ValueError, "solve failure: " + message, whole=True):
        call()


@pytest.mark.parametrize("seed", range(3))
def test_quadratic_roots_match_sympy(seed):
    sp = require("sympy")
    X = sp.Symbol("x")
    rng = random.Random(seed)
    for _ in range(20):
        a, b, k = (rng.choice([-3, -1, 0.5, 2, 4]), rng.randint(-6, 6), rng.randint(-9, 9))
        # the same quadratic in different shapes: a (x - b)(x + 1) + k, or expanded
        e = c(a) * (x - c(b)) * (x + c(1)) + c(k) if rng.random() < 0.5 else \
            c(a) * P(x, c(2)) + c(a * (1 - b)) * x + c(k - a * b)
        expected = sorted(float(r) for r in sp.solve(to_sympy(sp, e), X) if r.is_real)
        got = [r.as_const() for r in solve_quadratic(e, "x")]
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-12), str(e)


# ---- Taylor series --------------------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: taylor(exp(x), "x", 0, 3), "(((1 + x) + (0.5 * (x^2))) + (0.16666666666666666 * (x^3)))"),
    (lambda: maclaurin(sin(x), "x", 5), "((x + ((-0.16666666666666666) * (x^3))) + (0.008333333333333333 * (x^5)))"),
    (lambda: taylor(ln(x), "x", 1, 2), "((x + (-1)) + ((-0.5) * ((x + (-1))^2)))"),
    # the centre is the double nearest pi, where the slope -sin is -1.2e-16, not 0
    (lambda: taylor(cos(x), "x", math.pi, 2),
     "(((-1) + ((-0.00000000000000012246467991473532) * (x + (-3.141592653589793)))) + "
     "(0.5 * ((x + (-3.141592653589793))^2)))"),
    (lambda: taylor(P(x, c(2)), "x", 0, 5), "(x^2)"),
    (lambda: taylor(P(x, c(2)), "x", 2, 2), "((4 + (4 * (x + (-2)))) + ((x + (-2))^2))"),
    (lambda: taylor(c(5), "x", 0, 3), "5"),
    (lambda: taylor(x - x, "x", 0, 3), "0"),
    (lambda: taylor(exp(x), "x", 0, 0), "1"),
    (lambda: taylor(exp(x), "x", -0.0, 1), "(1 + x)"),   # -0 centres on x itself
    (lambda: taylor(exp(x), "x", 1, 1), "(2.718281828459045 + (2.718281828459045 * (x + (-1))))"),
    (lambda: taylor(expr=exp(x), wrt="x", center=0, n=1), "(1 + x)"),
])
def test_taylor_texts(call, text):
    assert str(call()) == text


def test_taylor_orders():
    assert str(maclaurin(x, "x", 20)) == "x"
    with raises(ValueError, "invalid expression: Taylor expansion order must be <= 20", whole=True):
        taylor(x, "x", 0, 21)
    with raises(ValueError, "invalid expression: Taylor expansion order must be <= 20", whole=True):
        taylor(x + y, "x", 0, 25)   # the order is refused before anything is evaluated
    with raises(ValueError, "unsupported operation: could not evaluate derivative at expansion point", whole=True):
        taylor(x + y, "x", 0, 1)
    with raises(OverflowError):
        maclaurin(x, "x", -1)
    with raises(TypeError, "argument 'center': "):
        taylor(x, "x", "0", 1)


SERIES = [
    (lambda s: exp(s) * sin(s), 0.0, 10),
    (lambda s: ln(s + c(2)), 0.0, 6),
    (lambda s: cos(c(2) * s) * P(s, c(2)), 0.5, 7),
    (lambda s: c(1) / (s + c(3)), -1.0, 5),
    (lambda s: sqrt(s), 4.0, 4),
]


@pytest.mark.parametrize("case", range(len(SERIES)))
def test_taylor_matches_sympy(case):
    sp = require("sympy")
    X = sp.Symbol("x")
    build, center, order = SERIES[case]
    f = build(x)
    ours = taylor(f, "x", center, order)
    theirs = sp.lambdify(X, sp.series(to_sympy(sp, f), X, center, order + 1).removeO(), modules="math")
    for h in (-0.3, -0.1, 0.05, 0.2):
        assert ours.eval({"x": center + h}) == pytest.approx(theirs(center + h), rel=1e-9, abs=1e-12)


def _exact_series(name, order):
    """The exact truncated series from sympy's ring series (its plain series()
    takes minutes for exp(sin(x)) at these orders)."""
    from sympy import QQ
    from sympy.polys.ring_series import rs_exp, rs_mul, rs_series_inversion, rs_sin, rs_tan
    from sympy.polys.rings import ring
    _, t = ring("t", QQ)
    n = order + 1
    return {
        "tan": lambda: rs_tan(t, t, n),
        "exp_sin": lambda: rs_exp(rs_sin(t, t, n), t, n),
        "inverse": lambda: rs_series_inversion(1 + t ** 2, t, n),
        "x10_sin": lambda: rs_mul(t ** 10, rs_sin(t, t, n), t, n),
        "exp_times_sin": lambda: rs_mul(rs_exp(t, t, n), rs_sin(t, t, n), t, n),
    }[name]()


@pytest.mark.parametrize("name, build", [
    ("tan", lambda s: tan(s)), ("exp_sin", lambda s: exp(sin(s))), ("inverse", lambda s: c(1) / (c(1) + P(s, c(2)))),
    ("x10_sin", lambda s: P(s, c(10)) * sin(s)), ("exp_times_sin", lambda s: exp(s) * sin(s)),
])
def test_taylor_reaches_the_highest_order(name, build):
    # the derivative trees outgrow the tree limits on the way (tan's at order 12)
    sp = require("sympy")
    ours = maclaurin(build(x), "x", 20)
    theirs = _exact_series(name, 20)
    for h in ("-0.9", "-0.3", "0.2", "0.7"):
        assert ours.eval({"x": float(h)}) == pytest.approx(float(theirs(sp.Rational(h))), rel=1e-13)


# ---- bindings ---------------------------------------------------------------------------

@pytest.mark.parametrize("call, exc, text", [
    (lambda: integrate(1.0, "x"), TypeError, "argument 'expr': "),
    (lambda: integrate(x, None), TypeError, "argument 'wrt': "),
    (lambda: definite(x, "x", "0", 1), TypeError, "argument 'a': "),
    (lambda: definite(x, "x", 0, None), TypeError, "argument 'b': "),
    (lambda: solve_linear(x, 1), TypeError, "argument 'wrt': "),
    (lambda: solve_quadratic("x", "x"), TypeError, "argument 'expr': "),
    (lambda: taylor(x, "x", 0, 1.5), TypeError, "argument 'n': "),
    (lambda: maclaurin(x, "x", None), TypeError, "argument 'n': "),
    (lambda: taylor(x, "x", 0, 2 ** 64), OverflowError, ""),
])
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


def test_arguments_unchanged():
    f = x * exp(x) + P(x, c(2))
    before = str(f)
    integrate(f, "x"), definite(f, "x", 0, 1), solve_quadratic(P(x, c(2)) - f * c(0), "x")
    taylor(f, "x", 1, 4), solve_linear(f * c(0) + x, "x")
    assert str(f) == before


def test_deepest_trees_fit_a_small_stack():
    """Integration, solving and series of trees of the largest height run in a thread
    whose stack is a quarter of the usual 8 MiB: a result deeper or larger than the
    limits is refused, nothing overflows."""
    deep_sum, deep_product, deep_function = x, x, x
    for _ in range(9999):
        deep_sum = c(1) + deep_sum
        deep_product = y * deep_product
        deep_function = sin(deep_function)
    outcomes = []

    def attempt(call):
        try:
            call()
            outcomes.append("ok")
        except (RecursionError, MemoryError, ValueError) as e:
            outcomes.append(type(e).__name__)

    def work():
        for e in (deep_sum, deep_product, deep_function):
            attempt(lambda: integrate(e, "x"))
            attempt(lambda: definite(e, "x", 0, 1))
            attempt(lambda: solve_linear(e, "x"))
            attempt(lambda: solve_quadratic(e, "x"))
            attempt(lambda: taylor(e, "x", 0.5, 2))

    sanitized = bool(os.environ.get("DIZIDODA_SANITIZED"))
    old = threading.stack_size((64 if sanitized else 2) * 1024 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert len(outcomes) == 15
    # the sum's linear root and series exist: -9999 and 9999 + x
    assert outcomes[2] == "ok" and outcomes[4] == "ok"
