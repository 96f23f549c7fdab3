"""The optim ODE functions: euler, rk45, bdf2 and solve_ivp against analytic solutions and scipy.integrate."""
import array
import math

import numpy as np
import pytest
from conftest import raises
from scipy import integrate as sint

from dizidoda import _native

optim = _native.optim
METHODS = ["euler", "rk45", "bdf2"]
KEYS = ["t", "y", "n_evals", "n_steps", "success"]


def decay(t, y):
    return [-y[0]]


def oscillator(t, y):
    return [y[1], -y[0]]


def run(method, f, t_span, y0, **kw):
    return optim.solve_ivp(f, t_span, y0, method=method, **kw)


# ---- the solvers ----


def test_decay_step_counts_and_accuracy():
    e = optim.euler(decay, (0.0, 1.0), [1.0])
    assert list(e) == KEYS and e["success"] is True
    assert len(e["t"]) == 101 and e["n_evals"] == e["n_steps"] == 100
    assert e["t"][-1] == 1.0 and e["t"][1] == pytest.approx(0.01)
    assert e["y"][-1][0] == pytest.approx(0.99**100, rel=1e-12)

    r = optim.rk45(decay, (0.0, 1.0), [1.0])
    assert r["t"][-1] == 1.0 and r["n_evals"] % 7 == 0 and r["n_steps"] == len(r["t"]) - 1
    assert r["y"][-1][0] == pytest.approx(math.exp(-1.0), abs=1e-4)

    b = optim.bdf2(decay, (0.0, 1.0), [1.0])
    assert b["n_steps"] == 200 and len(b["t"]) == 201
    assert b["t"][1] == pytest.approx(0.005) and b["t"][-1] == pytest.approx(1.0)
    assert b["y"][-1][0] == pytest.approx(math.exp(-1.0), abs=1e-5)


@pytest.mark.parametrize("method, tol, last_tol", [("rk45", 1e-7, 1e-7), ("bdf2", 3e-3, 3e-3), ("euler", 0.25, 0.25)])
def test_oscillator_follows_cos_and_sin(method, tol, last_tol):
    r = run(method, oscillator, (0.0, 2 * math.pi), [1.0, 0.0], atol=1e-10, rtol=1e-10, max_steps=100000)
    t, y = np.array(r["t"]), np.array(r["y"])
    error = np.abs(y - np.stack([np.cos(t), -np.sin(t)], axis=1)).max(axis=1)
    assert error[:-1].max() < tol and error[-1] < last_tol


def test_rk45_agrees_with_scipy_on_lotka_volterra():
    def lv(t, y):
        return [1.5 * y[0] - y[0] * y[1], -3.0 * y[1] + y[0] * y[1]]

    ours = optim.rk45(lv, (0.0, 10.0), [10.0, 5.0], atol=1e-9, rtol=1e-9)
    peer = sint.solve_ivp(lv, (0.0, 10.0), [10.0, 5.0], method="RK45", atol=1e-9, rtol=1e-9, dense_output=True)
    assert np.array(ours["y"]) == pytest.approx(peer.sol(ours["t"]).T, rel=1e-6, abs=1e-6)


def test_bdf2_on_a_mildly_stiff_problem_matches_scipy():
    def f(t, y):
        return [-50.0 * (y[0] - math.cos(t))]

    ours = optim.bdf2(f, (0.0, 2.0), [0.0])
    peer = sint.solve_ivp(f, (0.0, 2.0), [0.0], method="BDF", atol=1e-10, rtol=1e-10)
    assert ours["y"][-1][0] == pytest.approx(peer.y[0, -1], abs=1e-4)


@pytest.mark.parametrize("method", METHODS)
def test_empty_span(method):
    r = run(method, decay, (1.0, 1.0), [2.0])
    if method == "bdf2":
        # One backward-Euler step of length 0.
        assert r["t"] == [1.0, 1.0] and r["y"] == [[2.0], [2.0]] and r["n_steps"] == 1
    else:
        assert r == {"t": [1.0], "y": [[2.0]], "n_evals": 0, "n_steps": 0, "success": True}


