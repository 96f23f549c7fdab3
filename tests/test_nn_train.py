"""nn training: the four optimisers against torch.optim, the learning-rate schedulers and monitors,
and TensorDataset."""
import math

import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import Tensor, _native
from helpers import values

nn = _native.nn
Variable = nn.Variable


def set_grad_by_loss(p, target):
    """Gives p the gradient of mse_loss(p, target) (accumulated onto any gradient it has)."""
    nn.mse_loss(p, Variable(np.asarray(target, dtype=float).tolist())).backward()


# ---- optimisers against torch ----

SHAPES = [(3,), (2, 2), ()]


def run_both(make_ours, make_torch, steps=4, seed=0):
    """Runs the same gradients through our optimiser and torch's; returns the final values of both."""
    rng = np.random.default_rng(seed)
    starts = [rng.normal(size=s) for s in SHAPES]
    ours = [Variable(np.asarray(a).tolist(), True) for a in starts]
    theirs = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in starts]
    opt, topt = make_ours(ours), make_torch(theirs)
    for _ in range(steps):
        opt.zero_grad()
        for p, t, shape in zip(ours, theirs, SHAPES):
            set_grad_by_loss(p, rng.normal(size=shape) * 3)
            t.grad = torch.tensor(np.asarray(p.grad().tolist()), dtype=torch.float64)
        opt.step()
        topt.step()
    return [values(p) for p in ours], [t.detach().numpy() for t in theirs]


@pytest.mark.parametrize("name, make_ours, make_torch", [
    ("sgd", lambda p: nn.SGD(p, 0.1), lambda p: torch.optim.SGD(p, lr=0.1)),
    ("sgd momentum decay", lambda p: nn.SGD(p, 0.05, momentum=0.9, weight_decay=0.01),
     lambda p: torch.optim.SGD(p, lr=0.05, momentum=0.9, weight_decay=0.01)),
    ("adam", lambda p: nn.Adam(p, 0.01), lambda p: torch.optim.Adam(p, lr=0.01)),
    ("adam default", lambda p: nn.Adam(p), lambda p: torch.optim.Adam(p)),
    ("adamw", lambda p: nn.AdamW(p, 0.01, weight_decay=0.1),
     lambda p: torch.optim.AdamW(p, lr=0.01, weight_decay=0.1)),
    ("rmsprop", lambda p: nn.RMSprop(p, 0.01), lambda p: torch.optim.RMSprop(p, lr=0.01, alpha=0.99, eps=1e-8)),
])
def test_optimisers_match_torch(name, make_ours, make_torch):
    ours, theirs = run_both(make_ours, make_torch)
    for a, b in zip(ours, theirs):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-14)


def test_adam_first_steps_by_hand():
    p = Variable([1.0], True)
    opt = nn.Adam([p], 0.001)
    set_grad_by_loss(p, [0.75])  # gradient 2 * (1 - 0.75) = 0.5
    opt.step()
    assert values(p)[0] == 1 - (0.5 * 0.001) / (math.sqrt(0.25) + 1e-8)
    opt.step()  # the same gradient again: no backward pass in between
    assert values(p)[0] == pytest.approx(0.99800000004, abs=1e-15)


@pytest.mark.parametrize("make, start, g, expected", [
    (lambda p: nn.SGD(p, 0.1), 0.5, 1.0, 0.4),
    (lambda p: nn.SGD(p, 1.0, weight_decay=0.5), 2.0, 0.0, 1.0),  # decay only
    (lambda p: nn.SGD(p, 0.1, momentum=-0.5, weight_decay=-1.0), 0.5, 1.0, 0.4),  # negative terms are off
    (lambda p: nn.AdamW(p, 0.1, weight_decay=0.5), 2.0, 0.0, 2.0 * 0.95),  # decay only
    (lambda p: nn.Adam(p, 0.1), 2.0, 0.0, 2.0),  # no move: 0 / (0 + eps)
])
def test_single_step_rules(make, start, g, expected):
    p = Variable([start], True)
    set_grad_by_loss(p, [start - g / 2])  # mse against t has the gradient 2 (p - t)
    assert p.grad().tolist() == [g]
    make([p]).step()
    assert values(p)[0] == pytest.approx(expected, rel=1e-15)


