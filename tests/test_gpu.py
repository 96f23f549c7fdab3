"""The gpu submodule: the device, f32 tensors in GPU buffers and the
element-wise kernels, checked against numpy float32 on the same values."""
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from conftest import raises

from dizidoda import InternalFault, _native
from helpers import in_thread
from sweep_harness import SANITIZED

gpu = _native.gpu
SIZES = [1, 256, 257, 300, 1000]


def upload(device, values, shape=None):
    values = np.asarray(values, dtype=np.float32)
    return gpu.GpuTensor(device, values.ravel().tolist(), list(values.shape) if shape is None else shape)


def back(t):
    return np.asarray(t.to_list(), dtype=np.float32)


def sample(n, seed, low=-10.0, high=10.0):
    return np.random.default_rng(seed).uniform(low, high, n).astype(np.float32)


def ulp_distance(got, want):
    """Units in the last place of f32 between two arrays of finite values."""
    def ordered(x):
        i = x.view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(got) - ordered(want))


# ---- module and device ----

def test_all_lists_the_submodule_in_order():
    assert gpu.__all__ == [
        "Device", "GpuTensor", "add", "sub", "mul", "div", "add_scalar", "mul_scalar", "sub_scalar", "matmul",
        "transpose", "sum", "mean", "relu", "sigmoid", "tanh", "exp", "log", "negate", "fill", "detect_backend",
        "GpuSGD", "GpuAdam"]


def test_detect_backend_names_the_layer_and_creates_nothing():
    assert gpu.detect_backend() == "wgpu" and gpu.detect_backend() == "wgpu"
    with raises(TypeError):
        gpu.detect_backend(1)


def test_device_info_and_repr(device):
    info = device.info()
    assert list(info) == ["name", "backend", "device_type"]
    assert all(isinstance(v, str) and v for v in info.values())
    assert info["backend"] in {"Vulkan", "Metal", "Dx12", "Gl", "BrowserWebGpu", "Empty"}
    assert info["device_type"] in {"DiscreteGpu", "IntegratedGpu", "VirtualGpu", "Cpu", "Other"}
    assert repr(device) == f"Device({info['name']} ({info['backend']}, {info['device_type']}))"


NO_ADAPTER = """
import sys
from dizidoda import _native
try:
    _native.gpu.Device()
except ValueError as e:
    print(e, _native.gpu.detect_backend())
"""
HIDE_PACKAGE = """
import importlib.util
find = importlib.util.find_spec
importlib.util.find_spec = lambda name, *a: None if name == "wgpu" else find(name, *a)
""" + NO_ADAPTER


