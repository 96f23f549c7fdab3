"""Image analysis against OpenCV, scipy.ndimage, scikit-image and numpy,
single-threaded: morphology, Hough, corners and ORB, matching, segmentation,
contours, optical flow and augmentation. Grey 4000 × 3000 unless named.
"""
import math

import numpy as np
import scipy.ndimage as nd

from harness import Case

W, H = 4000, 3000


def footprint(kind, r):
    i, j = np.mgrid[-r:r + 1, -r:r + 1]
    return (i == 0) | (j == 0) if kind == "cross" else i * i + j * j <= r * r


def cases():
    from dizidoda import _native

    img = _native.image
    Image = img.Image
    import cv2
    import skimage.measure as measure
    import skimage.segmentation as segmentation
    import skimage.transform as sktransform

    cv2.setNumThreads(1)
    rng = np.random.default_rng(0)

    def image(a):
        a = np.ascontiguousarray(a, np.uint8)
        return Image(a.tobytes(), a.shape[1], a.shape[0], 1 if a.ndim == 2 else a.shape[2])

    y, x = np.mgrid[0:H, 0:W]
    smooth = (127 + 60 * np.sin(x / 150.0) * np.cos(y / 110.0))
    grey = np.clip(smooth + rng.normal(0, 20, (H, W)), 0, 255).astype(np.uint8)
    ours_grey = image(grey)

    for s in (3, 7, 15):
        k = np.ones((s, s), np.uint8)
        yield Case(f"erode rect {s}", lambda s=s: ours_grey.erode("rect", s), lambda k=k: cv2.erode(grey, k),
                   peer_name="cv2", repeat=3, target=1.0)
        yield Case(f"dilate rect {s}", lambda s=s: ours_grey.dilate("rect", s), lambda k=k: cv2.dilate(grey, k),
                   peer_name="cv2", repeat=3, target=1.0)
    for kind, r in (("cross", 1), ("cross", 3), ("disk", 2), ("disk", 5)):
        fp = footprint(kind, r)
        yield Case(f"erode {kind} {r}", lambda k=kind, r=r: ours_grey.erode(k, r),
                   lambda fp=fp: nd.grey_erosion(grey, footprint=fp, mode="constant", cval=255),
                   peer_name="scipy", repeat=1, target=1.0)
        yield Case(f"dilate {kind} {r}", lambda k=kind, r=r: ours_grey.dilate(k, r),
                   lambda fp=fp: nd.grey_dilation(grey, footprint=fp, mode="constant", cval=0),
                   peer_name="scipy", repeat=1, target=1.0)

    # Hough on a 1000 × 1000 edge image: a few lines and circles plus sparse noise.
    edges = np.zeros((1000, 1000), np.uint8)
    for i in range(8):
        cv2.line(edges, (0, 60 + 110 * i), (999, 900 - 90 * i), 255, 1)
    for i in range(5):
        cv2.circle(edges, (150 + 170 * i, 500), 40, 255, 1)
    edges[rng.random((1000, 1000)) < 0.002] = 255
    ours_edges = image(edges)
    theta_res = 0.01745329
    angles = np.arange(math.ceil(math.pi / theta_res)) * theta_res
    yield Case("hough_lines 1000x1000", lambda: img.hough_lines(ours_edges, 1.0, theta_res, 150),
               lambda: sktransform.hough_line(edges > 0, theta=angles), peer_name="skimage", repeat=3, target=1.0)
    radii = np.arange(38, 43)
    yield Case("hough_circles 1000x1000 r 38..42", lambda: img.hough_circles(ours_edges, 38, 42, 60),
               lambda: sktransform.hough_circle(edges > 0, radii), peer_name="skimage", repeat=1)

    fast = cv2.FastFeatureDetector_create(20, True, cv2.FAST_FEATURE_DETECTOR_TYPE_9_16)
    yield Case("fast_corners", lambda: img.fast_corners(ours_grey, 20, True), lambda: fast.detect(grey),
               peer_name="cv2", repeat=3)
    orb = cv2.ORB_create(nfeatures=500, nlevels=1, fastThreshold=20)
    yield Case("orb_features 500", lambda: img.orb_features(ours_grey, 500, 20),
               lambda: orb.detectAndCompute(grey, None), peer_name="cv2", repeat=3)
    yield Case("harris_corners", lambda: img.harris_corners(ours_grey), lambda: cv2.cornerHarris(
        grey.astype(np.float32) / 255, 3, 3, 0.04), peer_name="cv2", repeat=1)

    q = rng.integers(0, 256, (2000, 32), dtype=np.uint8)
    t = rng.integers(0, 256, (2000, 32), dtype=np.uint8)
    ql, tl = [bytes(r) for r in q], [bytes(r) for r in t]
    bf = cv2.BFMatcher(cv2.NORM_HAMMING)
    yield Case("match_features 2000x2000", lambda: img.match_features(ql, tl), lambda: bf.match(q, t),
               peer_name="cv2", repeat=3, target=1.0)

    blobs = (nd.gaussian_filter(rng.random((H, W)), 4) > 0.5).astype(np.uint8) * 255
    ours_blobs = image(blobs)
    yield Case("connected_components", lambda: ours_blobs.connected_components(127),
               lambda: measure.label(blobs > 127, connectivity=1), peer_name="skimage", repeat=3, target=1.0)
    markers = np.zeros((H, W), np.int64)
    markers[rng.integers(0, H, 200), rng.integers(0, W, 200)] = np.arange(1, 201)
    marker_list = markers.ravel().tolist()
    yield Case("watershed (markers from a list)", lambda: img.watershed(ours_grey, marker_list, W, H),
               lambda: segmentation.watershed(grey, markers, connectivity=1), peer_name="skimage", repeat=1,
               target=1.0)
    yield Case("find_contours", lambda: img.find_contours(ours_blobs, 128),
               lambda: cv2.findContours(blobs, cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE), peer_name="cv2", repeat=3)

    # Optical flow on 500 × 400 frames against a numpy version with window sums.
    fh, fw = 400, 500
    f0 = grey[:fh, :fw]
    f1 = np.roll(f0, 1, axis=1)
    o0, o1 = image(f0), image(f1)

    def numpy_lk(p, n, win=5):
        p = p.astype(np.float32) / np.float32(255)
        n = n.astype(np.float32) / np.float32(255)
        p, n = p.astype(np.float64), n.astype(np.float64)
        ix, iy, it = np.zeros_like(p), np.zeros_like(p), np.zeros_like(p)
        ix[1:-1, 1:-1] = nd.sobel(p, axis=1)[1:-1, 1:-1] / 8
        iy[1:-1, 1:-1] = nd.sobel(p, axis=0)[1:-1, 1:-1] / 8
        it[1:-1, 1:-1] = (n - p)[1:-1, 1:-1]
        box = lambda a: nd.uniform_filter(a, win, mode="constant") * win * win
        sxx, syy, sxy, sxt, syt = box(ix * ix), box(iy * iy), box(ix * iy), box(ix * it), box(iy * it)
        det = sxx * syy - sxy * sxy
        ok = np.abs(det) > 1e-12
        safe = np.where(ok, det, 1)
        return np.where(ok, -(syy * sxt - sxy * syt) / safe, 0), np.where(ok, -(sxx * syt - sxy * sxt) / safe, 0)

    yield Case("lucas_kanade 500x400 w5", lambda: img.lucas_kanade(o0, o1, 5), lambda: numpy_lk(f0, f1),
               repeat=3)

    rgb = np.dstack([grey, np.roll(grey, 7, axis=0), np.roll(grey, 5, axis=1)])
    ours_rgb = image(rgb)
    p = img.AugmentPipeline()
    p.random_flip_h(0.5)
    p.random_brightness(0.2)
    p.color_jitter(0.1, 0.1, 0.1, 10.0)
    p.cutout(100, 100)

    def numpy_augment(a, seed=42):
        g = np.random.default_rng(seed)
        f = a.astype(np.float32) / 255
        if g.random() < 0.5:
            f = f[:, ::-1]
        f = f + np.float32((2 * g.random() - 1) * 0.2)
        f = f + np.float32((2 * g.random() - 1) * 0.1)
        m = f.mean(axis=(0, 1))
        f = (f - m) * (1 + (2 * g.random() - 1) * 0.1) + m
        grey_ = f.mean(axis=2, keepdims=True)
        f = (f - grey_) * (1 + (2 * g.random() - 1) * 0.1) + grey_
        th = (2 * g.random() - 1) * 10 * math.pi / 180
        c, s = math.cos(th), math.sin(th)
        k, qq = (1 - c) / 3, s * math.sqrt(3) / 3
        A, B, D = c + k, k - qq, k + qq
        f = f @ np.array([[A, D, B], [B, A, D], [D, B, A]]).T.astype(np.float32)
        x0, y0 = g.integers(0, W - 99), g.integers(0, H - 99)
        f[y0:y0 + 100, x0:x0 + 100] = 0
        return (np.clip(f, 0, 1) * 255 + 0.5).astype(np.uint8)

    yield Case("augment flip+brightness+jitter+cutout rgb", lambda: p.apply(ours_rgb, 1), lambda: numpy_augment(rgb),
               repeat=3)