def test_sgd_momentum_second_step_moves_by_lr_times_1_9():
    p = Variable([0.5], True)
    opt = nn.SGD([p], 0.1, momentum=0.9)
    set_grad_by_loss(p, [0.0])
    g = p.grad().tolist()[0]
    opt.step()
    before = values(p)[0]
    opt.step()
    assert before - values(p)[0] == pytest.approx(0.1 * 1.9 * g, rel=1e-14)


@pytest.mark.parametrize("make", [
    lambda p: nn.Adam(p, 0.001), lambda p: nn.AdamW(p, 0.001, weight_decay=0.0),
])
def test_adam_first_step_moves_by_lr_against_sign(make):
    p = Variable([1.0, -3.0, 100.0], True)
    set_grad_by_loss(p, [-50.0, 2.0, 99.0])
    g = np.sign(np.array(p.grad().tolist()))
    make([p]).step()
    np.testing.assert_allclose(values(p) - [1.0, -3.0, 100.0], -0.001 * g, rtol=1e-6)


# Gradient sizes from subnormal to the largest double: 2^513 to 2^517 are where
# the second moment still holds g²/1000 but g² itself overflows; from 2^518 on
# the moment is infinite and torch's step is 0.
GRADIENT_EXPONENTS = [-1074, -600, -30, 0, 30, 400, 511, 512, 513, 515, 517, 518, 1023]


@pytest.mark.parametrize("k", GRADIENT_EXPONENTS)
@pytest.mark.parametrize("make, make_torch", [
    (lambda p: nn.Adam(p, 0.001), lambda p: torch.optim.Adam(p, lr=0.001, foreach=False)),
    (lambda p: nn.AdamW(p, 0.01, weight_decay=0.1),
     lambda p: torch.optim.AdamW(p, lr=0.01, weight_decay=0.1, foreach=False)),
])
def test_adam_steps_match_torch_at_every_gradient_size(make, make_torch, k):
    rng = np.random.default_rng(k + 2000)
    starts = rng.normal(size=4)
    ours = [Variable([s], True) for s in starts]
    theirs = [torch.tensor([s], dtype=torch.float64, requires_grad=True) for s in starts]
    opt, topt = make(ours), make_torch(theirs)
    for _ in range(5):
        opt.zero_grad()
        for p, t in zip(ours, theirs):
            g = math.ldexp(rng.uniform(0.5, 1.0) * rng.choice([-1.0, 1.0]), k)
            set_grad_by_loss(p, [values(p)[0] - g / 2])
            t.grad = torch.tensor(p.grad().tolist(), dtype=torch.float64)
        opt.step()
        topt.step()
        got = np.array([values(p)[0] for p in ours])
        want = np.array([t.item() for t in theirs])
        # within the rounding of the last operations (the product with lr is
        # taken in another order than torch's)
        assert (abs(got - want) <= 4 * np.spacing(np.maximum(abs(want), 0.01))).all(), (got, want)


def test_rmsprop_first_step_is_about_ten_lr():
    p = Variable([1.0, 1.0], True)
    set_grad_by_loss(p, [0.0, 2.0])
    nn.RMSprop([p], 0.01).step()
    np.testing.assert_allclose(values(p) - 1.0, [-0.1, 0.1], rtol=1e-6)


@pytest.mark.parametrize("cls", [nn.SGD, nn.Adam, nn.AdamW, nn.RMSprop])
def test_parameters_without_gradient_are_skipped(cls):
    a, b = Variable([1.0, 2.0], True), Variable([3.0], True)
    opt = cls([a, b], 0.1)
    set_grad_by_loss(a, [0.0, 0.0])
    opt.step()
    assert values(b).tolist() == [3.0]
    moved = values(a)
    opt.zero_grad()
    assert a.grad() is None and b.grad() is None
    opt.step()
    assert values(a).tolist() == moved.tolist()
    cls([], 0.1).step()


