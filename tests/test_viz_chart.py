"""Plotting: the declarative Chart and its own SVG writer."""
import math
import xml.etree.ElementTree as ET

import pytest

import dizidoda as od
from conftest import raises
from test_viz_render import screenshot

Chart = od.viz.Chart
EPS = 2.0 ** -52
PALETTE = ["rgb(31,119,180)", "rgb(255,127,14)", "rgb(44,160,44)", "rgb(214,39,40)", "rgb(148,103,189)",
           "rgb(140,86,75)", "rgb(227,119,194)", "rgb(127,127,127)", "rgb(188,189,34)", "rgb(23,190,207)"]


# ---- a reference writer of the document, rule by rule ----

def away(v):
    return math.copysign(math.floor(abs(v) + 0.5), v)


def f2(v):
    return f"{v:.2f}"


def label(v):
    if abs(v) < 1e9 and abs(v - away(v)) < EPS:
        return str(int(away(v)))
    return f2(v)


def ticks(lo, hi):
    if not lo < hi:
        return []
    raw = (hi - lo) / 5
    mag = 10.0 ** math.floor(math.log10(raw))
    n = raw / mag
    step = mag if n < 1.5 else 2 * mag if n < 3 else 5 * mag if n < 7 else 10 * mag
    out, v = [], math.ceil(lo / step) * step
    while v <= hi and len(out) < 22:
        out.append(away(v / step) * step)
        v = v + step
    return out


def flat(lo, hi):
    """A range no wider than a unit in the last place of its larger end."""
    return abs(hi - lo) <= EPS * max(abs(lo), abs(hi))


def domain(vals, bar, padded):
    finite = [v for v in vals if math.isfinite(v)]
    if not finite:
        return 0.0, 1.0
    lo, hi = min(finite), max(finite)
    if bar:
        lo, hi = min(lo, 0.0), max(hi, 0.0)
    if flat(lo, hi):
        pad = 1.0 if lo == 0 else 0.1 * abs(lo)
        return lo - pad, hi + pad
    if padded:
        pad = 0.05 * (hi - lo)
        return lo - pad, hi + pad
    return lo, hi


