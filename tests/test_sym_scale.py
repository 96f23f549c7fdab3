"""Series and quadratic roots of the sym submodule judged against the data's own
size: a tiny or huge factor keeps every term, a centre where the function has
no derivative is refused, and the roots keep their digits at every scale, with
mpmath and sympy as oracles."""
import math
import random
import os
import sys

import pytest
from numpy.polynomial import Polynomial as NP

from dizidoda import _native

from conftest import raises
from helpers import require

sym = _native.sym
c = sym.constant
x = sym.var("x")
sin, cos, tan, exp, ln, sqrt = sym.sym_sin, sym.sym_cos, sym.sym_tan, sym.sym_exp, sym.sym_ln, sym.sym_sqrt
taylor, maclaurin, solve_quadratic = sym.sym_taylor, sym.sym_maclaurin, sym.sym_solve_quadratic
Polynomial = sym.Polynomial


def coefficients(series, center):
    """The coefficients of a series in powers of (x - center), read exactly from
    its text: x stands for center + t, so the shift (x + (-center)) is t itself."""
    value = eval(str(series).replace("^", "**"), {"x": NP([center, 1.0]), "inf": math.inf, "NaN": math.nan})
    return list(value.coef) if isinstance(value, NP) else [float(value)]


# ---- series of a scaled function ----

SERIES = [
    ("exp at 0", lambda s: exp(s), 0.0, 4),
    ("ln at 1", lambda s: ln(s), 1.0, 3),
    ("sin at 0", lambda s: sin(s), 0.0, 5),            # exact zeros between the terms
    ("cos at pi", lambda s: cos(s), math.pi, 4),       # sin(pi) is 1.2e-16, a term like any other
    ("sqrt at 4", lambda s: sqrt(s), 4.0, 4),
    ("inverse at 0", lambda s: c(1) / (c(1) + s ** c(2)), 0.0, 6),
    ("exp(1e-9 x) at 0", lambda s: exp(c(1e-9) * s), 0.0, 3),
    ("tan at 0", lambda s: tan(s), 0.0, 15),           # derivatives from the series past the tree limits
]


SYMPY = {
    "exp at 0": lambda sp, t: sp.exp(t), "ln at 1": lambda sp, t: sp.log(t), "sin at 0": lambda sp, t: sp.sin(t),
    "cos at pi": lambda sp, t: sp.cos(t), "sqrt at 4": lambda sp, t: sp.sqrt(t),
    "inverse at 0": lambda sp, t: 1 / (1 + t ** 2), "exp(1e-9 x) at 0": lambda sp, t: sp.exp(sp.Rational(1e-9) * t),
    "tan at 0": lambda sp, t: sp.tan(t),
}


def exact_coefficients(name, center, order):
    """sympy's Taylor coefficients of the function at the double centre the
    test passes (not pi itself), exact zeros kept exact."""
    sp = require("sympy")
    t = sp.Symbol("t")
    d, at, out = SYMPY[name](sp, t), sp.Rational(center), []
    for k in range(order + 1):
        v = d.subs(t, at)
        out.append(0.0 if v == 0 else float(sp.N(v / sp.factorial(k), 50)))
        d = sp.diff(d, t)
    return out


@pytest.mark.parametrize("s", [2.0 ** -60, 2.0 ** 60, 1e-17, 1e17])
@pytest.mark.parametrize("name, build, center, order", SERIES, ids=[row[0] for row in SERIES])
def test_series_of_a_scaled_function_is_the_scaled_series(name, build, center, order, s):
    if name == "tan at 0" and s != 2.0 ** -60 and os.environ.get("DIZIDODA_SANITIZED"):
        # each series of tan at this order builds trees up to the size limit:
        # one scale shows that path, the others only multiply its minutes
        pytest.skip("one scale of the tree-limit case under the sanitizer")
    plain = coefficients(taylor(build(x), "x", center, order), center)
    scaled = coefficients(taylor(c(s) * build(x), "x", center, order), center)
    expected = exact_coefficients(name, center, order)
    assert len(plain) == len(scaled) == len(expected)
    assert plain == pytest.approx(expected, rel=1e-13, abs=0)
    # a zero coefficient is dropped exactly where the function's is 0
    assert [v == 0 for v in scaled] == [v == 0 for v in expected]
    if math.frexp(s)[0] == 0.5:
        assert scaled == [s * v for v in plain]
    else:
        assert scaled == pytest.approx([s * v for v in expected], rel=1e-13, abs=0)