def test_updates_reach_every_holder_of_the_node():
    layer = nn.Linear(2, 1, seed=3)
    w = layer.parameters()[0]
    x = Variable([[1.0, 2.0]])
    before = layer.forward(x).data().tolist()
    nn.mse_loss(layer.forward(x), Variable([[10.0]])).backward()
    nn.SGD(layer.parameters(), 0.1).step()
    assert layer.forward(x).data().tolist() != before
    assert values(w).tolist() == values(layer.parameters()[0]).tolist()


@pytest.mark.parametrize("call, exc, text", [
    (lambda: nn.SGD((Variable([1.0]),), 0.1), TypeError, "argument 'params': "),
    (lambda: nn.Adam([Variable([1.0]), 3]), TypeError, "expected list of Variable"),
    (lambda: nn.SGD([], None), TypeError, "argument 'lr': "),
    (lambda: nn.AdamW([], 0.1, weight_decay="x"), TypeError, "argument 'weight_decay': "),
    (lambda: nn.SGD([]), TypeError, None),
])
def test_optimiser_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


def test_params_message_names_pylist():
    with raises(TypeError) as info:
        nn.RMSprop({}, 0.1)
    assert "PyList" in str(info.value)


# ---- schedulers and monitors ----

def lrs(sched, n):
    out = []
    for _ in range(n):
        out.append(sched.get_lr())
        sched.step()
    return out


@pytest.mark.parametrize("base, size, gamma", [(0.1, 3, 0.5), (1.0, 1, 0.9), (0.3, 7, 2.0)])
def test_steplr_matches_torch(base, size, gamma):
    p = torch.zeros(1, requires_grad=True)
    topt = torch.optim.SGD([p], lr=base)
    tsched = torch.optim.lr_scheduler.StepLR(topt, step_size=size, gamma=gamma)
    expected = []
    for _ in range(20):
        expected.append(topt.param_groups[0]["lr"])
        topt.step()
        tsched.step()
    np.testing.assert_allclose(lrs(nn.StepLR(base, size, gamma), 20), expected, rtol=1e-15)


def test_steplr_refuses_step_size_zero():
    with raises(RuntimeError, 'InvalidParameter { name: "step_size", reason: "step_size must be > 0" }', whole=True):
        nn.StepLR(0.1, 0, 0.5)


@pytest.mark.parametrize("base, t_max, eta_min", [(1.0, 4, 0.0), (1.0, 4, 0.2), (0.05, 10, 0.001)])
def test_cosine_closed_form(base, t_max, eta_min):
    got = lrs(nn.CosineAnnealingLR(base, t_max, eta_min), t_max + 5)
    expected = [eta_min + (base - eta_min) * (1 + math.cos(math.pi * min(e, t_max) / t_max)) / 2
                for e in range(t_max + 5)]
    np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-16)
    assert got[0] == base and got[t_max:] == [got[t_max]] * 5


def test_cosine_t_max_zero_is_nan():
    assert math.isnan(nn.CosineAnnealingLR(1.0, 0).get_lr())


@pytest.mark.parametrize("args, reports, expected", [
    ((1.0,), [], []),
    ((1.0, 0.1, 2), [5.0, 5.0, 5.0, 4.0, 4.0, 4.0], [1.0, 1.0, 0.1, 0.1, 0.1, 0.01]),
    ((1.0, 0.1, 0, 0.05), [3.0, 3.0, 3.0, 3.0], [1.0, 0.1, 0.05, 0.05]),
    ((0.01, 0.5, 1, 0.1), [1.0, 2.0], [0.01, 0.1]),  # min_lr above the rate raises it
    ((1.0, float("nan"), 0), [1.0, 2.0], [1.0, 0.0]),  # NaN candidate gives min_lr
])
def test_reduce_lr_on_plateau(args, reports, expected):
    sched = nn.ReduceLROnPlateau(*args)
    assert [sched.step(r) for r in reports] == pytest.approx(expected, rel=1e-15)
    assert sched.get_lr() == pytest.approx(expected[-1] if expected else args[0], rel=1e-15)


