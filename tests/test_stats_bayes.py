"""The Metropolis-Hastings sampler, the MCMC diagnostics and the Bayesian
optimiser of `stats`. The sampler and the optimiser's first steps are checked
against Python transcriptions driven by the same generator (so the draw order
is checked too), R-hat against arviz, the effective sample size against the
autocorrelation sum written out with numpy and against the AR(1) value."""
import math
import warnings

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import SeededRng

stats = _native.stats

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # arviz announces its refactor on import
    import arviz


# ---- Metropolis-Hastings ----

def reference_chain(scale, mean, precision, initial, n_samples, n_warmup, seed, thin):
    """The random walk written out: d normals, then one uniform, per iteration."""
    d = len(initial)

    def target(x):
        s = 0.0
        for i in range(d):
            t = x[i] - mean[i]
            s += -0.5 * precision[i] * (t * t)
        return s

    rng = SeededRng(seed)
    x, lp = list(initial), target(initial)
    total = n_warmup + n_samples * thin
    accepted, samples, log_probs = 0, [], []
    for k in range(total):
        y = [x[i] + rng.next_normal_f64() * scale[i] for i in range(d)]
        lp_y = target(y)
        delta = lp_y - lp
        u = rng.next_f64()
        if delta >= 0 or delta > math.log(u):
            x, lp, accepted = y, lp_y, accepted + 1
        if k >= n_warmup and (k - n_warmup) % thin == 0:
            samples.append(list(x))
            log_probs.append(lp)
    return {"samples": [samples], "acceptance_rate": [accepted / total if total else 0.0], "log_probs": [log_probs]}


@pytest.mark.parametrize("scale,mean,precision,initial,n_samples,n_warmup,seed,thin", [
    ([0.5, 0.5], [0.0, 0.0], [1.0, 1.0], [0.0, 0.0], 100, 50, 7, 1),
    ([1.3], [2.0], [4.0], [-1.0], 25, 3, 11, 1),  # one coordinate: the kept normal serves every other iteration
    ([0.4, 0.0, 2.0], [1.0, -1.0, 0.5], [2.0, 1.0, 0.1], [0.0, 0.0, 0.0], 4, 2, 3, 3),  # frozen coordinate, thinning
    ([0.5], [0.0], [1.0], [0.0], 0, 10, 5, 1),  # warm-up only: the rate counts the ten iterations
    ([0.5], [0.0], [1.0], [0.0], 0, 0, 5, 1),   # no iteration at all
], ids=["two-dims", "one-dim", "frozen-thinned", "warmup-only", "empty"])
def test_sampler_follows_the_random_walk(scale, mean, precision, initial, n_samples, n_warmup, seed, thin):
    got = stats.MetropolisHastings(scale).sample_gaussian(mean, precision, initial, n_samples, n_warmup, seed, thin)
    assert list(got) == ["samples", "acceptance_rate", "log_probs"]
    # repr compares every float exactly and NaN with NaN
    assert repr(got) == repr(reference_chain(scale, mean, precision, initial, n_samples, n_warmup, seed, thin))


def test_sampler_thin_zero_runs_as_one_and_repeats():
    mh = stats.MetropolisHastings([0.5, 0.5])
    args = ([0.0, 0.0], [1.0, 1.0], [0.0, 0.0], 100, 50, 7)
    r = mh.sample_gaussian(*args, 0)
    assert r == mh.sample_gaussian(*args, 1) == mh.sample_gaussian(*args, 0)
    assert len(r["samples"][0]) == 100 and all(len(s) == 2 for s in r["samples"][0])
    # Longer mean and precision vectors are read only as far as the start point.
    assert mh.sample_gaussian([0.0, 0.0, math.nan], [1.0, 1.0, math.inf], [0.0, 0.0], 100, 50, 7, 0) == r


def test_sampler_draws_from_its_target():
    r = stats.MetropolisHastings([1.0, 0.5]).sample_gaussian([3.0, -1.0], [1.0, 4.0], [0.0, 0.0], 20000, 500, 1, 2)
    draws = np.array(r["samples"][0])
    assert np.allclose(draws.mean(axis=0), [3.0, -1.0], atol=0.1)
    assert np.allclose(draws.std(axis=0), [1.0, 0.5], rtol=0.1)


