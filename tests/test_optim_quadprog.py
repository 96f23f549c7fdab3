"""optim.quadprog: worked problems, and random convex problems checked by their KKT conditions."""
import math

import numpy as np
import pytest
import scipy.optimize as sopt
from conftest import raises

from dizidoda import _native

optim = _native.optim
KEYS = ["x", "fun", "iterations", "converged", "message"]
NOT_CONVEX = "the problem is not convex: H is not positive semi-definite on the working subspace"
UNBOUNDED = "the problem is unbounded: the objective decreases without limit along a feasible direction"


@pytest.mark.parametrize(
    "h, c, a_ub, b_ub, x, fun, iterations",
    [
        # Unconstrained: a full step, then a zero direction.
        ([[2, 0], [0, 2]], [-2, -4], [], [], [1, 2], -5, 2),
        ([[2, 0], [0, 2]], [0, 0], [], [], [0, 0], 0, 1),
        # The step is blocked at 1/3, then slides along the constraint to [0, 1].
        ([[2, 0], [0, 2]], [-2, -4], [[1, 1]], [1], [0, 1], -3, 3),
        # x = 0 starts active; its multiplier -2 drops it.
        ([[2]], [-2], [[-1]], [0], [1], -1, 3),
        # The origin is infeasible: one projection reaches x = 1.
        ([[2]], [0], [[-1]], [-1], [1], 1, 1),
        # A linear objective gives a singular KKT system: it falls along x to
        # the bound x >= -1, where the multiplier 1 holds it.
        ([[0]], [1], [[-1]], [1], [-1], -1, 2),
        # Curvature only along x1; x2 falls linearly to its bound.
        ([[2, 0], [0, 0]], [-2, 1], [[0, -1]], [3], [1, -3], -4, 3),
        # Curvature only along x1 and no slope along x2: the KKT system is singular
        # without a flat descent, and the step goes to the nearest minimiser.
        ([[1, 0], [0, 0]], [-1, 0], [], [], [1, 0], -0.5, 2),
        # x = y as two rows, both active at the start: only one enters the working set.
        ([[2, -2], [-2, 4]], [-2, 0], [[1, -1], [-1, 1]], [0, 0], [1, 1], -1, 2),
        # Three constraints active at the origin in two dimensions; x >= 0 is dropped by its multiplier.
        ([[1, 0], [0, 1]], [-1, 1], [[-1, 0], [0, -1], [-1, -1]], [0, 0, 0], [1, 0], -0.5, 3),
    ],
)
def test_worked_problems(h, c, a_ub, b_ub, x, fun, iterations):
    r = optim.quadprog(h, c, a_ub, b_ub)
    assert list(r) == KEYS and r["converged"] is True and r["message"] == "optimal solution found"
    assert r["x"] == pytest.approx(x, abs=1e-12) and r["fun"] == pytest.approx(fun, abs=1e-12)
    assert r["iterations"] == iterations