@pytest.mark.parametrize("patience, min_delta, checks, expected", [
    (2, 0.1, [1.0, 0.95, 0.95, 0.95, 0.8, 0.8], [False, False, True, True, False, False]),
    (0, 0.0, [1.0, 1.0, 2.0, 0.5], [False, True, True, False]),
])
def test_early_stopping(patience, min_delta, checks, expected):
    es = nn.EarlyStopping(patience, min_delta=min_delta)
    assert [es.check(c) for c in checks] == expected
    es.reset()
    assert es.check(100.0) is False
    assert repr(es) == "EarlyStopping(...)"


def test_model_checkpoint_counts_steps():
    mc = nn.ModelCheckpoint()
    assert mc.best_loss() is None and mc.best_epoch() == 0
    assert repr(mc) == "ModelCheckpoint(best_epoch=0, best_loss=None)"
    for m in [0.5, 0.7, 0.25, 0.25, 0.9]:
        mc.step(m)
    assert (mc.best_loss(), mc.best_epoch()) == (0.25, 2)
    assert repr(mc) == "ModelCheckpoint(best_epoch=2, best_loss=Some(0.25))"
    mc.reset()
    assert mc.best_loss() is None and repr(mc) == "ModelCheckpoint(best_epoch=0, best_loss=None)"
    mc.step(1e-5)
    assert (mc.best_epoch(), repr(mc)) == (0, "ModelCheckpoint(best_epoch=0, best_loss=Some(1e-5))")


@pytest.mark.parametrize("call, exc, text", [
    (lambda: nn.StepLR(0.1, -1, 0.5), OverflowError, None),
    (lambda: nn.StepLR(0.1, 1.5, 0.5), TypeError, "argument 'step_size': "),
    (lambda: nn.CosineAnnealingLR(None, 3), TypeError, "argument 'base_lr': "),
    (lambda: nn.ReduceLROnPlateau(1.0).step(None), TypeError, "argument 'metric': "),
    (lambda: nn.EarlyStopping(3).check("x"), TypeError, "argument 'metric': "),
])
def test_scheduler_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


# ---- TensorDataset ----

def test_dataset_samples():
    x = Tensor([[float(3 * i + j) for j in range(3)] for i in range(4)])
    ds = nn.TensorDataset(x, Tensor([10.0, 11.0, 12.0, 13.0]))
    assert len(ds) == 4
    features, target = ds.get(2)
    assert features.tolist() == [6.0, 7.0, 8.0] and target.shape() == [] and target.tolist() == 12.0
    assert ds.get(3)[1].tolist() == 13.0
    with raises(RuntimeError, "IndexOutOfBounds { index: 4, len: 4 }", whole=True):
        ds.get(4)
    with raises(OverflowError):
        ds.get(-1)


def test_dataset_converts_to_f64_and_keeps_private_copies():
    x = Tensor([[1, 2], [3, 4]], dtype="i64")
    ds = nn.TensorDataset(x, Tensor([[5], [6]], dtype="i32"))
    x.set([0, 0], 100)
    features, target = ds.get(0)
    assert (features.dtype, target.dtype) == ("f64", "f64")
    assert features.tolist() == [1.0, 2.0] and target.tolist() == [5.0]


@pytest.mark.parametrize("x, y, text", [
    ([[1.0, 2.0]] * 4, [[1.0]] * 5, "ShapeMismatch { expected: [4], got: [5] }"),
    (2.0, [1.0], "ShapeMismatch { expected: [0], got: [] }"),
    ([1.0], 2.0, "ShapeMismatch { expected: [0], got: [] }"),
])
def test_dataset_shape_errors(x, y, text):
    with raises(RuntimeError, text, whole=True):
        nn.TensorDataset(Tensor(x), Tensor(y))


def test_empty_dataset():
    ds = nn.TensorDataset(Tensor.zeros([0, 3]), Tensor.zeros([0]))
    assert len(ds) == 0
    with raises(RuntimeError, "IndexOutOfBounds { index: 0, len: 0 }", whole=True):
        ds.get(0)
    with raises(TypeError, "argument 'y': "):
        nn.TensorDataset(Tensor([1.0]), [1.0])
