"""Image analysis: morphology, Hough transforms, corners, ORB features and
matching, segmentation, contours and optical flow, against scipy.ndimage,
OpenCV, scikit-image and reference walks written out here."""
import math

import numpy as np
import pytest
from conftest import raises
from image_helpers import as_array, from_array, rand

from dizidoda import _native
from helpers import require

img = _native.image
Image = img.Image


def round_half_away(v):
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


# ---- morphology ----

def footprint(kind, size):
    if kind == "rect":
        return np.ones((size, size), bool)
    r = size
    i, j = np.mgrid[-r:r + 1, -r:r + 1]
    if kind == "cross":
        return (i == 0) | (j == 0)
    return i * i + j * j <= r * r


# Sizes past 32 rows take the precomputed column path.
@pytest.mark.parametrize("kind,size", [("rect", 1), ("rect", 3), ("rect", 7), ("rect", 41), ("cross", 1),
                                       ("cross", 4), ("cross", 35), ("disk", 2), ("disk", 5), ("disk", 21)])
def test_erode_dilate_match_scipy(kind, size):
    from scipy import ndimage
    a = rand((45, 31), seed=size)
    fp = footprint(kind, size)
    im = from_array(a)
    assert np.array_equal(as_array(im.erode(kind, size))[:, :, 0],
                          ndimage.grey_erosion(a, footprint=fp, mode="constant", cval=255))
    assert np.array_equal(as_array(im.dilate(kind, size))[:, :, 0],
                          ndimage.grey_dilation(a, footprint=fp, mode="constant", cval=0))
    ero = ndimage.grey_erosion(a, footprint=fp, mode="constant", cval=255)
    dil = ndimage.grey_dilation(a, footprint=fp, mode="constant", cval=0)
    assert np.array_equal(as_array(im.opening(kind, size))[:, :, 0],
                          ndimage.grey_dilation(ero, footprint=fp, mode="constant", cval=0))
    assert np.array_equal(as_array(im.closing(kind, size))[:, :, 0],
                          ndimage.grey_erosion(dil, footprint=fp, mode="constant", cval=255))


def test_disk_members_and_even_rect_anchor():
    a = np.zeros((9, 9), np.uint8)
    a[4, 4] = 255
    im = from_array(a)
    assert int((as_array(im.dilate("disk", 2)) == 255).sum()) == 13
    assert np.array_equal(as_array(im.dilate("disk", 1)), as_array(im.dilate("cross", 1)))
    # A 2 × 2 window covers rows y − 1 … y and columns x − 1 … x.
    out = as_array(im.dilate("RECT", 2))[:, :, 0]
    assert sorted(zip(*np.nonzero(out))) == [(4, 4), (4, 5), (5, 4), (5, 5)]


@pytest.mark.parametrize("kind", ["rect", "cross", "disk"])
def test_huge_elements_reduce_over_the_image(kind):
    a = rand((6, 8), seed=3)
    im = from_array(a)
    size = 10**18
    ero, dil = as_array(im.erode(kind, size))[:, :, 0], as_array(im.dilate(kind, size))[:, :, 0]
    if kind == "cross":
        row_min, col_min = a.min(axis=1, keepdims=True), a.min(axis=0, keepdims=True)
        assert np.array_equal(ero, np.minimum(row_min, col_min))
        assert np.array_equal(dil, np.maximum(a.max(axis=1, keepdims=True), a.max(axis=0, keepdims=True)))
    else:
        assert (ero == a.min()).all() and (dil == a.max()).all()


def test_radius_zero_copies_and_flat_images_stay_flat():
    a = rand((5, 7))
    im = from_array(a)
    for kind in ("cross", "disk"):
        assert np.array_equal(as_array(im.erode(kind, 0)), as_array(im))
    assert set(Image(bytes([255] * 20), 5, 4, 1).erode("disk", 3).to_list()) == {255}
    assert set(Image.zeros(5, 4, 1).dilate("rect", 5).to_list()) == {0}


