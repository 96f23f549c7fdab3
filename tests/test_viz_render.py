"""Plotting: the SVG and Braille terminal renderers."""
import math
import os
import random
import shutil
import struct
import subprocess
import tempfile
import xml.etree.ElementTree as ET
import zlib

import pytest

from helpers import missing

NS = "http://www.w3.org/2000/svg"
HEAD = f'<svg xmlns="{NS}" viewBox="0 0 800 600" width="800" height="600">'
BLACK = (0, 0, 0, 255)
RED = (255, 0, 0, 255)
STROKE = (BLACK, 1.0, None)
STYLE = ("sans-serif", 12.0, BLACK, False, False)


def body(viz, elements, w=800, h=600):
    """The element lines of a document (head and closing line checked and cut)."""
    doc = viz.svg(elements, w, h)
    ET.fromstring(doc)
    lines = doc.split("\n")
    assert lines[-1] == "" and lines[-2] == "</svg>"
    return lines[1:-2]


# ---- SVG ----

def test_empty_list_is_head_and_closing_line(viz):
    assert viz.svg([], 800, 600) == HEAD + "\n</svg>\n"
    assert viz.svg([], 612.5, 0.1).startswith(
        f'<svg xmlns="{NS}" viewBox="0 0 612.5 0.1" width="612.5" height="0.1">')


@pytest.mark.parametrize("element, text", [
    (("rect", 0, 0, 800, 600, (255, 255, 255, 255), None),
     '<rect x="0.00" y="0.00" width="800.00" height="600.00" fill="rgb(255,255,255)"/>'),
    (("rect", 1, 2, 3, 4, None, None), '<rect x="1.00" y="2.00" width="3.00" height="4.00" fill="none"/>'),
    (("rect", 1, 2, 3, 4, (1, 2, 3, 128), ((9, 9, 9, 0), 0.5, [4, 2])),
     '<rect x="1.00" y="2.00" width="3.00" height="4.00" fill="rgba(1,2,3,0.502)" '
     'stroke="rgba(9,9,9,0.000)" stroke-width="0.50" stroke-dasharray="4.0,2.0"/>'),
    (("line", -1.005, 0.125, 0.375, 2.675, ((1, 2, 3, 255), 1.5, None)),
     '<line x1="-1.00" y1="0.12" x2="0.38" y2="2.67" stroke="rgb(1,2,3)" stroke-width="1.50"/>'),
    (("line", 0, 0, 1, 1, (BLACK, 2, [])),
     '<line x1="0.00" y1="0.00" x2="1.00" y2="1.00" stroke="rgb(0,0,0)" stroke-width="2.00" stroke-dasharray=""/>'),
    (("circle", 5, 6, 7, RED, None), '<circle cx="5.00" cy="6.00" r="7.00" fill="rgb(255,0,0)"/>'),
    (("circle", 5, 6, 7, None, STROKE),
     '<circle cx="5.00" cy="6.00" r="7.00" fill="none" stroke="rgb(0,0,0)" stroke-width="1.00"/>'),
    (("polyline", [(0, 1), (2.5, 3)], STROKE, None),
     '<polyline points="0.00,1.00 2.50,3.00" fill="none" stroke="rgb(0,0,0)" stroke-width="1.00"/>'),
    (("polyline", [], STROKE, RED), '<polyline points="" fill="rgb(255,0,0)" stroke="rgb(0,0,0)" stroke-width="1.00"/>'),
    (("polyline", [(1, 2)], STROKE, None),
     '<polyline points="1.00,2.00" fill="none" stroke="rgb(0,0,0)" stroke-width="1.00"/>'),
    (("text", 10, 20, 'a<b & "c"', STYLE, "start"),
     '<text x="10.00" y="20.00" text-anchor="start" font-family="sans-serif" font-size="12.0" '
     'fill="rgb(0,0,0)">a&lt;b &amp; &quot;c&quot;</text>'),
    (("text", 1, 2, "it's", ("serif", 10.25, RED, True, True), "end"),
     '<text x="1.00" y="2.00" text-anchor="end" font-family="serif" font-size="10.2" fill="rgb(255,0,0)" '
     'font-weight="bold" font-style="italic">it&apos;s</text>'),
    (("text", 1, 2, "cost $5", STYLE, "middle"),
     '<text x="1.00" y="2.00" text-anchor="middle" font-family="sans-serif" font-size="12.0" '
     'fill="rgb(0,0,0)">cost $5</text>'),
])
def test_element_lines(viz, element, text):
    assert body(viz, [element]) == ["  " + text]


