"""The sym submodule: expression trees, their text form, evaluation and the
simplify, expand, factor and diff transformations, with sympy as the oracle
of values on random trees."""
import math
import os
import random
import threading

import pytest

from dizidoda import _native

from conftest import raises
from helpers import require

sym = _native.sym
Expr = sym.Expr
c = sym.constant
x, y = sym.var("x"), sym.var("y")
nan, inf = float("nan"), float("inf")


def test_submodule_surface():
    assert sym.__name__ == "sym" and sym.__doc__ is None
    assert sym.__all__ == [
        "Expr", "Polynomial", "var", "constant", "sym_pi", "sym_e", "sym_zero", "sym_one", "sym_sin", "sym_cos",
        "sym_tan", "sym_exp", "sym_ln", "sym_sqrt", "sym_abs", "sym_diff", "sym_integrate", "sym_definite_integral",
        "sym_simplify", "sym_expand", "sym_factor", "sym_solve_linear", "sym_solve_quadratic", "sym_taylor",
        "sym_maclaurin"]
    assert sym.sym_diff.__text_signature__ == "(expr, wrt, n=1)"
    assert sym.sym_diff.__doc__ == "Symbolic differentiation: d(expr)/d(var)."
    assert sym.sym_sin.__text_signature__ == "(expr)" and not sym.sym_sin.__doc__
    assert Expr.eval.__text_signature__ == "($self, vars)"


# ---- text forms ------------------------------------------------------------------

def P(base, exponent):
    return base ** exponent


simplify, expand, factor, diff = sym.sym_simplify, sym.sym_expand, sym.sym_factor, sym.sym_diff
sin, cos, tan, exp, ln, sqrt, sabs = (sym.sym_sin, sym.sym_cos, sym.sym_tan, sym.sym_exp, sym.sym_ln,
                                      sym.sym_sqrt, sym.sym_abs)