@pytest.mark.parametrize("call,text", [
    (lambda mh: mh.sample_gaussian([0.0], [1.0], [], 5, 0, 1, 1), "input is empty"),
    (lambda mh: mh.sample_gaussian([0.0] * 3, [1.0] * 3, [0.0] * 3, 5, 0, 1, 1), "length mismatch: expected 3, got 2"),
    (lambda mh: mh.sample_gaussian([0.0], [1.0, 1.0], [0.0, 0.0], 5, 0, 1, 1), "length mismatch: expected 2, got 1"),
    (lambda mh: mh.sample_gaussian([0.0, 0.0], [1.0], [0.0, 0.0], 5, 0, 1, 1), "length mismatch: expected 2, got 1"),
    (lambda mh: mh.sample_gaussian([0.0, 0.0], [1.0, 1.0], [0.0, 0.0], 2, 0, 1, 2**63),
     "invalid parameter `thin`: n_warmup + n_samples * thin must fit in 64 bits"),
    # A NaN mean would make every proposal's density NaN and the chain stand still.
    (lambda mh: mh.sample_gaussian([float("nan"), 0.0], [1.0, 1.0], [0.3, 0.0], 6, 0, 5, 1),
     "invalid parameter `target_mean`: must not contain NaN or infinity"),
], ids=["empty-start", "scales", "short-mean", "short-precision", "iterations-overflow", "nan-target"])
def test_sampler_refusals(call, text):
    with raises(ValueError, text, whole=True):
        call(stats.MetropolisHastings([0.5, 0.5]))


# ---- diagnostics ----

def ar1_chains(n_chains, n, rho, seed):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=(n_chains, n))
    x = np.empty_like(e)
    x[:, 0] = e[:, 0] / math.sqrt(1 - rho * rho)
    for t in range(1, n):
        x[:, t] = rho * x[:, t - 1] + e[:, t]
    return x


def nested(*params):
    """Arrays [chain, draw], one per parameter, as nested [chain][draw][param] lists."""
    return np.stack(params, axis=-1).tolist()


def rhat_with_own_halves(x):
    """Split R-hat where each half's mean and variance run over its own draws."""
    n = x.shape[1] // 2
    halves = [h for c in x for h in (c[:n], c[n:])]
    means = np.array([h.mean() for h in halves])
    w = np.mean([h.var(ddof=1) for h in halves])
    b = n * means.var(ddof=1)
    return math.sqrt(((1 - 1 / n) * w + b / n) / w)


def test_rhat_agrees_with_split_rhat():
    a = ar1_chains(4, 200, 0.6, 1)
    b = ar1_chains(4, 200, 0.3, 2) + np.array([[0.0], [0.0], [1.0], [1.0]])  # chains that disagree
    got = stats.rhat(nested(a, b))
    want = [arviz.rhat(p, method="split") for p in (a, b)]
    assert np.allclose(got, want, rtol=1e-12)
    assert got[1] > 1.05


def test_rhat_of_odd_chains_takes_each_half_whole():
    x = ar1_chains(3, 101, 0.5, 3)
    assert stats.rhat(nested(x)) == pytest.approx([rhat_with_own_halves(x)], rel=1e-12)


@pytest.mark.parametrize("chains,want", [
    ([], []),
    ([[]], []),
    ([[[]]], []),
    ([[[1.0], [2.0], [3.0]]], [1.0]),                       # halves of 1 and 2 draws
    ([[[1.0], [2.0], [3.0], [4.0]]], [math.sqrt(4.5)]),     # m = 2, n = 2
    ([[[1.0, 5.0]] * 6, [[2.0, 5.0]] * 6], [1.0, 1.0]),     # no within-chain variance
])
def test_rhat_edge_cases(chains, want):
    assert stats.rhat(chains) == pytest.approx(want, rel=1e-15)


