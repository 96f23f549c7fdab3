"""The gpu submodule's optimisers, GpuSGD and GpuAdam, against torch.optim in
float32 over several steps, and their argument handling."""
import threading

import numpy as np
import pytest
import torch
from conftest import raises

from dizidoda import InternalFault, _native

gpu = _native.gpu
SHAPES = [[5], [3, 4], [300]]


def values(t):
    return np.asarray(t.to_list(), dtype=np.float32)


def run_both(device, make_ours, make_peer, steps=4):
    """The same parameters and gradients through ours and torch; the final parameters of both."""
    rng = np.random.default_rng(7)
    init = [rng.standard_normal(s).astype(np.float32) for s in SHAPES]
    ours = [gpu.GpuTensor(device, p.ravel().tolist(), s) for p, s in zip(init, SHAPES)]
    peer = [torch.tensor(p, requires_grad=True) for p in init]
    opt, popt = make_ours(len(SHAPES)), make_peer(peer)
    for _ in range(steps):
        grads = [rng.standard_normal(s).astype(np.float32) for s in SHAPES]
        opt.step(ours, [gpu.GpuTensor(device, g.ravel().tolist(), s) for g, s in zip(grads, SHAPES)])
        for p, g in zip(peer, grads):
            p.grad = torch.tensor(g)
        popt.step()
    return [values(o) for o in ours], [p.detach().numpy().ravel() for p in peer]


@pytest.mark.parametrize("momentum, weight_decay", [(0.0, 0.0), (0.9, 0.0), (0.0, 0.01), (0.9, 0.05)])
def test_sgd_matches_torch(device, momentum, weight_decay):
    got, want = run_both(
        device,
        lambda n: gpu.GpuSGD(device, n, 0.1, momentum=momentum, weight_decay=weight_decay),
        lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=momentum, weight_decay=weight_decay))
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("lr, betas, eps", [(0.001, (0.9, 0.999), 1e-8), (0.05, (0.8, 0.99), 1e-6)])
def test_adam_matches_torch(device, lr, betas, eps):
    got, want = run_both(
        device,
        lambda n: gpu.GpuAdam(device, n, lr, beta1=betas[0], beta2=betas[1], eps=eps),
        lambda ps: torch.optim.Adam(ps, lr=lr, betas=betas, eps=eps))
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("kwargs, steps, want", [
    ({}, 1, 0.95),
    ({"momentum": 0.9}, 2, 0.855),
    ({"weight_decay": 0.01}, 1, 0.949),
])
def test_sgd_values(device, kwargs, steps, want):
    opt = gpu.GpuSGD(device, 1, 0.1, **kwargs)
    p, g = gpu.GpuTensor(device, [1.0], [1]), gpu.GpuTensor(device, [0.5], [1])
    alias = p
    for _ in range(steps):
        assert opt.step([p], [g]) is None
    assert p is alias and p.to_list() == [float(np.float32(want))]
    assert repr(opt) == "GpuSGD()"


def test_adam_first_step_moves_by_lr(device):
    opt = gpu.GpuAdam(device, 1, 0.001)
    p = gpu.GpuTensor(device, [1.0], [1])
    opt.step(params=[p], grads=[gpu.GpuTensor(device, [0.5], [1])])
    assert p.to_list()[0] == pytest.approx(0.999, abs=1e-6)
    assert repr(opt) == "GpuAdam()"


def test_adam_at_the_top_of_float32(device):
    # 1.5 * 2^65 to 2^68 lie where g² overflows but g²/1000 does not: the step
    # is still lr; at 1.5 * 2^69 the second moment is infinite and torch's step is 0.
    ks = [0, 40, 64, 65, 66, 67, 68, 69, 100]
    g = np.array([1.5 * (-1) ** i * 2.0**k for i, k in enumerate(ks)], dtype=np.float32)
    start = np.linspace(-1, 1, len(ks), dtype=np.float32)
    p = gpu.GpuTensor(device, start.tolist(), [len(ks)])
    peer = torch.tensor(start, requires_grad=True)
    opt, popt = gpu.GpuAdam(device, 1, 0.001), torch.optim.Adam([peer], lr=0.001)
    for step in range(3):
        opt.step([p], [gpu.GpuTensor(device, g.tolist(), [len(ks)])])
        peer.grad = torch.tensor(g)
        popt.step()
        np.testing.assert_allclose(values(p), peer.detach().numpy(), rtol=1e-6, atol=1e-7)
        if step == 0:
            moved = (values(p) - start) / np.float32(0.001)
            np.testing.assert_allclose(moved[:-2], -np.sign(g[:-2]), rtol=1e-3)


def test_adam_empty_step_advances_the_count(device):
    opt = gpu.GpuAdam(device, 1, 0.01)
    assert opt.step([], []) is None
    p = gpu.GpuTensor(device, [1.0], [1])
    opt.step((p,), (gpu.GpuTensor(device, [0.5], [1]),))
    f = np.float32
    m, v = f(0.1) * f(0.5), f(1 - f(0.999)) * f(0.5) * f(0.5)
    bc1, bc2 = f(1) - f(0.9) * f(0.9), f(1) - f(0.999) * f(0.999)
    want = f(1) - f(0.01) * (m / bc1) / (np.sqrt(v) / np.sqrt(bc2) + f(1e-8))
    assert p.to_list()[0] == pytest.approx(float(want), rel=1e-6)


@pytest.mark.parametrize("make", [lambda d: gpu.GpuSGD(d, 3, 0.1), lambda d: gpu.GpuAdam(d, 3, 0.1)])
def test_pairs_end_with_the_shorter_list(device, make):
    ps = [gpu.GpuTensor(device, [1.0], [1]) for _ in range(3)]
    make(device).step(ps, [gpu.GpuTensor(device, [0.5], [1])] * 2)
    assert [p.to_list()[0] < 1.0 for p in ps] == [True, True, False]