TEXTS = [
    # built with the operators, never simplified
    ("x - 3", lambda: x - c(3), "(x + (-3))"),
    ("-3", lambda: c(-3), "(-3)"),
    ("sin(x + 1)", lambda: sin(x + c(1)), "sin((x + 1))"),
    ("x / 2", lambda: x / c(2), "(x * (2^(-1)))"),
    ("nearest pi", lambda: c(3.141592653589793), "pi"),
    ("sym_pi", lambda: sym.sym_pi(), "pi"),
    ("next double above pi", lambda: c(math.nextafter(math.pi, 4)), "3.1415926535897936"),
    ("3.14159", lambda: c(3.14159), "3.14159"),
    ("-0", lambda: c(-0.0), "-0"),
    ("2.5", lambda: c(2.5), "2.5"),
    ("-inf", lambda: c(-inf), "(-inf)"),
    ("inf", lambda: c(inf), "inf"),
    ("NaN", lambda: c(nan), "NaN"),
    ("e has no name", lambda: sym.sym_e(), "2.718281828459045"),
    ("no exponent, small", lambda: c(1e-7), "0.0000001"),
    ("no exponent, large", lambda: c(1e21), "1000000000000000000000"),
    ("integral", lambda: c(2.0) * c(-3.0), "(2 * (-3))"),
    ("sqrt", lambda: sqrt(x), "sqrt(x)"),
    ("abs", lambda: sabs(x), "abs(x)"),
    ("pow keeps operands", lambda: P(x, c(2)) - (-y), "((x^2) + (-(-y)))"),
    # simplification
    ("(x + 0) * 1", lambda: simplify((x + c(0)) * c(1)), "x"),
    ("0 + x", lambda: simplify(c(0) + x), "x"),
    ("x * 0", lambda: simplify(x * c(0)), "0"),
    ("0 * x", lambda: simplify(c(0) * x), "0"),
    ("0 * non-finite", lambda: simplify(c(0) * ln(x * c(0))), "NaN"),
    ("0 * anything", lambda: simplify(c(0) * ln(x)), "0"),
    ("x^0", lambda: simplify(P(x, c(0))), "1"),
    ("x^1", lambda: simplify(P(x, c(1))), "x"),
    ("2^3", lambda: simplify(P(c(2), c(3))), "8"),
    ("0^0", lambda: simplify(P(c(0), c(0))), "1"),
    ("2^x", lambda: simplify(P(c(2), x)), "(2^x)"),
    ("2^(x * 0) folds the power", lambda: simplify(P(c(2), x * c(0))), "1"),
    ("--x", lambda: simplify(-(-x)), "x"),
    ("---x", lambda: simplify(-(-(-x))), "(-x)"),
    ("-(0)", lambda: simplify(-c(0)), "-0"),
    ("1 / 0", lambda: simplify(c(1) / c(0)), "inf"),
    ("ln(-1)", lambda: simplify(ln(c(-1))), "NaN"),
    ("x * (1 - eps/2)", lambda: simplify(x * c(0.9999999999999999)), "x"),
    ("x * (1 + eps)", lambda: simplify(x * c(1.0000000000000002)), "(x * 1.0000000000000002)"),
    ("x + x", lambda: simplify(x + x), "(x + x)"),
    ("2 * (3 * x)", lambda: simplify(c(2) * (c(3) * x)), "(2 * (3 * x))"),
    ("(2 + x) + 3", lambda: simplify((c(2) + x) + c(3)), "((2 + x) + 3)"),
    ("x - 3 simplified", lambda: simplify(x - c(3)), "(x + (-3))"),
    ("x - x", lambda: simplify(x - x), "(x + (-x))"),
    ("sin(0)", lambda: simplify(sin(c(0))), "0"),
    ("cos(0)", lambda: simplify(cos(c(0))), "1"),
    ("sqrt(-4)", lambda: simplify(sqrt(c(-4))), "NaN"),
    # expansion and factoring
    ("(x + 1)(x + 2)", lambda: expand((x + c(1)) * (x + c(2))), "(((x * x) + (x * 2)) + (x + 2))"),
    ("(x + 1)^2", lambda: expand(P(x + c(1), c(2))), "(((x * x) + x) + (x + 1))"),
    ("(x + 1)^9", lambda: expand(P(x + c(1), c(9))), "((x + 1)^9)"),
    ("(x + 1)^2.5", lambda: expand(P(x + c(1), c(2.5))), "((x + 1)^2.5)"),
    ("(x + 1)^1", lambda: expand(P(x + c(1), c(1))), "(x + 1)"),
    ("(x + 1)^(1 + 1)", lambda: expand(P(x + c(1), c(1) + c(1))), "((x + 1)^2)"),
    ("(a + b)(c + d) order", lambda: expand((x + y) * (sin(x) + cos(y))),
     "(((x * sin(x)) + (x * cos(y))) + ((y * sin(x)) + (y * cos(y))))"),
    ("(x + y)^3", lambda: expand(P(x + y, c(3))),
     "(((((x * x) * x) + ((x * x) * y)) + (((x * y) * x) + ((x * y) * y))) + "
     "((((y * x) * x) + ((y * x) * y)) + (((y * y) * x) + ((y * y) * y))))"),
    ("-(x + 1) * y", lambda: expand(-(x + c(1)) * y), "((-(x + 1)) * y)"),
    ("expand inside functions", lambda: expand(sin((x + c(1)) * y)), "sin(((x * y) + y))"),
    ("2x + xy by x", lambda: factor(c(2) * x + x * y, x), "(x * (2 + y))"),
    ("2x + 3x by x", lambda: factor(c(2) * x + c(3) * x, x), "(x * 5)"),
    ("x by x", lambda: factor(x, x), "x"),
    ("x + 1 by x", lambda: factor(x + c(1), x), "(x + 1)"),
    ("x - xy by x", lambda: factor(x - x * y, x), "(x + (-(x * y)))"),
    ("nested factor", lambda: factor((x * y) * c(3) + y, y), "(((x * y) * 3) + y)"),
    # differentiation
    ("d x^2", lambda: diff(P(x, c(2)), "x"), "(2 * x)"),
    ("d x^3", lambda: diff(P(x, c(3)), "x"), "(3 * (x^2))"),
    ("d x/1", lambda: diff(x / c(1), "x"), "1"),
    ("d 1/x", lambda: diff(c(1) / x, "x"), "((-1) * (x^(-2)))"),
    ("d sin", lambda: diff(sin(x), "x"), "cos(x)"),
    ("d cos", lambda: diff(cos(x), "x"), "(-sin(x))"),
    ("d tan", lambda: diff(tan(x), "x"), "(cos(x)^(-2))"),
    ("d exp(2x)", lambda: diff(exp(c(2) * x), "x"), "(exp((2 * x)) * 2)"),
    ("d ln", lambda: diff(ln(x), "x"), "(x^(-1))"),
    ("d sqrt", lambda: diff(sqrt(x), "x"), "(0.5 * (sqrt(x)^(-1)))"),
    ("d abs", lambda: diff(sabs(x), "x"), "(x * (abs(x)^(-1)))"),
    ("d 2^x", lambda: diff(P(c(2), x), "x"), "((2^x) * 0.6931471805599453)"),
    ("d x^x", lambda: diff(P(x, x), "x"), "((x^x) * (ln(x) + (x * (x^(-1)))))"),
    ("d y", lambda: diff(y, "x"), "0"),
    ("d sin(y)", lambda: diff(sin(y), "x"), "0"),
    ("d 2y", lambda: diff(c(2) * y, "x"), "0"),
    ("d xy", lambda: diff(x * y, "x"), "y"),
    ("d -y", lambda: diff(-y, "x"), "-0"),
    ("d2 x^3", lambda: diff(P(x, c(3)), "x", 2), "(3 * (2 * x))"),
    ("d3 x^3", lambda: diff(P(x, c(3)), "x", 3), "6"),
    ("d x^y", lambda: diff(P(x, y), "x"), "(y * (x^(y + (-1))))"),
]


