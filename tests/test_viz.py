"""The Python plotting API: the Figure class (records, settings, SVG and
terminal output, the matplotlib script) and the viz submodule's functions."""
import math
import os
import xml.etree.ElementTree as ET

import pytest

import dizidoda as od
from dizidoda import _native
from conftest import raises

SVG = "{http://www.w3.org/2000/svg}"
FIRST = "rgb(31,119,180)"
DATA = [[1.0, 2.0, 4.0], [2.0, 3.5, 1.0], [0.5, 1.0, 3.0]]

# One call per plot method, with what the script writes for it.
ALL_PLOTS = [
    ("line_plot", ([1, 2, 3], [4, 5, 6]), {"label": "l", "color": "ff0000", "width": 2}),
    ("scatter_plot", ([1, 2, 3], [3, 1, 2]), {"size": 5}),
    ("bar_plot", (["a", "b"], [3, 4]), {"label": "bars"}),
    ("histogram", ([1, 2, 2, 3, 3, 3],), {"bins": 3}),
    ("boxplot", (DATA,), {"labels": ["a", "b", "c"]}),
    ("violin_plot", (DATA,), {}),
    ("heatmap", (DATA,), {"show_values": True}),
    ("pie_chart", ([1, 2, 3],), {"labels": ["x", "y", "z"]}),
    ("area_plot", ([1, 2, 3], [2, 1, 2]), {}),
    ("error_bar_plot", ([1, 2], [3, 4], [0.5, 0.5], [1, 1]), {"label": "e"}),
    ("contour_plot", (DATA,), {"n_levels": 4}),
    ("polar_plot", (["a", "b", "c"], [1, 2, 3]), {"label": "p"}),
    ("regression_plot", ([1, 2, 3, 4], [1, 3, 2, 5]), {}),
    ("residual_plot", ([1, 2, 3, 4], [1, 3, 2, 5]), {}),
    ("qq_plot", ([0.3, -1.2, 0.8, 2.0],), {}),
    ("correlation_heatmap", ([[1, 0.5], [0.5, 1]],), {"labels": ["u", "v"]}),
    ("confidence_band", ([1, 2, 3], [0, 1, 0], [2, 3, 2]), {"label": "band"}),
]


def figure_with(name, args, kwargs, **size):
    f = od.Figure(**size)
    getattr(f, name)(*args, **kwargs)
    return f


def svg_tree(f):
    return ET.fromstring(f.to_svg())


def count(f):
    return int(repr(f).split("=")[1].split(",")[0])


# ---- the module ----

def test_submodule_and_top_level_share_one_class():
    assert od.Figure is od.viz.Figure is _native.Figure
    names = _native.__all__
    assert names.index("Figure") < names.index("linalg") and names[-1] == "viz"
    functions = ["regplot", "residplot", "qqplot", "corrplot"]
    assert od.viz.__all__[0] == "Figure" and [n for n in od.viz.__all__ if n in functions] == functions


def test_methods_in_class_order():
    methods = [n for n in vars(od.Figure) if not n.startswith("_")]
    assert methods == [p[0] for p in ALL_PLOTS] + ["title", "x_label", "y_label", "grid", "theme", "to_svg",
                                                    "save_svg", "to_terminal", "to_matplotlib_script"]


@pytest.mark.parametrize("make, plots, text", [
    (lambda: od.Figure(), 0, "Figure(plots=0, 800x600)"),
    (lambda: od.Figure(1024.5, 600), 2, "Figure(plots=2, 1024.5x600)"),
    (lambda: od.Figure(width=math.nan, height=-math.inf), 0, "Figure(plots=0, NaNx-inf)"),
    (lambda: od.Figure(1e20, 0.1), 1, "Figure(plots=1, 100000000000000000000x0.1)"),
])
def test_repr(make, plots, text):
    f = make()
    for _ in range(plots):
        f.qq_plot([1])
    assert repr(f) == text


