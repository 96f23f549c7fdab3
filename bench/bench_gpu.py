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


def cases():
    device = _report_bounds()
    yield from _elementwise_cases(device)
    yield from _chain_cases(device)
