"""Interpolation in the optim submodule: CubicSpline, BSpline, interp1d and interp2d,
checked against scipy.interpolate and numpy.interp."""
import math

import numpy as np
import pytest
from conftest import raises
from scipy import interpolate as si

from dizidoda import _native
from helpers import invalid

optim = _native.optim
NAN = float("nan")


def non_finite(context):
    return f"non-finite value encountered in {context}"


BELOW = invalid("x", "query point is below data range")
ABOVE = invalid("x", "query point is above data range")


def random_knots(rng, n):
    steps = rng.uniform(0.1, 2.0, n - 1)
    return rng.uniform(-3, 3) + np.concatenate([[0.0], np.cumsum(steps)])


def averaged_knots(xs, p):
    """The clamped knot vector whose interior knots average p consecutive abscissae."""
    n = len(xs)
    inner = [sum(xs[k:k + p]) / p for k in range(1, n - p)]
    return np.array([xs[0]] * (p + 1) + inner + [xs[-1]] * (p + 1))


# ---- CubicSpline ----


@pytest.mark.parametrize("n", [3, 4, 7, 50])
def test_cubic_spline_equals_the_natural_spline(n):
    rng = np.random.default_rng(n)
    xs, ys = random_knots(rng, n), rng.normal(size=n)
    queries = np.concatenate([rng.uniform(xs[0], xs[-1], 200), xs])
    expected = si.CubicSpline(xs, ys, bc_type="natural")(queries)
    s = optim.CubicSpline(xs.tolist(), ys.tolist())
    got = s.eval_many(queries.tolist())
    assert got == pytest.approx(expected.tolist(), rel=1e-12, abs=1e-12)
    assert [s.eval(q) for q in queries.tolist()] == got


@pytest.mark.parametrize(
    "xs, ys, x, expected",
    [
        ([0, 1, 2], [0, 1, 0], 0.5, 0.6875),
        ([0, 1, 2, 3], [0, 1, 0, 1], 1.5, 0.5),
        ([0, 1, 2, 3], [0, 1, 0, 1], 2.0, 0.0),  # an interior knot gives its value exactly
        ([0, 1, 2, 3], [5, 1, 7, 2], 1.0, 1.0),
    ],
)
def test_cubic_spline_values(xs, ys, x, expected):
    assert optim.CubicSpline(xs, ys).eval(x) == expected


def test_cubic_spline_on_collinear_points_is_the_line():
    xs = [0.0, 0.5, 2.0, 3.5, 4.0]
    s = optim.CubicSpline(xs, [2.0 * x - 1.0 for x in xs])
    queries = [0.1 * i for i in range(41)]
    assert s.eval_many(queries) == pytest.approx([2.0 * q - 1.0 for q in queries], abs=1e-14)
    assert s.eval(4.0) == pytest.approx(7.0, abs=1e-14)  # the last knot, in the last interval


def test_cubic_spline_clamps_outside_and_passes_nan():
    s = optim.CubicSpline([0, 1, 2], [0, 1, 0])
    assert s.eval(-5) == 0.0 and s.eval(7) == s.eval(2) == 0.0
    assert s.eval(-1e300) == s.eval(0) and s.eval(math.inf) == s.eval(2)
    assert math.isnan(s.eval(NAN))
    assert s.eval_many([-5, 0.5, 7, NAN])[:3] == [0.0, 0.6875, 0.0]
    assert s.eval_many([]) == [] and s.eval_many(()) == []


@pytest.mark.parametrize("boundary", ["natural", "clamped", "anything"])
def test_cubic_spline_boundary_text_keeps_the_natural_spline(boundary):
    xs, ys = [0, 1, 2.5, 3], [1, -1, 2, 0]
    natural = optim.CubicSpline(xs, ys)
    other = optim.CubicSpline(xs, ys, boundary=boundary)
    queries = [0.25 * i for i in range(13)]
    assert other.eval_many(queries) == natural.eval_many(queries)