@pytest.mark.parametrize("script, env", [
    # no Vulkan driver and no GL vendor library (else Mesa's GL device answers)
    (NO_ADAPTER, {"VK_ICD_FILENAMES": "/nonexistent.json", "__EGL_VENDOR_LIBRARY_FILENAMES": "/nonexistent.json"}),
    # the wgpu package (with the native library) not installed
    (HIDE_PACKAGE, {}),
])
def test_no_adapter(script, env):
    out = subprocess.run([sys.executable, "-c", script], env={**os.environ, **env}, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "no suitable GPU adapter found wgpu"


QUIET_DEVICE = """
import os, sys
from dizidoda import _native
os.write(2, b"before\\n")
_native.gpu.Device()
os.write(2, b"after\\n")
"""


def test_device_creation_keeps_stderr_quiet_on_a_headless_machine():
    # Mesa's device-selection layer makes the Wayland client library complain
    # about the unset XDG_RUNTIME_DIR; that line never appears, and what else
    # goes to stderr passes.
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "NODEVICE_SELECT")}
    out = subprocess.run([sys.executable, "-c", QUIET_DEVICE], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr == "before\nafter\n"


def test_second_device_is_independent(device):
    other = gpu.Device()
    kept = gpu.GpuTensor(other, [1.0, 2.0], [2])
    mine = gpu.GpuTensor(device, [1.0, 2.0], [2])
    for call in (lambda: gpu.add(mine, kept),
                 lambda: gpu.matmul(gpu.GpuTensor.zeros(device, [1, 2]), gpu.GpuTensor.zeros(other, [2, 1])),
                 lambda: gpu.GpuSGD(device, 1, 0.1).step([kept], [kept]),
                 lambda: gpu.GpuAdam(other, 1, 0.1).step([kept], [mine])):
        with raises(ValueError, "GPU transfer error: operands are on different devices", whole=True):
            call()
    del other
    assert gpu.mul(kept, kept).to_list() == [1.0, 4.0]


SENT = "dizidoda::gpu::{} is unsendable, but sent to another thread"


@pytest.mark.parametrize("use, bound", [
    (lambda d, t: t.to_list(), "PyGpuTensor"),
    (lambda d, t: repr(t), "PyGpuTensor"),
    (lambda d, t: gpu.relu(t), "PyGpuTensor"),
    (lambda d, t: d.info(), "PyGpuDevice"),
    (lambda d, t: gpu.GpuTensor(d, [1.0], [1]), "PyGpuDevice"),
])
def test_objects_are_bound_to_their_thread(device, use, bound):
    t = gpu.GpuTensor(device, [1.0, -2.0], [2])
    error = in_thread(lambda: use(device, t))["error"]
    assert (type(error), str(error)) == (InternalFault, SENT.format(bound))
    assert t.to_list() == [1.0, -2.0]


# ---- tensors ----

def test_tensor_round_trip_and_accessors(device):
    t = gpu.GpuTensor(device, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    assert t.to_list() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert (t.shape(), t.ndim(), t.numel()) == ([2, 3], 2, 6)
    assert repr(t) == "GpuTensor(shape=[2, 3], numel=6)"
    scalar = gpu.GpuTensor(device, (5.0,), ())
    assert (scalar.shape(), scalar.ndim(), scalar.numel(), scalar.to_list()) == ([], 0, 1, [5.0])
    assert repr(scalar) == "GpuTensor(shape=[], numel=1)"
    assert gpu.GpuTensor.zeros(device, [3]).to_list() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("data, want", [
    ([1, 2], [1.0, 2.0]),
    ([0.1, True], [0.10000000149011612, 1.0]),
    # beyond the largest f32: below the halfway point to 2^128 it rounds down, from it up
    ([1e40, -1e40, 3.4028235677973366e38], [math.inf, -math.inf, math.inf]),
    ([3.4028235e38, -3.4028235677973362e38], [3.4028234663852886e38, -3.4028234663852886e38]),
])
def test_values_are_rounded_to_f32(device, data, want):
    assert gpu.GpuTensor(device, data, [len(data)]).to_list() == want


def test_nan_survives_the_round_trip(device):
    assert math.isnan(gpu.GpuTensor(device, [math.nan], [1]).to_list()[0])


@pytest.mark.parametrize("args, exc, text", [
    (lambda d: (d, [1.0, 2.0], [3]), ValueError, "invalid shape: data length does not match shape"),
    (lambda d: (d, [[1.0, 2.0]], [2]), TypeError, "argument 'data': "),
    (lambda d: (d, "ab", [2]), TypeError, "argument 'data': "),
    (lambda d: (d, [1.0], [-1]), OverflowError, None),
    (lambda d: (d, [1.0], 1), TypeError, "argument 'shape': "),
    (lambda d: (gpu.GpuTensor(d, [1.0], [1]), [1.0], [1]), TypeError, "argument 'device': "),
    (lambda d: (d, [], [2 ** 40, 2 ** 40]), ValueError, "invalid shape: tensor exceeds the GPU buffer limit"),
    (lambda d: (d, [], [67_108_865]), ValueError, "invalid shape: tensor exceeds the GPU buffer limit"),
])
def test_tensor_construction_errors(device, args, exc, text):
    with raises(exc, text):
        gpu.GpuTensor(*args(device))


def test_overflow_does_not_name_the_argument(device):
    with pytest.raises(OverflowError) as info:
        gpu.GpuTensor(device, [1.0], [-1])
    assert "shape" not in str(info.value)


# A large tensor made under an address-space limit of a ladder of rooms above
# what the process has mapped (set again before each try, so that what an
# earlier try left mapped does not count). The values' copy, the host staging
# buffer and the buffer of the CPU device come out of that room: each try ends
# in a tensor or in a MemoryError that names the size, never in the layer's
# own error or a bare "an allocation failed".
UNDER_LIMIT = """
import json, resource, sys
from dizidoda import _native
gpu = _native.gpu
d = gpu.Device()
n = {n}
data = [0.5] * n
make = {{"upload": lambda: gpu.GpuTensor(d, data, [n]), "zeros": lambda: gpu.GpuTensor.zeros(d, [n]),
        "fill": lambda: gpu.fill(d, [n], 1.5)}}["{kind}"]
def mapped():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
outcomes = []
for room in {rooms}:
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + room, resource.RLIM_INFINITY))
    try:
        t = make()
        outcomes.append(["ok", t.numel()])
        del t
    except Exception as e:
        outcomes.append([type(e).__name__, str(e)])
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    gpu.GpuTensor(d, [1.0], [1]).to_list()  # the device finishes with what the try left
print(json.dumps(outcomes))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
@pytest.mark.parametrize("kind", ["upload", "zeros", "fill"])
def test_large_tensor_under_a_memory_limit_fits_or_names_its_size(device, kind):
    n = 16_000_000  # 64 MB of f32, within one dispatch
    rooms = [(mib << 20) for mib in (8, 48, 96, 144, 192, 256, 320, 448, 640)]
    script = UNDER_LIMIT.format(n=n, kind=kind, rooms=rooms)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    outcomes = json.loads(out.stdout)
    for room, (name, detail) in zip(rooms, outcomes):
        if name == "ok":
            assert detail == n
        else:
            assert name == "MemoryError" and re.search(r"\b\d+ (bytes|values|elements)\b", detail), (room, detail)
    # The ladder spans the boundary: the least room refuses, the largest fits.
    assert outcomes[0][0] == "MemoryError" and outcomes[-1][0] == "ok", outcomes


@pytest.mark.parametrize("shape", [[0], [4, 0], [0, 3]])
def test_empty_tensors_give_empty_results(device, shape):
    t = gpu.GpuTensor(device, [], shape)
    assert (t.numel(), t.to_list(), gpu.GpuTensor.zeros(device, shape).to_list()) == (0, [], [])
    for result in (gpu.add(t, t), gpu.relu(t), gpu.mul_scalar(t, 2.0), gpu.fill(device, shape, 1.0)):
        assert result.shape() == shape and result.to_list() == []


def test_dispatch_limit(device):
    with raises(ValueError, "invalid shape: tensor exceeds the GPU dispatch limit", whole=True):
        gpu.fill(device, [16_776_961], 1.0)
    with raises(ValueError, "invalid shape: tensor exceeds the GPU buffer limit", whole=True):
        gpu.fill(device, [67_108_865], 1.0)
    big = gpu.GpuTensor.zeros(device, [16_776_961])
    for op in (gpu.relu, gpu.sum, lambda t: gpu.GpuSGD(device, 1, 0.1).step([t], [t])):
        with raises(ValueError, "invalid shape: tensor exceeds the GPU dispatch limit", whole=True):
            op(big)
    assert gpu.fill(device, [16_776_960], 2.0).numel() == 16_776_960


# ---- element-wise operations ----

BINARY = {"add": np.add, "sub": np.subtract, "mul": np.multiply}
SCALAR = {"add_scalar": np.add, "mul_scalar": np.multiply, "sub_scalar": np.subtract}
UNARY = {"negate": np.negative, "relu": lambda x: np.maximum(x, np.float32(0))}


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary_ops_are_exact(device, name, n):
    a, b = sample(n, 1), sample(n, 2)
    got = back(getattr(gpu, name)(upload(device, a), upload(device, b)))
    np.testing.assert_array_equal(got, BINARY[name](a, b))


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("name", sorted(SCALAR))
def test_scalar_ops_are_exact(device, name, n):
    a = sample(n, 3)
    got = back(getattr(gpu, name)(upload(device, a), 1.7))
    np.testing.assert_array_equal(got, SCALAR[name](a, np.float32(1.7)))


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("name", sorted(UNARY))
def test_exact_unary_ops(device, name, n):
    a = sample(n, 4)
    a[0] = 0.0
    np.testing.assert_array_equal(back(getattr(gpu, name)(upload(device, a))), UNARY[name](a))


def test_sub_scalar_flips_the_sign_of_the_scalar(device):
    t = gpu.GpuTensor(device, [1, 2], [2])
    assert gpu.sub_scalar(t, 1.5).to_list() == [-0.5, 0.5]
    assert gpu.sub_scalar(t, 2).to_list() == [-1.0, 0.0]
    assert t.to_list() == [1.0, 2.0]


def test_fill(device):
    t = gpu.fill(device, [2, 2], 3.5)
    assert (t.shape(), t.to_list()) == ([2, 2], [3.5] * 4)
    assert gpu.fill(device, [], 7).to_list() == [7.0]
    np.testing.assert_array_equal(back(gpu.fill(device, [300], 0.1)), np.full(300, 0.1, np.float32))


def test_div_within_two_and_a_half_ulp(device):
    a, b = sample(1000, 5), sample(1000, 6, 0.5, 10.0)
    got = back(gpu.div(upload(device, a), upload(device, b)))
    assert ulp_distance(got, a / b).max() <= 2


# Vulkan's precision for exp is 3 + 2|x| ULP and for log 3 ULP (absolute 2^-21
# within [0.5, 2]); sigmoid and tanh inherit exp's error through one quotient.
def test_exp_within_vulkan_bounds(device):
    x = sample(1000, 7, -80.0, 80.0)
    got, want = back(gpu.exp(upload(device, x))), np.exp(x)
    assert np.all(ulp_distance(got, want) <= 3 + 2 * np.abs(x))


def test_log_within_vulkan_bounds(device):
    x = np.concatenate([sample(500, 8, 1e-30, 1e30), sample(500, 9, 0.5, 2.0)])
    got, want = back(gpu.log(upload(device, x))), np.log(x)
    near_one = (x >= 0.5) & (x <= 2.0)
    assert np.all(np.abs(got - want)[near_one] <= 2.0 ** -21)
    assert np.all(ulp_distance(got, want)[~near_one] <= 3)


@pytest.mark.parametrize("name, ref", [
    ("sigmoid", lambda x: 1.0 / (1.0 + np.exp(-x))),
    ("tanh", np.tanh),
])
def test_sigmoid_and_tanh_within_bounds(device, name, ref):
    x = sample(1000, 10, -20.0, 20.0)
    got = back(getattr(gpu, name)(upload(device, x)))
    np.testing.assert_allclose(got, ref(x.astype(np.float64)), rtol=2e-6, atol=2e-7)


def test_special_values(device):
    t = gpu.GpuTensor(device, [-1.0, 0.0, 2.0], [3])
    assert gpu.relu(t).to_list() == [0.0, 0.0, 2.0]
    assert gpu.negate(gpu.GpuTensor(device, [1, -2], [2])).to_list() == [-1.0, 2.0]
    zero = gpu.GpuTensor(device, [0.0], [1])
    assert (gpu.sigmoid(zero).to_list(), gpu.exp(zero).to_list()) == ([0.5], [1.0])
    assert gpu.log(gpu.GpuTensor(device, [1.0], [1])).to_list() == [0.0]


def test_tanh_saturates_where_exp_overflows(device):
    got = gpu.tanh(gpu.GpuTensor(device, [100.0, -100.0, 89.0, math.inf, -math.inf, 0.0], [6])).to_list()
    assert got == [1.0, -1.0, 1.0, 1.0, -1.0, 0.0]
    assert math.isnan(gpu.tanh(gpu.GpuTensor(device, [math.nan], [1])).to_list()[0])


def test_chain_reads_back_every_submitted_step(device):
    x = sample(300, 11)
    t = upload(device, x)
    want = x.copy()
    for _ in range(5):
        t = gpu.mul_scalar(gpu.add_scalar(t, 0.5), 0.9)
        want = (want + np.float32(0.5)) * np.float32(0.9)
    np.testing.assert_array_equal(back(t), want)


@pytest.mark.parametrize("a, b, text", [
    ([2, 3], [3, 2], "dimension mismatch: expected [2, 3], got [3, 2]"),
    ([6], [2, 3], "dimension mismatch: expected [6], got [2, 3]"),
    ([], [1], "dimension mismatch: expected [], got [1]"),
])
def test_shape_mismatch(device, a, b, text):
    ta = gpu.GpuTensor.zeros(device, a)
    tb = gpu.GpuTensor.zeros(device, b)
    for op in (gpu.add, gpu.sub, gpu.mul, gpu.div):
        with raises(ValueError, text, whole=True):
            op(ta, tb)


@pytest.mark.parametrize("call, text", [
    (lambda d, t: gpu.add(t), None),
    (lambda d, t: gpu.add(d, t), "argument 'a': "),
    (lambda d, t: gpu.relu(input=d), "argument 'input': "),
    (lambda d, t: gpu.add_scalar(t, None), "argument 'scalar': "),
    (lambda d, t: gpu.fill(t, [1], 1.0), "argument 'device': "),
    (lambda d, t: gpu.fill(d, "ab", 1.0), "argument 'shape': "),
])
def test_argument_errors(device, call, text):
    t = gpu.GpuTensor(device, [1.0], [1])
    with raises(TypeError, text):
        call(device, t)


def test_keywords_and_same_object_twice(device):
    t = gpu.GpuTensor(device=device, data=[1.0, 2.0], shape=[2])
    assert gpu.add(a=t, b=t).to_list() == [2.0, 4.0]
    assert gpu.fill(device=device, shape=[1], value=2).to_list() == [2.0]
    assert gpu.GpuTensor.zeros(device=device, shape=[1]).to_list() == [0.0]


def test_tensor_dropped_on_another_thread_is_reported_and_kept(device, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((type(u.exc_value), str(u.exc_value))))
    holder = [gpu.GpuTensor(device, [1.0], [1])]
    in_thread(holder.clear)
    assert seen == [(RuntimeError, "dizidoda::gpu::PyGpuTensor is unsendable, but is being dropped on another thread")]