@pytest.mark.parametrize("call,exc,text", [
    (lambda im: im.erode(" rect"), ValueError, "unknown structuring element:  rect (use rect/cross/disk)"),
    (lambda im: im.dilate("rect", 0), ValueError, "invalid parameter `structuring element`: dimensions must be positive"),
    (lambda im: im.erode("disk", -1), OverflowError, None),
    (lambda im: im.opening(3), TypeError, "argument 'kind'"),
])
def test_morphology_errors(call, exc, text):
    with raises(exc, text):
        call(Image.zeros(4, 4, 1))


def test_morphology_refuses_colour_but_reports_unknown_kind_first():
    rgb = Image.zeros(4, 4, 3)
    for kind in ("rect", "cross", "disk"):
        with raises(ValueError, "unsupported channel count: 3", whole=True):
            rgb.closing(kind)
    with raises(ValueError, "unknown structuring element: ring"):
        rgb.erode("ring")


# ---- Hough ----

def lines_reference(a, rho_res, theta_res, threshold):
    h, w = a.shape
    nt = math.ceil(math.pi / theta_res)
    diag = math.sqrt(w * w + h * h)
    nr = math.ceil(2 * diag / rho_res)
    t = np.arange(nt) * theta_res
    cos_t, sin_t = np.cos(t), np.sin(t)
    acc = np.zeros((nr + 1, nt), np.int64)
    for y, x in zip(*np.nonzero(a)):
        idx = round_half_away((y * sin_t + x * cos_t + diag) / rho_res)
        idx = np.where(idx < 0, 0, idx).astype(np.int64)
        ok = idx <= nr
        np.add.at(acc, (idx[ok], np.arange(nt)[ok]), 1)
    i, tt = np.nonzero(acc >= threshold)
    out = [(k * rho_res - diag, j * theta_res, int(acc[k, j])) for k, j in zip(i, tt)]
    return sorted(out, key=lambda e: -e[2])


@pytest.mark.parametrize("rho_res,theta_res,threshold", [(1.0, 0.01745329, 3), (2.5, math.pi / 180, 2), (0.7, 0.1, 4)])
def test_hough_lines_match_a_reference_vote(rho_res, theta_res, threshold):
    rng = np.random.default_rng(7)
    a = (rng.random((20, 30)) < 0.08).astype(np.uint8) * 255
    got = img.hough_lines(from_array(a), rho_res, theta_res, threshold)
    assert got == lines_reference(a, rho_res, theta_res, threshold)


def test_hough_lines_grid_sizes_and_strongest_line():
    assert len(img.hough_lines(Image.zeros(100, 100, 1), threshold=0)) == 181 * 284
    assert len(img.hough_lines(Image.zeros(100, 100, 1), 1.0, math.pi / 180, 0)) == 180 * 284
    a = np.zeros((40, 60), np.uint8)
    a[17, 5:55] = 255
    rho, theta, votes = img.hough_lines(from_array(a), 1.0, math.pi / 180, 10)[0]
    assert votes == 50 and theta == pytest.approx(math.pi / 2) and abs(rho - 17) < 1


def test_hough_lines_agree_with_opencv_on_a_clear_line():
    cv2 = require("cv2")
    a = np.zeros((80, 80), np.uint8)
    cv2.line(a, (5, 70), (70, 10), 255, 1)
    ours = img.hough_lines(from_array(a), 1.0, math.pi / 180, 40)[0]
    theirs = cv2.HoughLines(a, 1, math.pi / 180, 40)[0][0]
    assert abs(ours[1] - theirs[1]) <= 2 * math.pi / 180
    assert abs(ours[0] - theirs[0]) <= 2


