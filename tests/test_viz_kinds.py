"""Plotting: error bars and bands, pie and polar, box and violin, contour, heat
maps, Q-Q, residual and regression plots, and their numeric helpers."""
import math

import numpy as np
import pytest

from conftest import raises

BLUE = (31, 119, 180, 255)
BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
AREA = (0.0, 0.0, 100.0, 100.0)
PALETTE = [(31, 119, 180, 255), (255, 127, 14, 255), (44, 160, 44, 255), (214, 39, 40, 255),
           (148, 103, 189, 255), (140, 86, 75, 255), (227, 119, 194, 255), (127, 127, 127, 255),
           (188, 189, 34, 255), (23, 190, 207, 255)]


def px(bounds, rng, v):
    lo, hi = rng
    return bounds[0] + (v - lo) / (hi - lo) * bounds[2]


def py_(bounds, rng, v):
    lo, hi = rng
    return bounds[1] + bounds[3] - (v - lo) / (hi - lo) * bounds[3]


def kinds(elements):
    return [e[0] for e in elements]


# ---- error bars and bands ----

def test_error_bar_and_caps(viz):
    b, xr, yr = (0, 0, 100, 100), (0, 2), (0, 10)
    r = viz.plot(("errorbar", {"x": [1], "y": [5], "low": [1], "high": [2]}), b, xr, yr)
    stroke = (BLACK, 1.0, None)
    x, y4, y7 = px(b, xr, 1), py_(b, yr, 4), py_(b, yr, 7)
    assert r["elements"] == [("line", x, y4, x, y7, stroke), ("line", x - 3, y4, x + 3, y4, stroke),
                             ("line", x - 3, y7, x + 3, y7, stroke)]
    assert (r["x_range"], r["y_range"]) == ((1, 1), (4, 7))


@pytest.mark.parametrize("desc, n_elements, x_range, y_range", [
    ({"x": [0, 1, 2, 3], "y": [1, 2, 3, 4], "low": [1, 1], "high": [0, 0]}, 6, (0, 3), (0, 2)),
    ({"x": [0, 1], "y": [1, 1], "low": [0, 0], "high": [0, 0]}, 6, (0, 1), (1, 1)),
    # A negative error moves its end past y, so the range may come out reversed.
    ({"x": [0, 1], "y": [1, math.nan], "low": [0, 0], "high": [-2, 0]}, 6, (0, 1), (1, -1)),
    ({"x": [], "y": [], "low": [], "high": []}, 0, None, None),
    ({"x": [1, 2], "y": [], "low": [], "high": []}, 0, (1, 2), None),
])
def test_error_bar_counts_and_ranges(viz, desc, n_elements, x_range, y_range):
    r = viz.plot(("errorbar", desc), AREA)
    assert (len(r["elements"]), r["x_range"], r["y_range"]) == (n_elements, x_range, y_range)


def test_band_outline_runs_up_then_back_along_the_lower_curve(viz):
    b, xr, yr = (10, 10, 200, 100), (0, 2), (0, 5)
    r = viz.plot(("band", {"x": [0, 1, 2], "lower": [1, 0, 5], "upper": [2, 3, 4], "label": "b"}), b, xr, yr)
    [(kind, points, stroke, fill)] = r["elements"]
    expected = [(px(b, xr, x), py_(b, yr, y)) for x, y in [(0, 2), (1, 3), (2, 4), (2, 5), (1, 0), (0, 1), (0, 2)]]
    assert (kind, points, stroke, fill) == ("polyline", expected, ((0, 0, 0, 0), 0.0, None), (31, 119, 180, 64))
    # A lower curve above the upper one is drawn all the same and still sets the range.
    assert (r["x_range"], r["y_range"], r["label"]) == ((0, 2), (0, 4), "b")


def test_band_without_points(viz):
    r = viz.plot(("band", {"x": [], "lower": [1], "upper": [2]}), AREA)
    assert (r["elements"], r["x_range"], r["y_range"]) == ([], None, None)