def esc(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def reference(cols, mark, x, y, color=None, size=None, title=None, w=600, h=400, x_scale="linear"):
    data = dict(reversed(cols))  # the first column of a name counts
    xs, ys = data[x], data[y]
    n = len(xs)
    bar = mark == "bar"
    x_lo, x_hi = domain(xs, bar, x_scale in ("linear", "temporal"))
    y_lo, y_hi = domain(ys, bar, True)
    pw, ph = (w - 60.0) - 20, (h - 40.0) - 50
    bottom, right = 40 + ph, 60 + pw
    tx = lambda v: 0.5 if flat(x_lo, x_hi) else (v - x_lo) / (x_hi - x_lo)  # noqa: E731
    ty = lambda v: 0.5 if flat(y_lo, y_hi) else (v - y_lo) / (y_hi - y_lo)  # noqa: E731
    pts = [(tx(a) * pw + 60, (40 + ph) - ty(b) * ph) for a, b in zip(xs, ys)]
    cats, cat_of = [], []
    for v in (data[color] if color else []):
        k = next((i for i, c in enumerate(cats) if abs(v - c) < EPS), None)
        if k is None:
            cats.append(v)
            k = len(cats) - 1
        cat_of.append(k)
    col = lambda r: PALETTE[cat_of[r] % 10] if color else PALETTE[0]  # noqa: E731
    sz = data[size] if size else None
    if sz:
        s_lo, s_hi = min(sz), max(sz)
    base = 6.0 if mark == "circle" else 4.0
    rad = lambda r: base if not sz or flat(s_lo, s_hi) else 2 + 10 * (sz[r] - s_lo) / (s_hi - s_lo)  # noqa: E731
    L = [f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {w} {h}" width="{w}" height="{h}">',
         f'  <rect x="0" y="0" width="{w}" height="{h}" fill="white"/>',
         f'  <rect x="60.00" y="40.00" width="{f2(pw)}" height="{f2(ph)}" fill="#f9f9f9" stroke="#cccccc" stroke-width="0.5"/>']
    yt, xt = ticks(y_lo, y_hi), ticks(x_lo, x_hi)
    if not flat(y_lo, y_hi):
        for t in yt:
            py = bottom - (t - y_lo) / (y_hi - y_lo) * ph
            L.append(f'  <line x1="60.00" y1="{f2(py)}" x2="{f2(right)}" y2="{f2(py)}" stroke="#e0e0e0" stroke-width="0.5"/>')
    if not flat(x_lo, x_hi):
        for t in xt:
            px = (t - x_lo) / (x_hi - x_lo) * pw + 60
            L.append(f'  <line x1="{f2(px)}" y1="40.00" x2="{f2(px)}" y2="{f2(bottom)}" stroke="#e0e0e0" stroke-width="0.5"/>')
    L.append(f'  <line x1="60.00" y1="{f2(bottom)}" x2="{f2(right)}" y2="{f2(bottom)}" stroke="black" stroke-width="1"/>')
    L.append(f'  <line x1="60.00" y1="40.00" x2="60.00" y2="{f2(bottom)}" stroke="black" stroke-width="1"/>')
    for t in xt:
        px = 60 + pw * tx(t)
        L.append(f'  <line x1="{f2(px)}" y1="{f2(bottom)}" x2="{f2(px)}" y2="{f2(bottom + 5)}" stroke="black" stroke-width="1"/>')
        L.append(f'  <text x="{f2(px)}" y="{f2(bottom + 18)}" text-anchor="middle" font-family="sans-serif" font-size="11" fill="black">{label(t)}</text>')
    for t in yt:
        py = bottom - ph * ty(t)
        L.append(f'  <line x1="55.00" y1="{f2(py)}" x2="60.00" y2="{f2(py)}" stroke="black" stroke-width="1"/>')
        L.append(f'  <text x="52.00" y="{f2(py + 4)}" text-anchor="end" font-family="sans-serif" font-size="11" fill="black">{label(t)}</text>')
    L.append(f'  <text x="{f2(60 + pw * 0.5)}" y="{f2(bottom + 40)}" text-anchor="middle" font-family="sans-serif" font-size="13" fill="black">{esc(x)}</text>')
    cy = f2(40 + ph * 0.5)
    L.append(f'  <text x="16.00" y="{cy}" text-anchor="middle" font-family="sans-serif" font-size="13" fill="black" transform="rotate(-90,16.00,{cy})">{esc(y)}</text>')
    ok = [r for r in range(n) if all(map(math.isfinite, pts[r]))]
    # stretches of two or more consecutive drawn rows
    runs, r0 = [], 0
    for r in range(n + 1):
        if r == n or r not in ok:
            if r - r0 >= 2:
                runs.append(range(r0, r))
            r0 = r + 1
    if mark in ("point", "circle"):
        L += [f'  <circle cx="{f2(pts[r][0])}" cy="{f2(pts[r][1])}" r="{f2(rad(r))}" fill="{col(r)}" opacity="0.8"/>' for r in ok]
    elif mark == "line" and runs:
        d = " ".join(("L" if i else "M") + f"{f2(pts[r][0])},{f2(pts[r][1])}" for run in runs for i, r in enumerate(run))
        L.append(f'  <path d="{d}" fill="none" stroke="{col(ok[0])}" stroke-width="2"/>')
    elif mark == "bar":
        bw = 0.8 * pw / n if n >= 2 else 0.4 * pw
        L += [f'  <rect x="{f2(pts[r][0] - bw * 0.5)}" y="{f2(pts[r][1])}" width="{f2(bw)}" height="{f2(bottom - pts[r][1])}" fill="{col(r)}" opacity="0.85" stroke="white" stroke-width="0.5"/>' for r in ok]
    elif mark == "area" and runs:
        d = " ".join(f"M{f2(pts[run[0]][0])},{f2(bottom)} " + " ".join(f"L{f2(pts[r][0])},{f2(pts[r][1])}" for r in run)
                     + f" L{f2(pts[run[-1]][0])},{f2(bottom)} Z" for run in runs)
        L.append(f'  <path d="{d}" fill="{col(ok[0])}" opacity="0.4" stroke="{col(ok[0])}" stroke-width="1.5"/>')
    elif mark == "rule":
        L += [f'  <line x1="{f2(pts[r][0])}" y1="{f2(bottom)}" x2="{f2(pts[r][0])}" y2="{f2(pts[r][1])}" stroke="{col(r)}" stroke-width="1.5"/>' for r in ok]
    elif mark == "text":
        L += [f'  <text x="{f2(pts[r][0])}" y="{f2(pts[r][1] - 4)}" text-anchor="middle" font-family="sans-serif" font-size="11" fill="{col(r)}">{label(ys[r])}</text>' for r in ok]
    if title is not None:
        L.append(f'  <text x="{f2(w * 0.5)}" y="24.00" text-anchor="middle" font-family="sans-serif" font-size="16" font-weight="bold" fill="black">{esc(title)}</text>')
    if color:
        L.append(f'  <text x="70.00" y="50.00" font-family="sans-serif" font-size="11" font-weight="bold" fill="black">{esc(color)}</text>')
        for k, v in enumerate(cats):
            yk = 66 + 18 * k
            L.append(f'  <rect x="70.00" y="{f2(yk - 10)}" width="12" height="12" fill="{PALETTE[k % 10]}"/>')
            L.append(f'  <text x="86.00" y="{f2(yk)}" font-family="sans-serif" font-size="11" fill="black">{label(v)}</text>')
    return "\n".join(L + ["</svg>", ""])


def build(cols, mark, x, y, color=None, size=None, title=None, w=None, h=None, x_scale="linear"):
    c = Chart(cols)
    getattr(c, f"mark_{mark}")()
    c.encode_x(x, x_scale)
    c.encode_y(y)
    if color:
        c.encode_color(color)
    if size:
        c.encode_size(size)
    if title is not None:
        c.title(title)
    if w is not None:
        c.width(w)
    if h is not None:
        c.height(h)
    return c


NAN = math.nan
CASES = [
    ([("a", [1.0, 2.0, 3.5, -4.0]), ("b", [3.0, 5.0, 0.25, 7.0]), ("k", [1.0, 2.0, 1.0, 3.0]),
      ("s", [1.0, 4.0, 2.0, 3.0])], "point", dict(color="k", size="s", title="A & <B> 'q'")),
    ([("a", [1.0, 2.0, 3.0]), ("b", [3.0, 5.0, 4.0])], "bar", {}),
    ([("a", [5.0]), ("b", [3.0])], "bar", {}),
    ([("a", [5.0]), ("b", [0.0])], "point", dict(w=300, h=200)),
    ([("a", [3.0, 1.0, 2.0]), ("b", [1e9, 2.5, -0.0])], "line", {}),
    ([("a", [3.0, 1.0, 2.0]), ("b", [1.0, 2.5, 0.0])], "line", dict(x_scale="LOG")),
    ([("a", [0.0, 1.0, NAN, 3.0, math.inf]), ("b", [1.0, 2.0, 3.0, NAN, 1.0])], "line", {}),
    ([("a", [0.0, 1.0, NAN, 3.0]), ("b", [1.0, 2.0, 3.0, 4.0])], "point", {}),
    ([("a", [NAN, NAN]), ("b", [1.0, 2.0])], "bar", {}),
    ([("a", list(range(11))), ("b", [0.1 * i for i in range(11)]), ("k", [float(i) for i in range(11)])],
     "point", dict(color="k", w=81, h=91)),
    ([("a", [1.0, 2.0]), ("b", [2.0, 1.0]), ("a", [9.0, 9.0]), ("x<&", [1.0, 1.0])], "point", dict(color="x<&")),
]


@pytest.mark.parametrize("cols, mark, opts", CASES)
def test_document_line_by_line(cols, mark, opts):
    x_scale = opts.get("x_scale", "linear")
    doc = build(cols, mark, cols[0][0], cols[1][0], **opts).to_svg()
    ref_opts = dict(opts, x_scale=x_scale.lower())
    if "w" in opts:
        ref_opts["w"], ref_opts["h"] = opts["w"], opts["h"]
    want = reference(cols, mark, cols[0][0], cols[1][0], **ref_opts)
    assert doc.split("\n") == want.split("\n")
    ET.fromstring(doc)


MARK_COLUMNS = [("a", [3.0, 1.0, NAN, 2.0, 4.0]), ("b", [1.0, 2.5, 1.0, -0.5, 2.0]),
                ("k", [1.0, 2.0, 1.0, 2.0, 3.0]), ("s", [1.0, 3.0, 2.0, 5.0, 4.0])]


@pytest.mark.parametrize("mark", ["point", "line", "bar", "area", "circle", "rule", "text"])
@pytest.mark.parametrize("rows", [1, 2, 5])
def test_every_mark_kind(viz, mark, rows):
    cols = [(name, vals[:rows]) for name, vals in MARK_COLUMNS]
    doc = viz.chart_svg(cols, mark, "a", "b", "k", "s")
    assert doc.split("\n") == reference(cols, mark, "a", "b", color="k", size="s").split("\n")
    ET.fromstring(doc)


def test_default_geometry_and_repr():
    c = build([("a", [1.0, 2.0]), ("b", [1.0, 2.0])], "point", "a", "b")
    doc = c.to_svg()
    assert doc == c._repr_svg_()
    assert 'viewBox="0 0 600 400"' in doc.split("\n")[0]
    assert '  <rect x="60.00" y="40.00" width="520.00" height="310.00" fill="#f9f9f9"' in doc
    assert '  <line x1="60.00" y1="350.00" x2="580.00" y2="350.00" stroke="black"' in doc
    assert repr(c) == "Chart(...)" and repr(Chart([])) == "Chart(...)"
    assert c.mark_line() is None and c.title("t") is None and c.width(10) is None


@pytest.mark.parametrize("cols, enc, text", [
    ([], ("a", "b"), "input data is empty"),
    ([("a", [1.0])], (None, None), "invalid parameter `x`: x encoding is required"),
    ([("a", [1.0])], (None, "a"), "invalid parameter `x`: x encoding is required"),
    ([("a", [1.0])], ("a", None), "invalid parameter `y`: y encoding is required"),
    ([("a", [1.0, 2.0, 3.0]), ("b", [4.0, 5.0])], ("a", "b"), "render error: field 'b' not found in data row"),
    ([("a", [1.0])], ("a", "zz"), "render error: field 'zz' not found in data row"),
])
def test_render_errors(tmp_path, cols, enc, text):
    c = Chart(cols)
    if enc[0]:
        c.encode_x(enc[0])
    if enc[1]:
        c.encode_y(enc[1])
    path = tmp_path / "c.svg"
    for call in (c.to_svg, c._repr_svg_, lambda: c.save_svg(str(path))):
        with raises(ValueError, text, whole=True):
            call()
    assert not path.exists()


def test_longer_column_is_cut_and_colour_lookup_fails_on_a_short_one():
    c = build([("a", [1.0, 2.0, 3.0]), ("b", [4.0, 5.0, 6.0, 7.0]), ("k", [1.0])], "point", "a", "b")
    assert c.to_svg().count("<circle") == 3
    c.encode_color("k")
    with raises(ValueError, "render error: field 'k' not found in data row", whole=True):
        c.to_svg()


def test_save_svg(tmp_path):
    c = build([("a", [1.0, 2.0]), ("b", [1.0, 2.0])], "point", "a", "b")
    path = tmp_path / "c.svg"
    path.write_text("x" * 10000)
    assert c.save_svg(str(path)) is None
    assert path.read_text() == c.to_svg()
    with raises(OSError, "No such file or directory"):
        c.save_svg(str(tmp_path / "missing" / "c.svg"))


@pytest.mark.parametrize("columns, exc, text", [
    ("ab", TypeError, "argument 'columns': Can't extract `str` to `Vec`"),
    ([["a", [1.0]]], TypeError, "argument 'columns'"),
    ([("a", "xy")], TypeError, "argument 'columns'"),
    ([("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
])
def test_column_conversion(columns, exc, text):
    with raises(exc, text):
        Chart(columns)


@pytest.mark.parametrize("call", [lambda c: c.width(-1), lambda c: c.height(2 ** 64)])
def test_sizes_are_unsigned(call):
    with raises(OverflowError):
        call(Chart([]))


def test_browser_paints_a_coloured_scatter_with_legend():
    xs, ys, ks = [1.0, 2.0, 3.0], [1.0, 3.0, 2.0], [0.0, 1.0, 2.0]
    c = build([("x", xs), ("y", ys), ("k", ks), ("s", [5.0, 5.0, 5.0])], "point", "x", "y", color="k", size="s")
    doc = c.to_svg()
    px = screenshot(doc, 600, 400)
    want = [tuple(int(v) for v in p[4:-1].split(",")) for p in PALETTE[:3]]
    for k, (a, b) in enumerate(zip(xs, ys)):
        tx, ty = (a - 0.9) / 2.2, (b - 0.9) / 2.2
        cx, cy = round(60 + 520 * tx), round(350 - 310 * ty)
        got = px[cy][cx]
        # the marks are drawn at opacity 0.8 over the #f9f9f9 plot area
        assert all(abs(g - (0.8 * w + 0.2 * 249)) <= 3 for g, w in zip(got, want[k])), (k, got)
    for k in range(3):
        assert px[66 + 18 * k - 4][76] == want[k]       # legend swatch
    assert px[5][5] == (255, 255, 255)
