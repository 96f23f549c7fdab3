"""Plotting: the basic plot kinds (line, scatter, bar, histogram, area) and the
bar, bin and chart-point steps."""
import math

import numpy as np
import pytest

BLUE = (31, 119, 180, 255)
BLACK = (0, 0, 0, 255)
AREA = (0.0, 0.0, 100.0, 100.0)  # a plot area whose pixels read as percentages


def px(bounds, x_range, v):
    lo, hi = x_range
    t = 0.5 if abs(hi - lo) < 2.0 ** -52 else (v - lo) / (hi - lo)
    return bounds[0] + t * bounds[2]


def py_(bounds, y_range, v):
    lo, hi = y_range
    t = 0.5 if abs(hi - lo) < 2.0 ** -52 else (v - lo) / (hi - lo)
    return bounds[1] + bounds[3] - t * bounds[3]


# ---- ranges ----

@pytest.mark.parametrize("kind", ["line", "scatter"])
@pytest.mark.parametrize("x, y, x_range, y_range", [
    ([1, 2, 3, 4, 5], [4, 6, 5], (1, 5), (4, 6)),
    ([], [], None, None),
    ([0, 1], [1, math.inf], (0, 1), (1, 1)),  # infinities are left out of a range
    ([0, math.nan, 2], [math.nan, math.nan], (0, 2), None),
])
def test_point_plot_ranges(viz, kind, x, y, x_range, y_range):
    r = viz.plot((kind, {"x": x, "y": y}), AREA)
    assert (r["x_range"], r["y_range"]) == (x_range, y_range)


@pytest.mark.parametrize("categories, values, x_range, y_range", [
    (["a", "b", "c"], [1, 2, 3, 4], (-0.5, 2.5), (0, 4)),
    (["a", "b"], [-2, -1], (-0.5, 1.5), (-2, 0)),
    (["a", "b"], [-2, 5], (-0.5, 1.5), (-2, 5)),
    (["a"], [math.nan, 3], (-0.5, 0.5), (0, 3)),
    (["a"], [math.inf], (-0.5, 0.5), None),
    ([], [1, 2], None, (0, 2)),
])
def test_bar_ranges(viz, categories, values, x_range, y_range):
    r = viz.plot(("bar", {"categories": categories, "values": values}), AREA)
    assert (r["x_range"], r["y_range"]) == (x_range, y_range)


# ---- drawing ----

def test_line_plot_is_one_polyline_of_the_shorter_length(viz):
    b, xr, yr = (70, 50, 700, 490), (0, 10), (-1, 1)
    r = viz.plot(("line", {"x": [0, 5, 10, 12, 13], "y": [1, -1, 0.5], "label": "l"}), b, xr, yr)
    assert r["label"] == "l"
    [(kind, points, stroke, fill)] = r["elements"]
    assert (kind, stroke, fill) == ("polyline", (BLUE, 1.5, None), None)
    assert points == [(px(b, xr, x), py_(b, yr, y)) for x, y in [(0, 1), (5, -1), (10, 0.5)]]


def test_line_plot_without_points_still_draws_one_polyline(viz):
    r = viz.plot(("line", {"x": [], "y": []}), AREA)
    assert r["elements"] == [("polyline", [], (BLUE, 1.5, None), None)]
    assert r["label"] is None


def test_line_plot_setters(viz):
    r = viz.plot(("line", {"x": [0], "y": [0], "color": (1, 2, 3, 4), "width": 3.0}), AREA)
    assert r["elements"][0][2] == ((1, 2, 3, 4), 3.0, None)


def test_scatter_circles(viz):
    b, xr, yr = (10, 20, 200, 100), (0, 4), (0, 2)
    r = viz.plot(("scatter", {"x": [1, 3, math.nan], "y": [2, 0, 1, 9], "size": 2.5}), b, xr, yr)
    els = r["elements"]
    assert els[:2] == [("circle", px(b, xr, 1), py_(b, yr, 2), 2.5, BLUE, None),
                       ("circle", px(b, xr, 3), py_(b, yr, 0), 2.5, BLUE, None)]
    assert math.isnan(els[2][1]) and len(els) == 3