# ---- pie and polar ----

def angles_of(points, cx, cy):
    return [math.atan2(y - cy, x - cx) for x, y in points]


def test_pie_slices_turn_clockwise_from_the_top(viz):
    b = (0, 0, 200, 100)
    r = viz.plot(("pie", {"values": [1, 1, 2]}), b)
    els = r["elements"]
    assert kinds(els) == ["polyline"] * 3 and (r["x_range"], r["y_range"]) == ((0, 1), (0, 1))
    sweeps = []
    for k, (_, pts, stroke, fill) in enumerate(els):
        assert (len(pts), pts[0], pts[-1], stroke, fill) == (23, (100, 50), (100, 50), (WHITE, 1.0, None), PALETTE[k])
        assert all(math.hypot(x - 100, y - 50) == pytest.approx(50) for x, y in pts[1:-1])
        a = np.unwrap(angles_of(pts[1:-1], 100, 50))
        sweeps.append(a[-1] - a[0])
    assert sweeps == pytest.approx([math.pi / 2, math.pi / 2, math.pi])
    first = els[0][1]
    assert first[1] == pytest.approx((100, 0)) and first[21] == pytest.approx((150, 50))


@pytest.mark.parametrize("values, colors, expected", [
    ([0, -1, 3], None, [PALETTE[2]]),
    ([math.nan, 1, math.nan, 1], None, [PALETTE[1], PALETTE[3]]),
    ([1] * 7, PALETTE[5:10], PALETTE[5:10] + PALETTE[5:7]),
    ([1, 2], [], PALETTE[:2]),  # an empty colour list falls back to the default cycle
    ([0, -2, math.nan], None, []),
])
def test_pie_colours(viz, values, colors, expected):
    desc = {"values": values} if colors is None else {"values": values, "colors": colors}
    els = viz.plot(("pie", desc), AREA)["elements"]
    assert [e[3] for e in els] == expected
    if els:
        a = [np.unwrap(angles_of(e[1][1:-1], 50, 50)) for e in els]
        assert sum(x[-1] - x[0] for x in a) == pytest.approx(2 * math.pi)


def test_ring_slices_are_bands_between_two_circles(viz):
    els = viz.plot(("pie", {"values": [1, 3], "inner_radius": 0.5}), (0, 0, 400, 300))["elements"]
    for _, pts, _, _ in els:
        radii = [math.hypot(x - 200, y - 150) for x, y in pts]
        assert len(pts) == 42
        assert radii[:21] == pytest.approx([150] * 21) and radii[21:] == pytest.approx([75] * 21)


def test_polar_vertices_at_value_fractions(viz):
    b = (0, 0, 200, 200)
    els = viz.plot(("polar", {"categories": ["a", "b", "c"], "values": [1, 2, 4], "label": "p"}), b)["elements"]
    R = 100 * 0.85
    assert kinds(els) == ["line"] * 3 + ["polyline"]
    _, pts, stroke, fill = els[3]
    assert (stroke, fill) == ((BLUE, 1.5, None), (31, 119, 180, 80))
    for (x, y), frac, deg in zip(pts, [0.25, 0.5, 1.0], [-90, 30, 150]):
        assert (x, y) == pytest.approx((100 + R * frac * math.cos(math.radians(deg)),
                                        100 + R * frac * math.sin(math.radians(deg))))
    assert pts[3] == pts[0]
    assert all(e[5] == ((211, 211, 211, 255), 0.5, None) for e in els[:3])


