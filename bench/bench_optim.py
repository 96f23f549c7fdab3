"""Multivariate minimisation against scipy.optimize.minimize, single-threaded.

First the bridge: time per objective call of a whole BFGS run (numerical
gradient on both sides, so every call is an objective call) on a 10-D quadratic
whose objective is the same pure-Python function for both. Then Rosenbrock in 2,
10 and 100 dimensions with BFGS, L-BFGS-B and Nelder-Mead at the same
tolerances: iterations and evaluations are printed before each timed case (the
line searches differ, so the counts may too).
"""
import numpy as np
from scipy import optimize as sopt

from harness import Case, median_time


def _square_distance(values):
    acc = 0.0
    for v in values:
        acc += (v - 1.0) * (v - 1.0)
    return acc


def _bridge_line(optim, T):
    counts = {"ours": 0, "scipy": 0}

    def ours_f(x):
        counts["ours"] += 1
        return _square_distance(x.tolist())

    def peer_f(x):
        counts["scipy"] += 1
        return _square_distance(x.tolist())

    x0 = [0.1 * (i + 1) for i in range(10)]
    ours_run = lambda: optim.minimize(ours_f, T(x0))  # noqa: E731
    peer_run = lambda: sopt.minimize(peer_f, np.array(x0), method="BFGS")  # noqa: E731
    ours_run(), peer_run()  # the runs are deterministic: one run gives the calls of every run
    calls_ours, calls_peer = counts["ours"], counts["scipy"]
    ours = median_time(ours_run, 15) / calls_ours
    peer = median_time(peer_run, 15) / calls_peer
    ratio = peer / ours
    mark = "  ok" if ratio >= 1.0 else "  below target 1"
    print(f"{'bridge: per objective call, BFGS 10-D quadratic':<48} ours {ours * 1e6:8.2f} us   "
          f"scipy    {peer * 1e6:8.2f} us   ratio {ratio:6.2f}{mark}   "
          f"(calls per run: ours {calls_ours}, scipy {calls_peer})", flush=True)


def _rosenbrock_cases(optim, T):
    methods = [("bfgs", "BFGS"), ("l-bfgs-b", "L-BFGS-B"), ("nelder-mead", "Nelder-Mead")]
    for n in (2, 10, 100):
        x0 = np.array([-1.2 if i % 2 == 0 else 1.0 for i in range(n)])
        t0 = T(x0.tolist())
        for ours_name, peer_name in methods:
            # The iteration limit that lets each method finish where it can; Nelder-Mead
            # in 100 dimensions does not converge in a benchmark's time, so both stop at it.
            max_iter = {"nelder-mead": 200 * n if n < 100 else 5000}.get(ours_name, 1000 * n)
            if ours_name == "nelder-mead":
                ours_f = lambda x: float(sopt.rosen(np.array(x.tolist())))  # noqa: E731
                ours_run = lambda f=ours_f, m=max_iter: optim.minimize(f, t0, method="nelder-mead", max_iter=m)
                options = {"xatol": 1e-9, "fatol": 1e-9, "maxiter": max_iter, "maxfev": 10**9}
                peer_run = lambda o=options: sopt.minimize(sopt.rosen, x0, method="Nelder-Mead", options=o)
            else:
                ours_f = lambda x: float(sopt.rosen(np.array(x.tolist())))  # noqa: E731
                ours_g = lambda x: T(sopt.rosen_der(np.array(x.tolist())).tolist())  # noqa: E731
                ours_run = lambda f=ours_f, g=ours_g, m=ours_name, k=max_iter: optim.minimize(
                    f, t0, method=m, jac=g, max_iter=k)
                options = {"gtol": 1e-5, "maxiter": max_iter}
                if peer_name == "L-BFGS-B":
                    options["ftol"] = 1e-9
                peer_run = lambda p=peer_name, o=options: sopt.minimize(
                    sopt.rosen, x0, method=p, jac=sopt.rosen_der, options=o)
            r, p = ours_run(), peer_run()
            print(f"   {ours_name} n={n}: ours it {r['iterations']} f {r['f_evals']} g {r['g_evals']} "
                  f"converged {r['converged']} fun {r['fun']:.3g} | scipy it {p.nit} f {p.nfev} "
                  f"g {getattr(p, 'njev', 0)} success {p.success} fun {p.fun:.3g}", flush=True)
            repeat = 3 if n == 100 else 7
            target = 1.0 if (ours_name, n) == ("l-bfgs-b", 2) else None
            yield Case(f"rosenbrock {ours_name} n={n}", ours_run, peer_run, peer_name="scipy", repeat=repeat,
                       target=target)


def cases():
    from dizidoda import _native

    T, optim = _native.Tensor, _native.optim
    _bridge_line(optim, T)
    yield from _rosenbrock_cases(optim, T)