def test_bar_example_geometry(viz):
    # Linear x over (-0.5, 2.5), a plot area at x 70 and 600 wide, bar width 0.8.
    b = (70, 0, 600, 100)
    r = viz.plot(("bar", {"categories": ["a", "b", "c"], "values": [1, 2, 3]}), b, (-0.5, 2.5), (0, 4))
    kind, x, y, w, h, fill, stroke = r["elements"][1]
    assert (kind, x, w, fill, stroke) == ("rect", 290, 160, BLUE, (BLACK, 0.5, None))
    assert (y, h) == (50, 50)


@pytest.mark.parametrize("categories, values, bars", [
    ([], [1, 2], 0),
    (["a", "b"], [], 0),
    (["a"], [1, 2, 3], 3),
])
def test_bar_counts(viz, categories, values, bars):
    r = viz.plot(("bar", {"categories": categories, "values": values}), AREA, (-0.5, 2.5), (0, 3))
    assert len(r["elements"]) == bars
    for i, (_, x, _, w, _, _, _) in enumerate(r["elements"]):
        assert x + w / 2 == pytest.approx(px(AREA, (-0.5, 2.5), i))


def test_bar_heights_against_the_base(viz):
    r = viz.plot(("bar", {"categories": ["a", "b", "c", "d"], "values": [0, -2, math.nan, 4],
                          "bar_width": 0.0, "stroke": None, "color": (9, 9, 9, 255)}), AREA, (-0.5, 3.5), (-2, 4))
    zero, neg, nan, pos = r["elements"]
    base = py_(AREA, (-2, 4), 0)
    assert zero[2:5] == (base, 0.0, 0.0)
    assert neg[2] == py_(AREA, (-2, 4), -2) and neg[4] == base - neg[2] < 0
    assert math.isnan(nan[2]) and math.isnan(nan[4])
    assert pos[2] == 0.0 and pos[4] == base
    assert all(e[5:] == ((9, 9, 9, 255), None) for e in r["elements"])


def test_negative_bars_stay_inside_the_plot_area(viz):
    # All-negative data: the automatic y range spans the bars and 0.
    out = viz.axes([("bar", {"categories": ["a", "b"], "values": [-3, -1]})], (0, 0, 200, 100))
    assert out["auto"][1] == (-3, 0)
    bars = [e for e in out["elements"] if e[0] == "rect" and e[5] == BLUE]
    assert len(bars) == 2
    for _, x, y, w, h, _, _ in bars:
        top, bottom = sorted((y, y + h))
        assert 0 <= top and bottom <= 100
    y_ticks = [e for e in out["elements"] if e[0] == "text" and e[5] == "end"]
    assert [t[3] for t in y_ticks] == [viz.format_tick(v) for v in viz.nice_ticks(6, -3, 0)]
    assert y_ticks[0][3] == "-3" and y_ticks[-1][3] == "0"


# ---- histogram ----

@pytest.mark.parametrize("data, bins", [
    ([0.5, 1.5, 2.0, 7.25, 3.0, -1.0, 2.0], 4),
    (list(np.random.default_rng(1).normal(size=200)), 13),
    (list(np.random.default_rng(2).uniform(-5, 5, size=57)), 1),
    ([3.0, 1.0], 2),
    (list(np.random.default_rng(3).normal(size=5003)), 2000),  # more bins than the tallied loop takes
])
def test_histogram_bins_match_numpy(viz, data, bins):
    edges, counts = viz.histogram_bins(data, bins)
    want_counts, want_edges = np.histogram(data, bins=bins)
    np.testing.assert_allclose(edges, want_edges, rtol=0, atol=1e-12)
    assert counts == list(want_counts)


@pytest.mark.parametrize("data, bins, edges, counts", [
    ([1, 2, 3, 4], 2, [1, 2.5, 4], [2, 2]),
    ([7] * 5, 3, [7, 8, 9, 10], [5, 0, 0]),
    ([0, 1, 2, 3], 3, [0, 1, 2, 3], [1, 1, 2]),
    ([math.nan, 1, 3, math.nan], 2, [1, 2, 3], [1, 1]),
    ([], 3, [], []),
    ([1, 2], 0, [], []),
    ([math.nan, math.nan], 2, [], []),
])
def test_histogram_bins(viz, data, bins, edges, counts):
    assert viz.histogram_bins(data, bins) == (edges, counts)


def test_histogram_bin_count_without_an_edge_list(viz):
    with pytest.raises(MemoryError):
        viz.histogram_bins([1.0, 2.0], 2 ** 64 - 1)


