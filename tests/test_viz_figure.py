"""Plotting: axes, layout and figure."""
import math
import xml.etree.ElementTree as ET

import pytest

from conftest import raises

DEFAULT_AREA = (70.0, 50.0, 700.0, 490.0)  # one axes in an 800 by 600 figure
BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
GRID = (211, 211, 211, 255)


def line(x, y):
    return ("line", {"x": x, "y": y})


def kinds(elements):
    return [e[0] for e in elements]


# ---- axes ----

@pytest.mark.parametrize("plots, x_range, y_range", [
    ([line([1, 2, 3], [4, 4, 4])], (1, 3), (3.5, 4.5)),
    ([line([5, 5], [0, 1]), line([0, 10], [0, 1])], (0, 10), (0, 1)),
    ([line([0, 1], [math.nan, math.nan]), line([2, 3], [7, 9])], (0, 3), (7, 9)),
    ([], (0, 1), (0, 1)),
    ([line([0, 1], [0, math.inf])], (0, 1), (-0.5, 0.5)),  # the finite values span the axis
])
def test_auto_ranges(viz, plots, x_range, y_range):
    assert viz.axes(plots, DEFAULT_AREA)["auto"] == (x_range, y_range)


def test_axes_element_order(viz):
    plots = [line([0, 6], [0, 10]), ("scatter", {"x": [1], "y": [1]})]
    els = viz.axes(plots, DEFAULT_AREA, {"title": "T", "x_label": "X", "y_label": "Y"},
                   {"x_range": (0, 6), "y_range": (0, 10)})["elements"]
    xt, yt = viz.nice_ticks(8, 0, 6), viz.nice_ticks(6, 0, 10)
    assert xt and yt
    want = (["rect"] + ["line"] * (len(xt) + len(yt)) + ["rect"] + ["line", "text"] * (len(xt) + len(yt))
            + ["polyline", "circle"] + ["text"] * 3)
    assert kinds(els) == want
    assert els[0] == ("rect", *DEFAULT_AREA, WHITE, None)
    assert els[1 + len(xt) + len(yt)] == ("rect", *DEFAULT_AREA, None, (BLACK, 1.0, None))


def test_axes_positions(viz):
    els = viz.axes([line([0, 1], [0, 1])], DEFAULT_AREA, {"title": "T", "x_label": "X", "y_label": "Y"})["elements"]
    title, xl, yl = els[-3:]
    assert title == ("text", 420, 40, "T", ("sans-serif", 14.0, BLACK, True, False), "middle")
    assert xl == ("text", 420, 580, "X", ("sans-serif", 12.0, BLACK, False, False), "middle")
    assert yl == ("text", 20, 295, "Y", ("sans-serif", 12.0, BLACK, False, False), "middle")
    ticks = [e for e in els if e[0] == "line" and e[5] == (BLACK, 1.0, None)]
    x_marks = [t for t in ticks if t[1] == t[3]]
    y_marks = [t for t in ticks if t[2] == t[4]]
    assert {(t[2], t[4]) for t in x_marks} == {(540, 545)}
    assert {(t[1], t[3]) for t in y_marks} == {(65, 70)}
    labels = [e for e in els if e[0] == "text" and e[4][1] == 10.0]
    assert {t[2] for t in labels if t[5] == "middle"} == {557}
    assert {t[1] for t in labels if t[5] == "end"} == {61}
    # Grid lines and tick labels come from the same tick values.
    xs = viz.nice_ticks(8, 0, 1)
    grid = [e for e in els if e[0] == "line" and e[5] == (GRID, 0.5, None)]
    assert [g[1] for g in grid[:len(xs)]] == [70 + v * 700 for v in xs]
    assert [t[3] for t in labels if t[5] == "middle"] == [viz.format_tick(v) for v in xs]


def test_axes_without_grid_or_ticks(viz):
    els = viz.axes([], DEFAULT_AREA, {"show_grid": False}, {"hide_x_ticks": True, "hide_y_ticks": True})["elements"]
    assert kinds(els) == ["rect", "rect"]
    els = viz.axes([], DEFAULT_AREA, {"show_grid": False, "show_y_ticks": False})["elements"]
    assert kinds(els) == ["rect", "rect"] + ["line", "text"] * 11


def test_axes_dark_theme_colours(viz):
    els = viz.axes([], DEFAULT_AREA, {"theme": "dark", "title": "t"})["elements"]
    fg = (220, 220, 220, 255)
    assert els[0][5] == (32, 32, 32, 255)
    assert els[1][5] == ((64, 64, 64, 255), 0.5, None)
    assert els[-1][4] == ("sans-serif", 14.0, fg, True, False)


def test_override_range_of_zero_width(viz):
    els = viz.axes([("scatter", {"x": [3, 9], "y": [0, 1]})], DEFAULT_AREA, None,
                   {"x_range": (0, 0)})["elements"]
    circles = [e for e in els if e[0] == "circle"]
    assert [c[1] for c in circles] == [420, 420]
    assert not [e for e in els if e[0] == "text" and e[5] == "middle"]  # no x ticks


def test_fixed_range_yields_to_overrides(viz):
    fixed = viz.axes([line([0, 1], [0, 1])], DEFAULT_AREA, {"x_range": (0, 2)})["elements"]
    poly = [e for e in fixed if e[0] == "polyline"][0]
    assert poly[1][1][0] == 70 + 350
    over = viz.axes([line([0, 1], [0, 1])], DEFAULT_AREA, {"x_range": (0, 2)}, {"x_range": (0, 4)})["elements"]
    poly = [e for e in over if e[0] == "polyline"][0]
    assert poly[1][1][0] == 70 + 175


# ---- layout ----