@pytest.mark.parametrize("categories, values, n_spokes, at_centre", [
    (["a", "b", "c"], [1, 2, 3, 4, 5], 3, []),
    (["a", "b"], [0, -1], 0, []),
    (["a", "b", "c"], [2, -1, math.nan], 3, [1, 2]),  # negative and NaN values sit at the centre
    ([], [1], 0, []),
])
def test_polar_spoke_counts(viz, categories, values, n_spokes, at_centre):
    els = viz.plot(("polar", {"categories": categories, "values": values}), AREA)["elements"]
    assert kinds(els) == (["line"] * n_spokes + ["polyline"] if n_spokes else [])
    if n_spokes:
        vertices = els[-1][1]
        assert [k for k in range(n_spokes) if vertices[k] == pytest.approx((50, 50))] == at_centre


# ---- box and violin ----

def box_parts(els):
    rect, median, lw, lcap, uw, ucap, *outliers = els
    return rect, median, lw, lcap, uw, ucap, outliers


def test_box_of_a_set_with_one_outlier(viz):
    b, xr, yr = (0, 0, 100, 200), (-0.5, 0.5), (0, 100)
    els = viz.plot(("box", {"datasets": [[4, 100, 1, 3, 2]]}), b, xr, yr)["elements"]
    rect, median, lw, lcap, uw, ucap, outliers = box_parts(els)
    Y = lambda v: py_(b, yr, v)
    hw = 0.6 * 100 / 2
    assert rect[1:5] == pytest.approx((50 - hw, Y(4), 2 * hw, Y(2) - Y(4)))
    assert rect[5:] == (BLUE, (BLACK, 1.0, None))
    assert median[1:5] == pytest.approx((50 - hw, Y(3), 50 + hw, Y(3))) and median[5] == (BLACK, 2.0, None)
    assert (lw[2], lw[4], uw[2], uw[4]) == (Y(2), Y(1), Y(4), Y(4))
    assert lcap[1:5] == pytest.approx((50 - hw / 2, Y(1), 50 + hw / 2, Y(1)))
    assert outliers == [("circle", 50, Y(100), 3.0, None, (BLACK, 1.0, None))]


def test_box_quartiles_match_numpy(viz):
    rng = np.random.default_rng(5)
    data = [list(rng.normal(size=n)) + [8.0, -9.0] for n in (7, 40, 101)]
    b, yr = (0, 0, 300, 1000), (-10, 10)
    r = viz.plot(("box", {"datasets": data, "labels": ["a", "b", "c"]}), b, (-0.5, 2.5), yr)
    assert (r["x_range"], r["label"]) == ((-0.5, 2.5), None)
    els = r["elements"]
    for d in data:
        n_out = sum(1 for e in els[6:] if e[0] == "circle" and e[1] == els[2][1])
        rect, median, *_ = els[:6]
        q1, m, q3 = np.quantile(d, [0.25, 0.5, 0.75])
        assert (rect[2], rect[2] + rect[4]) == pytest.approx((py_(b, yr, q3), py_(b, yr, q1)))
        assert median[2] == pytest.approx(py_(b, yr, m))
        iqr = q3 - q1
        s = np.sort(d)
        assert n_out == np.sum((s < q1 - 1.5 * iqr) | (s > q3 + 1.5 * iqr))
        els = els[6 + n_out:]
    assert els == []


@pytest.mark.parametrize("kind", ["box", "violin"])
def test_empty_sets_keep_their_position(viz, kind):
    r = viz.plot((kind, {"datasets": [[], [1, 2, 3]]}), (0, 0, 200, 100), (-0.5, 1.5), (0, 4))
    assert (r["x_range"], r["y_range"]) == ((-0.5, 1.5), (1, 3))
    # The median line is centred on x = 1 (pixel 150).
    [median] = [e for e in r["elements"] if e[0] == "line" and e[5][1] == 2.0]
    assert (median[1] + median[3]) / 2 == pytest.approx(150)
    assert viz.plot((kind, {"datasets": []}), AREA)["elements"] == []
    assert viz.plot((kind, {"datasets": []}), AREA)["x_range"] is None