def test_hough_circles_votes():
    one = Image(bytes([0, 0, 0, 0, 255, 0, 0, 0, 0]), 3, 3, 1)
    assert img.hough_circles(one, 0, 0, 1) == [(1, 1, 0, 72)]
    a = np.zeros((41, 41), np.uint8)
    t = np.arange(0, 2 * np.pi, 0.01)
    a[np.round(20 + 10 * np.sin(t)).astype(int), np.round(20 + 10 * np.cos(t)).astype(int)] = 255
    best = img.hough_circles(from_array(a), 8, 12, 30)[0]
    assert best[:3] == (20, 20, 10)
    assert len(img.hough_circles(Image.zeros(4, 3, 1), 2, 3, 0)) == 2 * 12
    # Radii beyond the diagonal collect no votes and are not walked one by one.
    assert img.hough_circles(one, 0, 10**18) == [(1, 1, 0, 72)]


@pytest.mark.parametrize("call,exc,text", [
    (lambda im: img.hough_lines(im, 0.0), ValueError, "invalid parameter `rho_resolution`: must be positive"),
    (lambda im: img.hough_lines(im, math.nan), ValueError, "invalid parameter `rho_resolution`: must be positive"),
    (lambda im: img.hough_lines(im, 1.0, -1.0), ValueError, "invalid parameter `theta_resolution`: must be positive"),
    (lambda im: img.hough_lines(im, math.inf), ValueError, "invalid parameter `rho_resolution`: must be finite"),
    (lambda im: img.hough_lines(im, 1.0, math.inf), ValueError, "invalid parameter `theta_resolution`: must be finite"),
    (lambda im: img.hough_lines(im, 1.0, 1e-300, 0), MemoryError,
     "a Hough accumulator of 16 rho bins x 18446744073709551615 angles needs "),
    (lambda im: img.hough_lines(im, 1.0, 1e-12), MemoryError, "a Hough accumulator of 16 rho bins x 3141592653590 angles"),
    (lambda im: img.hough_circles(im, 5, 4), ValueError, "invalid parameter `min_radius`: must not exceed max_radius"),
    (lambda im: img.hough_circles(im, 0, 10**18, 0), MemoryError,
     "the 25000000000000000025 circles of 1000000000000000001 radii x 25 centres needs "),
    (lambda im: img.hough_circles(im, -1, 3), OverflowError, None),
])
def test_hough_errors(call, exc, text):
    with raises(exc, text):
        call(Image.zeros(5, 5, 3))


# ---- corners ----

def gradient_products(g):
    p = np.pad(g, 1, mode="edge")
    tl, t, tr = p[:-2, :-2], p[:-2, 1:-1], p[:-2, 2:]
    l, r = p[1:-1, :-2], p[1:-1, 2:]
    bl, b, br = p[2:, :-2], p[2:, 1:-1], p[2:, 2:]
    two = np.float32(2)
    gx = (tr + two * r + br) - (tl + two * l + bl)
    gy = (bl + two * b + br) - (tl + two * t + tr)
    return gx * gx, gx * gy, gy * gy


def direct_sums(g, half):
    """Float32 walk in the detector's order over replicated borders."""
    h, w = g.shape
    sums = []
    for prod in gradient_products(g):
        q = np.pad(prod, half, mode="edge")
        s = np.zeros((h, w), np.float32)
        for dy in range(2 * half + 1):
            for dx in range(2 * half + 1):
                s = s + q[dy:dy + h, dx:dx + w]
        sums.append(s)
    return sums


def replicated_weights(n, half):
    """w[p, i]: how often the window of half-width `half` at p reads sample i."""
    out = np.zeros((n, n))
    for p in range(n):
        for i in range(n):
            lo = -math.inf if i == 0 else i
            hi = math.inf if i == n - 1 else i
            out[p, i] = max(0, min(hi, p + half) - max(lo, p - half) + 1)
    return out


def weighted_sums(g, half):
    """The window sums as weighted sums in float64, rounded to float32 once."""
    h, w = g.shape
    rows, cols = replicated_weights(h, half), replicated_weights(w, half)
    return [(rows @ prod.astype(np.float64) @ cols.T).astype(np.float32) for prod in gradient_products(g)]


