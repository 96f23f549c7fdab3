"""The declarative chart and GIF animations, single-threaded:
`Chart.to_svg()` of 1e5 rows against matplotlib `savefig(format="svg")` of the
same marks; `Animation.to_gif()` of 100 blank 640x480 frames against Pillow
`save(save_all=True)` of 100 white frames; and (reported, per frame) the GIF
encoder on 100 rendered plot frames against Pillow `quantize(256,
MEDIANCUT)` plus a GIF save of the same rasters (needs the test build's probe)."""
import importlib
import io

import numpy as np

from harness import Case

W, H, FRAMES = 640, 480, 100


def cases():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from PIL import Image

    import dizidoda as od

    rng = np.random.default_rng(0)
    n = 10 ** 5
    x = np.linspace(0, 100, n)
    y = np.sin(x) + rng.normal(0, 0.1, n)
    for mark, draw in (("point", lambda ax: ax.scatter(x, y)), ("line", lambda ax: ax.plot(x, y)),
                       ("bar", lambda ax: ax.bar(x, y))):
        c = od.viz.Chart([("x", x.tolist()), ("y", y.tolist())])
        getattr(c, f"mark_{mark}")()
        c.encode_x("x")
        c.encode_y("y")
        fig, ax = plt.subplots(figsize=(6, 4))
        draw(ax)

        def peer(fig=fig):
            buf = io.StringIO()
            fig.savefig(buf, format="svg")

        yield Case(f"Chart.to_svg {mark} 1e5 rows", c.to_svg, peer, "mpl", repeat=3, target=1.0)

    anim = od.viz.Animation(W, H)
    for _ in range(FRAMES):
        anim.add_frame(100)
    white = [Image.new("RGB", (W, H), (255, 255, 255)) for _ in range(FRAMES)]

    def pillow_blank():
        buf = io.BytesIO()
        white[0].save(buf, format="GIF", save_all=True, append_images=white[1:], duration=100, loop=0)

    yield Case(f"Animation.to_gif {FRAMES} blank {W}x{H}", anim.to_gif, pillow_blank, "Pillow", repeat=3,
               target=1.0)

    try:
        viz = importlib.import_module("dizidoda._viz_probe")
    except ImportError:
        return
    frames = []
    for k in range(FRAMES):
        phase = k / FRAMES * 2 * np.pi
        xs = np.linspace(0, 10, 200)
        line = ("line", {"x": xs.tolist(), "y": np.sin(xs + phase).tolist(), "color": (214, 39, 40, 255)})
        scat = ("scatter", {"x": xs[::10].tolist(), "y": np.cos(xs[::10] - phase).tolist()})
        els = viz.figure([(0, 0, [line, scat], {"title": f"frame {k}"})], {"width": W, "height": H})["elements"]
        frames.append(viz.bitmap(els, W, H, (255, 255, 255, 255)))
    ours_frames = [(f, 10) for f in frames]
    images = [Image.frombytes("RGBA", (W, H), f).convert("RGB") for f in frames]

    def pillow_encode():
        q = [im.quantize(256, method=Image.Quantize.MEDIANCUT) for im in images]
        buf = io.BytesIO()
        q[0].save(buf, format="GIF", save_all=True, append_images=q[1:], duration=100, loop=0)

    yield Case(f"GIF encoder, {FRAMES} plot frames (reported)",
               lambda: viz.gif_encode(W, H, ours_frames, 0), pillow_encode, "Pillow", repeat=3)