def test_step_budget():
    assert optim.euler(decay, (0.0, 1.0), [1.0], max_steps=1)["n_steps"] == 100
    for method, budget in [("rk45", 0), ("rk45", 3), ("bdf2", 0), ("bdf2", 1), ("bdf2", 5)]:
        count = budget if method == "rk45" else max(budget, 1)
        with raises(ValueError, f"convergence failure after {count} iterations", whole=True):
            run(method, decay, (0.0, 1.0), [1.0], max_steps=budget)


# Spans over which the accumulated time falls a rounding short of the end (0.7,
# 23.757, 2π, 99.9), lands on it (1.0), and the same from offsets up to Unix
# seconds: y' = -y/T over [t0, t0 + T] is the same discrete problem for every T.
SPANS = [(0.0, 0.7), (0.0, 23.757), (0.0, 2 * math.pi), (0.0, 99.9), (0.0, 1.0), (-3.0, 0.7), (1e6, 0.7),
         (1.7e9, 0.7), (1.7e9, 10.0)]


@pytest.mark.parametrize("t0, span", SPANS)
def test_bdf2_takes_whole_steps_over_any_span(t0, span):
    held = (t0 + span) - t0  # the span as the doubles hold it
    r = optim.bdf2(lambda t, y: [-y[0] / held], (t0, t0 + span), [1.0])
    assert r["n_steps"] == 200 and r["t"][-1] == t0 + span and r["success"] is True
    assert r["y"][-1][0] == pytest.approx(optim.bdf2(decay, (0.0, 1.0), [1.0])["y"][-1][0], rel=1e-12)
    assert r["y"][-1][0] == pytest.approx(math.exp(-1.0), rel=1.1e-5)


@pytest.mark.parametrize("t0, span", [s for s in SPANS if abs(s[0]) < 1e7])
def test_euler_takes_whole_steps_over_any_span(t0, span):
    held = (t0 + span) - t0
    r = optim.euler(lambda t, y: [-y[0] / held], (t0, t0 + span), [1.0])
    assert r["n_steps"] == 100 and r["t"][-1] == t0 + span
    # Euler accumulates the time itself, so an offset start carries the
    # rounding of the times into its last step.
    assert r["y"][-1][0] == pytest.approx(0.99**100, rel=1e-12 if t0 == 0.0 else 1e-8)


# rk45's steps grow to the whole span and are cut at its end; the cut step
# fell an ulp short of it (a step of 1e-14 followed) or past it.
@pytest.mark.parametrize("span", [63.2265759184373, 97.37914797163545, 0.204405732677887])
def test_rk45_ends_on_the_end_of_the_span(span):
    r = optim.rk45(lambda t, y: [-y[0] / span], (0.0, span), [1.0])
    assert r["t"][-1] == span and np.diff(r["t"]).min() > 1e-3 * span
    assert r["y"][-1][0] == pytest.approx(optim.rk45(decay, (0.0, 1.0), [1.0])["y"][-1][0], rel=1e-12)


@pytest.mark.parametrize("scale", [2.0**-1000, 2.0**-300, 2.0**-40, 2.0**40, 2.0**300, 2.0**1000, 1e-9, 1e9])
def test_bdf2_gives_the_same_steps_in_any_units_of_y(scale):
    def f(t, y):
        return [-2.0 * y[0] + y[1], y[0] - 3.0 * y[1]]

    ref = optim.bdf2(f, (0.0, 1.0), [1.0, -0.5])
    r = optim.bdf2(f, (0.0, 1.0), [scale, -0.5 * scale])
    assert (r["n_evals"], r["n_steps"], r["t"]) == (ref["n_evals"], ref["n_steps"], ref["t"])
    power_of_two = math.frexp(scale)[0] == 0.5
    np.testing.assert_allclose(np.array(r["y"]) / scale, ref["y"], rtol=0.0 if power_of_two else 1e-12,
                               atol=0.0 if power_of_two else 1e-12)
    peer = sint.solve_ivp(f, (0.0, 1.0), [1.0, -0.5], method="Radau", atol=1e-12, rtol=1e-12)
    assert ref["y"][-1] == pytest.approx(peer.y[:, -1], rel=1e-4)


