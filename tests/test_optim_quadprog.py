"""optim.quadprog: worked problems, and random convex problems checked by their KKT conditions."""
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


@pytest.mark.parametrize("name, kwargs", [("h", {"h": "x"}), ("a_ub", {"a_ub": ["12"]}), ("b_ub", {"b_ub": "1"})])
def test_strings_are_not_sequences(name, kwargs):
    args = {"h": [[1.0]], "c": [1.0], "a_ub": [[1.0]], "b_ub": [1.0], **kwargs}
    with raises(TypeError, f"argument '{name}': "):
        optim.quadprog(**args)
