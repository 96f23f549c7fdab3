"""Plotting: colours, colour maps, themes, scales and ticks, tick labels, label markup."""
import math

import pytest

from conftest import raises

PALETTE_HEX = ["1f77b4", "ff7f0e", "2ca02c", "d62728", "9467bd",
               "8c564b", "e377c2", "7f7f7f", "bcbd22", "17becf"]


def rgb(hex6, a=255):
    return (int(hex6[0:2], 16), int(hex6[2:4], 16), int(hex6[4:6], 16), a)


# ---- colours ----

@pytest.mark.parametrize("text, colour", [
    ("#1f77b4", (31, 119, 180, 255)),
    ("1f77b4", (31, 119, 180, 255)),
    ("#1F77B4", (31, 119, 180, 255)),
    ("#1f77b480", (31, 119, 180, 128)),
    ("+f+f+f", (15, 15, 15, 255)),
])
def test_from_hex(viz, text, colour):
    assert viz.from_hex(text) == colour


@pytest.mark.parametrize("text, reason", [
    ("##1f77b4", "expected 6 or 8 hex digits"),
    ("", "expected 6 or 8 hex digits"),
    ("#", "expected 6 or 8 hex digits"),
    ("#abc", "expected 6 or 8 hex digits"),
    ("#gg0000", "invalid hex color string"),
    ("-10000", "invalid hex color string"),
    ("ééé", "invalid hex color string"),
])
def test_from_hex_refuses(viz, text, reason):
    with raises(ValueError, f"invalid parameter `hex`: {reason}", whole=True):
        viz.from_hex(text)


@pytest.mark.parametrize("colour, text", [
    ((31, 119, 180, 255), "rgb(31,119,180)"),
    ((31, 119, 180, 128), "rgba(31,119,180,0.502)"),
    ((31, 119, 180, 0), "rgba(31,119,180,0.000)"),
    ((0, 0, 0, 1), "rgba(0,0,0,0.004)"),
])
def test_svg_color(viz, colour, text):
    assert viz.svg_color(colour) == text


def test_svg_color_alpha_is_the_rounded_fraction_for_every_byte(viz):
    for a in range(255):
        assert viz.svg_color((1, 2, 3, a)) == f"rgba(1,2,3,{a / 255:.3f})"


def test_default_palette(viz):
    assert viz.palette() == [rgb(h) for h in PALETTE_HEX]


def test_named_colour_maps(viz):
    assert viz.colormap("sequential") == [rgb(h) for h in [
        "440154", "482475", "38588c", "27828e", "1f9e89", "4ec36b", "a3db3a", "fde725"]]
    assert viz.colormap("diverging") == [rgb(h) for h in [
        "3b4cc0", "7c9fe6", "c4d2f0", "ebebeb", "f0c4b3", "dd846d", "b40426"]]


def reference_sample(stops, t):
    """Linear between evenly spread stops, halves rounded away from zero."""
    n = len(stops)
    if n == 1:
        return stops[0]
    t = min(max(t, 0.0), 1.0)
    s = t * (n - 1)
    i = min(int(math.floor(s)), n - 2)
    f = min(max(s - i, 0.0), 1.0)
    return tuple(min(255, max(0, int(math.floor(a * (1 - f) + b * f + 0.5))))
                 for a, b in zip(stops[i], stops[i + 1]))


def test_sample_example(viz):
    assert viz.sample(viz.colormap("sequential"), 0.5) == (35, 144, 140, 255)


@pytest.mark.parametrize("name", ["sequential", "diverging"])
def test_sample_matches_a_reference(viz, name):
    stops = viz.colormap(name)
    for k in range(-20, 121):
        t = k / 100
        assert viz.sample(stops, t) == reference_sample(stops, t), t
    assert viz.sample(stops, -3) == stops[0]
    assert viz.sample(stops, 7) == stops[-1]


