"""Symbolic integration, definite integrals, Taylor series and quadratic roots against
sympy (symengine where it has the operation), and Polynomial against numpy.polynomial."""
from harness import Case, per_call

POLY_DEGREE = 1000


def _integrands(c, x, sin, cos, exp, ln):
    """The successful integrals of the rule table's examples, as ours or sympy's."""
    return [
        x ** c(2), x, x ** c(-2), x ** c(0.5), c(1) / x, c(5), x - c(3), -x, sin(x), cos(x), exp(x), ln(x),
        exp(c(2) * x), sin(c(2) * x + c(1)), (c(2) * x + c(1)) ** c(2), c(1) / (c(2) * x + c(1)),
        c(2) ** x, x * exp(x), x * sin(x), sin(x) * x, x * x,
    ]


def _uncached(fn):
    """sympy remembers results of earlier calls; each timed call starts afresh."""
    from sympy.core.cache import clear_cache

    def call():
        clear_cache()
        return fn()

    return call


def _calculus_cases():
    import sympy as sp

    from dizidoda import _native

    s = _native.sym
    x = s.var("x")
    ours = _integrands(s.constant, x, s.sym_sin, s.sym_cos, s.sym_exp, s.sym_ln)
    X = sp.Symbol("x")
    theirs = _integrands(sp.Integer, X, sp.sin, sp.cos, sp.exp, sp.log)

    yield Case(f"sym_integrate, {len(ours)} rule-table examples", lambda: [s.sym_integrate(e, "x") for e in ours],
               _uncached(lambda: [sp.integrate(e, X) for e in theirs]), peer_name="sympy", repeat=3, target=10)
    bounded = [(x ** s.constant(2), sp.Integer(1) * X ** 2), (x * s.sym_exp(x), X * sp.exp(X)),
               (s.sym_sin(s.constant(2) * x + s.constant(1)), sp.sin(2 * X + 1))]
    yield Case("sym_definite_integral, 3 integrands on [0.5, 2]",
               lambda: [s.sym_definite_integral(e, "x", 0.5, 2.0) for e, _ in bounded],
               _uncached(lambda: [float(sp.integrate(f, (X, 0.5, 2.0))) for _, f in bounded]),
               peer_name="sympy", repeat=3, target=10)
    f, g = s.sym_exp(x) * s.sym_sin(x), sp.exp(X) * sp.sin(X)
    yield Case("sym_taylor(exp(x)*sin(x), x, 0, 10)", lambda: s.sym_taylor(f, "x", 0.0, 10),
               _uncached(lambda: sp.series(g, X, 0, 11).removeO()), peer_name="sympy", target=10)
    q = x ** s.constant(2) - s.constant(5) * x + s.constant(6)
    yield Case("sym_solve_quadratic(x^2 - 5x + 6)", per_call(lambda: s.sym_solve_quadratic(q, "x"), 1000),
               _uncached(per_call(lambda: sp.solve(X ** 2 - 5 * X + 6, X), 1000)), peer_name="sympy",
               repeat=3, target=10)

    try:
        import symengine as se
    except ImportError:
        return
    EX = se.Symbol("x")
    h = se.exp(EX) * se.sin(EX)
    yield Case("sym_taylor(exp(x)*sin(x), x, 0, 10)", lambda: s.sym_taylor(f, "x", 0.0, 10),
               lambda: se.series(h, EX, 0, 11), peer_name="symengine")
    # symengine has neither integration nor a solver for expressions


def _polynomial_cases():
    import numpy as np
    from numpy.polynomial import Polynomial as NpPolynomial
    from numpy.polynomial import polynomial as npp

    from dizidoda import _native

    Polynomial = _native.sym.Polynomial
    rng = np.random.default_rng(0)
    a, b = rng.uniform(-1, 1, POLY_DEGREE + 1), rng.uniform(-1, 1, POLY_DEGREE + 1)
    p, q = Polynomial(a), Polynomial(b)
    yield Case(f"Polynomial.mul, degree {POLY_DEGREE} by {POLY_DEGREE}", lambda: p.mul(q),
               lambda: npp.polymul(a, b), peer_name="polymul", repeat=21, target=1)

    small_a, small_b = [1.0, -2.0, 3.0, 0.5, -0.25, 4.0], [2.0, 0.5, -1.0]
    sp_, sq_ = Polynomial(small_a), Polynomial(small_b)
    na, nb = NpPolynomial(small_a), NpPolynomial(small_b)
    yield Case("Polynomial.eval, degree 5 (per 10^4 calls)", per_call(lambda: sp_.eval(0.75), 10_000),
               per_call(lambda: na(0.75), 10_000), peer_name="numpy", target=1)
    yield Case("Polynomial.add, degrees 5 and 2 (per 10^4 calls)", per_call(lambda: sp_.add(sq_), 10_000),
               per_call(lambda: na + nb, 10_000), peer_name="numpy", target=1)
    quadratic, np_quadratic = Polynomial([6.0, -5.0, 1.0]), NpPolynomial([6.0, -5.0, 1.0])
    yield Case("Polynomial.roots, degree 2 (per 10^4 calls)", per_call(quadratic.roots, 10_000),
               per_call(np_quadratic.roots, 10_000), peer_name="numpy", target=1)


def cases():
    yield from _calculus_cases()
    yield from _polynomial_cases()
