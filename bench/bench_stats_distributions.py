"""Distributions against scipy.special and numpy.random.

Scalar pdf, cdf and ppf are timed per call on a Python float (100 000 calls on
each side) against the scipy.special function behind them; sample_n(10^6)
against numpy's Generator followed by .tolist(), since ours returns a list."""
import numpy as np

from harness import Case, per_call

N_DRAWS = 1_000_000


def cases():
    import scipy.special as sc

    from dizidoda import _native

    st = _native.stats
    x = 0.7
    scalar = [
        ("Normal", st.Normal(0.0, 1.0), lambda: sc.ndtr(x), lambda: sc.ndtri(0.3), "ndtr"),
        ("Gamma", st.Gamma(2.5, 1.0), lambda: sc.gammainc(2.5, x), lambda: sc.gammaincinv(2.5, 0.3), "gammainc"),
        ("Beta", st.Beta(2.0, 3.0), lambda: sc.betainc(2.0, 3.0, x), lambda: sc.betaincinv(2.0, 3.0, 0.3), "betainc"),
        ("StudentT", st.StudentT(5.0), lambda: sc.stdtr(5.0, x), lambda: sc.stdtrit(5.0, 0.3), "stdtr"),
    ]
    for name, d, peer, peer_inverse, peer_name in scalar:
        yield Case(f"{name}.pdf scalar x1e5", per_call(lambda d=d: d.pdf(x)), per_call(peer), peer_name=peer_name,
                   target=1.0)
        yield Case(f"{name}.cdf scalar x1e5", per_call(lambda d=d: d.cdf(x)), per_call(peer), peer_name=peer_name,
                   target=1.0)
        yield Case(f"{name}.ppf scalar x1e5", per_call(lambda d=d: d.ppf(0.3)), per_call(peer_inverse),
                   peer_name=peer_name + "inv")

    gen = np.random.default_rng(7)
    draws = [
        ("Normal", st.Normal(0.0, 1.0), lambda: gen.normal(0.0, 1.0, N_DRAWS).tolist(), 1.0),
        ("Exponential", st.Exponential(2.0), lambda: gen.exponential(0.5, N_DRAWS).tolist(), 1.0),
        ("Gamma", st.Gamma(2.5, 1.0), lambda: gen.gamma(2.5, 1.0, N_DRAWS).tolist(), None),
        ("Poisson", st.Poisson(4.0), lambda: gen.poisson(4.0, N_DRAWS).astype(float).tolist(), None),
        # The exact samplers above the counting thresholds: inversion (mean below
        # 10) and transformed rejection, within 2x of numpy's.
        ("Binomial(51, 0.01)", st.Binomial(51, 0.01), lambda: gen.binomial(51, 0.01, N_DRAWS).astype(float).tolist(),
         0.5),
        ("Binomial(1000, 0.3)", st.Binomial(1000, 0.3),
         lambda: gen.binomial(1000, 0.3, N_DRAWS).astype(float).tolist(), 0.5),
        ("Binomial(10^6, 0.99)", st.Binomial(10**6, 0.99),
         lambda: gen.binomial(10**6, 0.99, N_DRAWS).astype(float).tolist(), 0.5),
        ("Poisson(45.5)", st.Poisson(45.5), lambda: gen.poisson(45.5, N_DRAWS).astype(float).tolist(), 0.5),
        ("Poisson(1e12)", st.Poisson(1e12), lambda: gen.poisson(1e12, N_DRAWS).astype(float).tolist(), 0.5),
    ]
    for name, d, peer, target in draws:
        yield Case(f"{name}.sample_n 1e6", lambda d=d: d.sample_n(N_DRAWS, 7), peer, repeat=5, target=target)