@pytest.mark.parametrize("method, f, t_span, text", [
    *[(m, decay, span, "invalid parameter `t_span`: must not be NaN")
      for m in METHODS for span in [(math.nan, 1.0), (0.0, math.nan), (math.nan, math.nan)]],
    *[(m, decay, span, "invalid parameter `t_span`: must be finite")
      for m in METHODS for span in [(0.0, math.inf), (math.inf, 1.0), (0.0, -math.inf)]],
    # The solvers step forward only: over a reversed span the explicit ones
    # had returned the start as a finished run (y' = -y over [1, 0] gave
    # y(0) = y(1)), and bdf2 one backward-Euler step over the whole span
    # (y' = -y/2 over [2, 1] gave 2.0 for 1.6487).
    *[(m, decay, span, "invalid parameter `t_span`: must run forward")
      for m in METHODS for span in [(1.0, 0.0), (2.0, 1.0), (2.0, 0.5), (1.7e9 + 1.0, 1.7e9), (0.0, -1e-300)]],
])
def test_spans_without_an_answer_are_refused(method, f, t_span, text):
    calls = []
    with raises(ValueError, text, whole=True):
        run(method, lambda t, y: calls.append(t) or f(t, y), t_span, [1.0])
    if "parameter" in text:
        assert calls == []


def cos_relaxation(t, y):
    return [-100.0 * (y[0] - math.cos(t))]


def cos_relaxation_at(t0, t1):
    # The solution from y(t0) = 0: the forced part plus its decay from t0.
    forced = lambda t: (1e4 * math.cos(t) + 100.0 * math.sin(t)) / 10001.0  # noqa: E731
    return [forced(t1) - forced(t0) * math.exp(-100.0 * (t1 - t0))]


def stiff_pair(t, y):
    return [-100.0 * y[0] + y[1], -0.5 * y[1]]


def van_der_pol_5(t, y):
    return [y[1], 5.0 * (1.0 - y[0] ** 2) * y[1] - y[0]]


def radau(f, t_span, y0):
    return sint.solve_ivp(f, t_span, y0, method="Radau", rtol=1e-12, atol=1e-14).y[:, -1].tolist()


# |λ|h of 0.8 to 0.96: the start-up's backward-Euler iteration contracts by
# |λ|h and needs hundreds of passes where the later steps need under 50; the
# tolerances are the distances of the 200-step answers from the reference.
@pytest.mark.parametrize("f, y0, t_span, reference, tol", [
    (cos_relaxation, [0.0], (0.0, 1.6), cos_relaxation_at(0.0, 1.6), 2.2e-7),
    (cos_relaxation, [0.0], (1.7e9, 1.7e9 + 1.8), cos_relaxation_at(1.7e9, 1.7e9 + 1.8), 1e-7),
    (cos_relaxation, [0.0], (1e6, 1e6 + 1.3), cos_relaxation_at(1e6, 1e6 + 1.3), 1.5e-7),
    (stiff_pair, [1.0, 1.0], (0.0, 1.92), None, 5e-6),
    (van_der_pol_5, [2.0, 0.0], (0.0, 10.0), None, 0.05),
])
def test_bdf2_start_up_settles_where_the_later_steps_do(f, y0, t_span, reference, tol):
    r = optim.bdf2(f, t_span, y0)
    assert r["success"] is True and r["n_steps"] == 200 and r["t"][-1] == t_span[1]
    reference = reference or radau(f, t_span, y0)
    assert r["y"][-1] == pytest.approx(reference, abs=tol)


def damped_rotation(rho, ratio):
    """y' = A (y - (cos t, sin t)) with A = [[-a, b], [-b, -a]], |λ| = 100 and b/a = ratio, over the span
    whose 200 steps have |λ|h = rho."""
    a = 100.0 / math.hypot(1.0, ratio)
    b = a * ratio

    def f(t, y):
        u, v = y[0] - math.cos(t), y[1] - math.sin(t)
        return [-a * u + b * v, -b * u - a * v]

    return f, (0.0, 2.0 * rho)