def harris_reference(g, block, k, threshold, sums=direct_sums):
    h, w = g.shape
    sxx, sxy, syy = sums(g, block // 2)
    tr_ = sxx + syy
    resp = sxx * syy - sxy * sxy - np.float32(k) * tr_ * tr_
    out = []
    for y in range(h):
        for x in range(w):
            v = resp[y, x]
            if np.float32(threshold) >= v:
                continue
            nb = resp[max(0, y - 1):y + 2, max(0, x - 1):x + 2]
            if (nb > v).any():
                continue
            out.append((y, x, float(v)))
    return out


@pytest.mark.parametrize("block,k,threshold", [(3, 0.04, 0.5), (4, 0.06, 2.0), (1, 0.05, -0.5), (2, -0.1, 1.0)])
def test_harris_matches_a_float32_reference(block, k, threshold):
    a = rand((17, 21), seed=block)
    g = (a.astype(np.float32) / np.float32(255))
    assert img.harris_corners(from_array(a), k, threshold, block) == harris_reference(g, block, k, threshold)


def test_harris_edge_cases():
    flat = Image(bytes([90] * 30), 6, 5, 1)
    assert len(img.harris_corners(flat, 0.04, -1.0)) == 30
    assert img.harris_corners(flat, 0.04, 0.0) == []
    assert img.harris_corners(from_array(rand((20, 20)))) == []
    with raises(ValueError, "invalid parameter `block_size`: must be positive", whole=True):
        img.harris_corners(flat, block_size=0)
    assert len(img.harris_corners(flat, 0.04, -1.0, 13)) == 30
    assert len(img.harris_corners(flat, 0.04, -1.0, 2**64 - 1)) == 30


@pytest.mark.parametrize("shape, block", [((17, 21), 44), ((17, 21), 45), ((9, 4), 1001), ((1, 6), 15),
                                          ((4, 30), 11), ((300, 2), 301)])
def test_harris_windows_wider_than_the_image(shape, block):
    # Beyond twice the shorter image side the window repeats the edge pixels,
    # weighed by how often it reaches them; the result still changes with the
    # width.
    a = rand(shape, seed=block)
    g = a.astype(np.float32) / np.float32(255)
    ours = img.harris_corners(from_array(a), 0.04, -1e9, block)
    assert ours == harris_reference(g, block, 0.04, -1e9, weighted_sums)
    assert ours != img.harris_corners(from_array(a), 0.04, -1e9, block + 2)


def test_fast_single_bright_pixel_scores_32():
    a = np.zeros((11, 12), np.uint8)
    a[5, 6] = 255
    assert img.fast_corners(from_array(a)) == [(5, 6, 32.0)]
    assert img.fast_corners(from_array(a), 255) == []
    assert img.fast_corners(from_array(a[:6])) == []


@pytest.mark.parametrize("threshold", [10, 40])
def test_fast_positions_match_opencv(threshold):
    cv2 = require("cv2")
    rng = np.random.default_rng(threshold)
    a = cv2.GaussianBlur(rng.integers(0, 256, (60, 70), dtype=np.uint8), (5, 5), 1.5)
    det = cv2.FastFeatureDetector_create(threshold, False, cv2.FAST_FEATURE_DETECTOR_TYPE_9_16)
    theirs = sorted((int(round(k.pt[1])), int(round(k.pt[0]))) for k in det.detect(a))
    ours = img.fast_corners(from_array(a), threshold, False)
    assert [(r, c) for r, c, _ in ours] == theirs
    assert all(9 <= s <= 16 or s == 32 for *_, s in ours)
    kept = {(r, c): s for r, c, s in img.fast_corners(from_array(a), threshold, True)}
    scores = {(r, c): s for r, c, s in ours}
    for (r, c), s in scores.items():
        beaten = any(scores.get((r + dy, c + dx), 0) > s for dy in (-1, 0, 1) for dx in (-1, 0, 1))
        assert ((r, c) in kept) == (not beaten)


# ---- ORB and matching ----

def pattern():
    return [(((5 + 13 * i) % 31) - 15, ((3 + 7 * i) % 31) - 15, ((11 + 17 * i) % 31) - 15, ((7 + 11 * i) % 31) - 15)
            for i in range(256)]


def describe(a, row, col):
    patch = a[row - 15:row + 16, col - 15:col + 16].astype(np.float64)
    d = np.arange(-15, 16, dtype=np.float64)
    m10 = m01 = 0.0
    for i in range(31):
        for j in range(31):
            m10 += patch[i, j] * d[j]
            m01 += patch[i, j] * d[i]
    angle = math.atan2(m01, m10)
    s, c = math.sin(angle), math.cos(angle)
    h, w = a.shape

    def sample(dy, dx):
        r = int(round_half_away(dy * c + dx * s))
        q = int(round_half_away(dx * c - dy * s))
        return a[min(max(row + r, 0), h - 1), min(max(col + q, 0), w - 1)]

    out = bytearray(32)
    for i, (r1, c1, r2, c2) in enumerate(pattern()):
        if sample(r1, c1) < sample(r2, c2):
            out[i // 8] |= 1 << (i % 8)
    return angle, bytes(out)


def blobs(seed=1, size=80):
    cv2 = require("cv2")
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (size, size), dtype=np.uint8), (7, 7), 2.0)