@pytest.mark.parametrize(
    "xs, ys, text",
    [
        ([0, 1, 2], [0, 1], invalid("ys", "xs and ys must have the same length")),
        ([0, 1], [0, 1], invalid("xs", "not enough data points")),
        ([0, 1, 1], [0, 1, 2], invalid("xs", "knots must be strictly increasing")),
        ([0, 2, 1], [0, 1, 2], invalid("xs", "knots must be strictly increasing")),
        ([0, NAN, 2], [0, 1, 2], non_finite("xs")),
        ([0, 1, math.inf], [0, 1, 2], non_finite("xs")),
        ([0, 1, 2], [0, NAN, 2], non_finite("ys")),
        ([0, 1e-15, 2e-15, 3e-15], [0, 1, 0, 1], invalid("b", "zero pivot encountered (singular system)")),
    ],
)
def test_cubic_spline_construction_errors(xs, ys, text):
    with raises(ValueError, text, whole=True):
        optim.CubicSpline(xs, ys)


def test_three_close_knots_use_the_closed_form():
    s = optim.CubicSpline([0, 1e-15, 2e-15], [0, 1, 0])
    assert s.eval(0) == 0.0 and s.eval(2e-15) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: optim.CubicSpline("012", [0, 1, 2]), "argument 'xs': "),
        (lambda: optim.CubicSpline([0, 1, 2], 5), "argument 'ys': "),
        (lambda: optim.CubicSpline([0, 1, "2"], [0, 1, 2]), "argument 'xs': "),
        (lambda: optim.CubicSpline([0, 1, 2], [0, 1, 2], boundary=1), "argument 'boundary': "),
        (lambda: optim.CubicSpline([0, 1, 2], [0, 1, 2]).eval("1"), "argument 'x': "),
        (lambda: optim.CubicSpline([0, 1, 2], [0, 1, 2]).eval_many("1"), "argument 'xs': "),
        (lambda: optim.BSpline([0, 1, 2], [0, 1, 2], degree=1.0), "argument 'degree': "),
        (lambda: optim.BSpline([0, 1, 2], "abc"), "argument 'ys': "),
    ],
)
def test_argument_type_errors_name_the_argument(build, text):
    with raises(TypeError, text):
        build()


# ---- BSpline ----


@pytest.mark.parametrize("n, degree", [(4, 3), (5, 3), (12, 3), (40, 3), (6, 1), (7, 2), (9, 5)])
def test_bspline_equals_the_interpolating_spline_on_the_averaged_knots(n, degree):
    rng = np.random.default_rng(100 + n)
    xs, ys = random_knots(rng, n), rng.normal(size=n)
    peer = si.make_interp_spline(xs, ys, k=degree, t=averaged_knots(xs.tolist(), degree))
    queries = np.concatenate([rng.uniform(xs[0], xs[-1], 100), xs])
    got = optim.BSpline(xs.tolist(), ys.tolist(), degree).eval_many(queries.tolist())
    assert got == pytest.approx(peer(queries).tolist(), rel=1e-9, abs=1e-9)
    assert got[-n:] == pytest.approx(ys.tolist(), rel=1e-9, abs=1e-9)  # it passes through the data


@pytest.mark.parametrize(
    "xs, ys, degree, x, expected",
    [
        ([0, 1, 2, 3], [0, 1, 0, 1], 3, 0.5, 1.0),
        ([0, 1, 2, 3], [0, 1, 0, 1], 3, 1.5, 0.5),
        ([0, 1, 2, 3], [0, 1, 0, 1], 3, 3.0, 1.0),
        ([0, 1, 2, 3, 4], [0, 1, 0, 1, 0], 3, 0.5, 1.125),
        ([0, 1, 2, 3, 4], [0, 1, 0, 1, 0], 3, 2.5, 0.375),
        ([0, 1, 2, 3], [0, 1, 0, 1], 1, 2.5, 0.5),
        ([0, 1, 2], [0, 1, 4], 2, 0.5, 0.25),
        ([0, 1, 2], [0, 1, 4], 2, 1.5, 2.25),
    ],
)
def test_bspline_values(xs, ys, degree, x, expected):
    assert optim.BSpline(xs, ys, degree).eval(x) == pytest.approx(expected, abs=1e-14)


