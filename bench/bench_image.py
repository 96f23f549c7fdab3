"""Images against numpy, Pillow, scipy.ndimage and OpenCV, on 4000 × 3000
pictures (RGB and grey), single-threaded.

Ours works on an Image built once; the peers on the same pixels as a numpy
array (or a Pillow image). File cases write to and read from a temporary
folder. OpenCV lines are reported beside the peer the issue names.
"""
import os
import tempfile

import numpy as np
import scipy.ndimage as nd

from harness import Case

W, H = 4000, 3000


def cases():
    from dizidoda import _native

    img = _native.image
    Image = img.Image
    import cv2
    from PIL import Image as PIL

    cv2.setNumThreads(1)
    rng = np.random.default_rng(0)
    # A smooth picture with noise, so that files and histograms see varied values.
    y, x = np.mgrid[0:H, 0:W]
    base = (127 + 60 * np.sin(x / 150.0) * np.cos(y / 110.0))[..., None]
    rgb = np.clip(base + rng.normal(0, 20, (H, W, 3)), 0, 255).astype(np.uint8)
    grey = np.ascontiguousarray(rgb[..., 1])
    ours_rgb = Image(rgb.tobytes(), W, H, 3)
    ours_grey = Image(grey.tobytes(), W, H, 1)
    pil_rgb, pil_grey = PIL.fromarray(rgb), PIL.fromarray(grey)

    tmp = tempfile.mkdtemp()
    for ext, ours, pil, arr in (("ppm", ours_rgb, pil_rgb, rgb), ("pgm", ours_grey, pil_grey, grey),
                                ("bmp", ours_rgb, pil_rgb, rgb)):
        a, b = os.path.join(tmp, "ours." + ext), os.path.join(tmp, "peer." + ext)
        ours.save(a)
        pil.save(b)
        yield Case(f"save {ext}", lambda o=ours, p=a: o.save(p), lambda q=pil, p=b: q.save(p),
                   peer_name="Pillow", target=1.0)
        yield Case(f"open {ext}", lambda p=a: Image.open(p), lambda p=b: np.asarray(PIL.open(p)),
                   peer_name="Pillow", target=1.0)
        yield Case(f"open {ext} (cv2)", lambda p=a: Image.open(p), lambda p=b: cv2.imread(p, cv2.IMREAD_UNCHANGED),
                   peer_name="cv2")

    def numpy_grey(a):
        return (a[..., 0] >> 2) + (a[..., 1] >> 1) + (a[..., 2] >> 3)

    rows = np.arange(H // 2) * H // (H // 2)
    cols = np.arange(W // 2) * W // (W // 2)
    for label, ours, arr in (("rgb", ours_rgb, rgb), ("grey", ours_grey, grey[..., None])):
        simple = [
            ("invert", ours.invert, lambda a=arr: 255 - a, lambda a=arr: cv2.bitwise_not(a)),
            ("flip_horizontal", ours.flip_horizontal, lambda a=arr: np.ascontiguousarray(a[:, ::-1]),
             lambda a=arr: cv2.flip(a, 1)),
            ("flip_vertical", ours.flip_vertical, lambda a=arr: np.ascontiguousarray(a[::-1]),
             lambda a=arr: cv2.flip(a, 0)),
            ("rotate90", ours.rotate90, lambda a=arr: np.ascontiguousarray(np.rot90(a, -1)),
             lambda a=arr: cv2.rotate(a, cv2.ROTATE_90_CLOCKWISE)),
            ("rotate180", ours.rotate180, lambda a=arr: np.ascontiguousarray(a[::-1, ::-1]),
             lambda a=arr: cv2.rotate(a, cv2.ROTATE_180)),
            ("rotate270", ours.rotate270, lambda a=arr: np.ascontiguousarray(np.rot90(a, 1)),
             lambda a=arr: cv2.rotate(a, cv2.ROTATE_90_COUNTERCLOCKWISE)),
            ("crop", lambda o=ours: o.crop(500, 400, 3000, 2000), lambda a=arr: a[400:2400, 500:3500].copy(),
             lambda a=arr: a[400:2400, 500:3500].copy()),
            ("pad", lambda o=ours: o.pad(10, 20, 30, 40), lambda a=arr: np.pad(a, ((10, 20), (30, 40), (0, 0))),
             lambda a=arr: cv2.copyMakeBorder(a, 10, 20, 30, 40, cv2.BORDER_CONSTANT, value=0)),
            ("resize nearest ½", lambda o=ours: o.resize(W // 2, H // 2), lambda a=arr: a[rows][:, cols],
             lambda a=arr: cv2.resize(a, (W // 2, H // 2), interpolation=cv2.INTER_NEAREST)),
            ("histogram", ours.histogram,
             lambda a=arr: [np.bincount(a[..., c].ravel(), minlength=256) for c in range(a.shape[2])],
             lambda a=arr: [cv2.calcHist([a], [c], None, [256], [0, 256]) for c in range(a.shape[2])]),
        ]
        for name, ours_fn, numpy_fn, cv_fn in simple:
            yield Case(f"{name} {label}", ours_fn, numpy_fn, target=1.0)
            yield Case(f"{name} {label} (cv2)", ours_fn, cv_fn, peer_name="cv2")

    def numpy_equalize(a):
        out = np.empty_like(a)
        total = a.shape[0] * a.shape[1]
        for c in range(a.shape[2]):
            cdf = np.cumsum(np.bincount(a[..., c].ravel(), minlength=256))
            lo = cdf[np.nonzero(cdf)[0][0]]
            lut = np.clip((cdf - lo) / (total - lo) * 255 + 0.5, 0, 255).astype(np.uint8)
            out[..., c] = lut[a[..., c]]
        return out

    yield Case("equalize rgb", ours_rgb.equalize, lambda: numpy_equalize(rgb), target=1.0)
    yield Case("equalize grey", ours_grey.equalize, lambda: numpy_equalize(grey[..., None]), target=1.0)
    yield Case("equalize grey (cv2)", ours_grey.equalize, lambda: cv2.equalizeHist(grey), peer_name="cv2")
    yield Case("to_grayscale", ours_rgb.to_grayscale, lambda: numpy_grey(rgb), target=1.0)
    yield Case("to_grayscale (cv2)", ours_rgb.to_grayscale, lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY),
               peer_name="cv2")
    yield Case("to_rgb", ours_grey.to_rgb, lambda: np.repeat(grey[..., None], 3, axis=2), target=1.0)
    yield Case("to_rgb (cv2)", ours_grey.to_rgb, lambda: cv2.cvtColor(grey, cv2.COLOR_GRAY2RGB), peer_name="cv2")

    for label, w, h in (("4x down", W // 4, H // 4), ("2x up", 2 * W, 2 * H)):
        yield Case(f"resize_lanczos a=3 {label} rgb", lambda w=w, h=h: img.resize_lanczos(ours_rgb, w, h),
                   lambda w=w, h=h: pil_rgb.resize((w, h), PIL.LANCZOS), peer_name="Pillow", repeat=3, target=1.0)
        yield Case(f"resize_lanczos a=3 {label} grey", lambda w=w, h=h: img.resize_lanczos(ours_grey, w, h),
                   lambda w=w, h=h: pil_grey.resize((w, h), PIL.LANCZOS), peer_name="Pillow", repeat=3, target=1.0)

    f_rgb, f_grey = rgb.astype(np.float32) / 255, grey.astype(np.float32) / 255
    box = np.full((3, 3), 1 / 9, np.float32)
    sharp = np.array([[0, -1, 0], [-1, 5, -1], [0, -1, 0]], np.float32)
    sob = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float32)
    d = np.arange(-6, 7, dtype=np.float32)
    gauss = np.exp(-(d[None] ** 2 + d[:, None] ** 2) / 8).astype(np.float32)
    gauss /= gauss.sum()

    def corr(a, k):
        return nd.correlate(a, k[..., None] if a.ndim == 3 else k, mode="constant")

    filters = [
        ("box_blur r=1", lambda o: img.box_blur(o, 1), box),
        ("sharpen", img.sharpen, sharp),
        ("sobel_x", img.sobel_x, sob),
        ("gaussian_blur sigma=2 (13x13)", lambda o: img.gaussian_blur(o, 2.0), gauss),
    ]
    for name, fn, k in filters:
        for label, ours, arr in (("rgb", ours_rgb, f_rgb), ("grey", ours_grey, f_grey)):
            if "gaussian" in name and label == "rgb":
                continue
            yield Case(f"{name} {label}", lambda o=ours, f=fn: f(o), lambda a=arr, k=k: corr(a, k),
                       peer_name="scipy", repeat=3, target=1.0)
    yield Case("sobel grey (two correlations + hypot)", lambda: img.sobel(ours_grey),
               lambda: np.hypot(corr(f_grey, sob.T), corr(f_grey, sob)), peer_name="scipy", repeat=3, target=1.0)

    for r in (1, 3, 5):
        size = 2 * r + 1
        yield Case(f"median_filter r={r} grey", lambda r=r: img.median_filter(ours_grey, r),
                   lambda s=size: nd.median_filter(grey, size=s, mode="constant"), peer_name="scipy", repeat=3,
                   target=1.0)
        yield Case(f"median_filter r={r} grey (cv2)", lambda r=r: img.median_filter(ours_grey, r),
                   lambda s=size: cv2.medianBlur(grey, s), peer_name="cv2", repeat=3)
    # OpenCV's 3 × 3 median on a 2000 × 2000 grey picture. Its border rule
    # (replicated edges) differs from ours (the window cut to the picture) on
    # the outermost pixels only.
    small = np.ascontiguousarray(grey[:2000, :2000])
    ours_small = Image(small.tobytes(), 2000, 2000, 1)
    yield Case("median_filter r=1 grey 2000x2000 (cv2)", lambda: img.median_filter(ours_small, 1),
               lambda: cv2.medianBlur(small, 3), peer_name="cv2", repeat=15, target=0.5)
    # Radii 2 to 7: OpenCV's 5 x 5 network and its histogram filter beyond.
    small_rgb = np.ascontiguousarray(rgb[:2000, :2000])
    ours_small_rgb = Image(small_rgb.tobytes(), 2000, 2000, 3)
    for r in range(2, 8):
        yield Case(f"median_filter r={r} grey 2000x2000 (cv2)", lambda r=r: img.median_filter(ours_small, r),
                   lambda k=2 * r + 1: cv2.medianBlur(small, k), peer_name="cv2", repeat=15 if r == 2 else 5,
                   target=0.5)
    for r in range(2, 8):
        yield Case(f"median_filter r={r} rgb 2000x2000 (cv2)", lambda r=r: img.median_filter(ours_small_rgb, r),
                   lambda k=2 * r + 1: cv2.medianBlur(small_rgb, k), peer_name="cv2", repeat=5, target=0.5)
    yield Case("median_filter r=1 rgb", lambda: img.median_filter(ours_rgb, 1),
               lambda: nd.median_filter(rgb, size=(3, 3, 1), mode="constant"), peer_name="scipy", repeat=3,
               target=1.0)
