"""Figures against matplotlib, single-threaded: `Figure.to_svg()` of a figure
already holding its plot against `savefig(format="svg")` of the same plot
already drawn on matplotlib axes (Agg backend), and `to_terminal()` of the same
figure against the same `savefig` (reported only)."""
import io

import numpy as np

from harness import Case


def cases():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import dizidoda as od

    rng = np.random.default_rng(0)
    x = np.linspace(0, 100, 10 ** 5)
    y = np.sin(x) + rng.normal(0, 0.1, x.size)
    hist = rng.normal(size=10 ** 6)
    heat = rng.normal(size=(300, 300))
    boxes = [rng.normal(k, 1 + k / 10, 10 ** 4) for k in range(10)]
    violins = [rng.normal(k, 1, 10 ** 4) for k in range(5)]
    gx, gy = np.meshgrid(np.linspace(-3, 3, 200), np.linspace(-3, 3, 200))
    contour = np.sin(gx * 2) * np.cos(gy * 1.5) + 0.1 * gx * gy

    plots = [
        ("line 1e5 points", lambda f: f.line_plot(x.tolist(), y.tolist()), lambda ax: ax.plot(x, y)),
        ("scatter 1e5 points", lambda f: f.scatter_plot(x.tolist(), y.tolist()), lambda ax: ax.scatter(x, y)),
        ("histogram 1e6 values", lambda f: f.histogram(hist.tolist()), lambda ax: ax.hist(hist, bins=20)),
        ("heat map 300x300 (imshow)", lambda f: f.heatmap(heat.tolist()),
         lambda ax: ax.imshow(heat, aspect="auto")),
        ("heat map 300x300 (pcolormesh)", lambda f: f.heatmap(heat.tolist()), lambda ax: ax.pcolormesh(heat)),
        ("box plots 10 x 1e4", lambda f: f.boxplot([b.tolist() for b in boxes]), lambda ax: ax.boxplot(boxes)),
        ("contour 200x200, 10 levels", lambda f: f.contour_plot(contour.tolist(), 10),
         lambda ax: ax.contour(contour, levels=10)),
        ("violins 5 x 1e4 (reported)", lambda f: f.violin_plot([v.tolist() for v in violins]),
         lambda ax: ax.violinplot(violins)),
    ]
    for name, ours_plot, peer_plot in plots:
        f = od.Figure()
        ours_plot(f)
        fig, ax = plt.subplots(figsize=(8, 6))
        peer_plot(ax)

        def peer(fig=fig):
            buf = io.StringIO()
            fig.savefig(buf, format="svg")
            return buf

        yield Case(f"to_svg: {name}", f.to_svg, peer, peer_name="mpl", repeat=3,
                   target=None if "reported" in name else 1.0)
        yield Case(f"to_terminal: {name}", f.to_terminal, peer, peer_name="mpl", repeat=3)
        plt.close(fig)

    # Our density runs at every output, over every value for each of the 50
    # points; matplotlib's runs once when the violins are drawn, so this line
    # times the peer from the plot call to the file.
    f = od.Figure()
    f.violin_plot([v.tolist() for v in violins])

    def peer_from_scratch():
        fig, ax = plt.subplots(figsize=(8, 6))
        ax.violinplot(violins)
        buf = io.StringIO()
        fig.savefig(buf, format="svg")
        plt.close(fig)
        return buf

    yield Case("to_svg: violins 5 x 1e4, peer drawn too (reported)", f.to_svg, peer_from_scratch,
               peer_name="mpl", repeat=3)