@pytest.mark.parametrize("make", [lambda d: gpu.GpuSGD(d, 1, 0.1), lambda d: gpu.GpuAdam(d, 1, 0.1)])
def test_one_tensor_as_parameter_and_gradient(device, make):
    p = gpu.GpuTensor(device, [1.0, -2.0], [2])
    make(device).step([p], [p])
    got = p.to_list()
    assert got[0] < 1.0 and got[1] > -2.0
    q = gpu.GpuTensor(device, [1.0, 2.0], [2])
    gpu.GpuSGD(device, 1, 0.1).step([q], [q])
    assert q.to_list() == [float(np.float32(0.9)), float(np.float32(1.8))]


def test_equal_counts_with_other_shapes_work(device):
    p = gpu.GpuTensor(device, [1.0] * 6, [2, 3])
    gpu.GpuSGD(device, 1, 0.5).step([p], [gpu.GpuTensor(device, [1.0] * 6, [6])])
    assert p.to_list() == [0.5] * 6


def test_empty_parameters_are_skipped(device):
    opt = gpu.GpuAdam(device, 2, 0.1)
    empty, p = gpu.GpuTensor(device, [], [0]), gpu.GpuTensor(device, [1.0], [1])
    opt.step([empty, p], [empty, gpu.GpuTensor(device, [1.0], [1])])
    assert empty.to_list() == [] and p.to_list()[0] == pytest.approx(0.9)


def sgd_with_momentum(d):
    return gpu.GpuSGD(d, 1, 0.1, momentum=0.9)


@pytest.mark.parametrize("make, first, params, grads, text", [
    # more pairs than slots
    (lambda d: gpu.GpuSGD(d, 1, 0.1), None, [[1.0], [1.0]], [[1.0], [1.0]], "dimension mismatch: expected [1], got [2]"),
    (lambda d: gpu.GpuAdam(d, 0, 0.1), None, [[1.0]], [[1.0]], "dimension mismatch: expected [0], got [1]"),
    # a gradient of another element count
    (lambda d: gpu.GpuSGD(d, 1, 0.1), None, [[1.0, 2.0, 3.0]], [[1.0, 2.0]], "dimension mismatch: expected [3], got [2]"),
    (lambda d: gpu.GpuAdam(d, 1, 0.1), None, [[1.0]], [[1.0, 2.0]], "dimension mismatch: expected [1], got [2]"),
    # a state slot made for a parameter of another element count
    (sgd_with_momentum, [1.0, 2.0, 3.0], [[1.0, 2.0]], [[1.0, 2.0]], "dimension mismatch: expected [2], got [3]"),
    (lambda d: gpu.GpuAdam(d, 1, 0.1), [1.0], [[1.0, 2.0]], [[1.0, 2.0]], "dimension mismatch: expected [2], got [1]"),
])
def test_step_refuses_mismatches_before_any_work(device, make, first, params, grads, text):
    opt = make(device)
    if first is not None:
        t = gpu.GpuTensor(device, first, [len(first)])
        opt.step([t], [t])
    ps = [gpu.GpuTensor(device, p, [len(p)]) for p in params]
    with raises(ValueError, text, whole=True):
        opt.step(ps, [gpu.GpuTensor(device, g, [len(g)]) for g in grads])
    assert [p.to_list() for p in ps] == [[float(x) for x in p] for p in params]


@pytest.mark.parametrize("call, text", [
    (lambda d, p: gpu.GpuSGD(d, 1, 0.1, momentum=None), "argument 'momentum': "),
    (lambda d, p: gpu.GpuAdam(d, 1, 0.1, beta1=None), "argument 'beta1': "),
    (lambda d, p: gpu.GpuSGD(p, 1, 0.1), "argument 'device': "),
    (lambda d, p: gpu.GpuAdam(d, 1), None),
    (lambda d, p: gpu.GpuSGD(d, 1, 0.1).step([p, 1.0], [p, p]), "argument 'params': "),
    (lambda d, p: gpu.GpuAdam(d, 1, 0.1).step([p], "ab"), "argument 'grads': "),
    (lambda d, p: gpu.GpuSGD(d, 1, 0.1).step(p, [p]), "argument 'params': "),
])
def test_argument_errors(device, call, text):
    p = gpu.GpuTensor(device, [1.0], [1])
    with raises(TypeError, text):
        call(device, p)
    assert p.to_list() == [1.0]


def test_keywords_everywhere(device):
    opt = gpu.GpuSGD(device=device, n_params=1, lr=0.5, momentum=0.0, weight_decay=0.0)
    p = gpu.GpuTensor(device, [1.0], [1])
    opt.step(params=[p], grads=[p])
    assert p.to_list() == [0.5]
    gpu.GpuAdam(device=device, n_params=1, lr=0.1, beta1=0.9, beta2=0.999, eps=1e-8).step(params=[], grads=[])


@pytest.mark.parametrize("make, bound", [
    (lambda d: gpu.GpuSGD(d, 1, 0.1), "PyGpuSGD"),
    (lambda d: gpu.GpuAdam(d, 1, 0.1), "PyGpuAdam"),
])
def test_optimisers_are_bound_to_their_thread(device, make, bound):
    opt, caught = make(device), []

    def run():
        try:
            opt.step([], [])
        except BaseException as e:  # the internal fault derives from BaseException
            caught.append((type(e), str(e)))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert caught == [(InternalFault, f"dizidoda::gpu::{bound} is unsendable, but sent to another thread")]
