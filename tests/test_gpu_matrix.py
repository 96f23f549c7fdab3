"""The gpu submodule's reductions and matrix kernels: sum and mean against a
numpy transcription of the 256-wide tree, matmul against float64 within f32
accumulation bounds, transpose exactly."""
import math

import numpy as np
import pytest
from conftest import raises

from dizidoda import _native

gpu = _native.gpu


def upload(device, values):
    values = np.asarray(values, dtype=np.float32)
    return gpu.GpuTensor(device, values.ravel().tolist(), list(values.shape))


def tree_sum(x):
    """Each pass: runs of 256 values (zero-padded), added pairwise at strides 128, 64, ..., 1."""
    x = np.asarray(x, dtype=np.float32).ravel()
    while x.size > 1:
        groups = -(-x.size // 256)
        w = np.zeros(groups * 256, np.float32)
        w[:x.size] = x
        w = w.reshape(groups, 256)
        stride = 128
        while stride:
            w = w[:, :stride] + w[:, stride:2 * stride]
            stride //= 2
        x = w[:, 0]
    return x[0]


@pytest.mark.parametrize("n", [2, 255, 256, 257, 1000, 65_536, 70_001])
def test_sum_and_mean_follow_the_tree(device, n):
    x = np.random.default_rng(n).uniform(-100, 100, n).astype(np.float32)
    t = upload(device, x)
    got = gpu.sum(t)
    assert type(got) is float and np.float32(got) == tree_sum(x)
    assert gpu.mean(t) == float(tree_sum(x) / np.float32(n))


@pytest.mark.parametrize("values, shape, total, mean", [
    ([1, 2, 3, 4], [4], 10.0, 2.5),
    ([1.0, 2.0, 3.0], [3], 6.0, 2.0),
    ([7.0], [], 7.0, 7.0),
    ([1.0] * 1000, [1000], 1000.0, 1.0),
])
def test_sum_and_mean_values(device, values, shape, total, mean):
    t = gpu.GpuTensor(device, values, shape)
    assert (gpu.sum(t), gpu.mean(t)) == (total, mean)


def test_sum_of_ones_over_two_passes(device):
    assert gpu.sum(gpu.fill(device, [65_536], 1.0)) == 65536.0


def test_empty_sum_and_mean(device):
    t = gpu.GpuTensor(device, [], [0, 4])
    assert gpu.sum(t) == 0.0 and math.isnan(gpu.mean(t))


def test_sum_reads_after_pending_work(device):
    t = gpu.fill(device, [3000], 0.5)
    assert gpu.sum(gpu.add_scalar(t, 0.5)) == 3000.0


@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (2, 3, 4), (17, 33, 18), (16, 16, 16), (40, 70, 33), (3, 300, 2)])
def test_matmul_within_f32_accumulation_bounds(device, m, k, n):
    rng = np.random.default_rng(m * 1000 + k * 10 + n)
    a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
    got = gpu.matmul(upload(device, a), upload(device, b))
    assert got.shape() == [m, n]
    want = a.astype(np.float64) @ b.astype(np.float64)
    # k additions in f32 (fused or not): at most k roundings of the running sums
    bound = k * 2.0 ** -23 * (np.abs(a).astype(np.float64) @ np.abs(b).astype(np.float64))
    assert np.all(np.abs(np.asarray(got.to_list()).reshape(m, n) - want) <= bound)


@pytest.mark.parametrize("m, k, n", [(40, 8192, 80), (50, 2048, 300)])
def test_matmul_in_several_dispatches_is_exact(device, m, k, n):
    # Large enough to be computed in blocks (of rows, and of columns for the
    # first shape); small integers keep every f32 sum exact, so each block
    # must hold precisely its own entries.
    rng = np.random.default_rng(k + n)
    a = rng.integers(-2, 3, (m, k)).astype(np.float32)
    b = rng.integers(-2, 3, (k, n)).astype(np.float32)
    got = np.asarray(gpu.matmul(upload(device, a), upload(device, b)).to_list()).reshape(m, n)
    assert np.array_equal(got, a.astype(np.int64) @ b.astype(np.int64))


def test_matmul_small_exact(device):
    r = gpu.matmul(gpu.GpuTensor(device, [1, 2, 3, 4], [2, 2]), gpu.GpuTensor(device, [5, 6, 7, 8], [2, 2]))
    assert (r.shape(), r.to_list()) == ([2, 2], [19.0, 22.0, 43.0, 50.0])


@pytest.mark.parametrize("a, b, want", [
    ([0, 3], [3, 4], [0, 4]),
    ([2, 3], [3, 0], [2, 0]),
])
def test_matmul_empty_results(device, a, b, want):
    r = gpu.matmul(gpu.GpuTensor.zeros(device, a), gpu.GpuTensor.zeros(device, b))
    assert (r.shape(), r.to_list()) == (want, [])


def test_matmul_with_empty_inner_size_is_zeros(device):
    r = gpu.matmul(gpu.GpuTensor(device, [], [2, 0]), gpu.GpuTensor(device, [], [0, 3]))
    assert (r.shape(), r.to_list()) == ([2, 3], [0.0] * 6)


@pytest.mark.parametrize("a, b, text", [
    ([2, 3], [4, 5], "dimension mismatch: expected [3, 5], got [4, 5]"),
    ([3], [3, 2], "invalid shape: matmul requires 2-D tensors"),
    ([2, 3], [3], "invalid shape: matmul requires 2-D tensors"),
    ([0, 1_048_561], [1_048_561, 0], "invalid shape: matrix exceeds the GPU dispatch limit"),
    ([1_048_561, 0], [0, 1], "invalid shape: matrix exceeds the GPU dispatch limit"),
])
def test_matmul_errors(device, a, b, text):
    with raises(ValueError, text, whole=True):
        gpu.matmul(gpu.GpuTensor.zeros(device, a), gpu.GpuTensor.zeros(device, b))


def test_transpose_exact(device):
    r = gpu.transpose(gpu.GpuTensor(device, [1, 2, 3, 4, 5, 6], [2, 3]))
    assert (r.shape(), r.to_list()) == ([3, 2], [1.0, 4.0, 2.0, 5.0, 3.0, 6.0])
    x = np.random.default_rng(5).standard_normal((37, 70)).astype(np.float32)
    np.testing.assert_array_equal(np.asarray(gpu.transpose(upload(device, x)).to_list(), np.float32),
                                  x.T.ravel())
    assert gpu.transpose(gpu.GpuTensor.zeros(device, [0, 3])).shape() == [3, 0]


@pytest.mark.parametrize("shape, text", [
    ([2, 3, 1], "invalid shape: transpose requires a 2-D tensor"),
    ([6], "invalid shape: transpose requires a 2-D tensor"),
    ([0, 1_048_561], "invalid shape: matrix exceeds the GPU dispatch limit"),
])
def test_transpose_errors(device, shape, text):
    with raises(ValueError, text, whole=True):
        gpu.transpose(gpu.GpuTensor.zeros(device, shape))