def ess_reference(x):
    """N / tau, tau = 1 + 2 * autocorrelations up to the first negative one."""
    x = np.asarray(x, dtype=float)
    n = len(x)
    d = x - x.sum() / n
    s = float(d @ d)
    if n < 4 or s / n <= 0:
        return float(n)
    tau = 1.0
    for lag in range(1, n // 2):
        rho = float(d[:-lag] @ d[lag:]) / ((s / n) * n)
        if rho < 0:
            break
        tau += 2 * rho
    return n / tau


@pytest.mark.parametrize("n_chains,n,rho", [(1, 50, 0.2), (2, 133, 0.97), (3, 400, 0.995), (1, 9, 0.9)])
def test_effective_sample_size_sums_the_autocorrelations(n_chains, n, rho):
    x = ar1_chains(n_chains, n, rho, 4)
    y = -0.5 * x + 1.0
    got = stats.effective_sample_size(nested(x, y))
    assert got == pytest.approx([ess_reference(x.ravel()), ess_reference(y.ravel())], rel=1e-10)


@pytest.mark.parametrize("rho", [0.5, 0.8])
def test_effective_sample_size_of_long_ar1_chains(rho):
    x = ar1_chains(4, 25_000, rho, 5)
    n = x.size
    assert stats.effective_sample_size(nested(x))[0] == pytest.approx(n * (1 - rho) / (1 + rho), rel=0.08)


@pytest.mark.parametrize("chains,want", [
    ([[[1.0], [2.0], [3.0]]], [3.0]),                    # fewer than four pooled draws
    ([[[2.0]] * 5, [[2.0]] * 5], [10.0]),                # no spread
    ([[[1.0], [-1.0]] * 10], [20.0]),                    # lag-1 autocorrelation already negative
    ([], []),
])
def test_effective_sample_size_edge_cases(chains, want):
    assert stats.effective_sample_size(chains) == want


def test_trace_summary_of_the_pooled_draws():
    x = ar1_chains(2, 300, 0.4, 6)
    y = np.exp(x)
    chains = nested(x, y)
    s = stats.trace_summary(chains, [0.3, 0.4], [[0.0] * 300] * 2)
    assert list(s) == ["mean", "std", "q025", "q25", "q50", "q75", "q975", "rhat", "n_eff"]
    for j, p in enumerate((x, y)):
        flat = p.ravel()
        assert s["mean"][j] == pytest.approx(flat.mean(), rel=1e-13)
        assert s["std"][j] == pytest.approx(flat.std(), rel=1e-12)
        for key, q in [("q025", 0.025), ("q25", 0.25), ("q50", 0.5), ("q75", 0.75), ("q975", 0.975)]:
            assert s[key][j] == pytest.approx(np.quantile(flat, q), rel=1e-14)
    assert s["rhat"] == stats.rhat(chains) and s["n_eff"] == stats.effective_sample_size(chains)


def test_trace_summary_small_cases():
    s = stats.trace_summary([[[v] for v in (3.0, 1.0, 5.0, 2.0, 4.0)]], [], [])
    assert [s[k][0] for k in ("q025", "q25", "q50", "q75", "q975")] == pytest.approx([1.1, 2, 3, 4, 4.9], rel=1e-15)
    assert s["std"] == pytest.approx([math.sqrt(2)], rel=1e-15) and s["mean"] == [3.0]
    one = stats.trace_summary([[[7.5, -1.0]]], [], [])
    assert all(one[k] == [7.5, -1.0] for k in ("mean", "q025", "q25", "q50", "q75", "q975"))
    assert one["std"] == [0.0, 0.0]
    empty = stats.trace_summary([], [], [])
    assert list(empty) == ["mean", "std", "q025", "q25", "q50", "q75", "q975", "rhat", "n_eff"]
    assert all(v == [] for v in empty.values())


def test_trace_summary_reads_a_sampler_result():
    r = stats.MetropolisHastings([0.5, 0.5, 0.5]).sample_gaussian([0.0] * 3, [1.0] * 3, [0.0] * 3, 50, 10, 2, 1)
    s = stats.trace_summary(r["samples"], r["acceptance_rate"], r["log_probs"])
    assert all(len(v) == 3 for v in s.values())


def test_longer_draws_are_read_only_as_far_as_the_first():
    chains = [[[1.0, 2.0], [2.0, 1.0], [4.0, 0.0], [3.0, 5.0]], [[0.0, 1.0], [1.0, 1.0], [2.0, 2.0], [8.0, 3.0]]]
    padded = [[d + [99.0] * i for i, d in enumerate(c)] for c in chains]
    for f in (stats.rhat, stats.effective_sample_size):
        assert f(padded) == f(chains)


DIAGNOSTICS = [
    pytest.param(stats.rhat, id="rhat"),
    pytest.param(stats.effective_sample_size, id="ess"),
    pytest.param(lambda c: stats.trace_summary(c, [], []), id="trace_summary"),
]


@pytest.mark.parametrize("f", DIAGNOSTICS)
@pytest.mark.parametrize("chains,text", [
    ([[[1.0], [2.0], [3.0]], [[1.0], [2.0]]], "length mismatch: expected 3, got 2"),
    ([[[1.0], [2.0]], [[1.0], [2.0], [3.0]]], "length mismatch: expected 2, got 3"),
    ([[[1.0, 2.0], [2.0]]], "length mismatch: expected 2, got 1"),
    ([[[1.0, 2.0], [2.0, 3.0]], [[1.0, 2.0], []]], "length mismatch: expected 2, got 0"),
], ids=["shorter-chain", "longer-chain", "short-draw", "empty-draw"])
def test_ragged_draws_are_refused(f, chains, text):
    with raises(ValueError, text, whole=True):
        f(chains)


def test_trace_summary_and_the_diagnostics_refuse_nan():
    chains = [[[1.0], [float("nan")], [2.0], [3.0]]]
    with raises(ValueError, "invalid parameter `samples`: must not contain NaN", whole=True):
        stats.trace_summary(chains, [], [])
    # A NaN within-chain variance would read as none, an R-hat of 1.0.
    for diagnostic in (stats.rhat, stats.effective_sample_size):
        with raises(ValueError, "invalid parameter `chains`: must not contain NaN", whole=True):
            diagnostic(chains)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: stats.rhat("abc"), TypeError, "argument 'chains': Can't extract `str` to `Vec`"),
    (lambda: stats.rhat([[1.0, 2.0]]), TypeError, "argument 'chains': 'float' object cannot be converted to 'Sequence'"),
    (lambda: stats.effective_sample_size([[["a"]]]), TypeError, "argument 'chains': "),
])
def test_chain_conversion_failures(call, exc, text):
    with raises(exc, text):
        call()