def test_box_of_one_value_collapses(viz):
    els = viz.plot(("box", {"datasets": [[5]]}), AREA, (-0.5, 0.5), (0, 10))["elements"]
    assert len(els) == 6 and {e[2] for e in els[1:]} == {50.0} and {e[4] for e in els[1:]} == {50.0}


def test_box_tolerates_nan(viz):
    els = viz.plot(("box", {"datasets": [[math.nan, 1, 2, math.nan, 3]]}), AREA, (-0.5, 0.5), (0, 4))["elements"]
    assert len(els) == 6  # no NaN outlier circles


def test_violin_body_is_the_kernel_density(viz):
    data = [0.5, 1.0, 1.2, 3.0, 2.2]
    b, xr, yr = (0, 0, 400, 400), (-0.5, 0.5), (0, 4)
    els = viz.plot(("violin", {"datasets": [data]}), b, xr, yr)["elements"]
    assert kinds(els) == ["polyline", "rect", "line"]
    pts = els[0][1]
    assert len(pts) == 101 and pts[-1] == pts[0]
    grid = np.linspace(min(data), max(data), 50)
    dens = np.exp(-0.5 * ((grid[:, None] - np.array(data)[None, :]) / 0.5) ** 2).sum(axis=1)
    hw = 0.8 * 400 / 2
    right = np.array(pts[:50])
    assert right[:, 0] == pytest.approx(200 + dens / dens.max() * hw)
    assert right[:, 1] == pytest.approx([py_(b, yr, g) for g in grid])
    assert [p[0] for p in pts[50:100]] == pytest.approx(list(200 - dens[::-1] / dens.max() * hw))
    q1, m, q3 = np.quantile(data, [0.25, 0.5, 0.75])
    assert els[1][2] == pytest.approx(py_(b, yr, q3)) and els[1][3] == pytest.approx(0.3 * hw)
    assert els[2][2] == pytest.approx(py_(b, yr, m))


@pytest.mark.parametrize("data, settings, expected", [
    ([3, 3, 3], {}, ["line"]),
    ([1, 2], {"n_points": 0}, []),
    ([1, 2], {"n_points": 1}, []),
    ([1, 2], {"show_box": False}, ["polyline"]),
])
def test_violin_degenerate_sets(viz, data, settings, expected):
    els = viz.plot(("violin", {"datasets": [data], **settings}), AREA, (-0.5, 0.5), (0, 4))["elements"]
    assert kinds(els) == expected
    if expected == ["line"]:
        assert els[0][1:5] == (45, 25, 55, 25)


# ---- contour ----

def test_contour_single_cell(viz):
    r = viz.plot(("contour", {"z": [[0, 0], [0, 1]], "n_levels": 1}), AREA, (0, 1), (0, 1))
    assert [e[1:5] for e in r["elements"]] == [(50, 0, 100, 50)]


def test_contour_saddle_joins_the_high_corners(viz):
    els = viz.plot(("contour", {"z": [[1, 0], [0, 1]], "n_levels": 1}), AREA, (0, 1), (0, 1))["elements"]
    # Top to right, then bottom to left, in grid (column, row) coordinates.
    assert [e[1:5] for e in els] == [(50, 100, 100, 50), (50, 0, 0, 50)]


def test_contour_levels_and_colours(viz):
    z = [[0, 10], [10, 0]]
    els = viz.plot(("contour", {"z": z, "n_levels": 10}), AREA, (0, 1), (0, 1))["elements"]
    sequential = viz.colormap("sequential")
    expected_colours = [viz.sample(sequential, (l + 0.5) / 10) for l in range(10)]
    assert [e[5][0] for e in els] == [c for c in expected_colours for _ in range(2)]


@pytest.mark.parametrize("z, x_range, y_range", [
    ([[1, 2, 3, 4, 5]], (0, 4), None),
    ([[1], [2], [3], [4], [5]], None, (0, 4)),
    ([[2, 2], [2, 2]], (0, 1), (0, 1)),
    ([], None, None),
])
def test_contour_without_lines(viz, z, x_range, y_range):
    r = viz.plot(("contour", {"z": z}), AREA)
    assert (r["elements"], r["x_range"], r["y_range"]) == ([], x_range, y_range)


