"""Plotting: the bitmap renderer and the library's GIF animation."""
import io
import math
import os

import numpy as np
import pytest
from PIL import Image

from conftest import raises

WHITE = (255, 255, 255, 255)
RED = (255, 0, 0, 255)
STYLE = ("sans-serif", 12.0, RED, False, False)


def image(viz, elements, w=40, h=30, background=None):
    data = viz.bitmap(elements, w, h, background)
    assert len(data) == w * h * 4
    return np.frombuffer(data, dtype=np.uint8).reshape(h, w, 4)


def painted(img, background=WHITE):
    """(x, y) of the pixels that differ from the background."""
    ys, xs = np.nonzero((img != np.array(background, dtype=np.uint8)).any(axis=2))
    return set(zip(xs.tolist(), ys.tolist()))


def rect(x, y, w, h, fill=RED, stroke=None):
    return ("rect", x, y, w, h, fill, stroke)


@pytest.mark.parametrize("background", [WHITE, (0, 0, 0, 0), (10, 20, 30, 40)])
def test_empty_list_is_the_background(viz, background):
    assert viz.bitmap([], 7, 3, background) == bytes(background) * 21


@pytest.mark.parametrize("background, fill, expected", [
    (WHITE, RED, RED),
    (WHITE, (255, 0, 0, 128), (255, 127, 127, 255)),
    ((0, 0, 0, 0), (12, 34, 56, 78), (12, 34, 56, 78)),
    (WHITE, (0, 0, 0, 0), WHITE),
])
def test_over_blending(viz, background, fill, expected):
    img = image(viz, [rect(0, 0, 2, 2, fill)], 2, 2, background)
    assert (img == np.array(expected, dtype=np.uint8)).all()


@pytest.mark.parametrize("element, pixels", [
    (rect(0.5, 0, 1, 1), {(1, 0)}),
    (("circle", 5, 5, 0.4, RED, None), {(5, 5)}),
    (("circle", 5, 5, -1, RED, None), set()),
    (("line", 0, 0, 3, 1, (RED, 1.0, None)), {(0, 0), (1, 0), (2, 1), (3, 1)}),
    (("line", 3, 1, 0, 0, (RED, 1.0, [2.0, 2.0])), {(3, 1), (2, 1), (1, 0), (0, 0)}),
])
def test_pixel_cases(viz, element, pixels):
    assert painted(image(viz, [element])) == pixels


def test_circle_fill_is_a_symmetric_disc(viz):
    px = painted(image(viz, [("circle", 15, 15, 9, RED, None)]))
    rel = {(x - 15, y - 15) for x, y in px}
    assert rel == {(-x, y) for x, y in rel} == {(x, -y) for x, y in rel} == {(y, x) for x, y in rel}
    assert all(x * x + y * y <= 10 * 10 for x, y in rel)
    assert {(x, y) for x in range(-9, 10) for y in range(-9, 10) if x * x + y * y <= 8 * 8} <= rel


def test_circle_ring_and_wide_line(viz):
    ring = painted(image(viz, [("circle", 15, 15, 8, None, (RED, 2.0, None))]))
    assert ring == {(15 + j, 15 + i) for i in range(-9, 10) for j in range(-9, 10) if 49 <= i * i + j * j <= 81}
    wide = painted(image(viz, [("line", 5, 10, 25, 10, (RED, 5.0, None))]))
    assert wide == {(x + j, 10 + i) for x in range(5, 26) for i in range(-3, 4) for j in range(-3, 4)
                    if i * i + j * j <= 6.25}


def shifted(px, dx):
    return {(x + dx, y) for x, y in px}


def text(s, x=2, y=10, size=12.0, anchor="start"):
    return ("text", x, y, s, ("serif", size, RED, True, False), anchor)


def test_text_glyphs_scale_and_advance(viz):
    draw = lambda *a, **k: painted(image(viz, [text(*a, **k)], 60, 20))  # noqa: E731
    a, b = draw("A"), draw("B")
    assert draw("Ab") == draw("AB") == a | shifted(b, 12)
    xs = [x for x, _ in a]
    ys = [y for _, y in a]
    assert max(xs) - min(xs) + 1 == 10 and max(ys) - min(ys) + 1 == 14   # scale 2
    assert all((x - 2) % 2 == 0 or (x - 1, y) in a for x, y in a)         # 2-pixel blocks
    assert draw("!B") == draw("\u00e9B") == shifted(b, 12)
    assert draw("!B", x=14, anchor="middle") == shifted(b, 12)   # both characters count
    assert draw("!B", x=26, anchor="end") == shifted(b, 12)
    assert draw("A", size=3.0) != a and len(draw("A", size=3.0)) < len(a)