# ---- Bayesian optimiser ----

def normal_pdf(z):
    return np.exp(-0.5 * z * z) / 2.5066282746310002


def normal_cdf(z):
    """Abramowitz and Stegun 26.2.17, the optimiser's own approximation."""
    t = 1.0 / (1.0 + 0.2316419 * np.abs(z))
    p = 0.31938153 * t - 0.356563782 * t**2 + 1.781477937 * t**3 - 1.821255978 * t**4 + 1.330274429 * t**5
    q = 1.0 - normal_pdf(z) * p
    return np.where(z < -8, 0.0, np.where(z > 8, 1.0, np.where(z >= 0, q, 1.0 - q)))


def gp_reference(bounds, n_initial, n_iterations, seed, noise, f):
    """The optimiser written out with numpy (the GP solves by numpy, the
    candidates drawn in the generator's order); records f itself (maximises)."""
    rng = SeededRng(seed)
    lo, hi = np.array([b[0] for b in bounds]), np.array([b[1] for b in bounds])
    d = len(bounds)

    def draw(k):
        u = np.array([rng.next_f64() for _ in range(k * d)]).reshape(k, d)
        return (hi - lo) * u + lo

    def kern(a, b):
        r2 = ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1)
        return np.exp(-0.5 * r2)

    xs = list(draw(n_initial))
    ys = [f(x) for x in xs]
    for _ in range(n_iterations):
        x, y = np.array(xs), np.array(ys)
        k = kern(x, x) + noise * np.eye(len(x))
        alpha = np.linalg.solve(k, y)
        cand = draw(1000)
        ks = kern(x, cand)
        mu = ks.T @ alpha
        var = np.abs(1.0 - np.einsum("ij,ij->j", ks, np.linalg.solve(k, ks)))
        sigma = np.sqrt(var)
        best = y.max()
        z = (mu - best) / sigma
        ei = (mu - best) * normal_cdf(z) + sigma * normal_pdf(z)
        ei[sigma < 1e-12] = 0.0
        xs.append(cand[int(np.argmax(ei))])
        ys.append(f(xs[-1]))
    return np.array(xs), np.array(ys)


def quadratic(centers, weights):
    return lambda x: sum((w * (xi - c)) * (xi - c) for xi, c, w in zip(x, centers, weights))


def test_minimise_one_dimension_with_the_defaults():
    opt = stats.BayesianOptimizer([(-2.0, 2.0)])
    r = opt.minimize_quadratic([1.0], [1.0])
    assert list(r) == ["best_x", "best_y", "x_history", "y_history", "iterations"]
    assert len(r["x_history"]) == len(r["y_history"]) == 55 and r["iterations"] == 50
    assert r["y_history"] == [(x - 1.0) * (x - 1.0) for (x,) in r["x_history"]]
    assert r["best_y"] == min(r["y_history"])
    assert r["best_x"] == r["x_history"][r["y_history"].index(r["best_y"])]
    assert abs(r["best_x"][0] - 1.0) < 0.02
    assert opt.minimize_quadratic([1.0], [1.0]) == r  # every call starts afresh


