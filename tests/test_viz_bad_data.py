"""Plotting with hostile data and text: documents stay well-formed XML whatever
the text, lines, areas and bands break at missing values, axes span the finite
values at every magnitude, every drawn coordinate lies on the canvas, and sizes
that leave no plot area are refused."""
import math
import random
import re
import xml.etree.ElementTree as ET

import pytest

import dizidoda as od
from conftest import raises
from test_viz import ALL_PLOTS, run_script

SVG = "{http://www.w3.org/2000/svg}"
Chart = od.viz.Chart
FIRST = "rgb(31,119,180)"
# The plot area of a default figure (800 x 600, margins 70, 30, 50, 60).
LEFT, TOP, RIGHT, BOTTOM = 70.0, 50.0, 770.0, 540.0

# Characters XML 1.0 cannot hold, and characters next to them that it can.
REFUSED = ["\x00", "\x01", "\x08", "\x0b", "\x0c", "\x1b", "\x1f", "\ufffe", "\uffff"]
KEPT = ["\t", "\x7f", "\x85", "\ud7ff", "\ue000", "\ufdd0", "\ufffd", "\U00010000", "\U0010ffff"]


def written(ch):
    return "\ufffd" if ch in REFUSED else ch


def texts(root):
    return ["".join(t.itertext()) for t in root.iter(f"{SVG}text")]


# ---- text: every character XML cannot hold becomes U+FFFD ----

def figure_with_text(t):
    f = od.Figure()
    f.title(t)
    f.x_label(t)
    f.y_label(f"${t}^{t}$")  # through the label markup
    f.line_plot([1, 2], [3, 4], label=t)
    f.bar_plot([t, t + "2"], [1, 2], label=t)
    f.boxplot([[1, 2, 3]], labels=[t])
    f.heatmap([[1, 2]], x_labels=[t, t], y_labels=[t], show_values=True)
    f.pie_chart([1, 2], labels=[t, t])
    f.polar_plot([t, t, t], [1, 2, 3], label=t)
    f.correlation_heatmap([[1]], labels=[t])
    f.confidence_band([1, 2], [0, 0], [1, 1], label=t)
    f.area_plot([1, 2], [1, 2], label=t)
    return f


@pytest.mark.parametrize("ch", REFUSED + KEPT)
def test_figure_text_is_well_formed(ch):
    t = f"a{ch}b&<'\""
    root = ET.fromstring(figure_with_text(t).to_svg())
    want = f"a{written(ch)}b&<'\""
    found = texts(root)
    assert found.count(want) == 2  # title and x label
    assert "".join(found).count(written(ch)) >= 4  # and twice in the marked-up y label


@pytest.mark.parametrize("ch", REFUSED + KEPT)
def test_chart_text_is_well_formed(ch):
    t = f"a{ch}b&<'\""
    names = [p + t for p in "xyks"]
    c = Chart([(n, [1.0, 2.0, 4.0]) for n in names])
    c.mark_line()
    c.encode_x(names[0])
    c.encode_y(names[1])
    c.encode_color(names[2])
    c.encode_size(names[3])
    c.title(t)
    found = texts(ET.fromstring(c.to_svg()))
    want = f"a{written(ch)}b&<'\""
    for drawn in (want, "x" + want, "y" + want, "k" + want):  # title, axis titles, legend header
        assert drawn in found


@pytest.mark.parametrize("call", [
    lambda f: f.title("\ud800"),
    lambda f: f.x_label("a\udfff"),
    lambda f: f.line_plot([1], [1], label="\udc00x"),
    lambda f: f.bar_plot(["ok", "\ud83d"], [1, 2]),
])
def test_lone_surrogates_in_figure_texts_are_refused_at_the_call(call):
    f = od.Figure()
    with raises(UnicodeEncodeError):
        call(f)
    assert repr(f) == "Figure(plots=0, 800x600)"
    ET.fromstring(f.to_svg())