@pytest.mark.parametrize("text, content", [
    ("x$^2$", 'x<tspan dy="-4.2" font-size="8.4">2</tspan><tspan dy="4.2" font-size="0"> </tspan>'),
    ("$x_<$", '<tspan font-style="italic">x</tspan>'
              '<tspan dy="3.0" font-size="8.4">&lt;</tspan><tspan dy="-3.0" font-size="0"> </tspan>'),
    ("$\\frac{a&b}{c}$ = $\\alpha$", "<tspan>a&amp;b</tspan>/<tspan>c</tspan> = α"),
])
def test_text_with_markup(viz, text, content):
    [line] = body(viz, [("text", 0, 0, text, STYLE, "start")])
    assert line.endswith(f">{content}</text>")


def test_nested_groups_indent(viz):
    els = [("group", [("circle", 0, 0, 1, None, None), ("group", [])]), ("group", [])]
    assert body(viz, els) == [
        "  <g>",
        '    <circle cx="0.00" cy="0.00" r="1.00" fill="none"/>',
        "    <g>",
        "    </g>",
        "  </g>",
        "  <g>",
        "  </g>",
    ]


def test_elements_roundtrip_through_the_library(viz):
    els = [("line", 1.5, 2, 3, 4, ((1, 2, 3, 4), 0.5, [1.0, 2.0])),
           ("group", [("text", 1, 2, "é", ("mono", 9.0, RED, True, False), "middle")]),
           ("polyline", [(0.0, 1.0)], STROKE, None)]
    assert viz.roundtrip(els) == els


def test_xml_escape(viz):
    assert viz.xml_escape("&<>\"'é\t") == "&amp;&lt;&gt;&quot;&apos;é\t"
    # Characters that XML cannot hold at all become U+FFFD: the document stays well formed.
    assert viz.xml_escape("a\x01b\x1f") == "a\ufffdb\ufffd"
    ET.fromstring(viz.svg([("text", 0, 0, "bell\x07", STYLE, "start")], 10, 10))