def test_bspline_clamps_outside_and_nan_to_the_first_abscissa():
    b = optim.BSpline([0, 1, 2, 3], [0, 1, 0, 1])
    assert b.eval(-1) == b.eval(0) == 0.0
    assert b.eval(10) == pytest.approx(1.0, abs=1e-14)
    assert b.eval(NAN) == b.eval(0)
    assert b.eval_many([-1, 10]) == [b.eval(-1), b.eval(10)] and b.eval_many([]) == []


def test_bspline_of_high_degree_fits_in_time():
    # The basis is computed level by level: the plain recursion would make
    # about 2^30 calls for every entry of the collocation matrix.
    n = 32
    xs = [i / (n - 1) for i in range(n)]
    ys = [math.sin(3 * x) for x in xs]
    b = optim.BSpline(xs, ys, degree=30)
    assert b.eval_many(xs) == pytest.approx(ys, abs=1e-6)


@pytest.mark.parametrize(
    "xs, ys, degree, exc, text",
    [
        ([0, 1, 2, 3], [0, 1, 2], 3, ValueError, invalid("ys", "xs and ys must have the same length")),
        ([0, 1, 2, 3], [0, 1, 2, 3], 0, ValueError, invalid("degree", "degree must be >= 1")),
        ([0, 1, 2], [0, 1, 2], 3, ValueError, invalid("xs", "need at least degree+1 data points")),
        ([0, 1, 2], [0, 1, 2], 2**64 - 1, ValueError, invalid("xs", "need at least degree+1 data points")),
        ([0, 2, 1, 3], [0, 1, 2, 3], 3, ValueError, invalid("xs", "knots must be strictly increasing")),
        ([0, 1, 2, math.inf], [0, 1, 2, 3], 3, ValueError, non_finite("xs")),
        ([0, 1, 2, 3], [0, 1, NAN, 3], 3, ValueError, non_finite("ys")),
        ([0, 1, 2, 3], [0, 1, 2, 3], -1, OverflowError, None),
    ],
)
def test_bspline_construction_errors(xs, ys, degree, exc, text):
    with raises(exc, text, whole=True):
        optim.BSpline(xs, ys, degree)
    if exc is OverflowError:
        with pytest.raises(OverflowError) as info:
            optim.BSpline(xs, ys, degree)
        assert "degree" not in str(info.value)


# ---- interp1d ----


def test_interp1d_linear_equals_numpy_interp():
    rng = np.random.default_rng(7)
    xs, ys = random_knots(rng, 30), rng.normal(size=30)
    queries = np.concatenate([rng.uniform(xs[0], xs[-1], 300), xs])
    got = optim.interp1d(xs.tolist(), ys.tolist(), queries.tolist())
    assert got == pytest.approx(np.interp(queries, xs, ys).tolist(), rel=1e-13, abs=1e-13)


@pytest.mark.parametrize(
    "x, expected", [(2.0, 4.0), (3.0, 6.0), (1.0, 2.0), (0.0, 0.0), (0.5, 1.0)]
)
def test_interp1d_linear_values(x, expected):
    assert optim.interp1d([0, 1, 3], [0, 2, 6], [x]) == [expected]