@pytest.mark.parametrize("call, exc, text", [
    (lambda f: f.line_plot([1, 2, 3], "abc"), TypeError, "argument 'y': Can't extract `str` to `Vec`"),
    (lambda f: f.line_plot(5, [1]), TypeError, "argument 'x': 'int' object cannot be converted to 'Sequence'"),
    (lambda f: f.scatter_plot([1], ["a"]), TypeError, "argument 'y': "),
    (lambda f: f.histogram([1], bins=-1), OverflowError, None),
    (lambda f: f.contour_plot([[1]], n_levels=None), TypeError, "argument 'n_levels': "),
    (lambda f: f.boxplot([[1], "ab"]), TypeError, "argument 'datasets': Can't extract `str` to `Vec`"),
    (lambda f: f.pie_chart([1], labels=[1]), TypeError, "argument 'labels': "),
    (lambda f: f.heatmap([[1]], show_values=1), TypeError, "argument 'show_values': "),
    (lambda f: f.line_plot([1], [1], color="red"), ValueError,
     "invalid parameter `color`: expected 6 or 8 hex digits"),
    (lambda f: f.area_plot([1], [1], color="#12345"), ValueError,
     "invalid parameter `color`: expected 6 or 8 hex digits"),
    (lambda f: f.scatter_plot([1], [1], color="#gg0000"), ValueError, "invalid parameter `color`: invalid hex color string"),
    (lambda f: f.bar_plot(["a"], [1], color="blue"), ValueError, "invalid parameter `color`: "),
    (lambda f: f.histogram([1], color="#1234567"), ValueError, "invalid parameter `color`: "),
    (lambda f: f.line_plot([1], [1], label=3), TypeError, "argument 'label': "),
])
def test_refused_arguments_store_nothing(call, exc, text):
    f = od.Figure()
    with raises(exc, text):
        call(f)
    assert count(f) == 0


@pytest.mark.parametrize("call, exc, text", [
    (lambda f: f.title(5), TypeError, "argument 't': "),
    (lambda f: f.grid(1), TypeError, "argument 'on': "),
    (lambda f: f.theme(None), TypeError, "argument 'name': "),
    (lambda f: f.save_svg(3), TypeError, "argument 'path': "),
    (lambda f: od.viz.corrplot([[1.0, 0.5], [0.5, 1.0]], labels="ab"), TypeError,
     "argument 'labels': Can't extract `str` to `Vec`"),
    (lambda f: od.viz.regplot([1], [2], show_ci=None), TypeError, "argument 'show_ci': "),
])
def test_refused_setting_and_function_arguments(call, exc, text):
    with raises(exc, text):
        call(od.Figure())


@pytest.mark.parametrize("kind, text", [
    ("empty", "input data is empty"),
    ("dimension", "dimension mismatch: expected 3, got 2"),
    ("parameter", "invalid parameter `x`: x encoding is required"),
    ("render", "render error: field 'a' not found in data row"),
    ("io", "I/O error: No such file or directory (os error 2)"),
    ("frames", "animation has no frames"),
    ("latex", "LaTeX parse error: unclosed brace"),
    ("core", "core error: invalid shape [3, 4, 1]: shape product does not match data length"),
])
def test_plotting_errors_reach_python_as_value_errors(viz, kind, text):
    with raises(ValueError, text, whole=True):
        viz.viz_error(kind)


# ---- SVG and terminal output ----

@pytest.mark.parametrize("name, args, kwargs", ALL_PLOTS)
def test_every_kind_renders_valid_svg(name, args, kwargs):
    f = figure_with(name, args, kwargs)
    root = svg_tree(f)
    assert root.tag == SVG + "svg" and root.get("width") == "800"
    rows = f.to_terminal().split("\n")
    assert len(rows) >= 24 and all(len(r) == 80 for r in rows[:24])


def test_empty_figure_renders_its_axes():
    f = od.Figure()
    f.title("Title")
    f.x_label("x")
    f.y_label("y")
    texts = [t.text for t in svg_tree(f).iter(SVG + "text")]
    assert {"Title", "x", "y", "0", "1"} <= set(texts)


def stroke_colours(f, tag):
    return [e.get("stroke") for e in svg_tree(f).iter(SVG + tag)]


def test_line_colours_do_not_follow_the_palette():
    f = od.Figure()
    f.line_plot([0, 1], [0, 1])
    f.line_plot([0, 1], [1, 0])
    f.line_plot([0, 1], [1, 1], color="#ff000080")
    f.line_plot([0, 1], [0, 0], color="00FF00")
    assert stroke_colours(f, "polyline") == [FIRST, FIRST, "rgba(255,0,0,0.502)", "rgb(0,255,0)"]


@pytest.mark.parametrize("name, background", [
    (None, "rgb(255,255,255)"), ("light", "rgb(255,255,255)"), ("dark", "rgb(32,32,32)"),
    ("Dark", "rgb(255,255,255)"), ("light ", "rgb(255,255,255)"),
])
def test_theme_by_exact_name(name, background):
    f = od.Figure()
    if name is not None:
        f.theme(name)
    assert next(svg_tree(f).iter(SVG + "rect")).get("fill") == background


