"""Hypothesis tests, survival analysis and regressions against scipy, statsmodels and lifelines.

The tests take Python lists of 10^6 floats on both sides; the survival
functions take lists of 10^5 subjects (Cox: 10^4); the regressions take a
[10^5, 20] design already held by each side (our Tensor, a numpy array)."""
import numpy as np

from harness import Case

N = 1_000_000
N_SURV = 100_000
N_COX = 10_000
ROWS, COLS = 100_000, 20


def cases():
    import scipy.stats

    import dizidoda as od

    s = od.stats
    rng = np.random.default_rng(27)
    x = rng.normal(size=N).tolist()
    y = rng.normal(0.01, 1.1, size=N).tolist()
    yield Case("ttest_ind(1e6 lists)", lambda: s.ttest_ind(x, y),
               lambda: scipy.stats.ttest_ind(x, y, equal_var=False), peer_name="scipy", target=1.0)
    yield Case("ttest_1samp(1e6 list)", lambda: s.ttest_1samp(x, 0.0), lambda: scipy.stats.ttest_1samp(x, 0.0),
               peer_name="scipy", target=1.0)
    counts = rng.integers(90, 110, size=N).astype(float)
    expected = np.full(N, counts.mean())
    counts_l, expected_l = counts.tolist(), expected.tolist()
    yield Case("chi2_test(1e6 cells)", lambda: s.chi2_test(counts_l, expected_l),
               lambda: scipy.stats.chisquare(counts_l, expected_l), peer_name="scipy", target=1.0)
    groups = [x[i::4] for i in range(4)]
    yield Case("anova_oneway(4 x 2.5e5)", lambda: s.anova_oneway(groups), lambda: scipy.stats.f_oneway(*groups),
               peer_name="scipy", target=1.0)
    yield Case("ks_2samp(1e6 lists)", lambda: s.ks_2samp(x, y),
               lambda: scipy.stats.ks_2samp(x, y, method="asymp"), peer_name="scipy", repeat=3, target=1.0)
    yield Case("mann_whitney_u(1e6 lists)", lambda: s.mann_whitney_u(x, y),
               lambda: scipy.stats.mannwhitneyu(x, y, use_continuity=False, method="asymptotic"),
               peer_name="scipy", repeat=3, target=1.0)

    try:
        import statsmodels.api as sm
    except ImportError:
        sm = None
    try:
        import lifelines
        import lifelines.statistics
    except ImportError:
        lifelines = None

    times = rng.exponential(10.0, N_SURV).round(3)
    events = rng.uniform(size=N_SURV) < 0.7
    times_l, events_l = times.tolist(), [bool(e) for e in events]
    half = N_SURV // 2
    if sm is not None:
        yield Case("kaplan_meier(1e5 subjects)", lambda: s.kaplan_meier(times_l, events_l),
                   lambda: sm.SurvfuncRight(times, events.astype(float)), peer_name="sm", target=1.0)
    if lifelines is not None:
        t1, e1, t2, e2 = times_l[:half], events_l[:half], times_l[half:], events_l[half:]
        yield Case("log_rank_test(1e5 subjects)", lambda: s.log_rank_test(t1, e1, t2, e2),
                   lambda: lifelines.statistics.logrank_test(times[:half], times[half:], events[:half],
                                                             events[half:]),
                   peer_name="lifelines", target=1.0)
        import pandas as pd
        cx = rng.normal(size=(N_COX, 3))
        ct = rng.exponential(1.0 / np.exp(cx @ np.array([0.5, -0.3, 0.2])))
        ce = rng.uniform(size=N_COX) < 0.8
        frame = pd.DataFrame({"a": cx[:, 0], "b": cx[:, 1], "c": cx[:, 2], "t": ct, "e": ce})
        ct_l, ce_l, cx_t = ct.tolist(), [bool(e) for e in ce], od.Tensor(cx.tolist())
        yield Case("cox_ph(1e4 subjects, 3 covariates)", lambda: s.cox_ph(ct_l, ce_l, cx_t),
                   lambda: lifelines.CoxPHFitter().fit(frame, "t", "e"), peer_name="lifelines", repeat=3)

    if sm is not None:
        design = rng.normal(size=(ROWS, COLS))
        beta = rng.normal(size=COLS) * 0.1
        eta = design @ beta
        y_lin = (eta + rng.normal(size=ROWS)).tolist()
        y_bin = (rng.uniform(size=ROWS) < 1 / (1 + np.exp(-eta))).astype(float)
        y_poi = rng.poisson(np.exp(eta)).astype(float)
        with_const = sm.add_constant(design)
        tensor = od.Tensor(design.tolist())
        y_bin_l, y_poi_l = y_bin.tolist(), y_poi.tolist()
        yield Case("ols([1e5, 20])", lambda: s.ols(tensor, y_lin), lambda: sm.OLS(y_lin, with_const).fit(),
                   peer_name="sm", repeat=5, target=1.0)
        yield Case("glm([1e5, 20], binomial)", lambda: s.glm(tensor, y_bin_l, "binomial"),
                   lambda: sm.GLM(y_bin, with_const, family=sm.families.Binomial()).fit(),
                   peer_name="sm", repeat=3, target=1.0)
        yield Case("glm([1e5, 20], poisson)", lambda: s.glm(tensor, y_poi_l, "poisson"),
                   lambda: sm.GLM(y_poi, with_const, family=sm.families.Poisson()).fit(),
                   peer_name="sm", repeat=3, target=1.0)
