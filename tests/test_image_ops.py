"""Image operations: colour conversions, histograms, transforms, Lanczos
resampling, drawing and filters, against numpy, scikit-image, scipy.ndimage,
Pillow and reference walks written out here."""
import math

import numpy as np
import pytest
from conftest import raises
from image_helpers import as_array, from_array, rand

from dizidoda import _native
from helpers import require

img = _native.image
Image = img.Image


def to_u8(x):
    """The clamping conversion back to bytes, in single precision."""
    x = np.asarray(x, dtype=np.float32)
    c = np.clip(np.nan_to_num(x, nan=0.0), np.float32(0), np.float32(1))
    return np.floor(c * np.float32(255) + np.float32(0.5)).astype(np.uint8)


def to_f32(a):
    return a.astype(np.float32) / np.float32(255)


# ---- colour ----

@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_grayscale_weights(channels):
    a = rand((5, 6, channels), 1)
    got = as_array(from_array(a).to_grayscale())
    if channels <= 2:
        want = a[..., :1]
    else:
        want = (a[..., 0] // 4 + a[..., 1] // 2 + a[..., 2] // 8)[..., None]
    np.testing.assert_array_equal(got, want)
    assert from_array(a).to_grayscale().format == "gray"


@pytest.mark.parametrize("pixel, grey", [((255, 255, 255), 221), ((1, 1, 1), 0), ((4, 2, 8), 3)])
def test_grayscale_examples(pixel, grey):
    assert Image(list(pixel), 1, 1).to_grayscale().to_list() == bytes([grey])


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_to_rgb(channels):
    a = rand((3, 4, channels), 2)
    want = np.repeat(a[..., :1], 3, axis=2) if channels <= 2 else a[..., :3]
    np.testing.assert_array_equal(as_array(from_array(a).to_rgb()), want)


def test_invert_includes_alpha_and_is_its_own_inverse():
    a = rand((3, 4, 4), 3)
    inv = from_array(a).invert()
    np.testing.assert_array_equal(as_array(inv), 255 - a)
    assert inv.format == "rgba"
    np.testing.assert_array_equal(as_array(inv.invert()), a)


@pytest.mark.parametrize("pixel, hsv", [
    ((255, 0, 0), (0, 255, 255)), ((0, 255, 0), (85, 255, 255)), ((0, 0, 255), (170, 255, 255)),
    ((128, 128, 128), (0, 0, 128)), ((0, 0, 0), (0, 0, 0)),
])
def test_hsv_examples(pixel, hsv):
    assert img.rgb_to_hsv(Image(list(pixel), 1, 1)).to_list() == bytes(hsv)


def test_rgb_to_hsv_matches_scikit_image():
    skc = require("skimage.color")
    a = rand((16, 16, 3), 4)
    got = as_array(img.rgb_to_hsv(from_array(a))).astype(int)
    want = to_u8(skc.rgb2hsv(to_f32(a))).astype(int)
    # A hue just below one turn wraps to 0 on one side and 255 on the other.
    diff = np.abs(got - want)
    diff[..., 0] = np.minimum(diff[..., 0], 255 - diff[..., 0])
    assert diff.max() <= 1


def test_hsv_round_trip_and_full_turn_hue():
    a = rand((8, 8, 3), 5)
    back = as_array(img.hsv_to_rgb(img.rgb_to_hsv(from_array(a)))).astype(int)
    assert np.abs(back - a).max() <= 3  # hue and saturation are quantised to bytes in between
    assert img.hsv_to_rgb(Image([255, 255, 255], 1, 1)).to_list() == bytes([255, 0, 0])


@pytest.mark.parametrize("fn", [img.rgb_to_hsv, img.hsv_to_rgb])
@pytest.mark.parametrize("channels", [1, 2, 4])
def test_hsv_needs_rgb(fn, channels):
    with raises(ValueError, f"unsupported channel count: {channels}", whole=True):
        fn(Image.zeros(2, 2, channels) if channels != 2 else Image([0] * 8, 2, 2, 2))


def test_image_argument_must_be_an_image():
    with raises(TypeError, "argument 'img': 'list' object cannot be converted to 'Image'", whole=True):
        img.rgb_to_hsv([1, 2, 3])


# ---- histogram and equalisation ----

@pytest.mark.parametrize("channels", [1, 3, 4])
def test_histogram_matches_bincount(channels):
    a = rand((7, 9, channels), 6)
    h = img.Image.histogram(from_array(a))
    assert h.dtype == "f64" and h.shape() == [channels, 256]
    want = [np.bincount(a[..., c].ravel(), minlength=256).tolist() for c in range(channels)]
    assert h.tolist() == want


def reference_equalize(a):
    out = np.empty_like(a)
    total = a.shape[0] * a.shape[1]
    for c in range(a.shape[2]):
        cdf = np.cumsum(np.bincount(a[..., c].ravel(), minlength=256)).astype(np.uint32)
        cdf_min = int(cdf[np.nonzero(cdf)[0][0]])
        if cdf_min == total:
            out[..., c] = a[..., c]
            continue
        v = (cdf[a[..., c]].astype(np.float64) - cdf_min) / (total - cdf_min) * 255.0 + 0.5
        out[..., c] = np.clip(v, 0, 255).astype(np.uint8)
    return out


@pytest.mark.parametrize("a", [
    rand((6, 5, 3), 7), rand((4, 4, 1), 8) // 64 * 64,
    np.full((3, 3, 4), 100, np.uint8), np.array([[[10], [20]]], np.uint8),
    np.array([[[0], [0]], [[255], [255]]], np.uint8),
], ids=["rgb", "grey levels", "uniform rgba", "two values", "extremes"])
def test_equalize(a):
    np.testing.assert_array_equal(as_array(from_array(a).equalize()), reference_equalize(a))


def test_equalize_stretches_two_values():
    assert Image([10, 20], 2, 1, 1).equalize().to_list() == bytes([0, 255])


# ---- transforms ----

TRANSFORMS = {
    "flip_horizontal": lambda a: a[:, ::-1],
    "flip_vertical": lambda a: a[::-1],
    "rotate90": lambda a: np.rot90(a, -1),
    "rotate180": lambda a: a[::-1, ::-1],
    "rotate270": lambda a: np.rot90(a, 1),
}


@pytest.mark.parametrize("name", TRANSFORMS)
@pytest.mark.parametrize("shape", [(3, 5, 1), (70, 67, 3), (2, 3, 4), (1, 1, 2)])
def test_transforms_match_numpy(name, shape):
    a = rand(shape, 9)
    out = getattr(from_array(a), name)()
    np.testing.assert_array_equal(as_array(out), TRANSFORMS[name](a))


@pytest.mark.parametrize("new_w, new_h", [(4, 3), (2, 1), (9, 7), (1, 1), (3, 6)])
def test_resize_nearest_index_mapping(new_w, new_h):
    a = rand((3, 4, 3), 10)
    rows = np.arange(new_h) * a.shape[0] // new_h
    cols = np.arange(new_w) * a.shape[1] // new_w
    got = as_array(from_array(a).resize(new_w, new_h, method="NEAREST"))
    np.testing.assert_array_equal(got, a[rows][:, cols])


@pytest.mark.parametrize("args, text", [
    ((2, 2, "cubic"), "unknown resize method: cubic"),
    ((0, 2, "cubic"), "unknown resize method: cubic"),
    ((0, 2, "bilinear"), "invalid dimensions: 0x2"),
    ((2, 2, "Bilinear"), "invalid parameter `method`: call resize_lanczos(img, new_width, new_height) instead"),
])
def test_resize_errors(args, text):
    with raises(ValueError, text, whole=True):
        Image.zeros(2, 2).resize(*args)


def test_crop_and_pad_match_numpy():
    a = rand((5, 6, 3), 11)
    np.testing.assert_array_equal(as_array(from_array(a).crop(1, 2, 4, 3)), a[2:5, 1:5])
    np.testing.assert_array_equal(as_array(from_array(a).crop(0, 0, 6, 5)), a)
    padded = as_array(from_array(a).pad(1, 2, 3, 0, value=7))
    np.testing.assert_array_equal(padded, np.pad(a, ((1, 2), (3, 0), (0, 0)), constant_values=7))


@pytest.mark.parametrize("args, text", [
    ((1, 0, 4, 1), "invalid parameter `crop region`: crop region exceeds image bounds"),
    ((0, 0, 0, 3), "invalid dimensions: 0x3"),
    ((2**64 - 1, 0, 2, 1), "invalid parameter `crop region`: crop region exceeds image bounds"),
    ((1, 2**64 - 1, 1, 2), "invalid parameter `crop region`: crop region exceeds image bounds"),
])
def test_crop_errors(args, text):
    with raises(ValueError, text, whole=True):
        Image.zeros(4, 3).crop(*args)


def test_pad_overflow_is_refused():
    with raises(ValueError, "invalid dimensions: "):
        Image.zeros(2, 2).pad(0, 0, 2**64 - 1, 1)
    with raises(MemoryError):
        Image.zeros(1, 1).pad(2**31, 0, 2**31, 0)


# ---- Lanczos ----

def test_lanczos_same_size_and_constant_images():
    a = rand((6, 7, 3), 12)
    np.testing.assert_array_equal(as_array(img.resize_lanczos(from_array(a), 7, 6)), a)
    flat = np.full((5, 4, 1), 128, np.uint8)
    for w, h in [(9, 3), (2, 7), (1, 1)]:
        assert set(img.resize_lanczos(from_array(flat), w, h, a=2).to_list()) == {128}


def test_lanczos_order_zero_and_errors():
    assert img.resize_lanczos(Image.zeros(3, 3), 4, 2, a=0).to_list() == bytes(24)
    with raises(ValueError, "invalid dimensions: 0x5", whole=True):
        img.resize_lanczos(Image.zeros(3, 3), 0, 5)
    with raises(OverflowError):
        img.resize_lanczos(Image.zeros(3, 3), 2, 2, a=-1)


def test_lanczos_enlarging_matches_pillow():
    PIL = require("PIL.Image")
    x = np.linspace(0, 4 * np.pi, 40)
    a = (127.5 + 100 * np.sin(x)[None, :, None] * np.cos(x[:30])[:, None, None]).astype(np.uint8)
    a = np.repeat(a, 3, axis=2)
    got = as_array(img.resize_lanczos(from_array(a), 80, 60)).astype(int)
    want = np.asarray(PIL.fromarray(a).resize((80, 60), PIL.LANCZOS)).astype(int)
    assert np.abs(got - want).max() <= 3


def test_lanczos_reaches_the_far_end_of_long_rows():
    # Anchors past index 100000 stay on the row instead of losing their taps.
    a = np.full((1, 100_100, 1), 200, np.uint8)
    out = as_array(img.resize_lanczos(from_array(a), 100_100, 1))
    assert out.min() == 200


# ---- drawing ----

def reference_line(x0, y0, x1, y1):
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx, sy = (1 if x1 > x0 else -1), (1 if y1 > y0 else -1)
    err, x, y, out = dx + dy, x0, y0, []
    while True:
        out.append((x, y))
        if (x, y) == (x1, y1):
            return out
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x += sx
        if e2 <= dx:
            err += dx
            y += sy


def reference_circle(cx, cy, r):
    if r < 0:
        return []
    px, py, d, out = r, 0, 1 - r, []
    while True:
        out += [(cx + px, cy + py), (cx - px, cy + py), (cx + px, cy - py), (cx - px, cy - py),
                (cx + py, cy + px), (cx - py, cy + px), (cx + py, cy - px), (cx - py, cy - px)]
        py += 1
        if d > 0:
            px -= 1
            d += 2 * (py - px) + 1
        else:
            d += 2 * py + 1
        if px < py:
            return out


def painted(points, w, h):
    a = np.zeros((h, w), np.uint8)
    for x, y in points:
        if 0 <= x < w and 0 <= y < h:
            a[y, x] = 1
    return a


def lines(seed, n, lo, hi):
    r = np.random.default_rng(seed)
    return [tuple(int(v) for v in r.integers(lo, hi, 4)) for _ in range(n)]


@pytest.mark.parametrize("line", [(0, 0, 3, 1), (2, 2, 2, 2), (-5, 2, 20, 2), (9, 0, 0, 9), (3, 7, 3, -4)] +
                         lines(1, 40, -30, 45))
def test_line_follows_the_walk(line):
    im = Image.zeros(20, 15, 1)
    assert im.draw_line(*line, [1]) is None
    np.testing.assert_array_equal(as_array(im)[..., 0], painted(reference_line(*line), 20, 15))


@pytest.mark.parametrize("offset", [10**5, -(10**5)])
def test_far_lines_match_the_walk_where_they_cross(offset):
    # Lines from far outside: only the part inside is visited, with the same pixels.
    for x0, y0, x1, y1 in lines(2, 4, -20, 40):
        ends = (x0 - offset, y0, x1 + 3 * offset // 7, y1 + offset // 11)
        im = Image.zeros(20, 15, 1)
        im.draw_line(*ends, [1])
        np.testing.assert_array_equal(as_array(im)[..., 0], painted(reference_line(*ends), 20, 15))


def test_huge_line_returns_at_once():
    im = Image.zeros(8, 4, 1)
    im.draw_line(-10**18, 0, 10**18, 0, [5])
    assert as_array(im)[0].ravel().tolist() == [5] * 8 and as_array(im)[1:].sum() == 0
    im.draw_line(-2**63, -2**63, 2**63 - 1, 2**63 - 1, [7])
    assert as_array(im)[..., 0].diagonal().tolist() == [7, 7, 7, 7]


@pytest.mark.parametrize("circle", [(5, 5, 1), (5, 5, 0), (10, 7, 6), (-3, 4, 9), (19, 14, 12), (8, 8, -2),
                                    (40, 7, 33), (4, -20, 25)])
def test_circle_follows_the_walk(circle):
    im = Image.zeros(20, 15, 1)
    im.draw_circle(*circle[:2], max(circle[2], 0), [1]) if circle[2] >= 0 else None
    if circle[2] < 0:
        return
    np.testing.assert_array_equal(as_array(im)[..., 0], painted(reference_circle(*circle), 20, 15))


def test_large_circle_matches_the_walk():
    cx, cy, r = 30_003, 7, 30_000  # the leftmost arc crosses the image
    im = Image.zeros(20, 15, 1)
    im.draw_circle(cx, cy, r, [1])
    want = painted(reference_circle(cx, cy, r), 20, 15)
    assert want.sum() > 0
    np.testing.assert_array_equal(as_array(im)[..., 0], want)
    far = Image.zeros(4, 4, 1)
    far.draw_circle(0, 0, 2**62, [1])  # returns at once
    assert as_array(far).sum() == 0


def test_rect_shapes():
    im = Image.zeros(8, 8, 1)
    im.fill_rect(6, 6, 5, 1, [1])
    im.draw_rect(0, 0, 3, 2, [2])
    im.draw_rect(5, 5, 0, 0, [3])  # nothing
    im.draw_rect(4, 0, 1, 1, [4])
    a = as_array(im)[..., 0]
    assert a[6, 6:].tolist() == [1, 1] and a[:2, :3].tolist() == [[2] * 3] * 2
    assert a[0, 4] == 4 and (a == 3).sum() == 0 and a.sum() == 2 * 1 + 6 * 2 + 4
    before = as_array(im).copy()
    for args in [(8, 0, 1, 1), (0, 0, 0, 5), (0, 0, 5, 0), (2**64 - 1, 2**64 - 1, 2**64 - 1, 2)]:
        im.fill_rect(*args, [9])
    np.testing.assert_array_equal(as_array(im), before)


@pytest.mark.parametrize("draw", [
    lambda im, c: im.draw_line(0, 0, 1, 1, c), lambda im, c: im.draw_rect(0, 0, 2, 2, c),
    lambda im, c: im.fill_rect(0, 0, 2, 2, c), lambda im, c: im.draw_circle(1, 1, 1, c),
])
@pytest.mark.parametrize("color", [[1], [1, 2, 3, 4]])
def test_colour_of_the_wrong_length(draw, color):
    im = Image.zeros(3, 3)
    with raises(ValueError, f"data length mismatch: expected 3, got {len(color)}", whole=True):
        draw(im, color)
    assert im.to_list() == bytes(27)


def test_rgba_colour_sets_alpha():
    im = Image.zeros(2, 1, 4)
    im.fill_rect(0, 0, 1, 1, [1, 2, 3, 4])
    assert im.to_list() == bytes([1, 2, 3, 4, 0, 0, 0, 0])


# ---- filters ----

def correlate_f32(a, kernel):
    """scipy's zero-padded correlation of each channel, rounded to f32."""
    nd = require("scipy.ndimage")
    f = to_f32(a)
    return np.stack([nd.correlate(f[..., c].astype(np.float64), kernel.astype(np.float64), mode="constant")
                     for c in range(a.shape[2])], axis=2).astype(np.float32)


SHARPEN = np.array([[0, -1, 0], [-1, 5, -1], [0, -1, 0]], np.float32)
SOBEL_X = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float32)
SOBEL_Y = SOBEL_X.T.copy()


def gaussian(sigma):
    s = np.float32(sigma)
    r = math.ceil(np.float32(3) * s)
    d = np.arange(2 * r + 1, dtype=np.float32) - np.float32(r)
    k = np.exp(-(d[None, :] ** 2 + d[:, None] ** 2) / ((s + s) * s)).astype(np.float32)
    return k / k.sum(dtype=np.float32)


@pytest.mark.parametrize("name, call, kernel", [
    ("box 1", lambda im: img.box_blur(im, 1), np.full((3, 3), 1 / 9, np.float32)),
    ("box 2", lambda im: img.box_blur(im, radius=2), np.full((5, 5), 1 / 25, np.float32)),
    ("sharpen", img.sharpen, SHARPEN),
    ("sobel_x", img.sobel_x, SOBEL_X),
    ("sobel_y", img.sobel_y, SOBEL_Y),
    ("gaussian 0.5", lambda im: img.gaussian_blur(im, 0.5), gaussian(0.5)),
    ("gaussian 1.3", lambda im: img.gaussian_blur(im, sigma=1.3), gaussian(1.3)),
])
@pytest.mark.parametrize("channels", [1, 4])
def test_linear_filters_match_scipy(name, call, kernel, channels):
    a = rand((13, 11, channels), 13)
    got = as_array(call(from_array(a))).astype(int)
    want = to_u8(correlate_f32(a, kernel)).astype(int)
    assert np.abs(got - want).max() <= 1


def test_sobel_magnitude_matches_scipy():
    a = rand((9, 10, 3), 14)
    gx, gy = correlate_f32(a, SOBEL_X), correlate_f32(a, SOBEL_Y)
    want = to_u8(np.sqrt(gy * gy + gx * gx)).astype(int)
    assert np.abs(as_array(img.sobel(from_array(a))).astype(int) - want).max() <= 1


def test_box_blur_border_is_zero_padded():
    a = np.full((5, 5, 1), 255, np.uint8)
    out = as_array(img.box_blur(from_array(a), 1))[..., 0]
    assert out[0, 0] == round(255 * 4 / 9) and out[0, 2] == round(255 * 6 / 9) and out[2, 2] == 255
    # A radius beyond the image keeps the same zero-padded average.
    big = as_array(img.box_blur(from_array(a), 100))[..., 0]
    assert (big == to_u8(np.float32(25 / 201**2))).all()


def upper_median(a, r):
    h, w, c = a.shape
    out = np.empty_like(a)
    for y in range(h):
        for x in range(w):
            win = a[max(0, y - r):y + r + 1, max(0, x - r):x + r + 1].reshape(-1, c)
            out[y, x] = np.sort(win, axis=0)[win.shape[0] // 2]
    return out


# Radii 1 and 2 run sorting networks on vectors of up to 64 samples along
# each row: rows shorter and longer than a vector, and a last vector
# overlapping the one before it; radius 2 takes its two outermost rows and
# columns apart. Windows of up to 255 samples slide byte histograms, larger
# ones the wider counts.
@pytest.mark.parametrize("r, shape", [(1, (9, 12)), (1, (3, 3)), (1, (4, 23)), (1, (5, 83)), (1, (3, 150)),
                                      (1, (2, 40)), (2, (9, 12)), (2, (5, 5)), (2, (5, 6)), (2, (6, 21)),
                                      (2, (7, 150)), (2, (4, 9)), (2, (12, 3)), (3, (20, 33)), (4, (3, 100)),
                                      (5, (9, 12)), (6, (1, 50)), (7, (16, 17)), (7, (30, 40)), (40, (9, 12)),
                                      (8, (40, 30)), (24, (70, 60)), (31, (70, 9))])
@pytest.mark.parametrize("channels", [1, 3])
def test_median_filter_upper_middle(r, shape, channels):
    a = rand(shape + (channels,), r)
    np.testing.assert_array_equal(as_array(img.median_filter(from_array(a), r)), upper_median(a, r))


@pytest.mark.parametrize("r", [2, 3, 7])
@pytest.mark.parametrize("channels", [2, 4])
def test_median_filter_interleaved_channels(r, channels):
    a = rand((11, 70, channels), 30 + r)
    a[3:8, 10:30] = 7  # ties across whole windows
    np.testing.assert_array_equal(as_array(img.median_filter(from_array(a), r)), upper_median(a, r))


def test_median_filter_of_a_row_too_wide_for_column_histograms():
    # 900,000 samples a row would need 288 MB of byte histograms: the row is
    # filtered with the window of single samples instead.
    r, n = 3, 900_000
    a = rand((1, n, 1), 50)
    row = a[0, :, 0]
    want = np.empty_like(row)
    want[r:n - r] = np.sort(np.lib.stride_tricks.sliding_window_view(row, 2 * r + 1), axis=1)[:, r]
    for x in list(range(r)) + list(range(n - r, n)):
        win = np.sort(row[max(0, x - r):x + r + 1])
        want[x] = win[win.size // 2]
    np.testing.assert_array_equal(as_array(img.median_filter(from_array(a), r))[0, :, 0], want)


@pytest.mark.parametrize("r", range(1, 8))
def test_median_filter_interior_matches_opencv(r):
    cv2 = require("cv2")
    a = rand((60, 200, 3), 40 + r)
    ours = as_array(img.median_filter(from_array(a), r))
    np.testing.assert_array_equal(ours[r:-r, r:-r], cv2.medianBlur(a, 2 * r + 1)[r:-r, r:-r])


MEDIAN_DIGEST = r"""
import hashlib, numpy as np, dizidoda as od
rng = np.random.default_rng(5)
h = hashlib.sha256()
for shape in ((5, 5, 1), (7, 150, 1), (33, 131, 3), (20, 67, 4), (9, 260, 2)):
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    im = od.image.Image(a.tobytes(), shape[1], shape[0], shape[2])
    for r in range(1, 9):
        h.update(od.image.median_filter(im, r).to_list())
print(h.hexdigest())
"""


def test_median_filter_same_pixels_with_every_instruction_set():
    import os
    import subprocess
    import sys

    def digest(cap):
        env = dict(os.environ)
        env.pop("DIZIDODA_CPU", None)
        if cap:
            env["DIZIDODA_CPU"] = cap
        return subprocess.run([sys.executable, "-c", MEDIAN_DIGEST], env=env, capture_output=True, text=True,
                              check=True).stdout

    widest = digest(None)
    assert [digest(cap) for cap in ("avx2", "sse4.1", "sse2")] == [widest] * 3


@pytest.mark.parametrize("call, exc, text", [
    (lambda im: img.gaussian_blur(im, 0.0), ValueError, "invalid parameter `sigma`: must be positive"),
    (lambda im: img.gaussian_blur(im, -1.0), ValueError, "invalid parameter `sigma`: must be positive"),
    (lambda im: img.gaussian_blur(im, float("nan")), ValueError, "invalid parameter `sigma`: must be positive"),
    (lambda im: img.gaussian_blur(im, 1e-50), ValueError, "invalid parameter `sigma`: must be positive"),
    (lambda im: img.gaussian_blur(im, 1e30), MemoryError, "a Gaussian kernel of 6.0000000902848e+30 x "),
    (lambda im: img.gaussian_blur(im, 3000.0), MemoryError,
     "a Gaussian kernel of 18001 x 18001 samples (sigma 3000) is larger than the largest kernel built"),
    (lambda im: img.gaussian_blur(im, float("inf")), ValueError, "invalid parameter `sigma`: must be finite"),
    (lambda im: img.box_blur(im, 0), ValueError, "invalid parameter `radius`: must be positive"),
    (lambda im: img.median_filter(im, 0), ValueError, "invalid parameter `radius`: must be positive"),
    (lambda im: img.median_filter(im, -1), OverflowError, None),
    (lambda im: img.gaussian_blur(im, "1"), TypeError, "argument 'sigma': "),
])
def test_filter_errors(call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call(Image.zeros(3, 3))


@pytest.mark.parametrize("call, text", [
    (lambda im: im.resize(2**40, 1), "a resized image of 1099511627776 x 1 pixels needs "),
    (lambda im: img.resize_lanczos(im, 10**12, 2), "a resized image of 1000000000000 x 2 pixels needs "),
    (lambda im: im.pad(10**12, 0, 0, 0), "a padded image of 3 x 1000000000003 pixels needs "),
])
def test_sizes_beyond_memory_are_named(call, text):
    with raises(MemoryError, text):
        call(Image.zeros(3, 3))


def test_median_of_a_huge_radius_is_the_whole_image():
    a = rand((40, 50, 1), 16)
    want = np.sort(a.ravel())[a.size // 2]
    assert set(img.median_filter(from_array(a), 10**12).to_list()) == {want}


def test_filters_leave_their_input_alone():
    a = rand((4, 4, 3), 15)
    im = from_array(a)
    for f in (img.sharpen, img.sobel, lambda i: img.median_filter(i, 1), lambda i: img.resize_lanczos(i, 2, 2)):
        f(im)
    np.testing.assert_array_equal(as_array(im), a)
