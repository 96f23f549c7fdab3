"""Scalar methods against scipy, single-threaded: brentq, brent_min and quad per run
and per evaluation (both sides call the same pure-Python function, so the counts are
printed beside the times), then curve_fit of an exponential decay to 10^4 points and
linprog on a dense 100 x 100 problem.
"""
import math

import numpy as np
from scipy import integrate as sint
from scipy import optimize as sopt

from harness import Case, median_time


def _counting(f):
    count = [0]

    def wrapper(x):
        count[0] += 1
        return f(x)

    return wrapper, count


def _per_evaluation(name, ours_run, peer_run, ours_count, peer_count):
    """Times whole runs, divides by the evaluations each side made, prints the ratio."""
    ours_count[0] = peer_count[0] = 0
    ours_run(), peer_run()
    n_ours, n_peer = ours_count[0], peer_count[0]
    ours = median_time(ours_run, 15) / n_ours
    peer = median_time(peer_run, 15) / n_peer
    ratio = peer / ours
    mark = "  ok" if ratio >= 1.0 else "  below target 1"
    print(f"{name + ' (per evaluation)':<48} ours {ours * 1e6:8.3f} us   scipy    {peer * 1e6:8.3f} us   "
          f"ratio {ratio:6.2f}{mark}   (evaluations: ours {n_ours}, scipy {n_peer})", flush=True)


def _scalar_cases(optim):
    smooth = lambda x: math.cos(x) - x  # noqa: E731
    f_ours, c_ours = _counting(smooth)
    f_peer, c_peer = _counting(smooth)
    ours = lambda: optim.brentq(f_ours, 0.0, 1.0)  # noqa: E731
    peer = lambda: sopt.brentq(f_peer, 0.0, 1.0, xtol=1e-12)  # noqa: E731
    _per_evaluation("brentq cos(x) - x", ours, peer, c_ours, c_peer)
    yield Case("brentq cos(x) - x", ours, peer, peer_name="scipy", repeat=15, target=1.0)

    bowl = lambda x: (x - 1.7) ** 2 + math.sin(3.0 * x) * 0.1  # noqa: E731
    f_ours, c_ours = _counting(bowl)
    f_peer, c_peer = _counting(bowl)
    ours = lambda: optim.brent_min(f_ours, 0.5, 3.0, xtol=1.48e-8)  # noqa: E731
    peer = lambda: sopt.minimize_scalar(f_peer, bracket=(0.5, 3.0), method="brent")  # noqa: E731
    _per_evaluation("brent_min wavy bowl", ours, peer, c_ours, c_peer)
    yield Case("brent_min wavy bowl", ours, peer, peer_name="scipy", repeat=15, target=1.0)

    integrands = [
        ("quad smooth exp(-x^2) on [-3, 2]", lambda x: math.exp(-x * x), -3.0, 2.0, 1.0),
        ("quad peaked 1/(1e-4 + (x - 0.3)^2) on [0, 1]", lambda x: 1.0 / (1e-4 + (x - 0.3) ** 2), 0.0, 1.0, 1.0),
        # scipy extrapolates towards the singular end and needs far fewer
        # evaluations: the row shows the cost of the halving, with no target
        ("quad singular end 1/sqrt(x - 1) on [1, 2]", lambda x: 1.0 / math.sqrt(x - 1.0) if x > 1.0 else math.inf,
         1.0, 2.0, None),
    ]
    for name, g, a, b, target in integrands:
        f_ours, c_ours = _counting(g)
        f_peer, c_peer = _counting(g)
        ours = lambda f=f_ours, a=a, b=b: optim.quad(f, a, b)  # noqa: E731
        peer = lambda f=f_peer, a=a, b=b: sint.quad(f, a, b, epsabs=1e-10, epsrel=1e-10, limit=200)  # noqa: E731
        _per_evaluation(name, ours, peer, c_ours, c_peer)
        yield Case(name, ours, peer, peer_name="scipy", repeat=15, target=target)


def _fit_cases(optim):
    rng = np.random.default_rng(0)
    x = np.linspace(0.0, 5.0, 10_000)
    y = 3.0 * np.exp(-0.8 * x) + 0.5 + 0.01 * rng.standard_normal(x.size)
    xs, ys = x.tolist(), y.tolist()
    exp = math.exp
    ours = lambda: optim.curve_fit(lambda t, p: p[0] * exp(-p[1] * t) + p[2], xs, ys, [1.0, 1.0, 0.0])  # noqa: E731
    peer = lambda: sopt.curve_fit(lambda t, a, k, c: a * np.exp(-k * t) + c, x, y,  # noqa: E731
                                  p0=[1.0, 1.0, 0.0], method="lm")
    # Our model is called once per point (model(x, params) returns one value),
    # the peer's once per evaluation of all 10^4 points.
    calls = {"ours": 0, "scipy": 0}

    def ours_model(t, p):
        calls["ours"] += 1
        return p[0] * exp(-p[1] * t) + p[2]

    def peer_model(t, a, k, c):
        calls["scipy"] += 1
        return a * np.exp(-k * t) + c

    r = optim.curve_fit(ours_model, xs, ys, [1.0, 1.0, 0.0])
    p = sopt.curve_fit(peer_model, x, y, p0=[1.0, 1.0, 0.0], method="lm", full_output=True)
    print(f"   curve_fit: ours iterations {r['iterations']} converged {r['converged']} model calls "
          f"{calls['ours']} ({calls['ours'] / x.size:g} per point) params {[round(v, 6) for v in r['params']]} | "
          f"scipy function calls {calls['scipy']} (nfev {p[2]['nfev']}) params {[round(v, 6) for v in p[0]]}",
          flush=True)
    yield Case("curve_fit exp decay, 10^4 points", ours, peer, peer_name="scipy", repeat=3, target=0.5)

    # Small programs, where the pivots' sweep of the tableau is most of the cost.
    for m, n, repeat in [(100, 100, 7), (50, 30, 31), (200, 100, 7)]:
        a = rng.uniform(0.0, 1.0, (m, n))
        b = rng.uniform(1.0, 10.0, m)
        c = -rng.uniform(0.1, 1.0, n)
        al, bl, cl = a.tolist(), b.tolist(), c.tolist()
        ours = lambda cl=cl, al=al, bl=bl: optim.linprog(cl, al, bl)  # noqa: E731
        peer = lambda c=c, a=a, b=b: sopt.linprog(c, A_ub=a, b_ub=b, method="highs")  # noqa: E731
        r, p = ours(), peer()
        print(f"   linprog {m} x {n}: ours fun {r['fun']:.10g} pivots {r['iterations']} | scipy fun {p.fun:.10g}",
              flush=True)
        yield Case(f"linprog dense {m} x {n}", ours, peer, peer_name="scipy", repeat=repeat)


def cases():
    from dizidoda import _native

    optim = _native.optim
    yield from _scalar_cases(optim)
    yield from _fit_cases(optim)