def test_histogram_ranges_and_rectangles(viz):
    desc = ("histogram", {"data": [0, 1, 2, 3], "bins": 3})
    r = viz.plot(desc, (0, 0, 300, 100), (0, 3), (0, 2))
    assert (r["x_range"], r["y_range"]) == ((0, 3), (0, 2))
    assert [e[1:5] for e in r["elements"]] == [(0, 50, 100, 50), (100, 50, 100, 50), (200, 0, 100, 100)]
    assert all(e[5:] == (BLUE, (BLACK, 0.5, None)) for e in r["elements"])


def test_histogram_empty_bins_and_no_bins(viz):
    r = viz.plot(("histogram", {"data": [0, 0, 3], "bins": 3}), AREA, (0, 3), (0, 2))
    assert r["elements"][1][4] == 0.0  # an empty bin still draws, at height 0
    none = viz.plot(("histogram", {"data": [1, 2], "bins": 0}), AREA)
    assert (none["x_range"], none["y_range"], none["elements"]) == (None, None, [])


# ---- area ----

def test_area_with_a_line(viz):
    b, xr, yr = (0, 0, 200, 100), (0, 2), (0, 4)
    desc = ("area", {"x": [0, 1, 2], "y": [1, 3, 2], "label": "a"})
    r = viz.plot(desc, b, xr, yr)
    assert (r["x_range"], r["y_range"], r["label"]) == ((0, 2), (0, 3), "a")
    region, curve = r["elements"]
    pts = [(px(b, xr, x), py_(b, yr, y)) for x, y in [(0, 1), (1, 3), (2, 2)]]
    base = py_(b, yr, 0)
    assert region == ("polyline", pts + [(pts[-1][0], base), (pts[0][0], base), pts[0]],
                      (BLUE, 1.5, None), (31, 119, 180, 128))
    assert curve == ("polyline", pts, (BLUE, 1.5, None), None)


def test_area_without_a_line_has_an_invisible_outline(viz):
    r = viz.plot(("area", {"x": [0], "y": [2], "line": None}), AREA, (0, 1), (0, 2))
    [region] = r["elements"]
    assert region[2] == ((0, 0, 0, 0), 0.0, None)
    # One point: down to the baseline and back.
    assert region[1] == [(0.0, 0.0), (0.0, 100.0), (0.0, 100.0), (0.0, 0.0)]


@pytest.mark.parametrize("x, y, baseline, x_range, y_range, points", [
    ([0, 1, 2], [1, 3, 2], 5, (0, 2), (1, 5), 6),
    ([0, 1, 2, 9], [1, 3, 2], 0, (0, 9), (0, 3), 6),
    ([0, 1], [math.nan, math.nan], 0, (0, 1), None, 0),  # no point to fill down from
    ([0, 1], [1, 2], math.nan, (0, 1), (1, 2), 5),
    ([], [1], 0, None, (0, 1), 0),
])
def test_area_ranges(viz, x, y, baseline, x_range, y_range, points):
    r = viz.plot(("area", {"x": x, "y": y, "baseline": baseline}), AREA)
    assert (r["x_range"], r["y_range"]) == (x_range, y_range)
    assert (len(r["elements"][0][1]) if r["elements"] else 0) == points


def test_area_color_builder(viz):
    r = viz.plot(("area", {"x": [0, 1], "y": [0, 1], "color": (10, 20, 30, 255)}), AREA)
    region, curve = r["elements"]
    assert region[3] == (10, 20, 30, 128)
    assert region[2] == curve[2] == ((10, 20, 30, 255), 1.5, None)


# ---- chart point projection ----

def test_project_points(viz):
    # Plot area left 60, width 520, top 40, height 310 (a 600 by 400 chart).
    pts = viz.project_points([1, 3, 2, math.nan], [10, 30, 20, 5], 1, 3, 10, 30, 60, 520, 40, 310)
    assert pts[:3] == [(60, 350), (580, 40), (320, 195)]
    assert math.isnan(pts[3][0]) and pts[3][1] == 350 - (5 - 10) / 20 * 310
    flat = viz.project_points([7, 7], [1, 2], 7, 7, 1, 1 + 1e-17, 60, 520, 40, 310)
    assert flat == [(0.5 * 520 + 60, 350 - 0.5 * 310)] * 2
    assert viz.project_points([], [], 0, 1, 0, 1, 60, 520, 40, 310) == []