@pytest.mark.parametrize("call, center, expected", [
    (lambda: maclaurin(c(2.0 ** -60) * exp(x), "x", 4), 0.0, [2.0 ** -60 / math.factorial(k) for k in range(5)]),
    (lambda: taylor(c(1e-17) * ln(x), "x", 1, 3), 1.0, [0.0, 1e-17, -0.5e-17, 1e-17 / 3]),
    (lambda: maclaurin(exp(c(1e-9) * x), "x", 3), 0.0, [1.0, 1e-9, 5e-19, 1e-27 / 6]),
])
def test_small_terms_are_kept(call, center, expected):
    assert coefficients(call(), center) == pytest.approx(expected, rel=1e-15, abs=0)


UNDEFINED = "unsupported operation: derivative of order {} is not defined at the expansion point"


@pytest.mark.parametrize("call, order", [
    (lambda: maclaurin(sin(x) / x, "x", 3), 0),
    (lambda: maclaurin(tan(x) / x, "x", 3), 0),
    (lambda: maclaurin((exp(x) - c(1)) / x, "x", 3), 0),
    (lambda: maclaurin(x / sin(x), "x", 3), 0),
    (lambda: maclaurin(x * ln(x), "x", 3), 0),
    (lambda: maclaurin(c(1) / x, "x", 1), 0),
    (lambda: maclaurin(ln(x), "x", 2), 0),
    (lambda: maclaurin(sqrt(x), "x", 2), 1),           # the value 0 exists, the slope does not
    (lambda: maclaurin(x ** c(1.5), "x", 3), 2),
    (lambda: taylor(exp(x), "x", math.nan, 2), 0),
])
def test_centre_without_a_derivative_is_refused(call, order):
    with raises(ValueError, UNDEFINED.format(order), whole=True):
        call()


# ---- quadratic roots ----

def exact_roots(c0, c1, c2):
    """The two real roots of c2 x^2 + c1 x + c0 with these double coefficients, by mpmath."""
    mpmath = require("mpmath")
    with mpmath.workdps(80):
        a, b, cc = mpmath.mpf(c2), mpmath.mpf(c1), mpmath.mpf(c0)
        d = mpmath.sqrt(b * b - 4 * a * cc)
        return sorted(float(r) for r in ((-b - d) / (2 * a), (-b + d) / (2 * a)))


# (c0, c1, c2): small roots that the difference -b ± √D used to lose, and
# coefficients far from 1 that absolute tests used to misjudge.
QUADRATICS = [
    (1.0, 1e8, 1.0),
    (2.0, -3e9, 1.0),
    (-1e-20, 0.0, 1e-20),
    (-1e-17, 0.0, 1.0),
    (2e-10, -3e-10, 1e-10),
    (1.0, -1e15, 3.0),
    (-3.0, 2.0, 1e-12),
    (1e-300, 1e-150 * 3, 2.0),
    (6.0, -5.0, 1.0),
]


def normal_at(k, coefficients):
    return all(v == 0 or 2.0 ** -1022 <= abs(math.ldexp(v, k)) < math.inf for v in coefficients)


@pytest.mark.parametrize("c0, c1, c2, k", [(*q, k) for q in QUADRATICS for k in (0, -1000, -300, 300, 900)
                                           if normal_at(k, q)])
def test_quadratic_roots_keep_their_digits(c0, c1, c2, k):
    c0, c1, c2 = (math.ldexp(v, k) for v in (c0, c1, c2))
    expected = exact_roots(c0, c1, c2)
    assert Polynomial([c0, c1, c2]).roots() == pytest.approx(expected, rel=1e-14, abs=0)
    e = c(c2) * x ** c(2) + c(c1) * x + c(c0)
    assert [r.as_const() for r in solve_quadratic(e, "x")] == pytest.approx(expected, rel=1e-14, abs=0)
    # the roots do not depend on the coefficients' scale
    assert Polynomial([c0, c1, c2]).roots() == Polynomial([math.ldexp(v, -k) for v in (c0, c1, c2)]).roots()


@pytest.mark.parametrize("s", [1.0, 2.0 ** -1000, 2.0 ** -60, 2.0 ** 900])
@pytest.mark.parametrize("c0, c1, c2, roots", [
    (1.0, -2.0, 1.0, ["1"]),   # a double root
    (1.0, 0.0, 1.0, []),       # D = -4: no real root at any scale
    (0.0, 0.0, 1.0, ["-0"]),
    (4.0, -2.0, 1.0, []),
])
def test_discriminant_is_judged_against_its_terms(c0, c1, c2, roots, s):
    e = c(c2 * s) * x ** c(2) + c(c1 * s) * x + c(c0 * s)
    assert [str(r) for r in solve_quadratic(e, "x")] == roots