# Complex eigenvalues: the start-up's iteration contracts by |λ|h, but the
# largest component of its change swings up and down from pass to pass as the
# change rotates, so a test of each change against the one before stopped
# it short of settling; the later steps settle within their 50 passes.
@pytest.mark.parametrize("rho, ratio", [(0.8, 1.0), (0.8, 3.0), (0.9, 0.25), (0.9, 1.0), (0.9, 3.0), (0.94, 0.25),
                                        (0.94, 1.0), (0.94, 3.0)])
def test_bdf2_start_up_settles_on_a_stiff_damped_oscillator(rho, ratio):
    f, t_span = damped_rotation(rho, ratio)
    r = optim.bdf2(f, t_span, [0.0, 0.0])
    assert r["success"] is True and r["n_steps"] == 200 and r["t"][-1] == t_span[1]
    reference = radau(f, t_span, [0.0, 0.0])
    # the 200-step answers lie within 3.3e-7 of the reference's size
    assert r["y"][-1] == pytest.approx(reference, abs=5e-7 * max(map(abs, reference)))


def test_bdf2_start_up_that_stops_contracting_fails_at_50_passes():
    # |λ|h = 1.02: the rotating changes grow by 2 % a pass, so the iteration
    # ends at its 50th pass instead of running on to its limit.
    f, t_span = damped_rotation(1.02, 1.0)
    calls = []
    with raises(ValueError, "convergence failure after 0 iterations", whole=True):
        optim.bdf2(lambda t, y: calls.append(t) or f(t, y), t_span, [0.0, 0.0])
    assert len(calls) == 51


def test_bdf2_corrector_that_cannot_settle_fails():
    # h·|λ| = 0.005·1000 > 1: the fixed-point iteration diverges, from the start-up step on.
    with raises(ValueError, "convergence failure after 0 iterations", whole=True):
        optim.bdf2(lambda t, y: [-1000.0 * y[0]], (0.0, 1.0), [1.0])


def test_bdf2_corrector_that_overflows_fails_instead_of_settling_on_nan():
    # Robertson's kinetics: the start-up iteration runs past the largest double
    # within six passes; its not-a-number iterates change by nothing.
    def robertson(t, y):
        return [-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1],
                3e7 * y[1] * y[1]]

    with raises(ValueError, "convergence failure after 0 iterations", whole=True):
        optim.bdf2(robertson, (0.0, 40.0), [1.0, 0.0, 0.0])


# ---- Python arguments and the right-hand-side bridge ----


@pytest.mark.parametrize("name, same_as", [("RK45", "rk45"), ("Euler", "euler"), ("bdf", "bdf2"), ("BDF2", "bdf2")])
def test_method_names(name, same_as):
    assert optim.solve_ivp(decay, [0.0, 1.0], [1.0], method=name) == run(same_as, decay, (0.0, 1.0), [1.0])


def test_unknown_method_is_refused_before_f_runs():
    calls = []
    with raises(ValueError, "method must be 'euler', 'rk45', or 'bdf2'", whole=True):
        optim.solve_ivp(lambda t, y: calls.append(1), (0.0, 1.0), [1.0], method="midpoint")
    assert calls == []


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"t_span": [1.0]}, ValueError, "expected a sequence of length 2 (got 1)"),
        ({"t_span": (0.0, 1.0, 2.0)}, ValueError, "expected a sequence of length 2 (got 3)"),
        ({"t_span": 1.0}, TypeError, "argument 't_span': "),
        ({"y0": "12"}, TypeError, "argument 'y0': "),
        ({"atol": "x"}, TypeError, "argument 'atol': "),
        ({"max_steps": -1}, OverflowError, None),
    ],
)
def test_argument_errors(kwargs, exc, text):
    args = {"f": decay, "t_span": (0.0, 1.0), "y0": [1.0], **kwargs}
    with raises(exc, text):
        optim.rk45(**args)