def test_orb_features_rank_and_describe():
    a = blobs()
    feats = img.orb_features(from_array(a), 30, 10)
    assert 0 < len(feats) <= 30
    assert list(feats[0]) == ["row", "col", "response", "angle", "descriptor"]
    keys = img.fast_corners(from_array(a), 10, True)
    ranked = sorted(keys, key=lambda k: -k[2])[:30]
    inside = [k for k in ranked if 15 <= k[0] < 80 - 15 and 15 <= k[1] < 80 - 15]
    assert [(f["row"], f["col"], f["response"]) for f in feats] == inside
    for f in feats[:8]:
        angle, desc = describe(a, f["row"], f["col"])
        assert f["angle"] == pytest.approx(angle, abs=1e-12) and f["descriptor"] == desc
        bits = np.unpackbits(np.frombuffer(f["descriptor"], np.uint8), bitorder="little")
        assert np.array_equal(bits[:225], bits[31:256])


def test_orb_edge_cases():
    assert img.orb_features(Image(bytes([7] * 1600), 40, 40, 1)) == []
    assert img.orb_features(from_array(blobs()), 0) == []
    assert img.orb_features(from_array(blobs()[:30])) == []
    a = np.zeros((41, 41), np.uint8)
    a[:, 21:] = 200
    a[20, 20] = 255
    f = [f for f in img.orb_features(from_array(a), 500, 20) if (f["row"], f["col"]) == (20, 20)]
    assert f and abs(f[0]["angle"]) < 0.1
    f = [f for f in img.orb_features(from_array(a.T.copy()), 500, 20) if (f["row"], f["col"]) == (20, 20)]
    assert f and f[0]["angle"] == pytest.approx(math.pi / 2, abs=0.1)


def test_match_features_against_opencv_distances():
    cv2 = require("cv2")
    rng = np.random.default_rng(5)
    q = rng.integers(0, 256, (40, 32), dtype=np.uint8)
    t = rng.integers(0, 256, (60, 32), dtype=np.uint8)
    got = img.match_features([bytes(r) for r in q], [bytes(r) for r in t])
    theirs = cv2.BFMatcher(cv2.NORM_HAMMING).match(q, t)
    assert [g[0] for g in got] == list(range(40))
    assert [g[2] for g in got] == [m.distance for m in sorted(theirs, key=lambda m: m.queryIdx)]
    dist = np.unpackbits(q[:, None, :] ^ t[None, :, :], axis=2).sum(axis=2)
    assert [g[1] for g in got] == list(dist.argmin(axis=1))  # argmin: first of equal minima


