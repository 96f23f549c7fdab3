"""The Polynomial class of the sym submodule, with numpy.polynomial as the oracle."""
import math
import random

import pytest

from dizidoda import _native

from conftest import raises
from helpers import require

sym = _native.sym
Polynomial = sym.Polynomial
nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize("given, kept, degree", [
    ([1, 2, 0, 0], [1.0, 2.0], 1),
    ([0, 0], [0.0], 0),
    ([], [], 0),
    ([1, 0, 0], [1.0], 0),
    ([0, 0, 1], [0.0, 0.0, 1.0], 2),
    ([1, -0.0], [1.0], 0),
    ((1, 2), [1.0, 2.0], 1),
    (range(4), [0.0, 1.0, 2.0, 3.0], 3),
])
def test_normalisation(given, kept, degree):
    p = Polynomial(given)
    assert p.coeffs() == kept and p.degree() == degree
    assert all(type(v) is float for v in p.coeffs())


def test_nan_coefficient_is_kept():
    p = Polynomial([1, nan, 0])
    got = p.coeffs()
    assert len(got) == 2 and got[0] == 1.0 and math.isnan(got[1])
    assert repr(p) == "Polynomial(1 + NaN*x)"


@pytest.mark.parametrize("coeffs, text", [
    ([1, -2, 3], "Polynomial(1 + -2*x + 3*x^2)"),
    ([0.5, 0, 2], "Polynomial(0.5 + 2*x^2)"),
    ([-1.5], "Polynomial(-1.5)"),
    ([], "Polynomial(0)"),
    ([0, 0], "Polynomial(0)"),
    ([-0.0, 1e-7, inf, -inf], "Polynomial(0.0000001*x + inf*x^2 + -inf*x^3)"),
    ([0] * 11 + [1e21], "Polynomial(1000000000000000000000*x^11)"),
])
def test_repr(coeffs, text):
    p = Polynomial(coeffs)
    assert repr(p) == str(p) == text


@pytest.mark.parametrize("a, b, total, product", [
    ([1, 2], [3, 4, 5], [4.0, 6.0, 5.0], [3.0, 10.0, 13.0, 10.0]),
    ([1, 2, 3], [0, 0, -3], [1.0, 2.0], [0.0, 0.0, -3.0, -6.0, -9.0]),
    ([1], [-1], [0.0], [-1.0]),
    ([1, 1], [1, 1], [2.0, 2.0], [1.0, 2.0, 1.0]),
    ([], [1, 2], [1.0, 2.0], [0.0]),
    ([0], [1, 2], [1.0, 2.0], [0.0]),
    ([], [], [], [0.0]),
    ([-0.0], [], [0.0], [0.0]),     # -0 + 0 is +0
])
def test_add_and_mul(a, b, total, product):
    p, q = Polynomial(a), Polynomial(b)
    s, m = p.add(q), p.mul(other=q)
    assert type(s) is Polynomial and s is not p
    assert s.coeffs() == total and m.coeffs() == product
    assert p.coeffs() == Polynomial(a).coeffs()


def test_add_pads_with_positive_zero():
    assert math.copysign(1, Polynomial([-0.0]).add(Polynomial([])).coeffs()[0]) == 1.0
    assert math.copysign(1, Polynomial([-0.0]).add(Polynomial([-0.0])).coeffs()[0]) == -1.0


@pytest.mark.parametrize("coeffs, roots", [
    ([6, -5, 1], [2.0, 3.0]),
    ([1, 0, -1], [-1.0, 1.0]),
    ([1, -2, 1], [1.0]),
    ([1, 0, 1], []),
    ([2, 4], [-0.5]),
    ([0, 1], [0.0]),
    ([5], []),
    ([], []),
    ([1, 0], []),
    ([-6, 5, -1], [2.0, 3.0]),   # a negative leading coefficient swaps the pair
    ([1, 2, 1.0000000000000002], []),      # no tolerance: a discriminant of -8.9e-16 has no root
    ([0.9999999999999999, 2, 1], [-1.0000000105367122, -0.9999999894632878]),
])
def test_roots(coeffs, roots):
    got = Polynomial(coeffs).roots()
    assert type(got) is list and got == roots


def test_roots_above_degree_two():
    with raises(ValueError, "unsupported operation: root finding for degree > 2 is not yet supported", whole=True):
        Polynomial([1, 2, 3, 4]).roots()


def test_eval():
    assert Polynomial([1, 2, 3]).eval(2) == 17.0 and type(Polynomial([1, 2, 3]).eval(2)) is float
    assert Polynomial([]).eval(5.0) == 0.0
    assert Polynomial([1, 2, 3]).eval(x=0.5) == 2.75


@pytest.mark.parametrize("coeffs, var, text", [
    ([1, 2, 3], None, "((1 + (2 * x)) + (3 * (x^2)))"),
    ([0, 1], None, "x"),
    ([0, 0, 1], None, "(x^2)"),
    ([-1, 0, 1], None, "((-1) + (x^2))"),
    ([0], None, "0"),
    ([], None, "0"),
    ([1, 2, 3], "t", "((1 + (2 * t)) + (3 * (t^2)))"),
    ([nan, 1, 1], "", "((NaN + ) + (^2))"),
])
def test_to_expr(coeffs, var, text):
    p = Polynomial(coeffs)
    e = p.to_expr() if var is None else p.to_expr(var_name=var)
    assert type(e) is sym.Expr and str(e) == text
    assert repr(p).startswith("Polynomial(") and "t" not in repr(p)[len("Polynomial"):]