@pytest.mark.parametrize(
    "f",
    [
        lambda t, y: (-y[0],),
        lambda t, y: array.array("d", [-y[0]]),
        lambda t, y: np.array([-y[0]]),
        lambda t, y: [-y[0], 99.0, 7],
    ],
)
def test_sequences_of_numbers_are_accepted(f):
    assert optim.euler(f, (0.0, 1.0), [1.0]) == optim.euler(decay, (0.0, 1.0), [1.0])


@pytest.mark.parametrize(
    "f", [lambda t, y: -y[0], lambda t, y: "1", lambda t, y: None, lambda t, y: [None], lambda t, y: 1 / 0]
)
def test_failed_evaluations_give_nan_and_no_success(f):
    r = optim.euler(f, (0.0, 1.0), [1.0])
    assert r["success"] is False and len(r["t"]) == 101 and math.isnan(r["y"][-1][0])
    b = optim.bdf2(f, (0.0, 1.0), [1.0])  # a NaN state counts as settled
    assert b["success"] is False and b["n_steps"] == 200 and math.isnan(b["y"][-1][0])


def test_one_failed_evaluation_marks_the_run():
    calls = []

    def flaky(t, y):
        calls.append(t)
        if len(calls) == 3:
            raise RuntimeError("once")
        return []

    # With an empty state a failed evaluation leaves no NaN to notice.
    r = optim.rk45(flaky, (0.0, 1.0), [])
    assert r["success"] is False and r["t"][-1] == 1.0


def test_short_result_is_refused():
    with raises(ValueError, "expected a sequence of length 2 (got 1)", whole=True):
        optim.rk45(lambda t, y: [0.0], (0.0, 1.0), [1.0, 2.0])


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("method", METHODS)
def test_non_exception_ends_the_run_and_propagates(exc, method):
    calls = []

    def f(t, y):
        calls.append(1)
        raise exc("stop")

    with pytest.raises(exc, match="^stop$"):
        run(method, f, (0.0, 1.0), [1.0])
    assert len(calls) == 1


def test_callable_gets_fresh_lists_and_states_are_copies():
    seen = []

    def f(t, y):
        seen.append((type(t), list(y)))
        y[0] = 1e9  # changing the argument does not change the state
        return [1.0]

    r = optim.euler(f, (0.0, 1.0), [0.0])
    assert seen[0] == (float, [0.0]) and seen[1][1] == [pytest.approx(0.01)]
    assert r["y"][-1][0] == pytest.approx(1.0)
    assert all(a is not b for a, b in zip(r["y"], r["y"][1:]))


# ---- runs that must end: the rk45 mends ----


def test_rk45_with_an_empty_state_accepts_every_step():
    r = optim.rk45(lambda t, y: [], (0.0, 1.0), [])
    assert r["success"] is True and r["t"][-1] == 1.0 and r["y"] == [[]] * len(r["t"])
    assert r["n_evals"] == 7 * r["n_steps"]


def test_rk45_error_norm_that_is_not_a_number_raises():
    with raises(ValueError, "non-finite value encountered in rk45 error norm", whole=True):
        optim.rk45(lambda t, y: 1 / 0, (0.0, 1.0), [1.0])


def test_rk45_rejected_at_the_smallest_step_ends():
    # A jump of 1e30 in the derivative at t = 0.5 cannot be stepped over.
    def jump(t, y):
        return [0.0 if t < 0.5 else 1e30]

    with raises(ValueError, "convergence failure after ") as info:
        optim.rk45(jump, (0.0, 1.0), [0.0])
    accepted = int(str(info.value).split()[3])
    assert 0 < accepted < 10000


@pytest.mark.parametrize("method, text", [
    ("euler", "invalid parameter `t_span`: step too small to advance the time"),
    ("rk45", "convergence failure after "),
    ("bdf2", "invalid parameter `t_span`: step too small to advance the time"),
])
def test_steps_below_the_spacing_of_times_end(method, text):
    # Near 1e20 doubles are 16384 apart: a hundredth of this span cannot move t.
    with raises(ValueError, text):
        run(method, decay, (1e20, 1e20 + 65536.0), [1.0], max_steps=100)