def test_sample_nan_and_single_stop(viz):
    assert viz.sample(viz.colormap("sequential"), math.nan) == (0, 0, 0, 0)
    one = [(9, 8, 7, 6)]
    for t in (math.nan, -1.0, 0.3, 5.0):
        assert viz.sample(one, t) == (9, 8, 7, 6)
    # Alpha mixes like the other channels.
    assert viz.sample([(0, 0, 0, 0), (255, 255, 255, 255)], 0.5) == (128, 128, 128, 128)


# ---- themes ----

@pytest.mark.parametrize("name, font, background, foreground, grid", [
    ("light", (0, 0, 0, 255), (255, 255, 255, 255), (0, 0, 0, 255), (211, 211, 211, 255)),
    ("dark", (220, 220, 220, 255), (32, 32, 32, 255), (220, 220, 220, 255), (64, 64, 64, 255)),
])
def test_themes(viz, name, font, background, foreground, grid):
    t = viz.theme(name)
    assert t["palette"] == [rgb(h) for h in PALETTE_HEX]
    assert t["font"] == ("sans-serif", 12.0, font, False, False)
    assert t["grid_width"] == 0.5
    assert (t["background"], t["foreground"], t["grid_color"]) == (background, foreground, grid)


# ---- scale and ticks ----

@pytest.mark.parametrize("count, lo, hi, ticks", [
    (8, 0, 10, [float(v) for v in range(11)]),
    (6, 0, 1, [0, 0.2, 0.4, 3 * 0.2, 0.8, 1]),
    (6, 0.5, 99.3, [0, 20, 40, 60, 80, 100]),
    (8, -3.7, 2.2, [-4, -3, -2, -1, 0, 1, 2]),
    (3, 0, 100, [0, 50, 100]),
    (1, 0, 1, [0, 1]),
    (6, 5, 5, []),
    (6, 5, 4, []),
    (0, 0, 1, []),
    (6, math.nan, 1, []),
    (6, 0, math.inf, []),
    (6, -1e308, 1e308, []),
])
def test_nice_ticks(viz, count, lo, hi, ticks):
    assert viz.nice_ticks(count, lo, hi) == ticks


def test_nice_ticks_cap_and_tiny_ranges(viz):
    # At most 4 * count + 2 values, whatever the range.
    for count in (1, 2, 3, 7):
        for lo, hi in ((0, 1), (-13.3, 7.1), (1e-9, 2e-9), (1e15, 1e15 + 3)):
            ticks = viz.nice_ticks(count, lo, hi)
            assert 0 < len(ticks) <= 4 * count + 2
            assert ticks == sorted(ticks)
    # A span at the float's resolution still ends.
    assert len(viz.nice_ticks(6, 1.0, 1.0 + 2 ** -52)) <= 26
    with raises(MemoryError):
        viz.nice_ticks(2 ** 62, 0.0, 1.0)


@pytest.mark.parametrize("lo, hi, v, t", [
    (0, 10, 2.5, 0.25),
    (10, 0, 2.5, 0.75),
    (3, 3, 100, 0.5),
    (3, 3 + 1e-17, -7, 0.5),
])
def test_linear_scale_transform(viz, lo, hi, v, t):
    assert viz.linear(lo, hi, v)[0] == t


def test_linear_scale_inverse(viz):
    assert viz.linear(0, 10, 0.25)[1] == 2.5
    assert viz.linear(4, 4, 0.9)[1] == 4


# ---- tick labels ----