def test_to_expr_is_unsimplified_and_evaluates_like_eval():
    p = Polynomial([0.5, -1.25, 3, 0.125])
    e = p.to_expr("z")
    assert str(e) == "(((0.5 + ((-1.25) * z)) + (3 * (z^2))) + (0.125 * (z^3)))"
    for v in (-1.5, 0.0, 2.25):
        assert e.eval({"z": v}) == pytest.approx(p.eval(v), rel=1e-15)


def test_coeffs_is_a_fresh_copy():
    p = Polynomial([1, 2])
    got = p.coeffs()
    got.append(5.0)
    got[0] = 9.0
    assert p.coeffs() == [1.0, 2.0] and p.coeffs() is not p.coeffs()


def test_class():
    assert Polynomial.__name__ == "Polynomial" and Polynomial.__text_signature__ == "(coeffs)"
    assert Polynomial([1]) != Polynomial([1]) and len({Polynomial([1]), Polynomial([1])}) == 2
    p = Polynomial(coeffs=[1, 2])
    assert p.coeffs() == [1.0, 2.0] and p.add(p).coeffs() == [2.0, 4.0]
    with pytest.raises((AttributeError, TypeError)):
        p.attribute = 1
    with pytest.raises(TypeError):
        type("Sub", (Polynomial,), {})


@pytest.mark.parametrize("call, text", [
    (lambda: Polynomial("12"), "argument 'coeffs': Can't extract `str` to `Vec`"),
    (lambda: Polynomial(v for v in (1.0, 2.0)), "argument 'coeffs': "),
    (lambda: Polynomial(3), "argument 'coeffs': "),
    (lambda: Polynomial([1, "2"]), "argument 'coeffs': "),
    (lambda: Polynomial(), ""),
    (lambda: Polynomial([1]).add([1]), "argument 'other': "),
    (lambda: Polynomial([1]).mul(sym.var("x")), "argument 'other': "),
    (lambda: Polynomial([1]).eval("2"), "argument 'x': "),
    (lambda: Polynomial([1]).to_expr(None), "argument 'var_name': "),
    (lambda: Polynomial([1]).to_expr(3), "argument 'var_name': "),
])
def test_argument_errors(call, text):
    with raises(TypeError, text, whole=text.endswith("`Vec`")):
        call()


# ---- numpy.polynomial as the oracle -------------------------------------------------

def random_coeffs(rng, n):
    return [rng.uniform(-4, 4) for _ in range(n)]


@pytest.mark.parametrize("seed", range(3))
def test_against_numpy(seed):
    npp = require("numpy.polynomial.polynomial")
    rng = random.Random(seed)
    for _ in range(20):
        a, b = random_coeffs(rng, rng.randint(1, 40)), random_coeffs(rng, rng.randint(1, 40))
        p, q = Polynomial(a), Polynomial(b)
        # numpy drops no trailing zeros here: random coefficients are never 0
        assert p.add(q).coeffs() == list(npp.polyadd(a, b))
        assert p.mul(q).coeffs() == pytest.approx(list(npp.polymul(a, b)), rel=1e-12, abs=1e-12)
        for v in (rng.uniform(-1.5, 1.5) for _ in range(4)):
            assert p.eval(v) == npp.polyval(v, a)   # both by Horner's rule from the top


@pytest.mark.parametrize("seed", range(2))
def test_roots_against_numpy(seed):
    npp = require("numpy.polynomial.polynomial")
    rng = random.Random(seed)
    for _ in range(30):
        coeffs = random_coeffs(rng, rng.choice([2, 3]))
        expected = sorted(r.real for r in npp.polyroots(coeffs) if abs(r.imag) < 1e-12)
        assert Polynomial(coeffs).roots() == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_large_product_matches_numpy():
    np = require("numpy")
    rng = np.random.default_rng(3)
    a, b = rng.uniform(-1, 1, 1001), rng.uniform(-1, 1, 777)
    got = np.array(Polynomial(a).mul(Polynomial(b)).coeffs())
    np.testing.assert_allclose(got, np.polynomial.polynomial.polymul(a, b), rtol=1e-10, atol=1e-12)
    # every output sums its products in ascending order of the first factor's index
    k = 900
    expected = 0.0
    for i in range(max(0, k - 776), min(k, 1000) + 1):
        expected = b[k - i] * a[i] + expected
    assert got[k] == expected


def reference_product(a, b):
    """r[i + j] = b[j] * a[i] + r[i + j] over i, then j."""
    r = [0.0] * (len(a) + len(b) - 1)
    for i, ai in enumerate(a):
        for j, bj in enumerate(b):
            r[i + j] = bj * ai + r[i + j]
    return r


@pytest.mark.parametrize("seed", range(4))
def test_product_order_and_non_finite_coefficients(seed):
    """Every output equals the row-by-row sum bit for bit, also where an infinite or
    NaN coefficient sits on either side (its products appear only where it is a term)."""
    rng = random.Random(seed)
    for _ in range(10):
        a, b = random_coeffs(rng, rng.randint(1, 150)), random_coeffs(rng, rng.randint(1, 150))
        if seed % 2:
            side = a if rng.random() < 0.5 else b
            side[rng.randrange(len(side))] = rng.choice([inf, -inf, nan])
        a[-1], b[-1] = a[-1] or 1.0, b[-1] or 1.0
        got, expected = Polynomial(a).mul(Polynomial(b)).coeffs(), reference_product(a, b)
        assert len(got) == len(expected)
        assert all(g == e or (math.isnan(g) and math.isnan(e)) for g, e in zip(got, expected))
