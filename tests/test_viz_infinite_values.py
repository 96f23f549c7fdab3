"""Error bars whose lows or highs are all missing, and heat maps and contours
holding infinities: the ranges come from the finite values, every mark stays
on the canvas, and an infinite cell is drawn as a missing one."""
import math
import xml.etree.ElementTree as ET

import pytest

import dizidoda as od

from test_viz_bad_data import BOTTOM, LEFT, RIGHT, SVG, TOP, assert_numbers, coordinates, marks

nan, inf = math.nan, math.inf
# The first and last stops of the heat map's and the contour's colour map.
FIRST_STOP, LAST_STOP = "rgb(68,1,84)", "rgb(253,231,37)"


def document(name, *args, **kwargs):
    f = od.Figure()
    f.title("t")
    getattr(f, name)(*args, **kwargs)
    return f.to_svg()


def cap_heights(doc):
    """The y of every horizontal line the plot drew (the caps), in order."""
    return [float(e.get("y1")) for e in marks(doc) if e.tag == f"{SVG}line" and e.get("y1") == e.get("y2")]


Y = [10.0, 20.0, 30.0]


@pytest.mark.parametrize("low, high, span, ends", [
    # no finite low end: the values and the high ends span the axis, 10 to 33
    ([nan] * 3, [1.0, 2.0, 3.0], (10.0, 33.0), [11.0, 22.0, 33.0]),
    # no finite high end: the low ends and the values, 9 to 30
    ([1.0, 2.0, 3.0], [nan] * 3, (9.0, 30.0), [9.0, 18.0, 27.0]),
    # the lows reach past the values on the other side
    ([-5.0, -5.0, -5.0], [nan] * 3, (10.0, 35.0), [15.0, 25.0, 35.0]),
])
def test_error_bars_with_one_side_missing_stay_on_the_canvas(low, high, span, ends):
    doc = document("error_bar_plot", [1.0, 2.0, 3.0], Y, low, high)
    assert_numbers(doc)
    xs, ys = coordinates(doc, marks(doc))
    assert all(LEFT - 3 <= v <= RIGHT + 3 for v in xs) and all(TOP <= v <= BOTTOM for v in ys)
    lo, hi = span
    assert cap_heights(doc) == pytest.approx([BOTTOM - (v - lo) / (hi - lo) * (BOTTOM - TOP) for v in ends], abs=0.01)


def test_error_bars_with_both_sides_missing_draw_nothing_off_the_canvas():
    doc = document("error_bar_plot", [1.0, 2.0, 3.0], Y, [nan] * 3, [nan] * 3)
    assert_numbers(doc)
    assert marks(doc) == []


def fills(doc):
    return [e.get("fill") for e in marks(doc) if e.tag == f"{SVG}rect"]


@pytest.mark.parametrize("bad", [inf, -inf])
@pytest.mark.parametrize("grid", [
    [[10.0, 20.0], [30.0, None]],
    [[None, 20.0, 10.0], [30.0, 25.0, None]],
    [[1e-300, None], [2e-300, 3e-300]],
])
def test_heatmap_colours_span_the_finite_cells(grid, bad):
    with_bad = [[bad if v is None else v for v in row] for row in grid]
    with_nan = [[nan if v is None else v for v in row] for row in grid]
    got = fills(document("heatmap", with_bad))
    # an infinite cell is drawn as a missing one, the others as they are beside a NaN
    assert got == fills(document("heatmap", with_nan))
    finite = [v for row in grid for v in row if v is not None]
    flat = [v for row in grid for v in row]
    assert got[flat.index(min(finite))] == FIRST_STOP and got[flat.index(max(finite))] == LAST_STOP
    assert len(set(got[i] for i, v in enumerate(flat) if v is not None)) == len(finite)


def levels_drawn(doc):
    return sorted({e.get("stroke") for e in marks(doc) if e.tag == f"{SVG}line"})


@pytest.mark.parametrize("bad", [inf, -inf])
@pytest.mark.parametrize("where", [(1, 1), (0, 0), (2, 3)])
def test_contour_levels_span_the_finite_values(bad, where):
    n = 6
    grid = [[0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0], [2.0, 3.0, 4.0, 5.0]]
    full = document("contour_plot", grid, n)
    i, j = where
    grid[i][j] = bad
    doc = document("contour_plot", grid, n)
    assert_numbers(doc)
    xs, ys = coordinates(doc, marks(doc))
    assert all(LEFT <= v <= RIGHT for v in xs) and all(TOP <= v <= BOTTOM for v in ys)
    # drawn as if the cell held NaN
    grid[i][j] = nan
    assert doc == document("contour_plot", grid, n)
    # the levels spread over the finite values, so every one of them crosses
    # the grid, from the first colour of the map to the last
    assert len(levels_drawn(full)) == n and levels_drawn(doc) == levels_drawn(full)