def test_settings_apply_at_every_output():
    f = od.Figure(400, 300)
    f.line_plot([0, 1], [0, 1])
    grid_lines = lambda: sum(1 for c in stroke_colours(f, "line") if c == "rgb(211,211,211)")
    with_grid = grid_lines()
    f.grid(False)
    assert with_grid > 0 and grid_lines() == 0
    f.grid(True)
    assert grid_lines() == with_grid
    f.title("first")
    f.title("second")
    texts = [t.text for t in svg_tree(f).iter(SVG + "text")]
    assert "second" in texts and "first" not in texts
    assert f.to_svg() == f.to_svg()


def test_save_svg_writes_the_document(tmp_path):
    f = figure_with(*ALL_PLOTS[6])
    path = tmp_path / "fig.svg"
    f.save_svg(str(path))
    assert path.read_text() == f.to_svg()
    with raises(ValueError, "I/O error: "):
        f.save_svg(str(tmp_path / "missing" / "fig.svg"))


@pytest.mark.parametrize("n_levels", [10 ** 12, 10 ** 18, 2 ** 63 - 1])
def test_contour_with_too_many_levels_fails_fast(n_levels):
    f = od.Figure()
    f.contour_plot([[0, 1], [2, 3]], n_levels=n_levels)
    with raises(MemoryError, "a contour drawing of "):
        f.to_svg()


# ---- statistical functions ----

@pytest.mark.parametrize("call, method, args", [
    (lambda: od.viz.regplot([1, 2, 3], [1, 2]), "regression_plot", ([1, 2, 3], [1, 2])),
    (lambda: od.viz.regplot([1, 2, 3], [2, 1, 3], show_ci=False), "regression_plot", ([1, 2, 3], [2, 1, 3], False)),
    (lambda: od.viz.residplot([1, 2, 3], [2, 1, 3]), "residual_plot", ([1, 2, 3], [2, 1, 3])),
    (lambda: od.viz.qqplot([]), "qq_plot", ([],)),
    (lambda: od.viz.corrplot([[1.0, 0.5], [0.5, 1.0]], labels=None), "correlation_heatmap",
     ([[1.0, 0.5], [0.5, 1.0]],)),
])
def test_functions_return_one_plot_figures(call, method, args):
    f = call()
    assert type(f) is od.Figure and repr(f) == "Figure(plots=1, 800x600)"
    same = od.Figure()
    getattr(same, method)(*args)
    assert f.to_svg() == same.to_svg() and f.to_matplotlib_script() == same.to_matplotlib_script()
    g = call()
    g.title("only g")
    g.line_plot([0], [0])
    assert repr(f) == "Figure(plots=1, 800x600)" and "only g" not in f.to_svg()


# ---- the matplotlib script ----

def test_script_example():
    f = od.Figure()
    f.line_plot([1, 2, 3], [4, 5, 6], label="a")
    f.title("T")
    f.grid(True)
    assert f.to_matplotlib_script().split("\n") == [
        "import matplotlib.pyplot as plt", "", "fig, ax = plt.subplots(figsize=(8, 6))",
        'ax.plot([1.0, 2.0, 3.0], [4.0, 5.0, 6.0], label="a")', 'ax.set_title("T")', "ax.grid(True)",
        "ax.legend()", "plt.tight_layout()", "plt.show()"]


def test_script_of_an_empty_figure():
    assert od.Figure().to_matplotlib_script() == (
        "import matplotlib.pyplot as plt\n\nfig, ax = plt.subplots(figsize=(8, 6))\nplt.tight_layout()\nplt.show()")
    assert "figsize=(10, 7.5)" in od.Figure(width=1000, height=750).to_matplotlib_script()


@pytest.mark.parametrize("name, args, kwargs, line", [
    ("line_plot", ([0.00001, 1e16, 3], [-3, 0, -0.0]), {"width": 2},
     "ax.plot([1e-5, 1e16, 3.0], [-3.0, 0.0, -0.0], linewidth=2)"),
    ("histogram", ([1, 2],), {"bins": 7}, "ax.hist([1.0, 2.0], bins=7)"),
    ("histogram", ([1],), {}, "ax.hist([1.0], bins=20)"),
    ("contour_plot", ([[1, 2], [3]],), {}, "ax.contour([[1.0, 2.0], [3.0]], levels=10)"),
    ("line_plot", ([1], [2]), {"label": 'say "hi"\nit\'s'}, 'ax.plot([1.0], [2.0], label="say \\"hi\\"\\nit\'s")'),
    ("line_plot", ([math.nan, math.inf], [-math.inf, 1]), {},
     "ax.plot([float('nan'), float('inf')], [-float('inf'), 1.0])"),
    ("scatter_plot", ([1], [1]), {"color": "ff0000", "size": math.nan},
     'ax.scatter([1.0], [1.0], color="#ff0000", s=float(\'nan\'))'),
    ("bar_plot", (["a\x01", "e\u0301"], [1, 2]), {"label": "\x00\x31\x00"},
     'ax.bar(["a\\x01", "e\u0301"], [1.0, 2.0], label="\\x001\\0")'),
    ("pie_chart", ([1, 2],), {}, "ax.pie([1.0, 2.0])"),
    ("error_bar_plot", ([1], [2], [0.5], [1]), {}, "ax.errorbar([1.0], [2.0], yerr=[[0.5], [1.0]])"),
    ("confidence_band", ([1], [0], [2]), {}, "ax.fill_between([1.0], [0.0], [2.0], alpha=0.3)"),
    ("heatmap", ([[1]],), {"x_labels": ["a"], "show_values": True}, "ax.imshow([[1.0]], aspect='auto')"),
    ("correlation_heatmap", ([[1]],), {}, "ax.imshow([[1.0]], cmap='coolwarm', aspect='auto')"),
])
def test_script_lines(name, args, kwargs, line):
    lines = figure_with(name, args, kwargs).to_matplotlib_script().split("\n")
    assert lines[3] == line