@pytest.mark.parametrize("build, text", [pytest.param(b, t, id=i) for i, b, t in TEXTS])
def test_text_form(build, text):
    e = build()
    assert str(e) == repr(e) == text


# ---- equality, as factoring sees it ---------------------------------------------

def test_structural_equality():
    n = c(nan)
    # one and the same NaN node still differs from itself
    assert str(factor(n * c(2) + n * c(3), n)) == "((NaN * 2) + (NaN * 3))"
    # 0 and -0 are equal constants
    assert str(factor(c(0.0) * x + c(0.0) * y, c(-0.0))) == "0"
    # operand order matters; separately built trees of one shape are equal
    xy = x * y
    assert str(factor(xy * c(2) + xy * c(3), y * x)) == "(((x * y) * 2) + ((x * y) * 3))"
    assert str(factor(xy * c(2) + (x * y) * c(3), x * y)) == "((x * y) * 5)"


# ---- evaluation ------------------------------------------------------------------

@pytest.mark.parametrize("values, exc, text", [
    ({"x": 1, "y": 0}, ValueError, "division by zero"),
    ({"x": 1}, ValueError, "undefined variable: y"),
    ({"y": 0}, ValueError, "undefined variable: x"),   # the left operand first
    ({}, ValueError, "undefined variable: x"),
])
def test_eval_errors_in_order(values, exc, text):
    e = x / y
    with raises(exc, text, whole=True):
        e.eval(values)
    assert str(e) == "(x * (y^(-1)))"


@pytest.mark.parametrize("expr, values, expected", [
    (ln(x), {"x": 0}, -inf),
    (P(c(-8), c(1) / c(3)), {}, nan),
    (ln(x), {"x": -1}, nan),
    (P(c(0), c(0)), {}, 1.0),
    (P(c(-0.0), c(-1)) * c(0), {}, "division by zero"),
    (x * y + sin(x), {"x": 2, "y": 0.5, "unused": 7}, 1.0 + math.sin(2)),
    (sabs(x) - sqrt(x * x), {"x": -3}, 0.0),
])
def test_eval_values(expr, values, expected):
    if isinstance(expected, str):
        with raises(ValueError, expected, whole=True):
            expr.eval(values)
    elif math.isnan(expected):
        assert math.isnan(expr.eval(values))
    else:
        assert expr.eval(values) == expected


def test_eval_arguments():
    class Sub(dict):
        pass

    assert x.eval({"x": 2}) == 2.0 and type(x.eval({"x": 2})) is float
    assert x.eval(Sub(x=3.5)) == 3.5
    with raises(TypeError, "argument 'vars': "):
        x.eval([("x", 1.0)])
    with raises(TypeError, "argument 'vars': "):
        x.eval({1: 2.0})
    with raises(TypeError, "argument 'vars': "):
        x.eval({"x": "1"})


def test_eval_copies_the_dict_first():
    values = {}

    class Grows:
        def __float__(self):
            values.update({f"k{i}": i for i in range(100)})
            return 4.0

    values["x"] = Grows()
    assert (x + c(1)).eval(values) == 5.0
    assert len(values) == 101


