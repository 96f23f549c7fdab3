"""Dense products and decompositions against numpy.linalg (single-threaded BLAS/LAPACK)."""
import numpy as np

from harness import Case


def cases():
    from dizidoda import _native

    T, la = _native.Tensor, _native.linalg

    def tensor(a, dtype="f64"):
        return T(a.ravel().tolist(), shape=list(a.shape), dtype=dtype)

    def qr_with_q(ta):
        d = la.QR.decompose(ta)
        return d.q(), d.r()

    rng = np.random.default_rng(0)
    for n in (256, 512, 1024):
        for dtype, np_dtype in (("f64", np.float64), ("f32", np.float32)):
            a = rng.standard_normal((n, n)).astype(np_dtype)
            b = rng.standard_normal((n, n)).astype(np_dtype)
            ta, tb = tensor(a, dtype), tensor(b, dtype)
            yield Case(f"matmul {dtype} {n}", lambda ta=ta, tb=tb: ta @ tb, lambda a=a, b=b: a @ b,
                       repeat=5, target=0.47 if dtype == "f64" and n in (256, 1024) else None)

    for n in (100, 300, 1000):
        a = rng.standard_normal((n, n)) / np.sqrt(n) + np.eye(n)  # well conditioned, determinant in range
        spd = a @ a.T
        x = rng.standard_normal(n)
        ta, ts, tx = tensor(a), tensor(spd), tensor(x)
        slow = 1 if n == 1000 else 3  # the Jacobi iterations take tens of seconds at n = 1000
        yield Case(f"solve {n}", lambda ta=ta, tx=tx: la.solve(ta, tx), lambda a=a, x=x: np.linalg.solve(a, x))
        yield Case(f"inv {n}", lambda ta=ta: la.inv(ta), lambda a=a: np.linalg.inv(a),
                   target=0.7 if n == 1000 else None)
        yield Case(f"det {n}", lambda ta=ta: la.det(ta), lambda a=a: np.linalg.det(a),
                   target=0.7 if n == 1000 else None)
        yield Case(f"qr {n}", lambda ta=ta: la.QR.decompose(ta).r(), lambda a=a: np.linalg.qr(a, mode="r"),
                   target=0.7 if n == 1000 else None)
        yield Case(f"qr with Q {n}", lambda ta=ta: qr_with_q(ta), lambda a=a: np.linalg.qr(a, mode="complete"))
        yield Case(f"cholesky {n}", lambda ts=ts: la.Cholesky.decompose(ts).l(), lambda s=spd: np.linalg.cholesky(s))
        yield Case(f"svd {n}", lambda ta=ta: la.SVD.decompose(ta), lambda a=a: np.linalg.svd(a), repeat=slow,
                   target=0.25)
        yield Case(f"eig (symmetric) {n}", lambda ts=ts: la.Eig.decompose_symmetric(ts),
                   lambda s=spd: np.linalg.eigh(s), repeat=slow, target=0.25)

    # Systems that take the equilibrated and triangular paths, beside an ordinary one of their size:
    # one row in other units, rows 2^U[-20, 20] apart, Hilbert and Vandermonde, a shuffled triangle;
    # solve, det and inv each, in double and single precision.
    # In single precision through the Tensor methods (linalg's functions take f64).
    for n in (10, 100, 500, 1000):
        g = rng.standard_normal((n, n))
        one = g.copy()
        one[3] *= 100
        tri = np.tril(g + 3 * np.eye(n))[rng.permutation(n)]
        kinds = [("ordinary", g), ("one row x100", one), ("rows 2^U[-20,20]", np.ldexp(g, rng.integers(-20, 21, n)[:, None])),
                 ("shuffled triangle", tri)]
        if n <= 10:
            kinds += [("hilbert", 1.0 / (np.arange(n)[:, None] + np.arange(n) + 1.0)),
                      ("vandermonde", np.vander(np.linspace(1, 2, n), increasing=True))]
        x = rng.standard_normal(n)
        repeat = 3 if n >= 500 else 7
        for dtype, np_dtype in (("f64", np.float64), ("f32", np.float32)):
            tx, xd = tensor(x.astype(np_dtype), dtype), x.astype(np_dtype)
            for kind, a in kinds:
                if dtype == "f32" and kind in ("hilbert", "vandermonde"):
                    continue  # singular to single precision at order 10
                ta, ad = tensor(a.astype(np_dtype), dtype), a.astype(np_dtype)
                label = f"{kind} {n}" if dtype == "f64" else f"{kind} {n} f32"
                yield Case(f"solve {label}", lambda ta=ta, tx=tx: ta.solve(tx),
                           lambda a=ad, x=xd: np.linalg.solve(a, x), repeat=repeat)
                # A Gaussian matrix's determinant lies beyond the range at 500 (at 100 in single
                # precision), and is refused.
                if n < (500 if dtype == "f64" else 100):
                    yield Case(f"det {label}", lambda ta=ta: ta.det(), lambda a=ad: np.linalg.det(a), repeat=7)
                yield Case(f"inv {label}", lambda ta=ta: ta.inv(), lambda a=ad: np.linalg.inv(a), repeat=repeat)

    # Matrices well conditioned in their own units: tridiag(-1, 3, 1) with rows and columns x 2^k,
    # k in [-K, K], rows shuffled. Their inverse is checked column by column, and where partial pivoting
    # leaves factors that cannot answer, they are factored again on the maximum-product matching
    # (the whole of 2^±400 at order 800).
    for n, K, dtype, np_dtype in ((40, 100, "f64", np.float64), (100, 50, "f64", np.float64),
                                  (400, 100, "f64", np.float64), (800, 400, "f64", np.float64),
                                  (100, 20, "f32", np.float32)):
        t = 3.0 * np.eye(n) + np.eye(n, k=1) - np.eye(n, k=-1)
        band = np.ldexp(np.ldexp(t, rng.integers(-K, K + 1, n)[:, None]), rng.integers(-K, K + 1, n)[None, :])
        band = band[rng.permutation(n)].astype(np_dtype)
        ta, tx = tensor(band, dtype), tensor(np.ones(n, np_dtype), dtype)
        label = f"band 2^±{K} {n} {dtype}"
        repeat = 3 if n >= 400 else 7
        yield Case(f"solve {label}", lambda ta=ta, tx=tx: ta.solve(tx),
                   lambda a=band, x=np.ones(n, np_dtype): np.linalg.solve(a, x), repeat=repeat)
        yield Case(f"inv {label}", lambda ta=ta: ta.inv(), lambda a=band: np.linalg.inv(a), repeat=repeat)
        if abs(np.linalg.slogdet(band.astype(float))[1] / np.log(2)) < (1000 if dtype == "f64" else 120):
            yield Case(f"det {label}", lambda ta=ta: ta.det(), lambda a=band: np.linalg.det(a), repeat=repeat)

    # Matrices from data in natural units, which the equilibration scales and whose inverse is then
    # checked column by column: X'X and the covariance of features in their own units (age, income,
    # a 0/1 dummy, height, a count, a share), beside an ordinary matrix of the same order (Gaussian
    # plus √n·I, which single precision does not refuse); inv, and the
    # inverse of a kept factorisation (the factorisation not timed). And four diagonal blocks 2^±300
    # and 2^±150 apart with weak coupling, rows shuffled, whose inverse comes from the second
    # factorisation.
    import scipy.linalg

    def design(n):
        # An intercept, then each feature drawn afresh for every column it fills.
        k = 3 * n
        draws = (lambda: rng.integers(18, 90, k), lambda: np.round(rng.lognormal(10.5, 0.6, k), 2),
                 lambda: rng.uniform(size=k) < 0.3, lambda: rng.normal(170, 10, k), lambda: rng.poisson(3, k),
                 lambda: rng.uniform(0, 1, k))
        return np.column_stack([np.ones(k)] + [draws[j % 6]().astype(float) for j in range(1, n)])

    def blocks(n):
        m = n // 4
        b = np.zeros((n, n))
        for q in range(4):
            b[q * m:(q + 1) * m, q * m:(q + 1) * m] = 3 * np.eye(m) + rng.standard_normal((m, m)) / np.sqrt(m)
        b += np.where(rng.random((n, n)) < 0.06, 0.01 * rng.standard_normal((n, n)), 0.0)
        u = np.repeat([300, -300, 150, -150], m)
        return np.ldexp(np.ldexp(b, u[:, None]), (-u // 2)[None, :])[rng.permutation(n)]

    for n in (20, 100, 400, 1000):
        x = design(n)
        centred = x.copy()
        centred[:, 0] = rng.standard_normal(len(x))
        repeat = 3 if n >= 400 else 7
        for dtype, np_dtype in (("f64", np.float64), ("f32", np.float32)):
            ordinary = rng.standard_normal((n, n)) + np.sqrt(n) * np.eye(n)
            for kind, a in (("ordinary", ordinary), ("X'X", x.T @ x),
                            ("covariance", np.cov(centred, rowvar=False))):
                if dtype == "f32" and kind == "X'X" and n >= 400:
                    continue  # singular to single precision
                a = a.astype(np_dtype)
                ta = tensor(a, dtype)
                yield Case(f"inv {kind} {n} {dtype}", lambda ta=ta: ta.inv(), lambda a=a: np.linalg.inv(a),
                           repeat=repeat)
                if dtype == "f64":
                    lu = la.LU.decompose(ta)
                    factors = scipy.linalg.lu_factor(a)
                    yield Case(f"LU.inverse {kind} {n}", lambda lu=lu: lu.inverse(),
                               lambda f=factors, n=len(a): scipy.linalg.lu_solve(f, np.eye(n)),
                               peer_name="scipy", repeat=repeat)
    for n in (200, 500, 800):
        a = blocks(n)
        ta = tensor(a)
        yield Case(f"inv blocks 2^±300 {n}", lambda ta=ta: ta.inv(), lambda a=a: np.linalg.inv(a), repeat=3)
        g = rng.standard_normal((n, n))
        tg = tensor(g)
        yield Case(f"inv gaussian beside the blocks {n}", lambda tg=tg: tg.inv(), lambda a=g: np.linalg.inv(a),
                   repeat=3)

    # One factorisation, many right-hand sides: each solve through the kept factors, its answer checked,
    # beside LAPACK's substitutions alone on its own factors.
    import scipy.linalg
    for n in (10, 100, 200, 400, 1000):
        a = rng.standard_normal((n, n))
        x = rng.standard_normal(n)
        lu, tx, factors = la.LU.decompose(tensor(a)), tensor(x), scipy.linalg.lu_factor(a)
        yield Case(f"LU.solve per call {n}", lambda lu=lu, tx=tx: lu.solve(tx),
                   lambda f=factors, x=x: scipy.linalg.lu_solve(f, x), peer_name="scipy", repeat=7)

    # Two columns, many rows: nearly all of the work is completing U (m x m).
    for m in (1600, 3200):
        a = rng.standard_normal((m, 2))
        ta = tensor(a)
        yield Case(f"svd {m}x2 (full U)", lambda ta=ta: la.SVD.decompose(ta), lambda a=a: np.linalg.svd(a),
                   repeat=3 if m == 1600 else 1, target=0.25 if m == 3200 else None)

    # Few columns, many rows: least squares on a tall design matrix.
    a = rng.standard_normal((80000, 20))
    y = a @ rng.standard_normal(20) + rng.standard_normal(80000)
    ta, ty = tensor(a), tensor(y)
    yield Case("qr 80000x20", lambda ta=ta: la.QR.decompose(ta).r(), lambda a=a: np.linalg.qr(a, mode="r"))
    yield Case("lstsq 80000x20", lambda ta=ta, ty=ty: la.lstsq(ta, ty),
               lambda a=a, y=y: np.linalg.lstsq(a, y, rcond=None))

    # More columns than one panel: the trailing blocks stream from beyond L2.
    a = rng.standard_normal((100000, 50))
    y = a @ rng.standard_normal(50) + rng.standard_normal(100000)
    ta, ty = tensor(a), tensor(y)
    yield Case("qr 100000x50", lambda ta=ta: la.QR.decompose(ta).r(), lambda a=a: np.linalg.qr(a, mode="r"),
               repeat=3)
    yield Case("lstsq 100000x50", lambda ta=ta, ty=ty: la.lstsq(ta, ty),
               lambda a=a, y=y: np.linalg.lstsq(a, y, rcond=None), repeat=3)
