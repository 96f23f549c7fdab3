"""Uniformity sweep of the Binomial and Poisson samplers against scipy.stats.

Not a timing, so not a bench_<area>.py of run.py: it checks that the draws of
`sample_n` follow the class's own mass. For each case, every seed draws
`--draws` values with `sample_n(draws, seed)`, and those draws get one
chi-square goodness-of-fit p-value against scipy.stats' mass (cdf and sf).
The raw cells are single values where the standard deviation is at most 10,
else the normal approximation's quantiles (60 of equal probability, finer in
the tails); neighbours are pooled until every expected count is at least 5.
Draws that follow the mass give p-values uniform on [0, 1], so each line
reports the Kolmogorov-Smirnov test of the `--seeds` p-values against the
uniform, and a verdict on its p-value:

    uniform       KS p >= 0.01
    borderline    0.001 <= KS p < 0.01 (rerun with another --first-seed)
    NOT UNIFORM   KS p < 0.001 (about a 2.5 % chance that one of the 25 honest
                  cases shows it in a run)

Cases: Binomial(n, p) for n in {51, 100, 1000, 10^6} and p in {1e-4, 0.01,
0.3, 0.5, 0.99}; Poisson(lambda) for lambda in {30, 45.5, 500, 10^6, 10^12}:
all above the bounds (n > 50, lambda >= 30) where the samplers draw by
transformed rejection or by inversion rather than by counting.

Run from the checkout root, on the build installed by `make build-tests` (or
`make bench`), or on a staged build through PYTHONPATH:

    python3 bench/sampler_uniformity.py
    PYTHONPATH=build-dev/stage python3 bench/sampler_uniformity.py --only Poisson --first-seed 1000

Run time with the defaults (200 seeds x 10^5 draws, 25 cases, 5 * 10^8 draws
in all): about 60 s on one core of the development machine, 1 to 4 s per case;
the chi-square side in numpy costs about as much as the draws. Fewer draws per
seed shorten it in proportion; keep at least 10^4, or the few-cell cases
(Binomial(n, 1e-4) has two to four cells) give p-values too coarse for the test.
The exit status is 1 when any case is NOT UNIFORM.
"""
import argparse
import sys
import time

import numpy as np
from scipy import stats as ss

import dizidoda as od

MIN_EXPECTED = 5.0
BODY_CELLS = 60
NARROW_SD = 10.0


def cases():
    """(label, our distribution, scipy's frozen distribution)."""
    for n in (51, 100, 1000, 10**6):
        for p in (1e-4, 0.01, 0.3, 0.5, 0.99):
            yield f"Binomial({n}, {p:g})", od.stats.Binomial(n, p), ss.binom(n, p)
    for lam in (30.0, 45.5, 500.0, 1e6, 1e12):
        yield f"Poisson({lam:g})", od.stats.Poisson(lam), ss.poisson(lam)


class Cells:
    """Chi-square cells (-inf, e0], (e0, e1], ..., (e_last, inf), their masses
    from scipy, pooled so that each holds at least MIN_EXPECTED of `draws`
    expected draws."""

    def __init__(self, ref, draws):
        mean, sd = ref.mean(), ref.std()
        lo, hi = ref.support()
        if sd <= NARROW_SD:
            # One raw cell per value, out to where the mass is long gone: the
            # skewed cases (Binomial(n, 1e-4), Poisson(30)) keep their right tail.
            self.edges = np.arange(max(lo, np.floor(mean - 40 * sd)), min(hi, np.ceil(mean + 40 * sd)) + 1)
        else:
            # Equal-probability cells of the normal approximation, and cells
            # halving in probability in both tails down to a few expected draws.
            # Only the masses need to be exact (scipy's Poisson ppf is millions
            # off at lambda = 10^12, while its cdf and sf are right there).
            body = int(max(2, min(BODY_CELLS, draws / (4 * MIN_EXPECTED))))
            tail = 1.0 / body * 0.5 ** np.arange(1, 64)
            tail = tail[tail * draws >= MIN_EXPECTED / 2]
            q = np.concatenate([tail, np.arange(1, body) / body, 1.0 - tail])
            self.edges = np.unique(np.floor(mean + sd * ss.norm.ppf(q)))
        # The mass of each raw cell, from the lower tail below the median and the
        # upper tail above it, so that no difference of two numbers near 1 is taken.
        below, above = ref.cdf(self.edges), ref.sf(self.edges)
        lower = np.concatenate([[0.0], below])
        upper = np.concatenate([below, [1.0]])
        lower_sf = np.concatenate([[1.0], above])
        upper_sf = np.concatenate([above, [0.0]])
        mass = np.where(lower < 0.5, upper - lower, lower_sf - upper_sf)

        # Pool raw cells left to right; a short last group joins the one before it.
        self.group = np.empty(len(mass), dtype=np.intp)
        pooled, acc = [], 0.0
        for i, m in enumerate(mass):
            acc += m
            self.group[i] = len(pooled)
            if acc * draws >= MIN_EXPECTED:
                pooled.append(acc)
                acc = 0.0
        if not pooled:
            pooled.append(acc)
        elif (self.group == len(pooled)).any():
            self.group[self.group == len(pooled)] = len(pooled) - 1
            pooled[-1] += acc
        self.expected = np.asarray(pooled) * draws

    def __len__(self):
        return len(self.expected)

    def p_value(self, x):
        raw = np.searchsorted(self.edges, x, side="left")
        observed = np.bincount(self.group[raw], minlength=len(self))
        stat = ((observed - self.expected) ** 2 / self.expected).sum()
        return ss.chi2.sf(stat, len(self) - 1)


def verdict(ks_p):
    if ks_p < 0.001:
        return "NOT UNIFORM"
    return "borderline" if ks_p < 0.01 else "uniform"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--draws", type=int, default=100_000, help="draws per seed (default 10^5)")
    parser.add_argument("--seeds", type=int, default=200, help="seeds per case (default 200)")
    parser.add_argument("--first-seed", type=int, default=0, help="the seeds are first-seed, first-seed + 1, ...")
    parser.add_argument("--only", default="", help="run only the cases whose label contains this text")
    args = parser.parse_args()

    print(f"# dizidoda from {od.__file__}")
    print(f"# {args.seeds} seeds from {args.first_seed}, {args.draws} draws each; "
          f"cells pooled to expected counts >= {MIN_EXPECTED:g}")
    print(f"{'case':<24} {'cells':>5} {'min p':>9} {'median p':>8} {'KS D':>6} {'KS p':>6}  verdict        time")
    start, failed = time.perf_counter(), 0
    for label, ours, ref in cases():
        if args.only not in label:
            continue
        t0 = time.perf_counter()
        cells = Cells(ref, args.draws)
        if len(cells) < 2:
            print(f"{label:<24} one cell only at {args.draws} draws: no test")
            continue
        pv = np.array([cells.p_value(np.asarray(ours.sample_n(args.draws, seed)))
                       for seed in range(args.first_seed, args.first_seed + args.seeds)])
        ks = ss.kstest(pv, "uniform")
        word = verdict(ks.pvalue)
        failed += word == "NOT UNIFORM"
        print(f"{label:<24} {len(cells):5d} {pv.min():9.3g} {np.median(pv):8.3f} {ks.statistic:6.3f} "
              f"{ks.pvalue:6.3f}  {word:<12} {time.perf_counter() - t0:5.1f} s", flush=True)
    print(f"# {time.perf_counter() - start:.1f} s in all; {failed} case(s) NOT UNIFORM")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
