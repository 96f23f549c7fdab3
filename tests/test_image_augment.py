"""AugmentPipeline: every step against a Python transcription driven by a
Python copy of the seeded generator (SplitMix64 seeding, xoshiro256**,
Box-Muller with a kept normal), so draw order and arithmetic are both checked."""
import math

import numpy as np
import pytest
from conftest import raises
from image_helpers import rand

from dizidoda import _native
from helpers import SeededRng

img = _native.image
Image = img.Image
AugmentPipeline = img.AugmentPipeline
F = np.float32


class Rng(SeededRng):
    """The generator's transcription, counting its uniform draws (those under the normal ones too)."""

    def __init__(self, seed):
        super().__init__(seed)
        self.draws = 0

    def next_f64(self):
        self.draws += 1
        return super().next_f64()


def offset(rng, slack):
    return 0 if slack == 0 else min(math.floor(rng.next_f64() * (slack + 1)), slack)


def ref_step(a, rng, step):
    """a: float32 array [h, w, c]."""
    name, args = step[0], step[1:]
    h, w, c = a.shape
    if name in ("random_flip_h", "random_flip_v"):
        flip = args[0] > rng.next_f64()
        return (a[:, ::-1] if name == "random_flip_h" else a[::-1]).copy() if flip else a
    if name == "random_brightness":
        return a + F((2 * rng.next_f64() - 1) * args[0])
    if name == "gaussian_noise":
        flat = a.ravel().copy()
        for i in range(flat.size):
            flat[i] = flat[i] + F(rng.next_normal_f64() * args[0])
        return flat.reshape(a.shape)
    if name == "random_crop":
        cw, ch = args
        if cw > w or ch > h:
            raise ValueError("invalid parameter `crop size`: crop dimensions exceed image dimensions")
        x0 = offset(rng, w - cw)
        y0 = offset(rng, h - ch)
        return a[y0:y0 + ch, x0:x0 + cw].copy()
    if name == "cutout":
        pw, ph = min(args[0], w), min(args[1], h)
        x0 = offset(rng, w - pw)
        y0 = offset(rng, h - ph)
        out = a.copy()
        out[y0:y0 + ph, x0:x0 + pw] = 0
        return out
    if name == "normalize":
        mean, std = args
        return ((a.astype(np.float64) - mean) / std).astype(F)
    if name == "color_jitter":
        bright, contrast, sat, hue = (list(args) + [0.0] * 4)[:4]
        s = a + F((2 * rng.next_f64() - 1) * bright)
        f = 1 + (2 * rng.next_f64() - 1) * contrast
        d = s.astype(np.float64)
        means = [sum(d[:, :, k].ravel().tolist()) / (w * h) for k in range(c)]
        s = ((d - means) * f + means).astype(F)
        if c >= 3:
            g = 1 + (2 * rng.next_f64() - 1) * sat
            d = s.astype(np.float64)
            grey = (d[:, :, 0] + d[:, :, 1] + d[:, :, 2]) / 3
            for k in range(3):
                s[:, :, k] = ((d[:, :, k] - grey) * g + grey).astype(F)
            th = (2 * rng.next_f64() - 1) * hue * math.pi / 180
            co, si = math.cos(th), math.sin(th)
            kk, q = (1 - co) / 3, si * 1.7320508075688772 / 3
            A, B, D = co + kk, kk - q, kk + q
            r, gg, b = (s[:, :, k].astype(np.float64) for k in range(3))
            s[:, :, 0] = (A * r + B * gg + D * b).astype(F)
            s[:, :, 1] = (D * r + A * gg + B * b).astype(F)
            s[:, :, 2] = (B * r + D * gg + A * b).astype(F)
        return s
    if name == "random_rotation":
        th = (2 * rng.next_f64() - 1) * args[0] * math.pi / 180
        cx, cy = w / 2, h / 2
        co, si = math.cos(th), math.sin(th)
        out = np.zeros_like(a)
        for y in range(h):
            for x in range(w):
                dx, dy = x - cx, y - cy
                sx, sy = co * dx + si * dy + cx, -si * dx + co * dy + cy
                x0, y0 = math.floor(sx), math.floor(sy)
                fx, fy = sx - x0, sy - y0
                acc = [0.0] * c
                for nx, ny, wx, wy in ((x0, y0, 1 - fx, 1 - fy), (x0 + 1, y0, fx, 1 - fy),
                                       (x0, y0 + 1, 1 - fx, fy), (x0 + 1, y0 + 1, fx, fy)):
                    if 0 <= nx < w and 0 <= ny < h:
                        for k in range(c):
                            acc[k] += (float(a[ny, nx, k]) * wx) * wy
                out[y, x] = acc
        return out
    raise AssertionError(name)


def to_f32(a):
    return a.astype(F) / F(255)


def to_u8(a):
    c = np.where(a < 0, F(0), a)
    c = np.where(c > 1, F(1), c)
    y = c * F(255) + F(0.5)
    y = np.where(np.isnan(y), F(0), y)
    return y.astype(np.int32).astype(np.uint8)