def test_optimiser_steps_follow_the_gaussian_process():
    bounds, centers, weights = [(-1.0, 3.0), (0.0, 2.0)], [0.5, 1.5], [1.0, 3.0]
    r = stats.BayesianOptimizer(bounds, 4, 6, 9, 1e-6).maximize_quadratic(centers, weights)
    f = quadratic(centers, weights)
    xs, ys = gp_reference(bounds, 4, 6, 9, 1e-6, lambda x: -f(x))
    assert np.allclose(r["x_history"], xs, rtol=0, atol=1e-12)
    assert np.allclose(r["y_history"], ys, rtol=0, atol=1e-12)
    assert r["best_y"] == max(r["y_history"]) and all(y <= 0 for y in r["y_history"])


def test_optimiser_without_iterations_keeps_the_best_initial_point():
    r = stats.BayesianOptimizer([(0.0, 1.0)] * 3, 7, 0, 3).minimize_quadratic([0.5] * 3, [1.0] * 3)
    rng = SeededRng(3)
    pts = [[rng.next_f64() for _ in range(3)] for _ in range(7)]
    assert r["x_history"] == pts and r["iterations"] == 0
    assert r["best_x"] == pts[int(np.argmin(r["y_history"]))]


def test_equal_values_report_the_earliest_point():
    # A zero weight makes every value 0: the first point is the best.
    r = stats.BayesianOptimizer([(0.0, 1.0)], 3, 2, 1).minimize_quadratic([0.5], [0.0])
    assert r["y_history"] == [0.0] * 5 and r["best_x"] == r["x_history"][0]


@pytest.mark.parametrize("make,call,exc,text", [
    (lambda: stats.BayesianOptimizer([]), "min", ValueError, "invalid parameter `bounds`: bounds must not be empty"),
    (lambda: stats.BayesianOptimizer([(1.0, 1.0)], 2, 3, 42, 0.0), "min", ValueError, "singular matrix"),
    (lambda: stats.BayesianOptimizer([(0.0, 1.0)], 0), "max", ValueError,
     "invalid parameter `n_initial`: must be at least 1"),
    (lambda: stats.BayesianOptimizer([(0.0, 1.0), (0.0, 1.0)]), "short-centers", ValueError,
     "length mismatch: expected 2, got 1"),
    (lambda: stats.BayesianOptimizer([(0.0, 1.0), (0.0, 1.0)]), "short-weights", ValueError,
     "length mismatch: expected 2, got 1"),
    # The whole run's history and its last kernel matrix are asked for before the first evaluation.
    (lambda: stats.BayesianOptimizer([(0.0, 1.0)], 10**9), "min", MemoryError,
     "a Gaussian process over 1000000000 + 50 points in 1 dimensions needs"),
    (lambda: stats.BayesianOptimizer([(0.0, 1.0)], 5, 2**63 - 1), "max", MemoryError,
     "a Gaussian process over 5 + 9223372036854775807 points in 1 dimensions needs"),
], ids=["no-bounds", "repeated-point", "no-initial", "short-centers", "short-weights", "n-initial", "n-iterations"])
def test_optimiser_refusals(make, call, exc, text):
    opt = make()
    args = {"min": ([0.5], [1.0]), "max": ([0.5], [1.0]),
            "short-centers": ([0.5], [1.0, 1.0]), "short-weights": ([0.5, 0.5], [1.0])}[call]
    method = opt.maximize_quadratic if call == "max" else opt.minimize_quadratic
    with raises(exc, text, whole=exc is not MemoryError):
        method(*args)


@pytest.mark.parametrize("bounds,exc,text", [
    ([[0.0, 1.0]], TypeError, "argument 'bounds': 'list' object cannot be converted to 'PyTuple'"),
    ([(0.0, 1.0, 2.0)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("ab", TypeError, "argument 'bounds': Can't extract `str` to `Vec`"),
])
def test_bounds_conversion(bounds, exc, text):
    with raises(exc, text, whole=True):
        stats.BayesianOptimizer(bounds)