def test_match_features_ratio_rules():
    d = [bytes([i] * 32) for i in (0, 1, 3, 255)]
    assert img.match_features(d, d) == [(i, i, 0) for i in range(4)]
    assert img.match_features(d, d, 0.5) == [(i, i, 0) for i in range(4)]
    assert img.match_features(d, d, 0.0) == []
    assert img.match_features(d[:1], [d[0], d[0], d[3]], 2.0) == []   # best and second both 0
    assert img.match_features([d[1]], [d[0], d[2]], 1.0) == []        # 32 vs 32 bits
    assert img.match_features(d, d[:1], 0.9) == []
    assert img.match_features(d, d[:1]) == [(i, 0, bin(d[i][0]).count("1") * 32) for i in range(4)]
    assert img.match_features([[1] * 16], [bytes([1] * 16 + [0] * 16), bytes([1] * 32)]) == [(0, 0, 0)]
    assert img.match_features([], d) == [] and img.match_features(d, []) == []
    with raises(TypeError, "argument 'query': Can't extract `str` to `Vec`"):
        img.match_features("ab", d)


# ---- segmentation ----

@pytest.mark.parametrize("threshold", [0, 100, 200, 255])
def test_connected_components_match_skimage(threshold):
    measure = require("skimage.measure")
    a = rand((30, 40), seed=threshold)
    labels, count = from_array(a).connected_components(threshold)
    labels = np.array(labels).reshape(a.shape)
    ref, n = measure.label(a > threshold, connectivity=1, return_num=True)
    assert count == n
    assert np.array_equal(labels == 0, ref == 0)
    pairs = set(zip(labels[ref > 0], ref[ref > 0]))
    assert len(pairs) == n  # a one-to-one renumbering
    firsts = [np.flatnonzero(labels.ravel() == k)[0] for k in range(1, count + 1)]
    assert firsts == sorted(firsts)  # numbered by first pixel in raster order


def test_connected_components_shapes():
    u = np.array([[1, 0, 1], [1, 0, 1], [1, 1, 1]], np.uint8) * 255
    assert from_array(u).connected_components(0) == ([1, 0, 1, 1, 0, 1, 1, 1, 1], 1)
    diag = np.array([[255, 0], [0, 255]], np.uint8)
    assert from_array(diag).connected_components(0) == ([1, 0, 0, 2], 2)
    with raises(ValueError, "unsupported channel count: 3", whole=True):
        Image.zeros(2, 2, 3).connected_components(0)


def test_region_growing():
    a = np.array([[10, 12, 50], [11, 30, 52], [90, 13, 51]], np.uint8)
    im = from_array(a)
    mask = lambda seeds, tol: np.frombuffer(im.region_growing(seeds, tol), np.uint8).reshape(3, 3)
    assert np.array_equal(mask([(0, 0)], 3), np.array([[1, 1, 0], [1, 0, 0], [0, 0, 0]]) * 255)
    assert np.array_equal(mask([(0, 0), (0, 1), (2, 2)], 3), np.array([[1, 1, 1], [1, 0, 1], [0, 0, 1]]) * 255)
    assert not mask([], 9).any() and mask([(1, 1)], 255).all()
    assert np.array_equal(mask([(0, 0)], 0), (np.arange(9) == 0).reshape(3, 3) * 255)
    with raises(ValueError, "invalid parameter `seed`: seed coordinates out of bounds", whole=True):
        im.region_growing([(0, 0), (1000000, 0)], 5)
    with raises(TypeError):
        im.region_growing([(0, 0, 1)], 5)
    with raises(ValueError, "unsupported channel count: 3", whole=True):
        Image.zeros(2, 2, 3).region_growing([], 1)