def test_contour_segments_lie_on_their_levels(viz):
    rng = np.random.default_rng(1)
    z = rng.normal(size=(12, 9))
    z[3, 4] = np.nan
    r = viz.plot(("contour", {"z": z.tolist(), "n_levels": 7}), (0, 0, 8, 11), (0, 8), (0, 11))
    lo, hi = np.nanmin(z), np.nanmax(z)
    levels = lo + (np.arange(7) + 0.5) / 7 * (hi - lo)
    colours = [viz.sample(viz.colormap("sequential"), (l + 0.5) / 7) for l in range(7)]
    seen = []
    for _, x1, y1, x2, y2, (colour, _, _) in r["elements"]:
        level = levels[colours.index(colour)]
        seen.append(colours.index(colour))
        for x, y in ((x1, 11 - y1), (x2, 11 - y2)):  # back to (column, row)
            i, j = int(math.floor(y)), int(math.floor(x))
            if x == j and y == i:
                continue
            if x == j:  # on a vertical edge
                a, c = z[min(i, 10), j], z[min(i, 10) + 1, j]
                t = y - min(i, 10)
            else:
                i = min(i, 11)
                a, c = z[i, min(j, 7)], z[i, min(j, 7) + 1]
                t = x - min(j, 7)
            if np.isnan(a) or np.isnan(c) or abs(c - a) < 2 ** -52:
                continue
            assert a + t * (c - a) == pytest.approx(level, abs=1e-9)
    assert seen == sorted(seen) and len(seen) > 20


def test_contour_cells_with_a_missing_corner_draw_nothing(viz):
    full = viz.plot(("contour", {"z": [[0, 1, 0], [1, 0, 1]], "n_levels": 1}), AREA, (0, 2), (0, 1))
    short = viz.plot(("contour", {"z": [[0, 1, 0], [1, 0]], "n_levels": 1}), AREA, (0, 2), (0, 1))
    # The ragged grid keeps the first cell's segments and drops the second cell's.
    assert len(full["elements"]) == 4 and short["elements"] == full["elements"][:2]


def test_contour_with_too_many_segments_fails_at_once(viz):
    # 10**18 levels: a walk over them, or an allocation per level, never ends.
    with raises(MemoryError):
        viz.plot(("contour", {"z": [[0, 1], [2, 3]], "n_levels": 10 ** 18}), AREA, (0, 1), (0, 1))
    # A grid that no level crosses is answered without walking the levels.
    r = viz.plot(("contour", {"z": [[5, 5], [5, 5]], "n_levels": 10 ** 18}), AREA, (0, 1), (0, 1))
    assert r["elements"] == []


# ---- heat maps ----

def test_heatmap_cells_and_texts(viz):
    b = (10, 20, 400, 300)
    r = viz.plot(("heatmap", {"data": [[2, 3.14159, 0], [1, 1, 1], [0, 0, 4]], "show_values": True}), b)
    assert (r["x_range"], r["y_range"]) == ((-0.5, 2.5), (-0.5, 2.5))
    els = r["elements"]
    seq = viz.colormap("sequential")
    assert els[0] == ("rect", 10, 20, 400 / 3, 100, viz.sample(seq, 0.5), None)
    assert els[1] == ("text", 10 + 200 / 3, 74, "2.0", ("sans-serif", 10.0, BLACK, False, False), "middle")
    assert els[3][3] == "3.1" and els[-2][1:3] == (10 + 800 / 3, 220)


@pytest.mark.parametrize("data, x_range, y_range", [
    ([[1, 2, 3, 4]] * 3, (-0.5, 3.5), (-0.5, 2.5)),
    ([[]], None, (-0.5, 0.5)),
    ([], None, None),
])
def test_heatmap_ranges(viz, data, x_range, y_range):
    r = viz.plot(("heatmap", {"data": data}), AREA)
    assert (r["x_range"], r["y_range"]) == (x_range, y_range)