@pytest.mark.parametrize("s", [1.0, 2.0 ** -900, 1e-12, 2.0 ** 900])
def test_any_nonzero_leading_coefficient_makes_a_quadratic(s):
    # 1e-17 beside 1 is a quadratic too, with roots near -1 and -1e17, at every scale
    e = c(1e-17 * s) * x ** c(2) + c(s) * x + c(s)
    got = [r.as_const() for r in solve_quadratic(e, "x")]
    expected = mp_roots(s, s, 1e-17 * s)
    assert len(got) == 2 and all(ulps(g, w) <= 4 for g, w in zip(got, expected)), (got, expected)
    assert got == Polynomial([s, s, 1e-17 * s]).roots()
    got = [r.as_const() for r in solve_quadratic(c(1e-17 * s) * x ** c(2) - c(4e-17 * s), "x")]
    assert got == pytest.approx([-2.0, 2.0], rel=1e-15)
    # only a leading coefficient of exactly 0 is refused
    with raises(ValueError, "solve failure: leading coefficient is zero; not a quadratic", whole=True):
        solve_quadratic(c(0.0) * x ** c(2) + c(s) * x + c(s), "x")


def mp_roots(c0, c1, c2):
    """The real roots of c2 x^2 + c1 x + c0 with these double coefficients, by mpmath at a
    precision beyond any cancellation of the double range, rounded to doubles."""
    mpmath = require("mpmath")
    with mpmath.workprec(5000):
        a, b, cc = mpmath.mpf(c2), mpmath.mpf(c1), mpmath.mpf(c0)
        d = b * b - 4 * a * cc
        if d < 0:
            return []
        if d == 0:
            return [float(-b / (2 * a))]
        s = mpmath.sqrt(d)
        q = -(b + (s if b >= 0 else -s)) / 2
        return sorted(float(r) for r in (q / a, cc / q))


def ulps(u, v):
    return abs(u - v) / math.ulp(v)


# (c0, c1, c2): coefficients far apart, whose
# terms underflowed or overflowed once the largest was brought to 1.
SPREAD_QUADRATICS = [
    (0.0, -6.295844721037316e-110, 3.011929532157645e+72),
    (0.0, 1e-160, 1.0),
    (0.0, -3e-170, 1.0),
    (-6.122834873399909e-163, 0.0, -6.864336754504866e+183),              # no real root
    (9.452342465006595e-291, -9.721365852646896e-79, 2.9952249964573154e+240),  # no real root
    (5.4552325020337704e-247, -4.4557899805568316e+56, -7.569065354382989e+257),
    (9.041502209694409e+292, -4.0090006508568566e-49, -2.9813988296938397e-50),
    (6.611405075177546e+253, -6.398696662871352e+169, -5.956806385965256e-119),
]
# Roots closer than about 1.5e-8 of their size: the discriminant is within the rounding of
# its terms, and the solver takes them as one double root.
CLOSE_ROOTS = [
    (3.6620444728605396e+94, -1.2102965707396745e+68, 1e+41),             # roots 2.3e-8 apart
    (1.3557173121527787e+103, -2.3287054877358612e+60, 1e+17),
]


def near_maximum_quadratics(count=60):
    """Coefficients up to the largest double, |a| above half of it in most: 2a overflows."""
    rng = random.Random(8)
    top = sys.float_info.max
    out = [(-1e308, 0.0, 1e308), (1e308, 1e308, 1e308), (-top, -top, top), (top, 0.0, -top)]
    while len(out) < count:
        a, b, cc = (rng.choice([-1, 1]) * rng.uniform(u, 1.0) * top for u in (0.5, 0.0, 0.0))
        out.append((cc, b, a))
    return out


@pytest.mark.parametrize("c0, c1, c2", SPREAD_QUADRATICS + CLOSE_ROOTS + [(1.0, 1e17, 1.0), (1.0, -1e17, 1e-20)]
                         + near_maximum_quadratics())
def test_roots_of_coefficients_far_apart(c0, c1, c2):
    expected = mp_roots(c0, c1, c2)
    got = Polynomial([c0, c1, c2]).roots()
    assert len(got) == len(expected) and all(ulps(g, e) <= 4 for g, e in zip(got, expected)), (got, expected)
    assert [g == 0.0 for g in got] == [e == 0.0 for e in expected]
    # the solver takes the same roots, whatever the sizes of the coefficients
    solved = [r.as_const() for r in solve_quadratic(c(c2) * x ** c(2) + c(c1) * x + c(c0), "x")]
    if (c0, c1, c2) in CLOSE_ROOTS:
        assert len(solved) == 1 and got[0] < solved[0] < got[1]
    else:
        assert solved == got
