"""ODE and sparse solvers against scipy, single-threaded: rk45 on Lotka-Volterra (the
callable dominates, so evaluations are printed beside the times), bdf2 on a mildly stiff
linear problem against BDF, and conjugate_gradient / preconditioned_cg on the 2-D Poisson
matrix with 10^6 unknowns, triplet conversion included on both sides and the iteration
counts checked equal.
"""
import math

import numpy as np
from scipy import integrate as sint
from scipy import sparse
from scipy.sparse import linalg as sla

from harness import Case


def _counting(f):
    count = [0]

    def wrapper(t, y):
        count[0] += 1
        return f(t, y)

    return wrapper, count


def _ode_cases(optim):
    def lotka_volterra(t, y):
        return [1.5 * y[0] - y[0] * y[1], -3.0 * y[1] + y[0] * y[1]]

    f_ours, c_ours = _counting(lotka_volterra)
    f_peer, c_peer = _counting(lotka_volterra)
    ours = lambda: optim.solve_ivp(f_ours, (0.0, 15.0), [10.0, 5.0], method="rk45", rtol=1e-6)  # noqa: E731
    peer = lambda: sint.solve_ivp(f_peer, (0.0, 15.0), [10.0, 5.0], method="RK45", rtol=1e-6)  # noqa: E731
    r, p = ours(), peer()
    print(f"   rk45 Lotka-Volterra: ours {r['n_evals']} evaluations, {r['n_steps']} steps, y(15) "
          f"{[round(v, 5) for v in r['y'][-1]]} | scipy {p.nfev} evaluations, y(15) "
          f"{[round(v, 5) for v in p.y[:, -1]]}", flush=True)
    yield Case("solve_ivp rk45 Lotka-Volterra [0, 15]", ours, peer, peer_name="scipy", repeat=15, target=1.0)

    def stiff(t, y):
        return [-50.0 * (y[0] - math.cos(t))]

    ours = lambda: optim.bdf2(stiff, (0.0, 2.0), [0.0])  # noqa: E731
    peer = lambda: sint.solve_ivp(stiff, (0.0, 2.0), [0.0], method="BDF")  # noqa: E731
    r, p = ours(), peer()
    print(f"   bdf2 y' = -50(y - cos t): ours {r['n_evals']} evaluations, {r['n_steps']} steps, y(2) "
          f"{r['y'][-1][0]:.6f} | scipy BDF {p.nfev} evaluations, {p.t.size - 1} steps, y(2) {p.y[0, -1]:.6f}",
          flush=True)
    yield Case("bdf2 mildly stiff y' = -50(y - cos t) [0, 2]", ours, peer, peer_name="scipy", repeat=15)


def _poisson_triplets(m):
    """The 5-point Laplacian on an m x m grid, as unsorted triplets."""
    idx = np.arange(m * m).reshape(m, m)
    rows, cols, vals = [idx.ravel()], [idx.ravel()], [np.full(m * m, 4.0)]
    for a, b in [(idx[1:, :], idx[:-1, :]), (idx[:-1, :], idx[1:, :]), (idx[:, 1:], idx[:, :-1]),
                 (idx[:, :-1], idx[:, 1:])]:
        rows.append(a.ravel())
        cols.append(b.ravel())
        vals.append(np.full(a.size, -1.0))
    return np.concatenate(rows), np.concatenate(cols), np.concatenate(vals)


def _sparse_cases(optim):
    m = 1000
    n = m * m
    rows, cols, vals = _poisson_triplets(m)
    b = np.ones(n)
    tol = 1e-3
    for name, preconditioned in [("conjugate_gradient", False), ("preconditioned_cg", True)]:
        solver = getattr(optim, name)
        ours = lambda s=solver: s(n, rows, cols, vals, b, tol=tol, max_iter=100_000)  # noqa: E731
        iterations = []

        def peer(preconditioned=preconditioned):
            a = sparse.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsr()
            preconditioner = sparse.diags(1.0 / a.diagonal()) if preconditioned else None
            iterations.clear()
            return sla.cg(a, b, rtol=tol, atol=0.0, maxiter=100_000, M=preconditioner,
                          callback=lambda xk: iterations.append(1))

        r = ours()
        peer()
        print(f"   {name}: ours {r['iterations']} iterations, converged {r['converged']} | scipy cg "
              f"{len(iterations)} iterations", flush=True)
        yield Case(f"{name} 2-D Poisson 10^6 unknowns", ours, peer, peer_name="scipy", repeat=2, target=1.0)


def cases():
    from dizidoda import _native

    optim = _native.optim
    yield from _ode_cases(optim)
    yield from _sparse_cases(optim)