@pytest.mark.parametrize("data, fractions", [
    ([[3, 3], [3, 3]], [0, 0, 0, 0]),
    ([[math.nan, math.nan]], [math.nan, math.nan]),
    ([[0, 5, 10]], [0, 0.5, 1]),
])
def test_heatmap_colours(viz, data, fractions):
    seq = viz.colormap("sequential")
    els = viz.plot(("heatmap", {"data": data}), AREA)["elements"]
    assert [e[5] for e in els] == [viz.sample(seq, f) for f in fractions]


def test_heatmap_ragged_rows_use_first_row_cells(viz):
    els = viz.plot(("heatmap", {"data": [[1, 2], [3, 4, 5], [6]]}), AREA)["elements"]
    assert [(e[1], e[2]) for e in els] == [(0, 0), (50, 0), (0, 100 / 3), (50, 100 / 3), (100, 100 / 3),
                                           (0, 200 / 3)]


def test_correlation_heatmap(viz):
    div = viz.colormap("diverging")
    r = viz.plot(("corr", {"data": [[1, -0.456], [1.7, -3], [0.0]], "labels": ["a", "b"], "label": "c"}), AREA)
    els = r["elements"]
    assert (r["x_range"], r["y_range"], r["label"]) == ((-0.5, 2.5), (-0.5, 2.5), "c")
    assert [e[3] for e in els if e[0] == "text"] == ["1.00", "-0.46", "1.70", "-3.00", "0.00"]
    assert [e[5] for e in els if e[0] == "rect"] == [viz.sample(div, f) for f in (1, 0.272, 1, 0, 0.5)]


@pytest.mark.parametrize("kind", ["heatmap", "corr"])
def test_heatmap_without_colour_stops_leaves_cells_unfilled(viz, kind):
    els = viz.plot((kind, {"data": [[0, 1]], "stops": [], "show_values": False}), AREA)["elements"]
    assert [e[5] for e in els] == [None, None]


# ---- Q-Q, residual, regression ----

def test_qq_quantiles_against_scipy(viz):
    from scipy import stats
    rng = np.random.default_rng(3)
    data = rng.gamma(2.0, size=37)
    theo, sample = viz.qq_quantiles(list(data))
    n = len(data)
    assert np.max(np.abs(np.array(theo) - stats.norm.ppf((np.arange(n) + 0.5) / n))) < 4.5e-4
    assert sample == pytest.approx(list((np.sort(data) - data.mean()) / data.std()))


def test_qq_elements(viz):
    b = (0, 0, 100, 100)
    r = viz.plot(("qq", {"data": [3, 1, 2]}), b, (-2, 2), (-2, 2))
    theo, sample = viz.qq_quantiles([3, 1, 2])
    lo, hi = min(theo + sample), max(theo + sample)
    assert r["x_range"] == r["y_range"] == (lo, hi)
    line, *points = r["elements"]
    assert line == ("line", px(b, (-2, 2), lo), py_(b, (-2, 2), lo), px(b, (-2, 2), hi), py_(b, (-2, 2), hi),
                    ((255, 0, 0, 255), 1.5, [6.0, 3.0]))
    assert [p[1:3] for p in points] == [(px(b, (-2, 2), t), py_(b, (-2, 2), s)) for t, s in zip(theo, sample)]