@pytest.mark.parametrize(
    "names, make",
    [
        (["linear", "LINEAR", "Linear"], lambda xs, ys: si.interp1d(xs, ys)),
        (["cubic", "CUBIC", "cubic_spline", "Cubic_Spline"], lambda xs, ys: si.CubicSpline(xs, ys, bc_type="natural")),
        (["bspline", "BSpline", "b-spline", "B-SPLINE"],
         lambda xs, ys: si.make_interp_spline(xs, ys, k=3, t=averaged_knots(list(xs), 3))),
    ],
)
def test_interp1d_methods_by_name(names, make):
    xs = np.array([0.0, 0.5, 1.5, 2.0, 3.5, 4.0])
    ys = np.array([1.0, -1.0, 0.5, 2.0, 0.0, 1.0])
    queries = np.linspace(0.0, 4.0, 17)
    expected = make(xs, ys)(queries).tolist()
    for name in names:
        assert optim.interp1d(xs.tolist(), ys.tolist(), queries.tolist(), method=name) == pytest.approx(
            expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("name", ["spline", " linear", "linear ", "", "bilinear", "cubic-spline"])
def test_interp1d_unknown_method(name):
    with raises(ValueError, "method must be 'linear', 'cubic', or 'bspline'", whole=True):
        optim.interp1d([0, 1, 2, 3], [0, 1, 2, 3], [0.5], method=name)


@pytest.mark.parametrize(
    "method, n, text",
    [
        ("cubic", 2, invalid("xs", "not enough data points")),
        ("bspline", 3, invalid("xs", "need at least degree+1 data points")),
        ("linear", 1, invalid("xs", "not enough data points")),
    ],
)
def test_interp1d_too_few_points(method, n, text):
    xs = list(range(n))
    with raises(ValueError, text, whole=True):
        optim.interp1d(xs, xs, [0.5], method=method)
    with raises(ValueError, text, whole=True):
        optim.interp1d(xs, xs, [], method=method)  # built even without queries


def test_interp1d_linear_on_two_points():
    assert optim.interp1d([0, 2], [1, 5], [0.5, 2]) == [2.0, 5.0]


@pytest.mark.parametrize("method", ["linear", "cubic", "bspline"])
@pytest.mark.parametrize("query, text", [([0.5, -0.1], BELOW), ([4.0 + 1e-12], ABOVE), ([-1e-12], BELOW)])
def test_interp1d_refuses_queries_outside_the_data(method, query, text):
    with raises(ValueError, text, whole=True):
        optim.interp1d([0, 1, 2, 3, 4], [0, 1, 0, 1, 0], query, method=method)


@pytest.mark.parametrize("method", ["linear", "cubic", "bspline"])
def test_interp1d_empty_query(method):
    assert optim.interp1d([0, 1, 2, 3, 4], [0, 1, 0, 1, 0], [], method=method) == []


def test_interp1d_nan_query():
    data = ([0, 1, 2, 3, 4], [0, 1, 0, 1, 0])
    for method in ["linear", "cubic"]:
        assert math.isnan(optim.interp1d(*data, [NAN], method=method)[0])
    with raises(ValueError, ABOVE, whole=True):
        optim.interp1d(*data, [NAN], method="bspline")


def test_interp1d_argument_errors():
    with raises(TypeError, "argument 'query': "):
        optim.interp1d([0, 1], [0, 1], "0.5")
    with raises(TypeError, "argument 'method': "):
        optim.interp1d([0, 1], [0, 1], [0.5], method=None)


# ---- interp2d ----


def grid_of(f, xs, ys):
    return [[f(x, y) for y in ys] for x in xs]


def test_interp2d_bilinear_equals_regular_grid_interpolation():
    rng = np.random.default_rng(11)
    xs, ys = random_knots(rng, 9), random_knots(rng, 6)
    zs = rng.normal(size=(9, 6))
    pts = np.column_stack([rng.uniform(xs[0], xs[-1], 200), rng.uniform(ys[0], ys[-1], 200)])
    pts = np.vstack([pts, [[xs[-1], ys[-1]], [xs[0], ys[-1]], [xs[3], ys[2]]]])
    expected = si.RegularGridInterpolator((xs, ys), zs, method="linear")(pts)
    got = optim.interp2d(xs.tolist(), ys.tolist(), zs.tolist(), pts.tolist())
    assert got == pytest.approx(expected.tolist(), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("method", ["bilinear", "bicubic", "BICUBIC", "BiLinear"])
@pytest.mark.parametrize(
    "f, point, expected",
    [
        (lambda x, y: x + 2 * y, (0.3, 0.7), 1.7),
        (lambda x, y: x + 2 * y, (2.0, 0.0), 2.0),
        (lambda x, y: x * y, (1.5, 2.5), 3.75),
        (lambda x, y: 3.0 - x * y + 0.5 * y, (0.25, 2.75), 3.0 - 0.6875 + 1.375),
    ],
)
def test_interp2d_reproduces_planes_and_products(method, f, point, expected):
    xs, ys = [0, 1, 2], [0, 1, 2, 3]
    got = optim.interp2d(xs, ys, grid_of(f, xs, ys), [list(point)], method=method)
    assert got == [pytest.approx(expected, abs=1e-14)]


def test_interp2d_unit_cell():
    for method in ["bilinear", "bicubic"]:
        assert optim.interp2d([0, 1], [0, 1], [[0, 1], [2, 3]], [[0.5, 0.5]], method=method) == [1.5]


def hermite(f0, f1, d0, d1, t):
    """The cubic on [0, 1] with end values f0, f1 and end slopes d0, d1."""
    return (2 * t**3 - 3 * t**2 + 1) * f0 + (t**3 - 2 * t**2 + t) * d0 + (-2 * t**3 + 3 * t**2) * f1 + (t**3 - t**2) * d1


@pytest.mark.parametrize(
    "f, point, expected",
    [
        # z = x²: slopes 1 (one-sided) and 2 (central) on the first cell, 2 and 3 on the second.
        (lambda x, y: x * x, (0.5, 0.5), 0.375),
        (lambda x, y: x * x, (0.5, 1.75), hermite(0, 1, 1, 2, 0.5)),
        (lambda x, y: x * x, (1.25, 0.5), hermite(1, 4, 2, 3, 0.25)),
        # z = x·y²: exact along x (linear there); along y the same rule, scaled by x.
        (lambda x, y: x * y * y, (0.25, 0.5), 0.25 * hermite(0, 1, 1, 2, 0.5)),
        (lambda x, y: x * y * y, (1.5, 1.75), 1.5 * hermite(1, 4, 2, 3, 0.75)),
    ],
)
def test_bicubic_derivatives_are_grid_differences(f, point, expected):
    xs = ys = [0, 1, 2]
    got = optim.interp2d(xs, ys, grid_of(f, xs, ys), [list(point)], method="bicubic")[0]
    assert got == pytest.approx(expected, abs=1e-14)


def test_bicubic_passes_through_every_node():
    rng = np.random.default_rng(3)
    xs, ys = random_knots(rng, 5), random_knots(rng, 4)
    zs = rng.normal(size=(5, 4))
    nodes = [[x, y] for x in xs.tolist() for y in ys.tolist()]
    got = optim.interp2d(xs.tolist(), ys.tolist(), zs.tolist(), nodes, method="bicubic")
    assert got == pytest.approx(zs.ravel().tolist(), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("method", ["bilinear", "bicubic"])
@pytest.mark.parametrize(
    "xs, ys, zs, text",
    [
        ([0], [0, 1], [[0, 1]], invalid("xs", "not enough data points")),
        ([0, 1], [0], [[0], [1]], invalid("xs", "not enough data points")),
        ([0, 1], [0, 0, 1], [[0, 1, 2], [0, 1, 2]], invalid("xs", "knots must be strictly increasing")),
        ([0, NAN], [0, 1], [[0, 1], [0, 1]], non_finite("xs")),
        ([0, 1], [0, math.inf], [[0, 1], [0, 1]], non_finite("ys")),
        ([0, 1, 2], [0, 1], [[0, 1], [0], [0, 1]], invalid("zs", "all zs rows must have length equal to ys length")),
        ([0, 1], [0, 1], [[0, 1], [0, 1], [0, 1]], invalid("zs", "zs row count must match xs length")),
        ([0, 1], [0, 1], [[0, NAN], [0]], non_finite("zs")),
        ([0, 1], [0, 1], [[0, 1], [0, 1, 2]], invalid("zs", "all zs rows must have length equal to ys length")),
    ],
)
def test_interp2d_grid_errors(method, xs, ys, zs, text):
    with raises(ValueError, text, whole=True):
        optim.interp2d(xs, ys, zs, [[0.5, 0.5]], method=method)


@pytest.mark.parametrize("method", ["bilinear", "bicubic"])
@pytest.mark.parametrize(
    "query, text",
    [([[0.5, 5.0]], ABOVE), ([[0.5, -1.0]], BELOW), ([[-1.0, 5.0]], BELOW), ([[0.5, 0.5], [2.5, 0.5]], ABOVE)],
)
def test_interp2d_refuses_queries_outside_the_grid(method, query, text):
    xs, ys = [0, 1, 2], [0, 1, 2, 3]
    with raises(ValueError, text, whole=True):
        optim.interp2d(xs, ys, grid_of(lambda x, y: x + y, xs, ys), query, method=method)


def test_interp2d_query_pairs_and_methods():
    args = ([0, 1], [0, 1], [[0, 1], [2, 3]])
    with raises(ValueError, "expected a sequence of length 2 (got 3)", whole=True):
        optim.interp2d(*args, [[0.5, 0.5], [0.5, 0.5, 1]])
    with raises(ValueError, "expected a sequence of length 2 (got 1)", whole=True):
        optim.interp2d(*args, [(0.5,)])
    with raises(TypeError, "argument 'query': "):
        optim.interp2d(*args, [0.5])
    with raises(ValueError, "method must be 'bilinear' or 'bicubic'", whole=True):
        optim.interp2d(*args, [[0.5, 0.5]], method="nearest")
    assert optim.interp2d(*args, [(0.5, 0.25), np.array([1.0, 1.0])]) == [1.25, 3.0]
    assert optim.interp2d(*args, []) == []


# ---- sequences of numbers ----


@pytest.mark.parametrize(
    "convert",
    [
        lambda v: np.array(v),
        lambda v: np.repeat(np.array(v), 2)[::2],  # a strided view
        lambda v: np.array(v)[::-1][::-1],
        lambda v: np.array(v, dtype=np.float32),
        lambda v: tuple(v),
        lambda v: [int(x) if x == int(x) else x for x in v],
        lambda v: __import__("array").array("d", v),
        lambda v: memoryview(__import__("array").array("d", v)),
    ],
)
def test_any_sequence_of_numbers_gives_the_values_of_a_list(convert):
    xs, ys = [0.0, 1.0, 2.5, 4.0, 5.0], [1.0, 3.0, -2.0, 0.25, 1.0]
    queries = [0.0, 0.5, 2.0, 3.75, 5.0]
    expected = optim.CubicSpline(xs, ys).eval_many(queries)
    cast = [float(v) for v in convert(queries)]  # float32 rounds the queries
    assert optim.CubicSpline(convert(xs), convert(ys)).eval_many(convert(queries)) == \
        optim.CubicSpline(xs, ys).eval_many(cast)
    if cast == queries:
        assert optim.interp1d(convert(xs), convert(ys), convert(queries), "cubic") == expected


def test_a_two_dimensional_array_is_not_a_sequence_of_numbers():
    with raises(TypeError, "argument 'xs': "):
        optim.CubicSpline(np.zeros((3, 2)), [0.0, 1.0, 2.0])
