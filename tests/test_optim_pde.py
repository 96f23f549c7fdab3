"""The optim finite-difference PDE solvers against closed-form solutions of their schemes and equations."""
import math

import numpy as np
import pytest
from conftest import raises

from dizidoda import _native

optim = _native.optim
KEYS = ["u", "x", "t", "steps", "converged"]


def sine(x):
    return math.sin(math.pi * x)


# ---- heat ----


@pytest.mark.parametrize("n_x, n_t, alpha", [(11, 200, 1.0), (21, 1000, 0.5), (6, 30, 2.0)])
def test_heat_follows_the_schemes_exact_decay(n_x, n_t, alpha):
    t_final = 0.3
    r = optim.heat_equation_1d(sine, (0.0, 1.0), n_x, t_final, n_t, alpha=alpha)
    assert list(r) == KEYS and r["steps"] == n_t and r["converged"] is True
    x, dt = np.array(r["x"]), t_final / n_t
    dx = x[1] - x[0]
    ratio = alpha * dt / dx**2
    # sin(πx) is an eigenvector of the scheme: each step scales it by 1 − 4r sin²(πdx/2).
    factor = 1.0 - 4.0 * ratio * math.sin(math.pi * dx / 2) ** 2
    u = np.array(r["u"])
    assert u.shape == (n_t + 1, n_x)
    for k in (1, n_t // 2, n_t):
        assert u[k] == pytest.approx(np.sin(np.pi * x) * factor**k, abs=1e-12)
    # ... and tends to the equation's sin(πx) exp(−απ²t).
    assert u[-1] == pytest.approx(np.sin(np.pi * x) * math.exp(-alpha * math.pi**2 * t_final), abs=2e-3)
    assert r["t"] == [k * dt for k in range(n_t + 1)]


def test_heat_boundary_values_and_smallest_grid():
    r = optim.heat_equation_1d(lambda x: 1.0, (0.0, 1.0), 3, 0.1, 1, left_bc=2.0, right_bc=-1.0)
    # r = 0.4: the middle point moves by 0.4 · (−1 − 2 + 2).
    assert r["u"] == [[2.0, 1.0, -1.0], [2.0, pytest.approx(0.6), -1.0]]
    assert r["t"] == [0.0, 0.1] and r["x"] == [0.0, 0.5, 1.0]


# ---- wave ----


def test_wave_at_courant_one_is_exact():
    # With c·dt/dx = 1 the scheme carries sin(πx)cos(πt) exactly at the grid points.
    r = optim.wave_equation_1d(sine, lambda x: 0.0, (0.0, 1.0), 11, 1.0, 10)
    x, t = np.array(r["x"]), np.array(r["t"])
    assert np.array(r["u"]) == pytest.approx(np.outer(np.cos(np.pi * t), np.sin(np.pi * x)), abs=1e-12)


def test_wave_with_initial_velocity_follows_the_equation():
    # u = sin(πx) sin(πct)/(πc): starts flat with velocity sin(πx).
    c = 2.0
    r = optim.wave_equation_1d(lambda x: 0.0, sine, (0.0, 1.0), 41, 0.5, 400, c=c)
    x, t = np.array(r["x"]), np.array(r["t"])
    exact = np.outer(np.sin(np.pi * c * t) / (np.pi * c), np.sin(np.pi * x))
    assert np.abs(np.array(r["u"]) - exact).max() < 2e-3
    assert r["steps"] == 400 and r["converged"] is True


def test_initial_velocity_is_evaluated_at_interior_points_only():
    seen = []
    optim.wave_equation_1d(lambda x: 0.0, lambda x: seen.append(x) or 0.0, (0.0, 1.0), 5, 0.1, 1)
    assert seen == [0.25, 0.5, 0.75]


# ---- laplace ----


def test_laplace_matches_the_discrete_harmonic_solution():
    # Top edge sin(πx), other edges 0; the five-point scheme's exact solution is
    # sin(πx) sinh(λy)/sinh(λ) with cosh(λh) = 2 − cos(πh).
    n = 17
    h = 1.0 / (n - 1)

    def edge(x, y):
        if y == 1.0:
            return sine(x)
        return 0.0 if x in (0.0, 1.0) or y == 0.0 else None

    r = optim.laplace_2d(edge, (0.0, 1.0), (0.0, 1.0), n, n, tol=1e-13)
    assert r["converged"] is True and 1 < r["steps"] < 10000
    lam = math.acosh(2.0 - math.cos(math.pi * h)) / h
    x, y = np.array(r["x"]), np.array(r["t"])
    exact = np.outer(np.sinh(lam * y) / math.sinh(lam), np.sin(np.pi * x))
    assert np.array(r["u"]) == pytest.approx(exact, abs=1e-10)
    # The continuous solution differs by the scheme's error only.
    assert np.array(r["u"]) == pytest.approx(np.outer(np.sinh(np.pi * y) / math.sinh(np.pi), np.sin(np.pi * x)),
                                             abs=2e-3)


def test_laplace_keeps_inner_obstacles_and_free_edges():
    def field(x, y):
        if (x, y) == (2.0, 2.0):
            return 5.0  # an inner fixed point
        return 1.0 if x == 0.0 else None  # the left edge fixed, the other edges free

    r = optim.laplace_2d(field, (0.0, 4.0), (0.0, 4.0), 5, 5)
    u = np.array(r["u"])
    assert u[2, 2] == 5.0 and (u[:, 0] == 1.0).all()
    assert (u[0, 1:] == 0.0).all() and (u[-1, 1:] == 0.0).all() and (u[:, -1] == 0.0).all()
    assert r["converged"] and 0.0 < u[1, 1] < 5.0


@pytest.mark.parametrize(
    "boundary, max_iter, steps, converged, middle",
    [
        (lambda x, y: 1.0, 10000, 1, True, 1.0),  # every point fixed: one sweep without change
        (lambda x, y: None, 10000, 1, True, 0.0),  # everything free: all zeros
        (lambda x, y: 1.0 if x == 0.0 else None, 1, 1, False, 0.25),  # out of sweeps
    ],
)
def test_laplace_sweep_counts(boundary, max_iter, steps, converged, middle):
    r = optim.laplace_2d(boundary, (0.0, 1.0), (0.0, 1.0), 3, 3, max_iter=max_iter)
    assert (r["steps"], r["converged"], r["u"][1][1]) == (steps, converged, middle)


def product_edges(scale):
    """u = scale·x·y on the edges of the unit square: its discrete harmonic extension is scale·x·y."""
    return lambda x, y: scale * x * y if x in (0.0, 1.0) or y in (0.0, 1.0) else None


@pytest.mark.parametrize("scale", [2.0**-1000, 2.0**-300, 2.0**-40, 1e-9, 1e-6, 1e9, 2.0**40, 2.0**300, 2.0**1000,
                                   2.0**1023])
def test_laplace_gives_the_same_sweeps_in_any_units(scale):
    ref = optim.laplace_2d(product_edges(1.0), (0.0, 1.0), (0.0, 1.0), 21, 21)
    r = optim.laplace_2d(product_edges(scale), (0.0, 1.0), (0.0, 1.0), 21, 21)
    assert (r["steps"], r["converged"]) == (ref["steps"], True)
    power_of_two = math.frexp(scale)[0] == 0.5
    np.testing.assert_allclose(np.array(r["u"]) / scale, ref["u"], rtol=0.0 if power_of_two else 1e-12, atol=0.0)
    assert r["u"][10][10] / scale == pytest.approx(0.25, rel=2e-6)


@pytest.mark.parametrize("k, c", [(0, 300.0), (0, 1e6), (0, 1e9), (0, -1e9), (-40, 300.0), (40, 1e9), (-1000, 1e9),
                                  (1000, 1e9), (-1000, 0.0), (0, 7.5)])
def test_laplace_answers_a_level_and_a_scale_as_it_answers_u(k, c):
    # u = c + a·x·y: Laplace's equation holds for a·u + c wherever it holds for
    # u, so the centre less c is the unshifted centre, to the rounding of the
    # data (a spacing of doubles at |c| + a per value).
    a = 2.0**k
    ref = optim.laplace_2d(product_edges(a), (0.0, 1.0), (0.0, 1.0), 21, 21)
    r = optim.laplace_2d(lambda x, y: c + a * x * y if x in (0.0, 1.0) or y in (0.0, 1.0) else None,
                         (0.0, 1.0), (0.0, 1.0), 21, 21)
    assert r["converged"] is True
    rounding = 4 * np.spacing(abs(c) + a)
    assert abs((r["u"][10][10] - c) - ref["u"][10][10]) <= rounding
    assert np.abs(np.array(r["u"]) - c - np.array(ref["u"])).max() <= rounding
    if a > 1e6 * np.spacing(c):  # the data still hold x·y
        assert r["steps"] == ref["steps"]


def five_point_solution(edge, n):
    """The five-point scheme's solution on the unit square with the edges held at edge(x, y), by a direct
    sparse solve."""
    import scipy.sparse as sp
    import scipy.sparse.linalg as spl

    g = np.linspace(0.0, 1.0, n)
    m = n - 2
    lap = sp.kron(sp.eye(m), sp.diags([-1.0, 4.0, -1.0], [-1, 0, 1], (m, m))) + \
        sp.kron(sp.diags([-1.0, -1.0], [-1, 1], (m, m)), sp.eye(m))
    rhs = np.zeros((m, m))
    rhs[:, 0] += [edge(g[0], y) for y in g[1:-1]]
    rhs[:, -1] += [edge(g[-1], y) for y in g[1:-1]]
    rhs[0, :] += [edge(x, g[0]) for x in g[1:-1]]
    rhs[-1, :] += [edge(x, g[-1]) for x in g[1:-1]]
    return spl.spsolve(sp.csr_matrix(lap), rhs.ravel()).reshape(m, m)


@pytest.mark.parametrize("edge, most_sweeps, most_error", [
    (lambda x, y: x * x - y * y, 247, 7.4e-8),
    (lambda x, y: x - 0.5, 506, 2.0e-7),
    (lambda x, y: 1e9 * (x * x - y * y), 247, 7.4e-8),
], ids=["x^2 - y^2", "x - 1/2", "1e9 (x^2 - y^2)"])
def test_laplace_about_zero_starts_in_the_middle(edge, most_sweeps, most_error):
    # Held values centred on 0: the free points start at their middle, 0,
    # which is as near the answer as a level-free start gets; starting at the
    # lowest held value takes over twice the sweeps and stops five times
    # farther from the solution.
    n = 21
    r = optim.laplace_2d(lambda x, y: edge(x, y) if x in (0.0, 1.0) or y in (0.0, 1.0) else None,
                         (0.0, 1.0), (0.0, 1.0), n, n)
    assert r["converged"] is True and r["steps"] <= most_sweeps
    g = np.linspace(0.0, 1.0, n)
    held = [edge(x, y) for x in g for y in g if x in (0.0, 1.0) or y in (0.0, 1.0)]
    spread = max(held) - min(held)
    inner = np.array(r["u"])[1:-1, 1:-1]
    assert np.abs(inner - five_point_solution(edge, n)).max() <= most_error * spread


@pytest.mark.parametrize("c", [0.0, 1.0, -3.5, 1e9, 2.0**1000])
def test_laplace_constant_boundary_settles_at_once(c):
    r = optim.laplace_2d(lambda x, y: c if x in (0.0, 1.0) or y in (0.0, 1.0) else None, (0.0, 1.0), (0.0, 1.0), 9, 9)
    assert (r["steps"], r["converged"]) == (1, True) and (np.array(r["u"]) == c).all()


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_laplace_refuses_a_boundary_that_is_not_finite(value):
    calls = []

    def boundary(x, y):
        calls.append((x, y))
        return value if (x, y) == (0.5, 0.0) else (0.0 if x in (0.0, 1.0) or y in (0.0, 1.0) else None)

    with raises(ValueError, "non-finite value encountered in laplace_2d boundary", whole=True):
        optim.laplace_2d(boundary, (0.0, 1.0), (0.0, 1.0), 3, 3)
    assert calls[-1] == (0.5, 0.0)


# ---- the bridges ----


def test_failing_initial_state_gives_zeros_and_no_convergence():
    r = optim.heat_equation_1d(lambda x: 1 / 0, (0.0, 1.0), 5, 0.1, 10, left_bc=1.0)
    assert r["u"][0] == [1.0, 0.0, 0.0, 0.0, 0.0] and r["converged"] is False
    r = optim.wave_equation_1d(lambda x: 0.0, lambda x: "fast", (0.0, 1.0), 5, 0.1, 2)
    assert r["u"][1] == [0.0] * 5 and r["converged"] is False


def test_failing_boundary_frees_the_point_and_marks_the_run():
    r = optim.laplace_2d(lambda x, y: 1.0 if x == 0.0 else "hot", (0.0, 1.0), (0.0, 1.0), 3, 3)
    assert r["u"][1][2] == 0.0 and r["u"][1][1] == pytest.approx(0.25) and r["converged"] is False


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_non_exception_propagates(exc):
    def f(*args):
        raise exc("stop")

    for call in (lambda: optim.heat_equation_1d(f, (0.0, 1.0), 5, 0.1, 10),
                 lambda: optim.wave_equation_1d(lambda x: 0.0, f, (0.0, 1.0), 5, 0.1, 2),
                 lambda: optim.laplace_2d(f, (0.0, 1.0), (0.0, 1.0), 3, 3)):
        with pytest.raises(exc, match="^stop$"):
            call()


# ---- parameters ----

HEAT = dict(initial=sine, x_range=(0.0, 1.0), n_x=11, t_final=1.0, n_t=200)
WAVE = dict(initial_u=sine, initial_ut=sine, x_range=(0.0, 1.0), n_x=11, t_final=1.0, n_t=10)
LAPLACE = dict(boundary=lambda x, y: None, x_range=(0.0, 1.0), y_range=(0.0, 1.0), n_x=3, n_y=3)


@pytest.mark.parametrize(
    "call, changes, text",
    [
        (optim.heat_equation_1d, {"n_t": 199},
         "invalid parameter `n_t`: stability condition violated: r = alpha*dt/dx^2 must be <= 0.5"),
        (optim.heat_equation_1d, {"n_x": 2}, "invalid parameter `n_x`: need at least 3 spatial points"),
        (optim.heat_equation_1d, {"n_t": 0}, "invalid parameter `n_t`: need at least 1 time step"),
        (optim.heat_equation_1d, {"t_final": 0.0}, "invalid parameter `t_final`: must be positive"),
        (optim.heat_equation_1d, {"alpha": -1.0}, "invalid parameter `alpha`: must be positive"),
        (optim.wave_equation_1d, {"n_t": 9}, "invalid parameter `n_t`: CFL condition violated: c*dt/dx must be <= 1"),
        (optim.wave_equation_1d, {"c": 0.0}, "invalid parameter `c`: must be positive"),
        (optim.wave_equation_1d, {"n_x": 1}, "invalid parameter `n_x`: need at least 3 spatial points"),
        (optim.laplace_2d, {"n_x": 2}, "invalid parameter `n_x`: need at least 3 grid points in x"),
        (optim.laplace_2d, {"n_y": 0}, "invalid parameter `n_y`: need at least 3 grid points in y"),
        (optim.laplace_2d, {"max_iter": 0}, "invalid parameter `max_iter`: must be at least 1"),
        (optim.laplace_2d, {"tol": 0.0}, "invalid parameter `tol`: must be positive"),
        (optim.heat_equation_1d, {"t_final": math.nan}, "invalid parameter `t_final`: must be positive"),
        (optim.heat_equation_1d, {"alpha": math.nan}, "invalid parameter `alpha`: must be positive"),
        (optim.heat_equation_1d, {"x_range": (0.0, math.nan)},
         "invalid parameter `n_t`: stability condition violated: r = alpha*dt/dx^2 must be <= 0.5"),
        (optim.wave_equation_1d, {"c": math.nan}, "invalid parameter `c`: must be positive"),
        (optim.wave_equation_1d, {"x_range": (math.nan, 1.0)},
         "invalid parameter `n_t`: CFL condition violated: c*dt/dx must be <= 1"),
        (optim.laplace_2d, {"tol": math.nan}, "invalid parameter `tol`: must be positive"),
    ],
)
def test_parameters_are_checked_before_any_call(call, changes, text):
    calls = []

    def spy(*args):
        calls.append(args)
        return 0.0

    base = {optim.heat_equation_1d: HEAT, optim.wave_equation_1d: WAVE, optim.laplace_2d: LAPLACE}[call]
    first = next(iter(base))
    with raises(ValueError, text, whole=True):
        call(**{**base, first: spy, **changes})
    assert calls == []


@pytest.mark.parametrize(
    "changes, exc, text",
    [
        ({"x_range": [0.0, 1.0]}, TypeError, "argument 'x_range': "),
        ({"x_range": (0.0,)}, ValueError, "expected a tuple of length 2 (got 1)"),
        ({"n_x": -3}, OverflowError, None),
        ({"t_final": "1"}, TypeError, "argument 't_final': "),
        ({"n_t": 2**63}, MemoryError, "a solution grid of 11 points x 9223372036854775808 + 1 time levels"),
        ({"n_t": 10**12}, MemoryError, "a solution grid of 11 points x 1000000000000 + 1 time levels"),
        ({"n_x": 10**12}, MemoryError, "a solution grid of 1000000000000 points x 200 + 1 time levels"),
    ],
)
def test_argument_errors(changes, exc, text):
    with raises(exc, text):
        optim.heat_equation_1d(**{**HEAT, "t_final": 1e-30, **changes})


@pytest.mark.parametrize(
    "call, changes, text",
    [
        (optim.wave_equation_1d, {"n_t": 2**63 - 1}, "a solution grid of 11 points x 9223372036854775807 + 1"),
        (optim.laplace_2d, {"n_x": 10**12}, "a grid of 1000000000000 x 3 points"),
        (optim.laplace_2d, {"n_x": 2**63 - 1, "n_y": 2**63 - 1},
         "a grid of 9223372036854775807 x 9223372036854775807 points"),
    ],
)
def test_grids_beyond_memory_are_refused_before_any_call(call, changes, text):
    base = {optim.wave_equation_1d: {**WAVE, "t_final": 1e-30}, optim.laplace_2d: LAPLACE}[call]
    with raises(MemoryError, text):
        call(**{**base, **changes})