# ---- the Expr class and the module functions ------------------------------------

def test_expr_class():
    with raises(TypeError, "No constructor defined for Expr", whole=True):
        Expr()
    assert Expr.__name__ == "Expr"
    with pytest.raises((AttributeError, TypeError)):
        x.attribute = 1
    with pytest.raises(TypeError):
        type("Sub", (Expr,), {})
    a, b = sym.var("x"), sym.var("x")
    assert a != b and a == a and len({a, b}) == 2 and hash(a) == hash(a)


@pytest.mark.parametrize("op", [
    lambda: x + 1, lambda: 1 + x, lambda: 2 * x, lambda: x ** 2, lambda: x - 1.5, lambda: x / 2,
    lambda: 2 ** x, lambda: x + "x",
])
def test_operators_refuse_other_types(op):
    with raises(TypeError, "unsupported operand type"):
        op()


def test_operators():
    assert str(x + c(1)) == "(x + 1)" and str(x ** c(2)) == "(x^2)"
    assert str(pow(x, y, 7)) == str(x ** y) == "(x^y)"
    assert str(pow(x, y, "anything")) == "(x^y)"
    a = x
    a += y
    assert str(a) == "(x + y)" and str(x) == "x"


@pytest.mark.parametrize("expr, is_zero, is_one, as_const", [
    (-c(2), False, False, None),
    (c(-2.0), False, False, -2.0),
    (c(-0.0), True, False, -0.0),
    (x - x, False, False, None),
    (c(0.9999999999999999), False, True, 0.9999999999999999),
    (c(1.0000000000000002), False, False, 1.0000000000000002),
    (x, False, False, None),
    (sym.sym_pi(), False, False, math.pi),
    (sym.sym_zero(), True, False, 0.0),
    (sym.sym_one(), False, True, 1.0),
    (sym.sym_e(), False, False, math.e),
])
def test_root_queries(expr, is_zero, is_one, as_const):
    assert expr.is_zero() is is_zero and expr.is_one() is is_one
    assert expr.is_const() is (as_const is not None)
    got = expr.as_const()
    assert got == as_const and (got is None or math.copysign(1, got) == math.copysign(1, as_const))


def test_constant_and_var_arguments():
    three = c(3)
    assert three.as_const() == 3.0 and type(three.as_const()) is float
    assert math.isnan(c(nan).as_const()) and c(nan).is_const()
    empty = sym.var("")
    assert str(empty) == "" and str(diff(empty * empty, "")) == "( + )"
    with raises(TypeError, "argument 'name': "):
        sym.var(3)
    with raises(TypeError, "argument 'v': "):
        c("1")


def test_free_variables_and_substitute():
    assert c(2).free_variables() == []
    assert (x * x).free_variables() == ["x"]
    assert sorted((x * x + y).free_variables()) == ["x", "y"]
    e = sin(x) * x + y
    same = e.substitute("z", x)
    assert same is not e and str(same) == str(e)
    assert str(e.substitute("x", y + c(1))) == "((sin((y + 1)) * (y + 1)) + y)"
    assert str(e.substitute("x", x * x)) == "((sin((x * x)) * (x * x)) + y)"  # not searched again
    with raises(TypeError, "argument 'var': "):
        e.substitute(1, x)
    with raises(TypeError, "argument 'replacement': "):
        e.substitute("x", 1.0)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: diff(x, "x", -1), OverflowError, ""),
    (lambda: diff(x, "x", 2 ** 64), OverflowError, ""),
    (lambda: diff(x, "x", None), TypeError, "argument 'n': "),
    (lambda: diff(x, "x", 1.5), TypeError, "argument 'n': "),
    (lambda: diff(x, 1), TypeError, "argument 'wrt': "),
    (lambda: diff("x", "x"), TypeError, "argument 'expr': "),
    (lambda: sin(2.0), TypeError, "argument 'expr': "),
    (lambda: factor(x, "x"), TypeError, "argument 'term': "),
    (lambda: simplify(None), TypeError, "argument 'expr': "),
    (lambda: expand(x, x), TypeError, ""),
    (lambda: sym.sym_pi(1), TypeError, ""),
])
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