def test_polyline_fill(viz):
    stroke = (RED, 1.0, None)
    two = [(1, 1), (20, 15)]
    assert (painted(image(viz, [("polyline", two, stroke, RED)]))
            == painted(image(viz, [("polyline", two, stroke, None)])))
    star = [(15 + 12 * math.sin(k * 4 * math.pi / 5), 15 - 12 * math.cos(k * 4 * math.pi / 5)) for k in range(5)]
    clear = (RED[:3] + (0,), 1.0, None)
    px = painted(image(viz, [("polyline", star, clear, RED)]))
    assert (15, 15) not in px          # the centre is crossed twice: even-odd leaves it empty
    assert (15, 9) in px               # inside the top point


@pytest.mark.parametrize("element, expect", [
    (("line", -1e300, 10, 1e300, 10, (RED, 1.0, None)), "row"),
    (("line", 0, 10, 39, 10, (RED, 1e200, None)), "all"),
    (("line", -1e18, -1e18, 1e18, 1e18, (RED, 3.0, None)), "some"),
    (("line", math.nan, 0, 5, 5, (RED, 1.0, None)), "none"),
    (("line", 0, 0, math.inf, 5, (RED, 1.0, None)), "none"),
    (("circle", 20, 15, 1e15, RED, None), "all"),
    (("circle", 20, 15, 1e15, None, (RED, 1.0, None)), "none"),
    (("circle", 20, 15, 10, None, (RED, 1e300, None)), "all"),
    (("circle", 1e300, 15, 5, RED, None), "none"),
    (("circle", 20, 15, math.nan, RED, None), "none"),
    (rect(-1e300, -1e300, math.inf, 1e300), "none"),
    (rect(-1e300, -1e300, 2e300, 2e300), "all"),
    (text("ABC", size=1e300), "x>=2"),     # A's glyph, drawn from x = 2, covers the rest of the canvas
    (text("ABC", x=-1e300), "none"),
    (text("W" * 5000, size=1e6), "some"),
    (("polyline", [(-1e150, -1e150), (1e150, -1e150), (0, 1e150)], (RED, 1e10, None), RED), "all"),
    (("polyline", [(0, 0), (math.nan, 5), (20, 20)], (RED, 1.0, None), RED), "some"),
])
def test_far_and_non_finite_geometry_is_bounded(viz, element, expect):
    # Rasterising these spans pixel by pixel would never end: bounded work is
    # shown by the image coming back at all.
    px = painted(image(viz, [element]))
    n = len(px)
    assert {"none": n == 0, "all": n == 40 * 30, "some": 0 < n,
            "row": px == {(x, 10) for x in range(40)},
            "x>=2": px == {(x, y) for x in range(2, 40) for y in range(30)}}[expect], n


# ---- the library's animation ----

def gif_of(viz, frames, w=40, h=30, loop=0):
    return viz.animation(w, h, frames, loop)


def test_frames_decode_to_their_rasters(viz):
    frames = [([rect(3, 4, 10, 8)], 120), ([("circle", 20, 15, 6, (0, 0, 255, 255), None)], 40), ([], 0)]
    gif = gif_of(viz, frames, loop=2)
    assert gif_of(viz, frames, loop=2) == gif
    im = Image.open(io.BytesIO(gif))
    assert im.n_frames == 3 and im.info["loop"] == 2
    for k, (els, _) in enumerate(frames):
        im.seek(k)
        want = image(viz, els)[:, :, :3]
        assert (np.asarray(im.convert("RGB")) == want).all()


@pytest.mark.parametrize("ms, cs", [(0, 0), (9, 0), (10, 1), (99, 9), (105, 10), (65535, 6553)])
def test_delay_in_hundredths(viz, ms, cs):
    im = Image.open(io.BytesIO(gif_of(viz, [([], ms)], 4, 4)))
    assert im.info["duration"] == 10 * cs


@pytest.mark.parametrize("w, h, frames, text", [
    (0, 10, [], "animation has no frames"),
    (40, 30, [], "animation has no frames"),
    (0, 10, [([], 1)], "invalid parameter `width`: must be between 1 and 65535"),
    (65536, 10, [([], 1)], "invalid parameter `width`: must be between 1 and 65535"),
    (10, 0, [([], 1)], "invalid parameter `height`: must be between 1 and 65535"),
    (10, 70000, [([], 1)], "invalid parameter `height`: must be between 1 and 65535"),
])
def test_refused_animations_write_nothing(viz, tmp_path, w, h, frames, text):
    path = str(tmp_path / "a.gif")
    for target in (None, path):
        with raises(ValueError, text, whole=True):
            viz.animation(w, h, frames, 0, target)
    assert not os.path.exists(path)


def test_save_gif(viz, tmp_path):
    frames = [([rect(1, 1, 5, 5)], 50)]
    path = tmp_path / "a.gif"
    path.write_bytes(b"x" * 100000)
    assert viz.animation(40, 30, frames, 0, str(path)) is None
    assert path.read_bytes() == gif_of(viz, frames)
    with raises(ValueError, "I/O error: "):
        viz.animation(40, 30, frames, 0, str(tmp_path / "missing" / "a.gif"))