@pytest.mark.parametrize("seed", range(6))
def test_random_convex_problems_meet_the_kkt_conditions(seed):
    rng = np.random.default_rng(seed)
    n, m = 4, 6
    q = rng.standard_normal((n, n))
    h = q @ q.T + 0.5 * np.eye(n)
    c = rng.standard_normal(n) * 3
    a = rng.standard_normal((m, n))
    b = rng.random(m) - 0.2  # some constraints exclude the origin
    r = optim.quadprog(h.tolist(), c.tolist(), a.tolist(), b.tolist())
    x = np.array(r["x"])
    slack = b - a @ x
    assert slack.min() > -1e-8  # primal feasibility
    # Stationarity with non-negative multipliers on the active constraints only.
    active = np.abs(slack) < 1e-7
    grad = h @ x + c
    lam, *_ = np.linalg.lstsq(a[active].T, -grad, rcond=None) if active.any() else (np.zeros(0),)
    assert lam.min(initial=0.0) > -1e-7
    assert np.abs(grad + a[active].T @ lam).max() < 1e-7
    assert r["fun"] == pytest.approx(0.5 * x @ h @ x + c @ x, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize(
    "h, c, a_ub, b_ub, message",
    [
        # -x^2/2 on [-1, 1]: the origin is its maximum, not its minimum.
        ([[-1]], [0], [[1], [-1]], [1, 1], NOT_CONVEX),
        # -x^2/2 + x: the first step, towards the stationary point x = 1, has negative curvature.
        ([[-1]], [1], [[1], [-1]], [1, 1], NOT_CONVEX),
        # Convex along x1 where x2 <= 0 holds it, but x2 is dropped once its multiplier turns negative.
        ([[1, 0], [0, -1]], [-1, 1], [[0, 1]], [0], NOT_CONVEX),
        # Indefinite: negative curvature along x1 - x2 although the diagonal is positive.
        ([[1, 2], [2, 1]], [1, 0], [], [], NOT_CONVEX),
        ([[0, 0], [0, 0]], [1, 1], [], [], UNBOUNDED),
        ([[0]], [1], [], [], UNBOUNDED),
        # Bounded along x2 by its curvature, falling without limit along x1.
        ([[0, 0], [0, 1]], [1, 1], [[1, 0]], [-2], UNBOUNDED),
    ],
)
def test_non_convex_and_unbounded_problems_do_not_converge(h, c, a_ub, b_ub, message):
    r = optim.quadprog(h, c, a_ub, b_ub)
    assert list(r) == KEYS and r["converged"] is False and r["message"] == message
    x = np.array(r["x"])
    assert r["fun"] == pytest.approx(0.5 * x @ np.array(h, float) @ x + np.array(c, float) @ x, abs=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_a_zero_hessian_reaches_the_linear_programs_optimum(seed):
    rng = np.random.default_rng(seed)
    n, m = 3, 5
    c = rng.standard_normal(n)
    a = np.vstack([rng.standard_normal((m, n)), np.eye(n), -np.eye(n)])  # with the box [-2, 2]^n
    b = np.concatenate([rng.random(m) + 0.5, np.full(2 * n, 2.0)])
    r = optim.quadprog(np.zeros((n, n)).tolist(), c.tolist(), a.tolist(), b.tolist())
    peer = sopt.linprog(c, A_ub=a, b_ub=b, bounds=(None, None), method="highs")
    assert r["converged"] is True and r["fun"] == pytest.approx(peer.fun, abs=1e-9)
    assert (b - a @ np.array(r["x"])).min() > -1e-9


@pytest.mark.parametrize(
    "args, text",
    [
        (([[1]], [0], [[1], [-1]], [-1, -1]),
         "invalid parameter `constraints`: could not find a feasible starting point"),
        (([[1]], [1], [], [], 0), "convergence failure after 0 iterations"),
        (([[2, 0], [0, 2]], [-2, -4], [[1, 1]], [1], 2), "convergence failure after 2 iterations"),
        (([], [], [], []), "invalid parameter `c`: must be non-empty"),
        (([[1]], [1, 2], [], []), "invalid parameter `h`: must have n rows matching length of c"),
        (([[1, 0], [1]], [1, 2], [], []), "invalid parameter `h`: all rows must have length n"),
        (([[1]], [1], [], [0]), "invalid parameter `b_ub`: length must match number of rows in a_ub"),
        (([[1]], [1], [[1, 2]], [0]), "invalid parameter `a_ub`: all rows must have length equal to c"),
    ],
)
def test_errors(args, text):
    with raises(ValueError, text, whole=True):
        optim.quadprog(*args)


BOX = ([[1, 0], [0, 1], [-1, 0], [0, -1]], [1, 1, 1, 1])
INFEASIBLE = "invalid parameter `constraints`: could not find a feasible starting point"
# name: (h, c, a_ub, b_ub), and x at the optimum or the message or error that ends the run
QUADPROG_CASES = {
    # minimise |x - (2, 1)|^2 subject to x1 + x2 <= 1, x >= 0
    "on a vertex": (([[2, 0], [0, 2]], [-4, -2], [[1, 1], [-1, 0], [0, -1]], [1, 0, 0]), [1, 0]),
    "dropped": (([[2]], [-2], [[-1]], [0]), [1]),
    "flat descent": (([[2, 0], [0, 0]], [-2, 1], [[0, -1]], [3]), [1, -3]),
    "nearest minimiser": (([[1, 0], [0, 0]], [-1, 0], *BOX), [1, 0]),
    # the objective's length, 1e-12, far below the bounds'
    "far inside": (([[1, 0], [0, 1]], [1e-12, 1e-12], *BOX), [-1e-12, -1e-12]),
    "unbounded": (([[0, 0], [0, 1]], [1, 1], [[1, 0]], [-2]), UNBOUNDED),
    "not convex": (([[-1]], [1], [[1], [-1]], [1, 1]), NOT_CONVEX),
    "infeasible": (([[1]], [0], [[1], [-1]], [-1, -1]), INFEASIBLE),
}


def _quadprog_scaled(h, c, a, b, what, f):
    """The program with `what` in other units: (h, c, a, b, x factor, objective factor)."""
    h, c, b = np.array(h, float), np.array(c, float), np.array(b, float)
    a = np.array(a, float).reshape(len(b), len(c))
    if what == "rows":
        return h, c, a * f, b * f, 1.0, 1.0
    if what == "alternate rows":
        s = np.where(np.arange(len(b)) % 2 == 0, f, 1.0)
        return h, c, a * s[:, None], b * s, 1.0, 1.0
    if what == "objective":
        return h * f, c * f, a, b, 1.0, f
    return h / f / f, c / f, a / f, b, f, 1.0  # variables: x = f u


def _run(args):
    try:
        return optim.quadprog(*args)
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("f", [1e-18, 1e-9, 1e9, 1e18, 2.0**-300, 2.0**300])
@pytest.mark.parametrize("what", ["rows", "alternate rows", "objective", "variables"])
@pytest.mark.parametrize("case", list(QUADPROG_CASES))
def test_answers_scale_with_the_units(case, what, f):
    # The method runs on the program in its own units, so rows, the objective or x in
    # other units give the same verdict and the scaled answer, bit for bit at 2^k.
    args, expected = QUADPROG_CASES[case]
    ref = _run(args)
    if isinstance(expected, list):
        assert ref["converged"] is True and ref["x"] == pytest.approx(expected, rel=1e-12, abs=1e-15)
    else:
        assert (ref if isinstance(ref, str) else ref["message"]) == expected
    h, c, a, b, xs, fs = _quadprog_scaled(*args, what, f)
    r = _run((h.tolist(), c.tolist(), a.tolist(), b.tolist()))
    if isinstance(ref, str):
        assert r == ref
        return
    x, fun = (np.array(r["x"]) / xs).tolist(), r["fun"] / fs
    assert (r["converged"], r["message"]) == (ref["converged"], ref["message"])
    if math.log2(f).is_integer():
        assert (x, fun, r["iterations"]) == (ref["x"], ref["fun"], ref["iterations"])
    else:
        # Degenerate ties (a multiplier of exactly 0) may cost an extra iteration.
        size = max(np.abs(ref["x"]).max(), 1e-300)
        assert x == pytest.approx(ref["x"], rel=1e-9, abs=1e-12 * size)
        assert fun == pytest.approx(ref["fun"], rel=1e-9, abs=1e-12 * abs(ref["fun"]))


@pytest.mark.parametrize("name", ["h", "c", "a_ub", "b_ub"])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_input_is_refused_by_name(name, value):
    args = {"h": [[1.0, 0.0], [0.0, 1.0]], "c": [1.0, 1.0], "a_ub": [[1.0, 1.0]], "b_ub": [1.0]}
    entry = args[name][-1] if name in ("h", "a_ub") else args[name]
    entry[-1] = value
    with raises(ValueError, f"invalid parameter `{name}`: must hold finite values only", whole=True):
        optim.quadprog(**args)


def test_a_solution_beyond_the_float_range_is_refused():
    with raises(ValueError, "non-finite value encountered in quadprog solution", whole=True):
        optim.quadprog([[1e-300]], [-1e300], [], [])


@pytest.mark.parametrize("name, kwargs", [("h", {"h": "x"}), ("a_ub", {"a_ub": ["12"]}), ("b_ub", {"b_ub": "1"})])
def test_strings_are_not_sequences(name, kwargs):
    args = {"h": [[1.0]], "c": [1.0], "a_ub": [[1.0]], "b_ub": [1.0], **kwargs}
    with raises(TypeError, f"argument '{name}': "):
        optim.quadprog(**args)