def test_sym_diff_counts():
    e = P(x, c(4)) * sin(x)
    first = str(diff(e, "x"))
    assert str(diff(e, "x", 0)) == str(diff(e, "x", n=1)) == first   # 0 gives the first derivative
    assert str(diff(expr=e, wrt="x", n=2)) == str(diff(diff(e, "x"), "x"))
    # derivative sequences that repeat end at once, whatever the count
    assert str(diff(sin(x), "x", 2 ** 64 - 1)) == str(diff(sin(x), "x", 3)) == "(-cos(x))"
    assert str(diff(exp(x), "x", 10 ** 18)) == "exp(x)"
    assert str(diff(P(x, c(3)) * y, "x", 2 ** 63)) == "0"
    assert str(e) == "((x^4) * sin(x))"


def test_arguments_unchanged():
    a, b = x + c(1), x * y
    before = (str(a), str(b))
    for call in (lambda: expand(a * b), lambda: factor(b, x), lambda: simplify(a + c(0)),
                 lambda: diff(a * b, "x", 3), lambda: a.substitute("x", b), lambda: sin(a), lambda: -a,
                 lambda: a ** b, lambda: a.eval({"x": 1.0})):
        call()
        assert (str(a), str(b)) == before


# ---- deep and large trees ----------------------------------------------------------

def test_deep_trees_are_refused():
    e = x
    # a sum built one term at a time nests one level per term
    with raises(ValueError, "expression is too deep", whole=True):
        for _ in range(10 ** 5):
            e = e + x
    assert str(e).count("+") == 9999
    assert e.eval({"x": 1.0}) == 10000.0
    with raises(ValueError, "expression is too deep", whole=True):
        sin(e)


def test_large_trees_are_refused():
    e = x
    with raises(ValueError, "expression is too large", whole=True):
        for _ in range(64):
            e = e * e   # doubles the size in O(1), the operands being shared
    assert e.eval({"x": 1.0}) == 1.0