@pytest.mark.parametrize("data, n_points, x_range", [
    ([], 0, None),
    ([7], 1, "single"),
    ([1, math.inf], 2, "theoretical"),  # a sample that is not finite: the theoretical quantiles span the axes
])
def test_qq_degenerate_samples(viz, data, n_points, x_range):
    r = viz.plot(("qq", {"data": data}), AREA, (-3, 3), (-3, 3))
    assert len(r["elements"]) == (n_points + 1 if n_points else 0)
    theo, sample = viz.qq_quantiles(data)
    if x_range == "single":
        assert sample == [0.0] and -2e-7 < theo[0] < 0
    elif x_range == "theoretical":
        assert not any(map(math.isfinite, sample))
        assert r["x_range"] == r["y_range"] == (theo[0], theo[1])
        a, b = ((px(AREA, (-3, 3), t), py_(AREA, (-3, 3), t)) for t in theo)
        assert r["elements"][0][1:5] == (*a, *b)  # the diagonal over that span
    else:
        assert r["x_range"] is None


def test_residuals_of_an_exact_line_are_zero(viz):
    b, xr, yr = (0, 0, 100, 100), (0, 8), (-1, 1)
    r = viz.plot(("residual", {"x": [1, 2, 3], "y": [2, 4, 6]}), b, xr, yr)
    assert (r["x_range"], r["y_range"]) == ((2, 6), (0, 0))
    zero, *points = r["elements"]
    assert zero == ("line", 0, 50, 100, 50, ((128, 128, 128, 255), 1.0, [5.0, 3.0]))
    assert [p[1:3] for p in points] == [(25, 50), (50, 50), (75, 50)]


def test_fits_match_polyfit(viz):
    rng = np.random.default_rng(9)
    x = rng.uniform(0, 10, 30)
    y = 1.5 * x - 2 + rng.normal(size=30)
    slope, intercept = np.polyfit(x, y, 1)
    fitted = slope * x + intercept
    b, xr, yr = (0, 0, 1000, 1000), (-20, 20), (-20, 20)
    res = viz.plot(("residual", {"x": list(x), "y": list(y)}), b, xr, yr)
    assert [p[1] for p in res["elements"][1:]] == pytest.approx([px(b, xr, f) for f in fitted])
    assert [p[2] for p in res["elements"][1:]] == pytest.approx([py_(b, yr, v) for v in y - fitted])
    reg = viz.plot(("regression", {"x": list(x), "y": list(y)}), b, xr, yr)
    assert (reg["x_range"], reg["y_range"]) == ((x.min(), x.max()), (y.min(), y.max()))
    *points, line, band = reg["elements"]
    assert len(points) == 30 and line[2:] == (((255, 0, 0, 255), 2.0, None), None)
    u = np.linspace(x.min(), x.max(), 51)
    assert [p[0] for p in line[1]] == pytest.approx([px(b, xr, v) for v in u])
    assert [p[1] for p in line[1]] == pytest.approx([py_(b, yr, slope * v + intercept) for v in u])
    # The band: the mean response's interval with the normal quantile of 0.975.
    s = math.sqrt(np.sum((y - fitted) ** 2) / 28)
    half = 1.9604 * s * np.sqrt((u - x.mean()) ** 2 / np.sum((x - x.mean()) ** 2) + 1 / 30)
    pts = band[1]
    assert len(pts) == 102 and band[2:] == (((255, 0, 0, 50), 0.0, None), (255, 0, 0, 50))
    assert [p[1] for p in pts[:51]] == pytest.approx([py_(b, yr, v) for v in slope * u + intercept + half], abs=0.01)
    assert [p[1] for p in pts[51:]] == pytest.approx([py_(b, yr, v) for v in (slope * u + intercept - half)[::-1]],
                                                     abs=0.01)