NON_FINITE = [math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("bad", NON_FINITE)
def test_non_finite_elements_are_left_out(viz, bad):
    els = [("line", bad, 0, 1, 1, STROKE), ("line", 0, 0, 1, 1, (BLACK, bad, None)),
           ("line", 0, 0, 1, 1, (BLACK, 1, [1.0, bad])),
           ("rect", 0, 0, bad, 1, RED, None), ("rect", 0, 0, 1, 1, RED, (BLACK, bad, None)),
           ("circle", 0, bad, 1, RED, None), ("circle", 0, 0, bad, RED, None),
           ("text", 0, bad, "t", STYLE, "start"), ("text", 0, 0, "t", ("f", bad, BLACK, False, False), "start"),
           ("group", [("rect", bad, 0, 1, 1, RED, None)])]
    assert body(viz, els) == ["  <g>", "  </g>"]
    [poly] = body(viz, [("polyline", [(0, 0), (bad, 1), (1, bad), (2, 2)], STROKE, None)])
    assert 'points="0.00,0.00 2.00,2.00"' in poly
    doc = viz.svg([], bad, 5)
    assert "nan" not in doc.lower() and "inf" not in doc
    assert 'viewBox="0 0 0 5"' in doc


def test_negative_extents_are_drawn_from_the_other_corner(viz):
    [line] = body(viz, [("rect", 10, 50, -4, -20, RED, None)])
    assert line == '  <rect x="6.00" y="30.00" width="4.00" height="20.00" fill="rgb(255,0,0)"/>'


def test_figure_documents_parse(viz):
    plots = [("line", {"x": [0, 1, 2], "y": [1, math.nan, 3], "label": "l"}),
             ("bar", {"categories": ["a", "b"], "values": [1, -2]}),
             ("histogram", {"data": [1, 2, 2, 3], "bins": 3}),
             ("area", {"x": [0, 2], "y": [math.inf, 1]}),
             ("scatter", {"x": [0.5], "y": [0.5]})]
    for theme in ("light", "dark"):
        doc = viz.figure([(0, 0, plots, {"title": "$\\alpha$ & <b>", "theme": theme})])["svg"]
        root = ET.fromstring(doc)
        assert root.tag == f"{{{NS}}}svg"
        assert "NaN" not in doc and "inf" not in doc


# ---- terminal ----

def braille_reference(elements, width, height, cols, rows):
    """The Braille text of an element list, walked dot by dot."""
    W, H = 2 * cols, 4 * rows
    grid = [[0] * W for _ in range(H)]
    sx, sy = W / width, H / height

    def dot(px_, py_):
        return int(px_ * sx), int(py_ * sy)

    def put(x, y):
        if 0 <= x < W and 0 <= y < H:
            grid[y][x] = 1

    def walk(x0, y0, x1, y1):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        stx, sty = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            put(x0, y0)
            if (x0, y0) == (x1, y1):
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += stx
            if e2 <= dx:
                err += dx
                y0 += sty

    def draw(e):
        kind = e[0]
        if kind == "line":
            walk(*dot(e[1], e[2]), *dot(e[3], e[4]))
        elif kind == "polyline":
            for a, b in zip(e[1], e[1][1:]):
                walk(*dot(*a), *dot(*b))
        elif kind == "circle":
            cx, cy = dot(e[1], e[2])
            r = int(e[3] * sx)
            if r < 0:
                return
            x, y, d = 0, r, 1 - r
            while x <= y:
                for a, b in ((y, x), (x, y)):
                    for p, q in ((a, b), (-a, b), (a, -b), (-a, -b)):
                        put(cx + p, cy + q)
                if d > 0:
                    d += 2 * (x - y) + 5
                    y -= 1
                else:
                    d += 2 * x + 3
                x += 1
        elif kind == "rect" and e[6] is not None:
            x, y, w, h = e[1:5]
            if w < 0:
                x, w = x + w, -w
            if h < 0:
                y, h = y + h, -h
            c0, r0 = dot(x, y)
            n, m = int(w * sx), int(h * sy)
            if n > 0 and m > 0:
                for c in range(c0, c0 + n):
                    put(c, r0)
                    put(c, r0 + m - 1)
                for r in range(r0, r0 + m):
                    put(c0, r)
                    put(c0 + n - 1, r)
        elif kind == "group":
            for c in e[1]:
                draw(c)

    for e in elements:
        draw(e)
    bits = [(0, 0, 1), (0, 1, 2), (0, 2, 4), (1, 0, 8), (1, 1, 16), (1, 2, 32), (0, 3, 64), (1, 3, 128)]
    lines = []
    for r in range(rows):
        lines.append("".join(chr(0x2800 + sum(v for dx, dy, v in bits if grid[4 * r + dy][2 * c + dx]))
                             for c in range(cols)) + "\n")
    return "".join(lines)


def test_empty_list_is_blank_cells(viz):
    assert viz.terminal([], 800, 600, 80, 24) == ("\u2800" * 80 + "\n") * 24
    assert viz.terminal([], 800, 600, 0, 3) == "\n\n\n"
    assert viz.terminal([], 800, 600, 5, 0) == ""


def test_terminal_examples(viz):
    top = viz.terminal([("line", 0, 0, 800, 0, STROKE)], 800, 600, 80, 24).split("\n")
    assert top[0] == "\u2809" * 80 and set("".join(top[1:])) == {"\u2800"}
    diag = viz.terminal([("line", 0, 0, 1, 1, STROKE)], 160, 96, 80, 24)
    assert diag[0] == "\u2811"
    dot = viz.terminal([("circle", 1, 1, 0, None, STROKE)], 160, 96, 80, 24)
    assert dot[0] == "\u2810"
    assert viz.terminal([("circle", 1, 1, -1, None, STROKE), ("text", 5, 5, "t", STYLE, "start")],
                        160, 96, 80, 24) == viz.terminal([], 160, 96, 80, 24)


def random_element(rng, depth=0):
    c = lambda: rng.uniform(-30, 130)  # noqa: E731
    kind = rng.choice(["line", "polyline", "circle", "rect", "rect", "text", "group"] if depth < 2
                      else ["line", "circle", "rect"])
    if kind == "line":
        return ("line", c(), c(), c(), c(), STROKE)
    if kind == "polyline":
        return ("polyline", [(c(), c()) for _ in range(rng.randrange(4))], STROKE, None)
    if kind == "circle":
        return ("circle", c(), c(), rng.uniform(-5, 60), None, STROKE)
    if kind == "rect":
        return ("rect", c(), c(), rng.uniform(-50, 80), rng.uniform(-50, 80), rng.choice([None, RED]),
                rng.choice([None, STROKE]))
    if kind == "text":
        return ("text", c(), c(), "t", STYLE, "start")
    return ("group", [random_element(rng, depth + 1) for _ in range(rng.randrange(3))])


def test_terminal_matches_a_braille_reference(viz):
    rng = random.Random(7)
    for _ in range(150):
        els = [random_element(rng) for _ in range(rng.randrange(1, 5))]
        w, h = rng.choice([(100, 100), (160, 96), (37.5, 211)])
        cols, rows = rng.choice([(20, 12), (7, 3), (80, 24)])
        assert viz.terminal(els, w, h, cols, rows) == braille_reference(els, w, h, cols, rows), els


def test_fill_only_rectangles_are_not_drawn(viz):
    blank = viz.terminal([], 800, 600, 10, 5)
    assert viz.terminal([("rect", 0, 0, 800, 600, RED, None)], 800, 600, 10, 5) == blank
    # A stroked one is the outline of its dot box: the border cells set, the inside blank.
    outline = viz.terminal([("rect", 0, 0, 800, 600, RED, STROKE)], 800, 600, 10, 5).split("\n")
    assert outline[0] == chr(0x2800 + 0x4F) + "\u2809" * 8 + chr(0x2800 + 0xB9)
    assert outline[2] == "\u2847" + "\u2800" * 8 + "\u28b8"
    assert outline[4] == chr(0x2800 + 0xC7) + "\u28c0" * 8 + chr(0x2800 + 0xF8)
    # A whole figure no longer prints all set: the backgrounds are fill-only.
    fig = viz.figure([(0, 0, [("line", {"x": [0, 1], "y": [0, 1]})], {})])["terminal"]
    assert fig.count("\u28ff") < 100 and fig.count("\u2800") > 500


@pytest.mark.parametrize("bad", NON_FINITE)
def test_terminal_skips_non_finite_elements(viz, bad):
    blank = viz.terminal([], 100, 100, 10, 5)
    els = [("line", bad, 0, 50, 50, STROKE), ("circle", 50, bad, 10, None, STROKE),
           ("circle", 50, 50, bad, None, STROKE), ("rect", 0, bad, 10, 10, None, STROKE),
           ("group", [("rect", 0, 0, bad, 10, None, STROKE)])]
    assert viz.terminal(els, 100, 100, 10, 5) == blank
    poly = viz.terminal([("polyline", [(0, 0), (bad, bad), (99, 0)], STROKE, None)], 100, 100, 10, 5)
    assert poly == viz.terminal([("line", 0, 0, 99, 0, STROKE)], 100, 100, 10, 5)
    # A canvas without a finite scale maps nothing.
    assert viz.terminal([("line", 0, 0, 1, 1, STROKE)], 0, 100, 10, 5) == blank
    assert viz.terminal([("line", 0, 0, 1, 1, STROKE)], 100, math.nan, 10, 5) == blank


def test_terminal_far_coordinates_finish_quickly(viz):
    # Stepping along these spans dot by dot would never end.
    big = [("line", -1e300, 50, 1e300, 50, STROKE), ("circle", 50, 50, 1e300, None, STROKE),
           ("circle", 50, 1e18, 1e18 - 40, None, STROKE), ("line", 0, -1e19, 100, 1e19, STROKE),
           ("rect", -1e300, -1e300, 2e300, 2e300, None, STROKE)]
    text = viz.terminal(big, 100, 100, 40, 20)
    rows = text.split("\n")
    assert len(rows) == 21 and all(len(r) == 40 for r in rows[:20])
    # The horizontal line crosses the middle dot row in every cell.
    assert all(ord(ch) - 0x2800 & 0x09 for ch in rows[10])


# ---- headless browser ----

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def read_png(data):
    """Pixels of an 8-bit RGB or RGBA, non-interlaced PNG as rows of (r, g, b)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if tag == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif tag == b"IDAT":
            idat += chunk
        pos += 12 + length
    w, h, depth, ctype, _, _, interlace = header
    assert depth == 8 and ctype in (2, 6) and interlace == 0
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ftype, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return rows


def screenshot(svg, width, height):
    """The page of `svg` as the browser paints it: rows of pixel tuples."""
    if CHROMIUM is None:
        missing("needs a headless Chromium")
    with tempfile.TemporaryDirectory() as tmp:
        src, shot = os.path.join(tmp, "doc.svg"), os.path.join(tmp, "shot.png")
        with open(src, "w") as f:
            f.write(svg)
        subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        f"--window-size={width},{height}", f"--user-data-dir={os.path.join(tmp, 'profile')}",
                        f"--screenshot={shot}", f"file://{src}"],
                       check=True, capture_output=True, timeout=60,
                       # The browser must not inherit a sanitizer preloaded into the test run.
                       env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        with open(shot, "rb") as f:
            return read_png(f.read())


def test_browser_paints_the_elements_where_they_are(viz):
    green, blue = (0, 128, 0, 255), (0, 0, 255, 255)
    els = [("rect", 0, 0, 400, 300, (255, 255, 255, 255), None),
           ("rect", 20, 20, 60, 40, RED, None),
           ("circle", 200, 60, 25, blue, None),
           ("line", 20, 150, 380, 150, (green, 6.0, None)),
           ("polyline", [(300, 200), (380, 200), (380, 280), (math.nan, 0)], (BLACK, 1.0, None), green),
           ("rect", 100, 290, 50, -60, blue, None),                  # a bar below its base
           ("rect", math.nan, 0, 400, 300, RED, None),               # left out, not drawn at 0
           ("rect", 250, 250, 30, 30, (255, 0, 0, 0), None)]         # fully transparent
    px = screenshot(viz.svg(els, 400, 300), 400, 300)
    assert px[40][50] == (255, 0, 0)
    assert px[60][200] == (0, 0, 255)
    assert px[150][200] == (0, 128, 0)
    assert px[230][365] == (0, 128, 0)   # inside the filled triangle
    assert px[260][125] == (0, 0, 255)   # the negative-height bar
    assert px[265][265] == (255, 255, 255)
    assert px[5][395] == (255, 255, 255) and px[295][5] == (255, 255, 255)


def test_browser_paints_a_figure(viz):
    bars = ("bar", {"categories": ["a", "b", "c"], "values": [3, -2, 1], "color": (200, 0, 0, 255)})
    out = viz.figure([(0, 0, [bars], {"title": "$x^2$"})], {"width": 400, "height": 300})
    area = viz.cell_bounds({}, 0, 0, 400, 300)
    rects = [e for e in out["elements"] if e[0] == "rect" and e[5] == (200, 0, 0, 255)]
    px = screenshot(out["svg"], 400, 300)
    for _, x, y, w, h, _, _ in rects:
        top, bottom = sorted((y, y + h))
        assert area[1] <= top and bottom <= area[1] + area[3]
        assert px[round((top + bottom) / 2)][round(x + w / 2)] == (200, 0, 0)
    assert px[5][5] == (255, 255, 255)