@pytest.mark.parametrize("call", [
    lambda c: c.title("\ud800"),
    lambda c: c.encode_x("\udfff"),
    lambda c: Chart([("a\ud800", [1.0])]),
])
def test_lone_surrogates_in_chart_texts_are_refused_at_the_call(call):
    c = Chart([("a", [1.0, 2.0]), ("b", [1.0, 2.0])])
    with raises(UnicodeEncodeError):
        call(c)
    c.encode_x("a")
    c.encode_y("b")
    ET.fromstring(c.to_svg())


def test_escape_of_the_figure_writer(viz):
    bad = "".join(REFUSED)
    assert viz.xml_escape(f"<{bad}>'\t\ud7ff") == "&lt;" + "\ufffd" * len(REFUSED) + "&gt;&apos;\t\ud7ff"


# ---- gaps: a line, an area and a band break at a point that is not finite ----

def polylines(doc):
    """(points, fill) of every polyline, in document order."""
    out = []
    for p in ET.fromstring(doc).iter(f"{SVG}polyline"):
        pts = [tuple(map(float, xy.split(","))) for xy in p.get("points").split()]
        out.append((pts, p.get("fill")))
    return out


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("where", ["x", "y"])
def test_line_breaks_at_a_missing_point(bad, where):
    x, y = [0, 1, 2, 3, 4], [1, 2, 3, 4, 5]
    (x if where == "x" else y)[2] = bad
    f = od.Figure()
    f.line_plot(x, y)
    lines = polylines(f.to_svg())
    assert [len(p) for p, _ in lines] == [2, 2]
    # the finite points keep their places: x 0..4 and y 1..5 span the plot area
    assert lines[0][0][0] == (LEFT, BOTTOM) and lines[1][0][-1] == (RIGHT, TOP)


def test_area_and_band_break_at_a_missing_point():
    f = od.Figure()
    f.area_plot([0, 1, 2, 3, 4], [1, 2, math.nan, 4, 5])
    f.confidence_band([0, 1, 2, 3, 4], [0, 0, 0, math.inf, 0], [1, 1, 1, 1, 1])
    lines = polylines(f.to_svg())
    fills = [len(p) for p, fill in lines if fill != "none"]
    strokes = [len(p) for p, fill in lines if fill == "none"]
    # each area piece: 2 curve points, 2 on the baseline, the first again; each band
    # piece: upper forward, lower back, the first again
    assert fills == [5, 5, 7, 3] and strokes == [2, 2]


@pytest.mark.parametrize("seed", range(6))
def test_pieces_match_matplotlib(seed):
    rng = random.Random(seed)
    n = 40
    x = [float(i) for i in range(n)]

    def holey():
        return [rng.choice([math.nan, math.inf, -math.inf]) if rng.random() < 0.25 else rng.uniform(-5, 5)
                for _ in range(n)]

    y, lo, hi = holey(), holey(), holey()
    f = od.Figure()
    f.line_plot(x, y)
    f.area_plot(x, y)
    f.confidence_band(x, lo, hi)
    ax = run_script(f.to_matplotlib_script())
    codes = [code for _, code in ax.lines[0].get_path().iter_segments(simplify=False)]
    starts = [i for i, c in enumerate(codes) if c == 1] + [len(codes)]
    line_pieces = [b - a for a, b in zip(starts, starts[1:])]
    assert len(line_pieces) > 1
    area_regions = len(ax.collections[0].get_paths())
    band_regions = len(ax.collections[1].get_paths())

    lines = polylines(f.to_svg())
    assert [len(p) for p, _ in lines[:len(line_pieces)]] == line_pieces
    rest = lines[len(line_pieces):]
    assert len([1 for _, fill in rest if fill.startswith("rgba(31,119,180,0.502")]) == area_regions
    assert len([1 for _, fill in rest if fill.startswith("rgba(31,119,180,0.251")]) == band_regions


def test_line_without_a_finite_point_is_one_empty_polyline():
    f = od.Figure()
    f.line_plot([0, 1], [math.nan, math.inf])
    assert polylines(f.to_svg()) == [([], "none")]