@pytest.mark.parametrize("layout, row, col, bounds", [
    ({}, 0, 0, (70, 50, 700, 490)),
    ({"cols": 2, "col_ratios": [1, 2]}, 0, 0, (70, 50, 680 / 3, 490)),
    ({"cols": 2, "col_ratios": [1, 2]}, 0, 1, (70 + 680 / 3 + 20, 50, 680 * 2 / 3, 490)),
    ({"rows": 2, "cols": 2}, 1, 1, (70 + 340 + 20, 50 + 235 + 20, 340, 235)),
    ({"rows": 0, "cols": 0}, 0, 0, (70, 50, 700, 490)),
    ({"cols": 3, "col_ratios": [2]}, 0, 2, (70 + 660 / 2 + 20 + 660 / 4 + 20, 50, 660 / 4, 490)),
])
def test_cell_bounds(viz, layout, row, col, bounds):
    got = viz.cell_bounds(layout, row, col, 800, 600)
    assert got == pytest.approx(bounds, rel=1e-12)


def test_cell_bounds_ratio_example(viz):
    first = viz.cell_bounds({"cols": 2, "col_ratios": [1, 2]}, 0, 0, 800, 600)
    second = viz.cell_bounds({"cols": 2, "col_ratios": [1, 2]}, 0, 1, 800, 600)
    assert (round(first[2], 2), round(second[2], 2), round(second[0], 2)) == (226.67, 453.33, 316.67)


# ---- figure ----

def test_figure_without_axes(viz):
    out = viz.figure([], {"width": 300, "height": 200})
    assert out["elements"] == [("rect", 0, 0, 300, 200, WHITE, None)]
    root = ET.fromstring(out["svg"])
    assert [child.tag for child in root] == ["{http://www.w3.org/2000/svg}rect"]


def test_default_figure_background_and_plot_area(viz):
    out = viz.figure([(0, 0, [line([0, 1], [0, 1])], {})])
    assert out["svg"].splitlines()[1] == \
        '  <rect x="0.00" y="0.00" width="800.00" height="600.00" fill="rgb(255,255,255)"/>'
    assert out["elements"][1] == ("rect", *DEFAULT_AREA, WHITE, None)


def test_figure_theme_only_paints_the_canvas(viz):
    out = viz.figure([(0, 0, [], {})], {"theme": "dark"})
    assert out["elements"][0][5] == (32, 32, 32, 255)
    assert out["elements"][1][5] == WHITE  # the axes keep their own theme


def test_two_axes_in_one_cell_draw_in_turn(viz):
    a = viz.axes([line([0, 1], [0, 1])], DEFAULT_AREA)["elements"]
    b = viz.axes([line([5, 9], [2, 3])], DEFAULT_AREA, {"title": "b"})["elements"]
    out = viz.figure([(0, 0, [line([0, 1], [0, 1])], {}), (0, 0, [line([5, 9], [2, 3])], {"title": "b"})])
    assert out["elements"] == [out["elements"][0]] + a + b


def x_tick_labels(elements):
    return [e for e in elements if e[0] == "text" and e[5] == "middle" and e[4][1] == 10.0]


def y_tick_labels(elements):
    return [e for e in elements if e[0] == "text" and e[5] == "end"]


def test_share_x(viz):
    top, bottom, alone = [line([0, 4], [0, 1])], [line([2, 10], [5, 6])], [line([100, 200], [0, 1])]
    settings = {"rows": 2, "cols": 2, "share_x": True}
    out = viz.figure([(0, 0, top, {}), (1, 0, bottom, {}), (0, 1, alone, {})], settings)
    els = out["elements"][1:]
    n0 = len(viz.axes(top, (0, 0, 1, 1), None, {"x_range": (0, 10), "hide_x_ticks": True})["elements"])
    n1 = len(viz.axes(bottom, (0, 0, 1, 1), None, {"x_range": (0, 10)})["elements"])
    first, second, third = els[:n0], els[n0:n0 + n1], els[n0 + n1:]
    assert x_tick_labels(first) == []
    assert [t[3] for t in x_tick_labels(second)] == [viz.format_tick(v) for v in viz.nice_ticks(8, 0, 10)]
    assert [t[3] for t in x_tick_labels(third)] == [viz.format_tick(v) for v in viz.nice_ticks(8, 100, 200)]


def test_share_y(viz):
    left, right = [line([0, 1], [0, 4])], [line([0, 1], [-6, 1])]
    out = viz.figure([(0, 0, left, {}), (0, 1, right, {})], {"cols": 2, "share_y": True})
    els = out["elements"][1:]
    n0 = len(viz.axes(left, (0, 0, 1, 1), None, {"y_range": (-6, 4)})["elements"])
    first, second = els[:n0], els[n0:]
    assert [t[3] for t in y_tick_labels(first)] == [viz.format_tick(v) for v in viz.nice_ticks(6, -6, 4)]
    assert y_tick_labels(second) == []


def test_save_svg_writes_the_document(viz, tmp_path):
    path = tmp_path / "f.svg"
    axes = [(0, 0, [line([0, 1], [0, 1])], {"title": "a<b"})]
    viz.save_svg(axes, {}, str(path))
    assert path.read_text() == viz.figure(axes)["svg"]
    path.write_text("x" * 100000)
    viz.save_svg(axes, {}, str(path))  # truncates
    assert path.read_text() == viz.figure(axes)["svg"]


def test_save_svg_failure_is_an_io_error(viz, tmp_path):
    with raises(ValueError, "I/O error: No such file or directory (os error 2)", whole=True):
        viz.save_svg([], {}, str(tmp_path / "missing" / "f.svg"))
    with raises(ValueError, "I/O error: Is a directory (os error 21)", whole=True):
        viz.save_svg([], {}, str(tmp_path))