def run(a, steps, seed=42):
    p = AugmentPipeline()
    for name, *args in steps:
        getattr(p, name)(*args)
    im = Image(a.tobytes(), a.shape[1], a.shape[0], a.shape[2])
    got = p.apply(im, seed) if seed != 42 else p.apply(im)
    got = np.frombuffer(got.to_list(), np.uint8).reshape(got.shape())
    rng = Rng(seed)
    cur = to_f32(a)
    with np.errstate(over="ignore", invalid="ignore"):  # float32 overflow is part of the arithmetic
        for step in steps:
            cur = ref_step(cur, rng, step)
        return got, to_u8(cur), rng


def test_generator_transcription_matches_the_core_rng():
    ours, theirs = _native.random.Rng(7), Rng(7)
    assert [ours.next_f64() for _ in range(5)] == [theirs.next_f64() for _ in range(5)]
    assert [ours.next_normal_f64() for _ in range(5)] == [theirs.next_normal_f64() for _ in range(5)]


STEPS = [
    [("random_flip_h", 0.5), ("random_flip_v", 0.5)],
    [("random_brightness", 0.3)],
    [("gaussian_noise", 0.1), ("gaussian_noise", 0.05)],  # odd sample count: the kept normal carries over
    [("random_crop", 5, 4), ("cutout", 2, 3)],
    [("color_jitter", 0.2, 0.5, 0.7, 30.0)],
    [("color_jitter", 0.0, 0.4)],
    [("random_rotation", 25.0)],
    [("normalize", [0.2, 0.5, 0.4, 0.1], [0.5, 0.25, 2.0, 1.5])],  # cut to the channel count
    [("random_flip_h", 0.5), ("random_crop", 6, 5), ("color_jitter", 0.1)],
    # Results beyond the float32 range become infinities, then saturate.
    [("random_brightness", 1e300)],
    [("normalize", [0.3] * 4, [1e-300] * 4)],
]


@pytest.mark.parametrize("steps", STEPS)
@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("seed", [42, 9])
def test_pipeline_matches_transcription(steps, channels, seed):
    steps = [(n, a[0][:channels], a[1][:channels]) if n == "normalize" else (n, *a) for n, *a in steps]
    a = rand((5, 7, channels), seed=channels + seed)
    got, want, _ = run(a, steps, seed)
    assert np.array_equal(got, want)


def test_draw_counts():
    a = rand((5, 7, 3))
    assert run(a, [("random_flip_h", 0.5), ("random_crop", 6, 5), ("color_jitter", 0.1)])[2].draws == 6
    assert run(a[:, :, :1].copy(), [("color_jitter",)])[2].draws == 2
    assert run(a, [("random_crop", 7, 5)])[2].draws == 0
    assert run(a, [("cutout", 0, 0)])[2].draws == 2 and run(a, [("cutout", 99, 99)])[2].draws == 0


def test_identity_cases():
    a = rand((6, 5, 3))
    im = Image(a.tobytes(), 5, 6, 3)
    assert AugmentPipeline().apply(im).to_list() == im.to_list()
    for steps in ([("random_flip_h", 0.0)], [("random_rotation", 0.0)], [("random_crop", 5, 6)],
                  [("color_jitter",)], [("cutout", 0, 0)]):
        got, _, _ = run(a, steps)
        assert np.array_equal(got, a), steps
    got, _, _ = run(a, [("cutout", 50, 50)])
    assert not got.any()
    p = AugmentPipeline()
    p.gaussian_noise(0.2)
    assert p.apply(im, 3).to_list() == p.apply(im, 3).to_list() != p.apply(im, 4).to_list()
    assert repr(p) == "AugmentPipeline(steps=1)"


@pytest.mark.parametrize("build,exc,text", [
    (lambda p: p.random_crop(9, 2), ValueError, "invalid parameter `crop size`: crop dimensions exceed image dimensions"),
    (lambda p: p.random_crop(0, 5), ValueError, "invalid dimensions: 0x5"),
    (lambda p: p.normalize([0.5], [0.25]), ValueError,
     "invalid parameter `normalize mean/std`: mean and std vectors must have one element per channel"),
])
def test_apply_errors(build, exc, text):
    p = AugmentPipeline()
    assert build(p) is None
    with raises(exc, text, whole=True):
        p.apply(Image.zeros(6, 6, 3))


@pytest.mark.parametrize("call,exc,text", [
    (lambda p: p.normalize("ab", [1.0]), TypeError, "argument 'mean': Can't extract `str` to `Vec`"),
    (lambda p: p.cutout(-1, 2), OverflowError, None),
    (lambda p: p.color_jitter(None), TypeError, "argument 'brightness'"),
    (lambda p: p.apply(Image.zeros(2, 2, 1), -1), OverflowError, None),
])
def test_builder_argument_errors(call, exc, text):
    with raises(exc, text):
        call(AugmentPipeline())
    with raises(TypeError):
        AugmentPipeline(1)