def test_scatter_and_bars_skip_points_that_are_not_finite():
    f = od.Figure()
    f.scatter_plot([0, 1, 2, 3, math.nan], [1, math.nan, math.inf, 2, 3])
    f.bar_plot(["a", "b", "c", "d"], [1, math.nan, -math.inf, 2])
    root = ET.fromstring(f.to_svg())
    assert len(list(root.iter(f"{SVG}circle"))) == 2
    assert len([r for r in root.iter(f"{SVG}rect") if r.get("fill") == FIRST]) == 2


def chart(cols, mark, **size):
    c = Chart(cols)
    getattr(c, f"mark_{mark}")()
    c.encode_x(cols[0][0])
    c.encode_y(cols[1][0])
    if "w" in size:
        c.width(size["w"])
    if "h" in size:
        c.height(size["h"])
    return c


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_chart_line_and_area_break_at_a_missing_row(viz, bad):
    cols = [("a", [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), ("b", [1.0, 2.0, bad, 4.0, 5.0, bad, 6.0])]
    [line] = ET.fromstring(chart(cols, "line").to_svg()).iter(f"{SVG}path")
    # two pieces of two rows; the lone last row joins nothing
    assert re.findall("[ML]", line.get("d")) == ["M", "L", "M", "L"]
    [area] = ET.fromstring(viz.chart_svg(cols, "area", "a", "b", None, None)).iter(f"{SVG}path")
    assert [re.findall("[MLZ]", p) for p in area.get("d").split("Z")[:-1]] == [["M", "L", "L", "L"]] * 2


# ---- ranges: the finite values span the axis, at every magnitude ----

def coordinates(doc, elements=None):
    """Every drawn (x, y) position and the far corners of rectangles, of the
    document or of the given elements."""
    xs, ys = [], []
    for el in (ET.fromstring(doc).iter() if elements is None else elements):
        a = el.attrib
        for k in ("x", "x1", "x2", "cx"):
            if k in a:
                xs.append(float(a[k]))
        for k in ("y", "y1", "y2", "cy"):
            if k in a:
                ys.append(float(a[k]))
        if el.tag == f"{SVG}rect":
            xs.append(float(a["x"]) + float(a["width"]))
            ys.append(float(a["y"]) + float(a["height"]))
        if "points" in a:
            for xy in a["points"].split():
                px, py = map(float, xy.split(","))
                xs.append(px)
                ys.append(py)
        if "d" in a:
            for px, py in re.findall(r"[MLZ]?(-?[\d.]+),(-?[\d.]+)", a["d"]):
                xs.append(float(px))
                ys.append(float(py))
    return xs, ys


def assert_numbers(doc):
    """No attribute is written as a non-number (a text may name one: a heat-map cell's value)."""
    attributes = " ".join(" ".join(el.attrib.values()) for el in ET.fromstring(doc).iter())
    assert "nan" not in attributes.lower() and "inf" not in attributes.lower()


def assert_inside(doc, width, height):
    assert_numbers(doc)
    xs, ys = coordinates(doc)
    assert xs and all(0 <= v <= width for v in xs), (min(xs), max(xs))
    assert ys and all(0 <= v <= height for v in ys), (min(ys), max(ys))


def test_an_infinity_leaves_the_axis_to_the_finite_values():
    f = od.Figure()
    f.line_plot([0, 1, 2, 3], [1, math.inf, 2, 3])
    doc = f.to_svg()
    assert_inside(doc, 800, 600)
    assert polylines(doc) == [([(LEFT, BOTTOM)], "none"), ([(536.67, 295.0), (RIGHT, TOP)], "none")]
    c = chart([("a", [0.0, 1.0, 2.0, 3.0]), ("b", [1.0, math.inf, 2.0, -math.inf])], "point")
    doc = c.to_svg()
    assert_inside(doc, 600, 400)
    assert len(list(ET.fromstring(doc).iter(f"{SVG}circle"))) == 2


SPREADS = [
    [0.0, 1e-300, 2e-300],
    [1e300, 1e300 * (1 + 1e-12), 1e300 * (1 + 2e-12)],
    [-1e308, 0.0, 1e308],  # ends further apart than the largest double
    [5e-324, 1e-323, 1.5e-323],
]


@pytest.mark.parametrize("y", SPREADS)
def test_tiny_and_huge_spreads_fill_the_axis(y):
    f = od.Figure()
    f.line_plot([0, 1, 2], y)
    [(pts, _)] = polylines(f.to_svg())
    assert [py for _, py in pts] == pytest.approx([BOTTOM, (BOTTOM + TOP) / 2, TOP], abs=0.05)
    c = chart([("a", [0.0, 1.0, 2.0]), ("b", y)], "point")
    cy = [float(e.get("cy")) for e in ET.fromstring(c.to_svg()).iter(f"{SVG}circle")]
    # the chart pads its domain by 5 % of the spread on both sides (nothing, for subnormals)
    pad = 0.05 * (y[2] / 2 - y[0] / 2) * 2
    lo, hi = y[0] - pad, y[2] + pad
    assert cy == pytest.approx([350 - (v / 2 - lo / 2) / (hi / 2 - lo / 2) * 310 for v in y], abs=0.05)
    assert cy[0] > cy[1] + 100 > cy[2] + 200


@pytest.mark.parametrize("k", [-1070, -1000, -300, 0, 300, 960])
def test_positions_do_not_depend_on_the_data_scale(k):
    x, y = [0.0, 1.0, 3.0, 2.0], [2.0, 0.0, 3.0, 1.0]

    def drawn(scale):
        f = od.Figure()
        f.line_plot([v * scale for v in x], [v * scale for v in y])
        f.area_plot([v * scale for v in x], [v * scale for v in y])
        return polylines(f.to_svg())

    assert drawn(2.0 ** k) == drawn(1.0)
    if k >= -1000:  # the chart's 5 % padding of a subnormal spread is not exact
        def marks(scale):
            c = chart([("a", [v * scale for v in x]), ("b", [v * scale for v in y])], "line")
            return [p.get("d") for p in ET.fromstring(c.to_svg()).iter(f"{SVG}path")]

        assert marks(2.0 ** k) == marks(1.0)


@pytest.mark.parametrize("y", [[5.0, 5.0], [1e-300, 1e-300], [1.0, 1.0 + 2.0 ** -52], [0.0, 0.0]])
def test_flat_data_is_drawn_across_the_middle(y):
    f = od.Figure()
    f.line_plot([0, 1], y)
    [(pts, _)] = polylines(f.to_svg())
    assert [py for _, py in pts] == [(BOTTOM + TOP) / 2] * 2
    c = chart([("a", [0.0, 1.0]), ("b", y)], "point")
    assert [float(e.get("cy")) for e in ET.fromstring(c.to_svg()).iter(f"{SVG}circle")] == [195.0] * 2


GRID = [[0.0, 1.0, 2.0, 1.5], [1.0, 3.0, 1.0, -1.0], [2.0, 1.0, 0.0, 0.5]]
XS, YS = [1.0, 2.0, 3.0, 4.0, 6.0], [1.0, 3.0, 2.0, 5.0, 4.5]


def drawn(name, data, keep_x=True):
    """The marks a plot kind draws (marks below, under the title "t") with
    their attributes: positions and colours; with keep_x False only the
    positions along the values."""
    f = od.Figure()
    f.title("t")
    getattr(f, name)(*data)
    out = []
    for el in marks(f.to_svg()):
        a = dict(el.attrib)
        if not keep_x:
            a = {k: v for k, v in a.items() if not k.startswith("x") and k not in ("width", "points")}
            a["ys"] = coordinates(None, [el])[1]
        out.append((el.tag, sorted(a.items())))
    return out


# Each kind drawn from data scaled by 2^k; the violin's density bandwidth is a
# fixed length in data units, so only its positions along the values compare.
SCALED_KINDS = [
    ("heatmap", lambda c: ([[v * c for v in row] for row in GRID],), True),
    ("contour_plot", lambda c: ([[v * c for v in row] for row in GRID], 6), True),
    ("violin_plot", lambda c: ([[v * c for v in YS], [v * c for v in XS]],), False),
    ("qq_plot", lambda c: ([v * c for v in YS],), True),
    ("regression_plot", lambda c: ([v * c for v in XS], [v * c for v in YS]), True),
    ("residual_plot", lambda c: ([v * c for v in XS], [v * c for v in YS]), True),
]


KIND = {kind[0]: kind for kind in SCALED_KINDS}
# The scales at which an absolute tolerance used to misjudge each kind: a
# spread below 2^-52 taken as none, or squares of the data overflowing.
SCALES = [(name, k) for name in KIND for k in (-1000, -600, -300)] + [
    (name, k) for name in ("qq_plot", "regression_plot", "residual_plot") for k in (600, 900)]


@pytest.mark.parametrize("name, k", SCALES)
def test_kinds_draw_alike_at_every_data_scale(name, k):
    _, args, keep_x = KIND[name]
    ones = drawn(name, args(1.0), keep_x)
    assert len(ones) > 2
    assert drawn(name, args(2.0 ** k), keep_x) == ones


FLAT_KINDS = [
    ("heatmap", lambda v, w: [[v, w, v], [v, v, w]]),
    ("contour_plot", lambda v, w: [[v, v, v], [v, w, v], [v, v, v]]),
    ("violin_plot", lambda v, w: [[v, w, v, v], [v, v, w]]),
    ("qq_plot", lambda v, w: [v, w, v, v]),
]


@pytest.mark.parametrize("c", [1.0, 7.0, 1e150, -1e308])
@pytest.mark.parametrize("name, data", FLAT_KINDS, ids=[p[0] for p in FLAT_KINDS])
def test_values_one_ulp_apart_draw_as_equal_values(name, data, c):
    """Values within one unit in the last place of each other do not spread,
    at every magnitude: they draw as equal values of magnitude 1 do."""
    level = math.copysign(1.0, c)
    ones = drawn(name, [data(level, level)])
    assert bool(ones) == (name != "contour_plot")  # a level field has no contour
    assert drawn(name, [data(c, math.nextafter(c, math.inf))]) == ones


# ---- sizes: a canvas must leave a plot area ----

NOT_A_SIZE = "must be a positive finite number of pixels"
NO_AREA = "leaves no room for a plot area inside the margins"


@pytest.mark.parametrize("w, h, text", [
    (-800, 600, f"invalid parameter `width`: {NOT_A_SIZE}"),
    (0, 600, f"invalid parameter `width`: {NOT_A_SIZE}"),
    (math.nan, 600, f"invalid parameter `width`: {NOT_A_SIZE}"),
    (math.inf, 600, f"invalid parameter `width`: {NOT_A_SIZE}"),
    (800, -600, f"invalid parameter `height`: {NOT_A_SIZE}"),
    (100, 600, f"invalid parameter `width`: {NO_AREA}"),
    (800, 110, f"invalid parameter `height`: {NO_AREA}"),
])
def test_figure_without_a_plot_area_is_refused(tmp_path, w, h, text):
    f = od.Figure(w, h)
    f.line_plot([0, 1], [0, 1])
    path = tmp_path / "f.svg"
    for call in (f.to_svg, f.to_terminal, lambda: f.save_svg(str(path))):
        with raises(ValueError, text, whole=True):
            call()
    assert not path.exists()


def test_smallest_figure_draws_inside_its_canvas():
    f = od.Figure(100.5, 110.5)
    f.line_plot([0, 1], [0, 1])
    doc = f.to_svg()
    assert_inside(doc, 100.5, 110.5)
    assert all(float(r.get("width")) > 0 and float(r.get("height")) > 0 for r in ET.fromstring(doc).iter(f"{SVG}rect"))


@pytest.mark.parametrize("w, h, text", [
    (80, 400, "invalid parameter `width`: must be more than 80 pixels, the margins' width"),
    (0, 400, "invalid parameter `width`: must be more than 80 pixels, the margins' width"),
    (600, 90, "invalid parameter `height`: must be more than 90 pixels, the margins' height"),
    (600, 0, "invalid parameter `height`: must be more than 90 pixels, the margins' height"),
])
def test_chart_without_a_plot_area_is_refused(w, h, text):
    c = chart([("a", [0.0, 1.0]), ("b", [0.0, 1.0])], "bar", w=w, h=h)
    for call in (c.to_svg, c._repr_svg_):
        with raises(ValueError, text, whole=True):
            call()


@pytest.mark.parametrize("mark", ["point", "line", "bar"])
def test_smallest_chart_draws_inside_its_canvas(mark):
    doc = chart([("a", [0.0, 1.0, 2.0]), ("b", [0.0, -1.0, 1.0])], mark, w=81, h=91).to_svg()
    assert_inside(doc, 81, 91)
    assert all(float(r.get("width")) >= 0 and float(r.get("height")) >= 0
               for r in ET.fromstring(doc).iter(f"{SVG}rect"))


# ---- every kind with a NaN and an infinity in its data ----

def spoiled(value, bad):
    """The argument with its second number (or its first row's second) replaced."""
    if isinstance(value, list) and value and all(isinstance(v, (int, float)) for v in value):
        out = list(value)
        out[min(1, len(out) - 1)] = bad
        return out
    if isinstance(value, list) and value and isinstance(value[0], list):
        return [spoiled(value[0], bad)] + value[1:]
    return value


def marks(doc):
    """The elements a figure's plots drew: those after the frame and the tick
    marks and labels (ticks may reach half a step past the plot area), before
    the closing title."""
    a = list(ET.fromstring(doc))

    def furniture(el):
        g = el.attrib.get
        if el.tag == f"{SVG}rect":
            return g("fill") == "none" and (g("x"), g("y"), g("width")) == ("70.00", "50.00", "700.00")
        if el.tag == f"{SVG}line":
            return (g("y1"), g("y2")) == ("540.00", "545.00") or (g("x1"), g("x2")) == ("65.00", "70.00")
        if el.tag == f"{SVG}text":
            return g("y") == "557.00" or (g("x"), g("text-anchor")) == ("61.00", "end")
        return False

    last = max(i for i, el in enumerate(a) if furniture(el))
    assert "".join(a[-1].itertext()) == "t"
    return a[last + 1:-1]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("name, args, kwargs", ALL_PLOTS)
def test_every_kind_with_a_bad_value_draws_inside_the_plot_area(name, args, kwargs, bad):
    for k in range(len(args)):
        f = od.Figure()
        f.title("t")
        getattr(f, name)(*[spoiled(a, bad) if i == k else a for i, a in enumerate(args)], **kwargs)
        doc = f.to_svg()
        assert_numbers(doc)
        xs, ys = coordinates(doc, marks(doc))
        # caps reach three pixels past the edge
        assert all(LEFT - 3 <= v <= RIGHT + 3 for v in xs) and all(TOP - 3 <= v <= BOTTOM + 3 for v in ys), \
            (k, min(xs, default=None), max(xs, default=None), min(ys, default=None), max(ys, default=None))


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("mark", ["point", "line", "bar", "area", "circle", "rule", "text"])
def test_every_chart_mark_with_bad_values_draws_inside_the_canvas(viz, mark, bad):
    base = [("a", [3.0, 1.0, 2.0, 4.0, 0.5]), ("b", [1.0, 2.5, 1.0, -0.5, 2.0]),
            ("k", [1.0, 2.0, 1.0, 2.0, 3.0]), ("s", [1.0, 3.0, 2.0, 5.0, 4.0])]
    for col in range(4):
        cols = [(n, [bad if (c == col and r == 2) else v for r, v in enumerate(vals)])
                for c, (n, vals) in enumerate(base)]
        assert_inside(viz.chart_svg(cols, mark, "a", "b", "k", "s"), 600, 400)


# ---- what a browser paints ----

def test_browser_paints_the_gap_and_a_title_with_refused_characters():
    from test_viz_render import screenshot
    f = od.Figure(400, 300)
    f.title("bad \ufffe\uffff\x01 title")
    f.line_plot([0, 1, 2, 3, 4], [0.5, 0.5, math.nan, 0.5, 0.5])
    px = screenshot(f.to_svg(), 400, 300)
    # the plot area spans x 70..370 and y 50..240: the line runs at y 145, the
    # pieces over x 70..145 and 295..370, away from the grid lines
    assert px[145][120] != (255, 255, 255) and px[145][320] != (255, 255, 255)
    assert px[145][200] == (255, 255, 255)