@pytest.mark.parametrize("x, y, regression_kinds, residual_count", [
    ([1, 2, 3], [1, 2], [], 0),
    ([4], [5], ["circle"], 0),
    ([2, 2, 2], [1, 2, 3], ["circle"] * 3, 0),
    ([0, 1], [0, 2], ["circle"] * 2 + ["polyline"] * 2, 3),
])
def test_fits_on_degenerate_data(viz, x, y, regression_kinds, residual_count):
    reg = viz.plot(("regression", {"x": x, "y": y}), AREA, (0, 4), (0, 4))
    assert kinds(reg["elements"]) == regression_kinds
    res = viz.plot(("residual", {"x": x, "y": y}), AREA, (0, 4), (0, 4))
    assert len(res["elements"]) == residual_count
    if residual_count == 0:
        assert (res["x_range"], res["y_range"]) == (None, None)
    if len(regression_kinds) == 4:  # two points: the band has no width
        band = reg["elements"][3][1]
        assert [p[1] for p in band[:51]] == pytest.approx([p[1] for p in band[51:]][::-1])


# ---- numeric helpers ----

@pytest.mark.parametrize("n, expected", [
    (2, [-0.674189, 0.674189]),
    (4, [-1.150436, -0.318200, 0.318200, 1.150436]),
])
def test_normal_quantiles(viz, n, expected):
    from scipy import stats
    q = viz.normal_quantiles(0, n, n)
    assert q == pytest.approx(expected, abs=1e-6)
    assert np.max(np.abs(np.array(q) - stats.norm.ppf((np.arange(n) + 0.5) / n))) < 4.5e-4


def test_normal_quantile_edges(viz):
    from scipy import stats
    [centre] = viz.normal_quantiles(0, 1, 1)
    assert -2e-7 < centre < 0
    assert viz.normal_quantiles(3, 3, 5) == [] and viz.normal_quantiles(4, 2, 5) == []
    n = 10 ** 6
    ranks = [0, 17, 1000, 299999, 700000, 999000, n - 1]
    got = [viz.normal_quantiles(i, i + 1, n)[0] for i in ranks]
    p = (np.array(ranks) + 0.5) / n
    assert np.max(np.abs(np.array(got) - stats.norm.ppf(p))) < 4.5e-4


def test_gaussian_kde(viz):
    assert viz.gaussian_kde([2, 1, 3], [2], 1.0, 1.0) == pytest.approx([1, math.exp(-0.5), math.exp(-0.5)])
    assert viz.gaussian_kde([], [1, 2], 1.0, 1.0) == [] and viz.gaussian_kde([0, 1], [], 2.0, 3.0) == [0, 0]
    g, d = np.linspace(-1, 4, 9), np.array([0.3, 1.1, 2.5, 2.6])
    expected = 0.7 * np.exp(-0.5 * ((g[:, None] - d[None, :]) * 1.6) ** 2).sum(axis=1)
    assert viz.gaussian_kde(list(g), list(d), 1.6, 0.7) == pytest.approx(list(expected))


@pytest.mark.parametrize("values, low, high, expected", [
    ([1, 2, 3, 100], 1, 3, [100]),
    ([1, 2, 3], 1, 3, []),
    ([5, math.nan, -4, 0], -1, 1, [5, -4]),
])
def test_box_outliers(viz, values, low, high, expected):
    assert viz.box_outliers(values, low, high) == expected


def test_mean_box_colors(viz):
    assert viz.mean_box_colors([[[10, 20, 30], [11, 21, 31]], [], [[255, 255, 255]] * 3]) == [
        [10, 20, 30], [0, 0, 0], [255, 255, 255]]
    assert viz.mean_box_colors([]) == []


def test_regression_line_points(viz):
    b, xr, yr = (10, 10, 100, 100), (0, 5), (0, 10)
    pts = viz.regression_line_points(0, 50, 1.0, 4.0 / 50, 2.0, 0.5, xr, yr, b)
    assert len(pts) == 51 and pts[0] == (px(b, xr, 1), py_(b, yr, 2.5))
    assert pts[-1] == pytest.approx((px(b, xr, 5), py_(b, yr, 10.5)))
    assert len(set(viz.regression_line_points(0, 5, 1.0, 0.0, 1.0, 0.0, xr, yr, b))) == 1
    assert viz.regression_line_points(3, 2, 0.0, 1.0, 1.0, 0.0, xr, yr, b) == []
