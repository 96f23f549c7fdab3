"""Interpolation against scipy.interpolate and numpy.interp, single-threaded.

Our side takes Python lists (their conversion is part of the timed call) and
returns a list of floats; the peers take and return numpy arrays. Queries come
in random order and sorted: sorted queries let both sides skip most interval
searches, so there the cost of making one Python float per result, which the
peers do not pay, decides. The B-spline fit is timed against scipy's
make_interp_spline on the same averaged knots; both solve the banded
collocation system.
"""
import numpy as np
from scipy import interpolate as si

from harness import Case

N_KNOTS = 10**5
N_QUERIES = 10**6
N_LINEAR_KNOTS = 10**3
GRID = 10**3
N_GRID_QUERIES = 10**5
N_BSPLINE = 10**3


def _knots(rng, n):
    return np.cumsum(rng.uniform(0.1, 1.0, n))


def _averaged_knots(xs, p):
    inner = [xs[k:k + p].mean() for k in range(1, len(xs) - p)]
    return np.r_[[xs[0]] * (p + 1), inner, [xs[-1]] * (p + 1)]


def _cubic_cases(optim, rng):
    xs, ys = _knots(rng, N_KNOTS), rng.normal(size=N_KNOTS)
    xl, yl = xs.tolist(), ys.tolist()
    for order in ("random", "sorted"):
        q = rng.uniform(xs[0], xs[-1], N_QUERIES)
        if order == "sorted":
            q.sort()
        ql = q.tolist()
        yield Case(
            f"CubicSpline 1e5 knots, eval_many 1e6 {order}",
            lambda ql=ql: optim.CubicSpline(xl, yl).eval_many(ql),
            lambda q=q: si.CubicSpline(xs, ys, bc_type="natural")(q),
            peer_name="scipy", repeat=5, target=1.0)


def _linear_cases(optim, rng):
    xs, ys = _knots(rng, N_LINEAR_KNOTS), rng.normal(size=N_LINEAR_KNOTS)
    xl, yl = xs.tolist(), ys.tolist()
    for order in ("random", "sorted"):
        q = rng.uniform(xs[0], xs[-1], N_QUERIES)
        if order == "sorted":
            q.sort()
        ql = q.tolist()
        yield Case(
            f"interp1d linear 1e3 knots, 1e6 {order}",
            lambda ql=ql: optim.interp1d(xl, yl, ql),
            lambda q=q: np.interp(q, xs, ys),
            peer_name="numpy", repeat=5, target=1.0)


def _grid_case(optim, rng):
    gx, gy = np.linspace(0.0, 1.0, GRID), np.linspace(0.0, 2.0, GRID)
    z = rng.normal(size=(GRID, GRID))
    pts = np.column_stack([rng.uniform(0.0, 1.0, N_GRID_QUERIES), rng.uniform(0.0, 2.0, N_GRID_QUERIES)])
    gxl, gyl, zl, pl = gx.tolist(), gy.tolist(), z.tolist(), pts.tolist()
    yield Case(
        "interp2d bilinear 1e3 x 1e3 grid, 1e5 queries",
        lambda: optim.interp2d(gxl, gyl, zl, pl),
        lambda: si.RegularGridInterpolator((gx, gy), z, method="linear")(pts),
        peer_name="scipy", repeat=5, target=1.0)


def _bspline_case(optim, rng):
    xs, ys = _knots(rng, N_BSPLINE), rng.normal(size=N_BSPLINE)
    t = _averaged_knots(xs, 3)
    xl, yl = xs.tolist(), ys.tolist()
    yield Case("BSpline fit 1e3 points, degree 3", lambda: optim.BSpline(xl, yl),
               lambda: si.make_interp_spline(xs, ys, k=3, t=t), peer_name="scipy", repeat=15, target=1.0)


def cases():
    from dizidoda import _native

    optim = _native.optim
    rng = np.random.default_rng(0)
    yield from _cubic_cases(optim, rng)
    yield from _linear_cases(optim, rng)
    yield from _grid_case(optim, rng)
    yield from _bspline_case(optim, rng)