def test_watershed_small_cases():
    line = Image(bytes([9] * 5), 5, 1, 1)
    assert img.watershed(line, [1, 0, 0, 0, 2], 5, 1) == [1, 1, 1, 4294967295, 2]
    im = from_array(rand((4, 6)))
    assert img.watershed(im, [0] * 24, 6, 4) == [0] * 24
    assert img.watershed(im, [0] * 13 + [7] + [0] * 10, 6, 4) == [7] * 24
    with raises(ValueError, "invalid shape [3, 4, 1]: shape product does not match data length", whole=True):
        img.watershed(im, [0] * 10, 4, 3)
    with raises(ValueError, "invalid dimensions: 4x6", whole=True):
        img.watershed(im, [0] * 24, 4, 6)
    with raises(ValueError, "invalid dimensions: 0x3", whole=True):
        img.watershed(im, [], 0, 3)


def test_watershed_agrees_with_skimage_on_two_basins():
    seg = require("skimage.segmentation")
    y, x = np.mgrid[0:40, 0:60]
    d = np.minimum(np.hypot(y - 20, x - 15), np.hypot(y - 20, x - 45))
    a = np.clip(d * 6, 0, 255).astype(np.uint8)
    markers = np.zeros((40, 60), np.int64)
    markers[20, 15], markers[20, 45] = 1, 2
    ours = np.array(img.watershed(from_array(a), markers.ravel().tolist(), 60, 40)).reshape(40, 60)
    theirs = seg.watershed(a, markers, connectivity=1)
    inner = ours != 4294967295
    assert inner.mean() > 0.9 and (ours[inner] == theirs[inner]).mean() > 0.98


# ---- contours ----

def test_contour_examples():
    assert img.find_contours(Image(bytes([1] * 9), 3, 3, 1), 0) == [
        [(0, 0), (0, 1), (0, 2), (1, 2), (2, 2), (2, 1), (2, 0), (1, 0)]]
    ring = np.full((5, 5), 255, np.uint8)
    ring[2, 2] = 0
    assert img.find_contours(from_array(ring)) == [
        [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4), (1, 4), (2, 4), (3, 4), (4, 4), (4, 3), (4, 2), (4, 1), (4, 0),
         (3, 0), (2, 0), (1, 0)],
        [(1, 2), (0, 1), (1, 1), (0, 2), (0, 1)], [(2, 1), (1, 0), (2, 0), (1, 1), (1, 0)],
        [(2, 3), (1, 2), (2, 1), (3, 2)]]
    run = np.zeros((4, 6), np.uint8)
    run[1, 1:4] = 200
    assert img.find_contours(from_array(run)) == [[(1, 1), (1, 2), (1, 3), (1, 2)]]
    block = np.zeros((4, 4), np.uint8)
    block[:2, :2] = 255
    assert img.find_contours(from_array(np.dstack([block] * 3))) == [[(0, 0), (0, 1), (1, 1), (1, 0)]]
    assert img.find_contours(from_array(run), 201) == []


@pytest.mark.parametrize("points,area,perimeter", [
    ([(0, 0), (0, 1), (0, 2), (1, 2), (2, 2), (2, 1), (2, 0), (1, 0)], 4.0, 8.0),
    ([(0, 0), (0, 1), (1, 1), (1, 0)], 1.0, 4.0),
    ([(3, 3)], 0.0, 0.0),
    ([(0, 0), (3, 4)], 0.0, 10.0),
    ((), 0.0, 0.0),
])
def test_contour_measures(points, area, perimeter):
    assert img.contour_area(points) == area
    assert img.contour_perimeter(points) == perimeter


def test_contour_measures_match_opencv():
    cv2 = require("cv2")
    pts = np.random.default_rng(2).integers(0, 50, (12, 2))
    ours = [tuple(map(int, p)) for p in pts]
    xy = pts[:, ::-1].astype(np.float32).reshape(-1, 1, 2)
    assert img.contour_area(ours) == pytest.approx(abs(cv2.contourArea(xy)), rel=1e-6)
    assert img.contour_perimeter(ours) == pytest.approx(cv2.arcLength(xy, True), rel=1e-6)
    with raises(TypeError, "argument 'points': Can't extract `str` to `Vec`"):
        img.contour_area("ab")
    with raises(OverflowError):
        img.contour_perimeter([(0, -1)])