def test_script_legend_and_repeated_imports():
    f = od.Figure()
    f.polar_plot(["a", "b"], [1, 2], label="only polar")
    f.qq_plot([1, 2])
    f.qq_plot([3, 4])
    lines = f.to_matplotlib_script().split("\n")
    assert lines.count("from scipy import stats") == 2 and "ax.legend()" not in lines
    assert "# Polar plot (use plt.subplot(projection='polar'))" in lines


def run_script(script):
    """Runs a script under the Agg backend with show() disabled; returns its axes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = []
    original = plt.show
    plt.show = lambda *a, **k: shown.append(True)
    try:
        scope = {}
        exec(compile(script, "<figure script>", "exec"), scope)
    finally:
        plt.show = original
    assert shown == [True]
    ax = scope["ax"]
    plt.close(scope["fig"])
    return ax


@pytest.mark.parametrize("name, args, kwargs", ALL_PLOTS)
def test_every_script_runs(name, args, kwargs):
    run_script(figure_with(name, args, kwargs).to_matplotlib_script())


@pytest.mark.filterwarnings("ignore:Glyph")  # the title holds a control character
def test_script_axes_match_the_data():
    import numpy as np
    f = od.Figure(640, 480)
    x, y = [1, 2, math.nan, 4], [4.5, math.inf, 6, -1e-7]
    title = "t\x07 \u00e9\u0301 \"q\" \\ \u2028 end"
    f.line_plot(x, y, label="l", color="1f77b4", width=2.5)
    f.bar_plot(["a", "b", "c"], [3, 1, 2])
    f.histogram([1, 2, 2, 3, 3, 3], bins=4)
    f.title(title)
    f.x_label("x")
    f.grid(False)
    ax = run_script(f.to_matplotlib_script())
    np.testing.assert_array_equal(ax.lines[0].get_xydata(), np.column_stack([x, y]))
    assert ax.lines[0].get_linewidth() == 2.5 and ax.lines[0].get_color() == "#1f77b4"
    assert len(ax.patches) == 3 + 4
    assert [p.get_height() for p in ax.patches[3:]] == list(np.histogram([1, 2, 2, 3, 3, 3], 4)[0])
    assert ax.get_title() == title and ax.get_xlabel() == "x"
    assert ax.figure.get_size_inches().tolist() == [6.4, 4.8]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["l"]


def test_qq_script_draws_the_probability_plot():
    import numpy as np
    from scipy import stats
    data = [0.3, -1.2, 0.8, 2.0, 0.1]
    ax = run_script(od.viz.qqplot(data).to_matplotlib_script())
    (osm, osr), _ = stats.probplot(data)
    np.testing.assert_allclose(ax.lines[0].get_xydata(), np.column_stack([osm, osr]))


# ---- in the browser ----

from test_viz_render import screenshot  # noqa: E402


def test_browser_paints_pie_and_heatmap():
    pie = od.Figure(400, 300)
    pie.pie_chart([1, 1])
    pie.theme("dark")
    px = screenshot(pie.to_svg(), 400, 300)
    # The plot area is (70, 50, 300, 190): the first slice is the right half.
    assert px[145][270] == (31, 119, 180) and px[145][170] == (255, 127, 14)
    assert px[5][5] == (32, 32, 32)
    heat = od.Figure(400, 300)
    heat.heatmap([[0, 1]])
    px = screenshot(heat.to_svg(), 400, 300)
    assert px[145][100] == (68, 1, 84) and px[145][340] == (253, 231, 37)