@pytest.mark.parametrize("v, text", [
    (0.0, "0"), (-0.0, "0"), (1000000.0, "1.00e6"), (999999.5, "999999.5"),
    (0.0009, "9.00e-4"), (0.004, "0"), (0.005, "0.01"), (-3.0, "-3"), (2.5, "2.5"),
    (1234567.0, "1.23e6"), (0.0005, "5.00e-4"), (-2500000.0, "-2.50e6"),
    (0.5, "0.5"), (0.25, "0.25"), (10.5, "10.5"), (99.999, "100"), (0.001, "0"),
    (2.9999999999, "3"), (0.125, "0.12"), (0.375, "0.38"), (1e300, "1.00e300"), (-1e-300, "-1.00e-300"),
    (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"),
])
def test_format_tick(viz, v, text):
    assert viz.format_tick(v) == text


# ---- label markup ----

@pytest.mark.parametrize("text, segments", [
    ("x = $\\alpha^2$ m", [("plain", "x = "), ("symbol", "α"), ("sup", "2"), ("plain", " m")]),
    ("$a b$", [("italic", "ab")]),
    ("$x_{ij}+1$", [("italic", "x"), ("sub", "ij"), ("italic", "+1")]),
    ("$\\frac{a+b}{c}$", [("frac", "a+b", "c")]),
    ("$\\frac12$", [("frac", "1", "2")]),
    ("$\\frac {a} {b}$", [("frac", "a", "b")]),
    ("$\\foo$", [("italic", "\\foo")]),
    ("$\\alpha2$", [("symbol", "α"), ("italic", "2")]),
    ("$\\,x$", [("italic", "\\"), ("italic", ",x")]),
    ("$x^$", [("italic", "x"), ("sup", "")]),
    ("$x^{a{b}c}$", [("italic", "x"), ("sup", "a{b}c")]),
    ("$x^{ab$", [("italic", "x"), ("sup", "ab")]),
    ("$x^{\\alpha}$", [("italic", "x"), ("sup", "\\alpha")]),
    ("cost $5", [("plain", "cost "), ("plain", "$5")]),
    ("$a$ and $b", [("italic", "a"), ("plain", " and "), ("plain", "$b")]),
    ("$$", []),
    ("$$x", [("plain", "x")]),
    ("$é^é$", [("italic", "é"), ("sup", "é")]),
    ("$\\Omega \\pm \\infty \\degree$", [("symbol", "Ω"), ("symbol", "±"), ("symbol", "∞"), ("symbol", "°")]),
    ("", []),
])
def test_latex_segments(viz, text, segments):
    assert viz.latex(text) == segments


SYMBOLS = {
    "alpha": 945, "beta": 946, "gamma": 947, "delta": 948, "epsilon": 949, "zeta": 950, "eta": 951,
    "theta": 952, "iota": 953, "kappa": 954, "lambda": 955, "mu": 956, "nu": 957, "xi": 958, "pi": 960,
    "rho": 961, "sigma": 963, "tau": 964, "upsilon": 965, "phi": 966, "chi": 967, "psi": 968, "omega": 969,
    "Alpha": 913, "Beta": 914, "Gamma": 915, "Delta": 916, "Epsilon": 917, "Theta": 920, "Lambda": 923,
    "Pi": 928, "Sigma": 931, "Phi": 934, "Psi": 936, "Omega": 937, "pm": 177, "mp": 8723, "times": 215,
    "div": 247, "cdot": 8901, "leq": 8804, "geq": 8805, "neq": 8800, "approx": 8776, "in": 8712,
    "sum": 8721, "prod": 8719, "int": 8747, "sqrt": 8730, "partial": 8706, "nabla": 8711, "infty": 8734,
    "forall": 8704, "exists": 8707, "leftarrow": 8592, "rightarrow": 8594, "degree": 176,
}


def test_latex_command_table(viz):
    assert len(SYMBOLS) == 57
    for name, code in SYMBOLS.items():
        assert viz.latex("$\\" + name + "$") == [("symbol", chr(code))], name
    # Case matters and only whole names count.
    assert viz.latex("$\\ALPHA$") == [("italic", "\\ALPHA")]
    assert viz.latex("$\\alphax$") == [("italic", "\\alphax")]


@pytest.mark.parametrize("text, has", [
    ("$x$", True), ("$$", True), ("a$b$", True), ("cost $5", False), ("", False), ("no math", False),
])
def test_contains_math(viz, text, has):
    assert viz.contains_math(text) is has