# ---- optical flow ----

def lk_reference(p, n, win):
    h, w = p.shape
    ix, iy, it = np.zeros((h, w)), np.zeros((h, w)), np.zeros((h, w))
    a, b, c = p[:-2], p[1:-1], p[2:]
    L, M, R = slice(0, -2), slice(1, -1), slice(2, None)
    ix[1:-1, 1:-1] = ((2 * b[:, R] + ((a[:, R] - a[:, L]) - 2 * b[:, L])) - c[:, L] + c[:, R]) * 0.125
    iy[1:-1, 1:-1] = (2 * c[:, M] + (((-a[:, L] - 2 * a[:, M]) - a[:, R]) + c[:, L]) + c[:, R]) * 0.125
    it[1:-1, 1:-1] = n[1:-1, 1:-1] - p[1:-1, 1:-1]
    half = win // 2
    fx, fy = np.zeros((h, w)), np.zeros((h, w))
    for y in range(h):
        for x in range(w):
            sl = (slice(max(0, y - half), min(h, y + half + 1)), slice(max(0, x - half), min(w, x + half + 1)))
            gx, gy, gt = ix[sl].ravel(), iy[sl].ravel(), it[sl].ravel()
            s = [0.0] * 5
            for u, v, t in zip(gx, gy, gt):
                s[0] += u * u; s[1] += v * v; s[2] += u * v; s[3] += u * t; s[4] += v * t
            sxx, syy, sxy, sxt, syt = s
            det = sxx * syy - sxy * sxy
            if abs(det) > 1e-12:
                r = 1.0 / det
                fx[y, x] = -(syy * sxt - sxy * syt) * r
                fy[y, x] = -(sxx * syt - sxy * sxt) * r
    return fx, fy


@pytest.mark.parametrize("win", [3, 5])
def test_lucas_kanade_matches_reference(win):
    a = rand((12, 14), seed=win)
    b = np.roll(a, 1, axis=1)
    out = img.lucas_kanade(from_array(a), from_array(b), win)
    assert list(out) == ["flow_x", "flow_y", "width", "height"] and (out["width"], out["height"]) == (14, 12)
    p = (a.astype(np.float32) / np.float32(255)).astype(np.float64)
    n = (b.astype(np.float32) / np.float32(255)).astype(np.float64)
    fx, fy = lk_reference(p, n, win)
    np.testing.assert_allclose(out["flow_x"], fx, rtol=0, atol=1e-12)
    np.testing.assert_allclose(out["flow_y"], fy, rtol=0, atol=1e-12)


def test_lucas_kanade_edge_cases():
    a = from_array(rand((6, 7)))
    same = img.lucas_kanade(a, a)
    assert all(v == 0 for row in same["flow_x"] + same["flow_y"] for v in row)
    tiny = img.lucas_kanade(Image(bytes([1, 2, 3, 4]), 2, 2, 1), Image(bytes([4, 3, 2, 1]), 2, 2, 1), 3)
    assert tiny["flow_x"] == [[0.0, 0.0], [0.0, 0.0]]
    rgb = from_array(np.dstack([rand((6, 7), s) for s in range(3)]))
    assert img.lucas_kanade(rgb, a, 7)["width"] == 7
    assert len(img.lucas_kanade(a, a, 10**18 + 1)["flow_x"]) == 6
    with raises(ValueError, "invalid parameter `next`: dimensions must match previous frame", whole=True):
        img.lucas_kanade(a, Image.zeros(6, 6, 1), 4)
    for w in (1, 4):
        with raises(ValueError, "invalid parameter `window_size`: must be odd and >= 3", whole=True):
            img.lucas_kanade(a, a, w)