def test_calculus_results_beyond_the_limits_are_value_errors():
    # a result beyond the limits is a ValueError with the limit's text, as is
    # building such a tree directly
    deep = x
    for _ in range(9998):
        deep = c(1) + deep
    squares = x + c(1)
    for _ in range(20):
        squares = squares * squares
    calls = [
        (lambda: diff(P(deep, c(2)), "x"), "expression is too deep"),
        (lambda: expand(deep * (x + c(1))), "expression is too deep"),
        (lambda: sym.sym_integrate(exp(deep), "x"), "expression is too deep"),
        (lambda: expand(squares), "expression is too large"),
        (lambda: diff(tan(x), "x", 15), "expression is too large"),
    ]
    outcomes = []

    def work():
        for call, text in calls:
            try:
                call()
                outcomes.append(None)
            except Exception as e:  # noqa: BLE001 - compared below
                outcomes.append((type(e), str(e)))

    # the walks recurse once per level: sanitizer frames need the larger stack
    sanitized = bool(os.environ.get("DIZIDODA_SANITIZED"))
    old = threading.stack_size((64 if sanitized else 8) * 1024 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert outcomes == [(ValueError, text) for _, text in calls]


def test_deepest_trees_fit_a_quarter_of_the_default_stack():
    """Every operation on trees of the largest height runs in a thread whose stack
    is a quarter of the usual 8 MiB."""
    deep_sum, deep_product, deep_function = x, x, x
    for _ in range(9999):
        deep_sum = deep_sum + x
        deep_product = y * deep_product
        deep_function = sin(deep_function)
    results = []

    def work():
        for e in (deep_sum, deep_product, deep_function):
            results.append(e.eval({"x": 0.5, "y": 1.0}))
            str(e), simplify(e), e.substitute("x", y), e.free_variables(), factor(e, y)
            for transform in (expand, lambda e: diff(e, "x")):
                try:
                    transform(e)
                except ValueError:
                    pass   # the result would be deeper or larger still

    # sanitizer frames are many times larger: there the point is only that nothing crashes
    sanitized = bool(os.environ.get("DIZIDODA_SANITIZED"))
    old = threading.stack_size((64 if sanitized else 2) * 1024 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results == [5000.0, 0.5, pytest.approx(_nested_sin(0.5, 10000))]


def _nested_sin(v, depth):
    for _ in range(depth - 1):
        v = math.sin(v)
    return v


# ---- sympy as the oracle of values ------------------------------------------------

def random_tree(sp, rng, depth):
    """A random expression over x and y, as ours and as sympy's."""
    SX, SY = sp.symbols("x y", real=True)
    if depth == 0 or rng.random() < 0.2:
        pick = rng.randrange(3)
        if pick == 0:
            return x, SX
        if pick == 1:
            return y, SY
        v = rng.choice([0.0, 1.0, 2.0, -1.5, 0.5, 3.0])
        return c(v), sp.Float(v)
    kind = rng.randrange(9)
    a, sa = random_tree(sp, rng, depth - 1)
    if kind == 0:
        return -a, -sa
    if kind <= 4:
        b, sb = random_tree(sp, rng, depth - 1)
        return [(a + b, sa + sb), (a - b, sa - sb), (a * b, sa * sb), (a / b, sa / sb)][kind - 1]
    if kind == 5:
        k = rng.choice([0, 1, 2, 3, -1, 0.5])
        base, sbase = (a * a + c(1), sa * sa + 1) if k == 0.5 else (a, sa)
        return base ** c(k), sbase ** sp.Float(k)
    if kind == 6:
        b, sb = random_tree(sp, rng, depth - 1)
        return (a * a + c(1)) ** b, (sa * sa + 1) ** sb
    if kind == 7:
        f, g = rng.choice([(sin, sp.sin), (cos, sp.cos), (exp, sp.exp), (sabs, sp.Abs)])
        return f(a), g(sa)
    f, g = rng.choice([(ln, sp.log), (sqrt, sp.sqrt)])
    return f(a * a + c(0.5)), g(sa * sa + sp.Rational(1, 2))


def values_agree(sp, ours, theirs, rng, points=6):
    """How many random points, of those where both values are finite and moderate,
    give ours (an Expr) and theirs (a sympy expression) the same value."""
    SX, SY = sp.symbols("x y", real=True)
    # the impulse of a higher derivative of abs is zero wherever a value is defined
    f = sp.lambdify((SX, SY), theirs, modules=["math", {"DiracDelta": lambda v: 0.0}])
    compared = 0
    for _ in range(points):
        vx, vy = rng.uniform(-2, 2), rng.uniform(-2, 2)
        try:
            expected = float(f(vx, vy))
        except (ZeroDivisionError, OverflowError, ValueError, TypeError):
            continue
        try:
            got = ours.eval({"x": vx, "y": vy})
        except ValueError:
            continue   # a zero divisor that sympy's form cancelled
        if not (math.isfinite(expected) and abs(expected) < 1e6):
            continue
        assert got == pytest.approx(expected, rel=1e-7, abs=1e-7), (str(ours), theirs, vx, vy)
        compared += 1
    return compared


# name: (ours, sympy's), sympy's given the module and the symbols x and y
TRANSFORMS = {
    "eval": (lambda e: e, lambda sp, s, X, Y: s),
    "simplify": (simplify, lambda sp, s, X, Y: s),
    "expand": (expand, lambda sp, s, X, Y: s),
    "diff": (lambda e: diff(e, "x"), lambda sp, s, X, Y: sp.diff(s, X)),
    "diff_n 2": (lambda e: diff(e, "y", 2), lambda sp, s, X, Y: sp.diff(s, Y, 2)),
    "diff_n 3": (lambda e: diff(e, "x", 3), lambda sp, s, X, Y: sp.diff(s, X, 3)),
    "substitute": (lambda e: e.substitute("x", y * c(2) + c(0.25)), lambda sp, s, X, Y: s.subs(X, Y * 2 + 0.25)),
    "factor": (lambda e: factor(e * x + x * y, x), lambda sp, s, X, Y: s * X + X * Y),
}


@pytest.mark.parametrize("seed, name", list(enumerate(TRANSFORMS)))
def test_values_match_sympy(seed, name):
    sp = require("sympy")
    X, Y = sp.symbols("x y", real=True)
    ours, theirs = TRANSFORMS[name]
    rng = random.Random(seed)
    compared = 0
    for _ in range(30):
        try:  # sympy refuses to build some quotients by a zero constant
            tree, stree = random_tree(sp, rng, 3)
            expected = theirs(sp, stree, X, Y)
        except ZeroDivisionError:
            continue
        compared += values_agree(sp, ours(tree), expected, rng) > 0
    assert compared >= 20
