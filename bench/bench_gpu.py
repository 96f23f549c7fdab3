"""GPU kernels against numpy float32 (the peer) on the CPU.

The device here is whatever adapter the layer picks; on a machine without a
GPU that is Mesa's lavapipe, a CPU device, so the ratios are a report, not a
goal. llvmpipe's own worker threads follow LP_NUM_THREADS: run once with
LP_NUM_THREADS=1 (single-threaded, like the peer) and once without (llvmpipe's
default, one thread per core). The variable must be set before the process
starts; the first line says which run this is.

Element-wise cases include the upload from a Python list and the read-back
with to_list(); numpy converts the same list to an array and back with
tolist(). The chain runs ten operations on resident tensors and reads back once.

Reductions, matrix kernels and optimiser steps start from resident tensors;
sum returns its value (a 4-byte read-back), matmul and transpose read their
result back with to_list() against numpy's tolist() (numpy with one BLAS
thread), and an optimiser step waits by reading its last parameter back, as
torch.optim (one thread) does with tolist() on the same parameter.
"""
import os
import time

import numpy as np

from dizidoda import _native
from harness import Case

gpu = _native.gpu
SIZES = [1_000_000, 16_000_000]


def _timed(fn, repeat=20):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2]


def _report_bounds():
    t0 = time.perf_counter()
    device = gpu.Device()
    created = time.perf_counter() - t0
    one = gpu.GpuTensor(device, [1.0], [1])
    one.to_list()
    t0 = time.perf_counter()
    gpu.add(one, one)  # compiles the kernel family on this device
    first = time.perf_counter() - t0
    cached = _timed(lambda: gpu.add(one, one), 200)
    read = _timed(lambda: one.to_list(), 200)
    print(f"# LP_NUM_THREADS={os.environ.get('LP_NUM_THREADS', 'unset (llvmpipe default)')}; device {device!r}")
    print(f"# Device(): {created * 1e3:.1f} ms (bound 200 ms); one-element add: first call {first * 1e3:.2f} ms "
          f"(bound 2 ms), cached {cached * 1e3:.3f} ms (bound 0.5 ms); one-element to_list {read * 1e3:.3f} ms",
          flush=True)
    return device


def _elementwise_cases(device):
    ops = {
        "add": (lambda t: gpu.add(t, t), lambda a: np.add(a, a)),
        "mul_scalar": (lambda t: gpu.mul_scalar(t, 1.5), lambda a: a * np.float32(1.5)),
        "relu": (gpu.relu, lambda a: np.maximum(a, np.float32(0))),
        "exp": (gpu.exp, np.exp),
    }
    for n in SIZES:
        values = np.random.default_rng(0).uniform(-5, 5, n).astype(np.float32).tolist()
        for name, (ours, peer) in ops.items():
            yield Case(
                f"gpu {name} n={n:.2g} (upload, to_list)",
                lambda ours=ours, values=values, n=n: ours(gpu.GpuTensor(device, values, [n])).to_list(),
                lambda peer=peer, values=values: peer(np.asarray(values, dtype=np.float32)).tolist(),
                repeat=3 if n > 1_000_000 else 7,
            )


def _chain_cases(device):
    for n in SIZES:
        a = np.random.default_rng(1).uniform(-1, 1, n).astype(np.float32)
        t = gpu.GpuTensor(device, a.tolist(), [n])

        def ours(t=t):
            x = t
            for _ in range(5):
                x = gpu.mul_scalar(gpu.add(x, t), 0.5)
            return x.to_list()

        def peer(a=a):
            x = a
            for _ in range(5):
                x = (x + a) * np.float32(0.5)
            return x.tolist()

        yield Case(f"gpu 10-operation chain n={n:.2g}, one read-back", ours, peer,
                   repeat=3 if n > 1_000_000 else 7)


def _reduction_cases(device):
    for n in SIZES:
        a = np.random.default_rng(2).uniform(-1, 1, n).astype(np.float32)
        t = gpu.GpuTensor(device, a.tolist(), [n])
        bound = "  (bound 20 ms)" if n == 1_000_000 else ""
        yield Case(f"gpu sum n={n:.2g}{bound}", lambda t=t: gpu.sum(t), lambda a=a: float(a.sum()),
                   repeat=5 if n > 1_000_000 else 11)


def _matrix_cases(device):
    for n in (256, 512, 1024):
        rng = np.random.default_rng(n)
        a, b = (rng.uniform(-1, 1, (n, n)).astype(np.float32) for _ in range(2))
        ta, tb = (gpu.GpuTensor(device, x.ravel().tolist(), [n, n]) for x in (a, b))
        yield Case(f"gpu matmul {n}x{n} (to_list)", lambda ta=ta, tb=tb: gpu.matmul(ta, tb).to_list(),
                   lambda a=a, b=b: (a @ b).tolist(), repeat=3 if n == 1024 else 5)
    n = 2048
    a = np.random.default_rng(3).uniform(-1, 1, (n, n)).astype(np.float32)
    t = gpu.GpuTensor(device, a.ravel().tolist(), [n, n])
    yield Case(f"gpu transpose {n}x{n} (to_list)", lambda: gpu.transpose(t).to_list(),
               lambda: np.ascontiguousarray(a.T).tolist(), repeat=3)


def _optimiser_cases(device):
    import torch

    torch.set_num_threads(1)
    count, size = 100, 10_000
    rng = np.random.default_rng(4)
    init = [rng.standard_normal(size).astype(np.float32) for _ in range(count)]
    grads = [rng.standard_normal(size).astype(np.float32) for _ in range(count)]
    ours = [gpu.GpuTensor(device, p.tolist(), [size]) for p in init]
    our_grads = [gpu.GpuTensor(device, g.tolist(), [size]) for g in grads]
    peer = [torch.tensor(p, requires_grad=True) for p in init]
    for p, g in zip(peer, grads):
        p.grad = torch.tensor(g)
    makers = {
        "SGD momentum 0.9": (lambda: gpu.GpuSGD(device, count, 0.01, momentum=0.9),
                             lambda: torch.optim.SGD(peer, lr=0.01, momentum=0.9)),
        "Adam": (lambda: gpu.GpuAdam(device, count, 0.001), lambda: torch.optim.Adam(peer, lr=0.001)),
    }
    for name, (make_ours, make_peer) in makers.items():
        opt, popt = make_ours(), make_peer()

        def step_ours(opt=opt):
            opt.step(ours, our_grads)
            return ours[-1].to_list()

        def step_peer(popt=popt):
            popt.step()
            return peer[-1].detach().numpy().tolist()

        yield Case(f"gpu {name} step, {count} x {size} (bound 200 ms)", step_ours, step_peer,
                   peer_name="torch", repeat=7)


def cases():
    device = _report_bounds()
    yield from _elementwise_cases(device)
    yield from _chain_cases(device)
    yield from _reduction_cases(device)
    yield from _matrix_cases(device)
    yield from _optimiser_cases(device)
