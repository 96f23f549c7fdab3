"""Pooling, flatten and normalisation layer classes of `nn`, against torch f64 where torch has the same layer."""
import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import _native
from helpers import grad, values

nn = _native.nn
Variable = nn.Variable
F = torch.nn.functional


def zeros(shape, requires_grad=False):
    return Variable(_native.Tensor.zeros(shape), requires_grad)


def backward_against(y, ty, rng):
    """mse against one random target on both sides: a non-uniform gradient flows into the layers."""
    target = rng.normal(size=list(ty.shape))
    nn.mse_loss(y, Variable(target.tolist())).backward()
    F.mse_loss(ty, torch.tensor(target)).backward()


# ---- pools against torch ----

POOLS_2D = [
    # ours, torch's, input shape
    (lambda: nn.AvgPool2d(2, 2), lambda x: F.avg_pool2d(x, 2), [2, 3, 6, 7]),
    (lambda: nn.MaxPool2d(2, 2), lambda x: F.max_pool2d(x, 2), [2, 3, 6, 7]),
    (lambda: nn.AvgPool2d(3, 3, padding_h=1, padding_w=1),
     lambda x: F.avg_pool2d(x, 3, padding=1, count_include_pad=False), [1, 2, 8, 9]),
    (lambda: nn.MaxPool2d(3, 3, padding_h=1, padding_w=1), lambda x: F.max_pool2d(x, 3, padding=1), [1, 2, 8, 9]),
    (lambda: nn.AvgPool2d(3, 2, 1, 1, 1, 0),
     lambda x: F.avg_pool2d(x, (3, 2), 1, (1, 0), count_include_pad=False), [2, 1, 5, 4]),
    (lambda: nn.MaxPool2d(2, 3, stride_w=1, padding_w=1), lambda x: F.max_pool2d(x, (2, 3), (2, 1), (0, 1)),
     [1, 2, 5, 6]),
]
POOLS_1D = [
    (lambda: nn.AvgPool1d(2), lambda x: F.avg_pool1d(x, 2), [2, 3, 9]),
    (lambda: nn.MaxPool1d(3), lambda x: F.max_pool1d(x, 3), [2, 3, 10]),
    (lambda: nn.AvgPool1d(3, 1), lambda x: F.avg_pool1d(x, 3, 1), [1, 2, 7]),
    (lambda: nn.MaxPool1d(2, 3), lambda x: F.max_pool1d(x, 2, 3), [1, 2, 8]),
]


@pytest.mark.parametrize("make, oracle, shape", POOLS_2D + POOLS_1D)
def test_pools_match_torch_with_input_gradient(make, oracle, shape):
    rng = np.random.default_rng(sum(shape))
    data = rng.permutation(np.prod(shape)).reshape(shape) / 7.0  # distinct values: no ties
    x, tx = Variable(data.tolist(), True), torch.tensor(data, requires_grad=True)
    layer = make()
    y, ty = layer.forward(x), oracle(tx)
    assert y.shape() == list(ty.shape)
    np.testing.assert_allclose(values(y), ty.detach().numpy(), rtol=1e-14)
    backward_against(y, ty, rng)
    # the 1-D pools too: the input given to forward receives its gradient
    np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-12, atol=1e-15)
    assert layer.parameters() == [] and layer.train() is None and layer.eval() is None


CORNER = 1 / 4 + 2 / 6 + 1 / 9  # the sum of 1 / count over the windows that cover an input corner
EDGE = 2 / 4 + 3 / 6 + 1 / 9
CENTRE = 4 / 4 + 4 / 6 + 1 / 9


@pytest.mark.parametrize("make, data, out, gradient", [
    # ties: the first maximum in row order takes the whole gradient
    (lambda: nn.MaxPool2d(2, 2), [[[[1.0, 3.0], [3.0, 2.0]]]], [[[[3.0]]]], [[[[0.0, 1.0], [0.0, 0.0]]]]),
    # an element that is the maximum of two windows gathers both gradients
    (lambda: nn.MaxPool2d(1, 2, 1, 1), [[[[1.0, 2.0, 1.0]]]], [[[[2.0, 2.0]]]], [[[[0.0, 2.0, 0.0]]]]),
    # NaN is never chosen
    (lambda: nn.MaxPool1d(2), [[[float("nan"), 1.0, 4.0, float("nan")]]], [[[1.0, 4.0]]], [[[0.0, 1.0, 1.0, 0.0]]]),
    # padding neither enters the mean nor the count: corner windows hold 4 elements, edges 6, the centre 9
    (lambda: nn.AvgPool2d(3, 3, 1, 1, 1, 1), [[[[1.0] * 3] * 3]], [[[[1.0] * 3] * 3]],
     [[[[CORNER, EDGE, CORNER], [EDGE, CENTRE, EDGE], [CORNER, EDGE, CORNER]]]]),
    # windows wholly in the padding: -inf (max) or 0 (average), and no gradient anywhere but the centre
    (lambda: nn.MaxPool2d(1, 1, padding_h=1, padding_w=1), [[[[5.0]]]],
     [[[[-np.inf] * 3, [-np.inf, 5.0, -np.inf], [-np.inf] * 3]]], [[[[1.0]]]]),
    (lambda: nn.AvgPool2d(1, 1, padding_h=1, padding_w=1), [[[[5.0]]]],
     [[[[0.0] * 3, [0.0, 5.0, 0.0], [0.0] * 3]]], [[[[1.0]]]]),
    # the last element of an odd length takes part in no window
    (lambda: nn.AvgPool1d(2), [[[1.0, 2.0, 3.0, 4.0, 5.0]]], [[[1.5, 3.5]]], [[[0.5, 0.5, 0.5, 0.5, 0.0]]]),
    (lambda: nn.AvgPool1d(2, 0), [[[1.0, 2.0, 3.0, 4.0, 5.0]]], [[[1.5, 2.5, 3.5, 4.5]]],
     [[[0.5, 1.0, 1.0, 1.0, 0.5]]]),
])
def test_pool_windows(make, data, out, gradient):
    x = Variable(data, True)
    y = make().forward(x)
    np.testing.assert_allclose(values(y), out, rtol=1e-15)
    y.backward()  # a gradient of ones per output
    np.testing.assert_allclose(grad(x), gradient, rtol=1e-15)


@pytest.mark.parametrize("layer, shape, out", [
    (nn.AvgPool2d(2, 2, stride_w=1), [1, 1, 4, 5], [1, 1, 2, 4]),  # stride (2, 1)
    (nn.MaxPool2d(2, 2, padding_h=1), [1, 1, 4, 4], [1, 1, 3, 2]),  # padding (1, 0), stride (2, 2)
    (nn.MaxPool2d(2, 3, stride_h=0), [1, 1, 4, 6], [1, 1, 3, 2]),  # stride (1, 3): 0 is taken as 1
    (nn.AvgPool2d(1, 1, 0, 0), [1, 1, 2, 3], [1, 1, 2, 3]),
    (nn.MaxPool1d(2, 1), [2, 3, 5], [2, 3, 4]),
    (nn.AvgPool1d(3, 2), [1, 1, 3], [1, 1, 1]),
])
def test_pool_output_sizes(layer, shape, out):
    assert layer.forward(zeros(shape)).shape() == out


KERNEL = 'InvalidParameter { name: "kernel_size", reason: "kernel must be between 1 and the padded input size" }'


@pytest.mark.parametrize("layer, shape, text", [
    (nn.AvgPool2d(2, 2), [1, 4, 4], "ShapeMismatch { expected: [0, 0, 0, 0], got: [1, 4, 4] }"),
    (nn.MaxPool2d(2, 2), [1, 1, 1, 4, 4], "ShapeMismatch { expected: [0, 0, 0, 0], got: [1, 1, 1, 4, 4] }"),
    (nn.MaxPool1d(2), [1, 1, 1, 5], "ShapeMismatch { expected: [0, 0, 0], got: [1, 1, 1, 5] }"),
    (nn.AvgPool1d(2), [5], "ShapeMismatch { expected: [0, 0, 0], got: [5] }"),
    (nn.AvgPool2d(0, 2), [1, 1, 4, 4], KERNEL),
    (nn.MaxPool2d(2, 0, stride_w=3), [1, 1, 4, 4], KERNEL),
    (nn.MaxPool1d(0), [1, 1, 4], KERNEL),
    (nn.AvgPool1d(6), [1, 1, 5], KERNEL),
    (nn.MaxPool2d(3, 3), [1, 1, 2, 8], KERNEL),
    (nn.AvgPool2d(5, 5, padding_h=1, padding_w=1), [1, 1, 2, 8], KERNEL),
])
def test_pool_refusals(layer, shape, text):
    with raises(RuntimeError, text, whole=True):
        layer.forward(zeros(shape))


def test_pool_padding_past_the_kernel_and_huge_padding():
    x = Variable([[[[1.0, 2.0]]]])
    assert nn.MaxPool2d(1, 1, padding_h=3).forward(x).shape() == [1, 1, 7, 2]
    with raises(MemoryError):
        nn.AvgPool2d(1, 1, padding_h=2**62, padding_w=2**62).forward(x)


# ---- Flatten ----

@pytest.mark.parametrize("shape, out", [([2, 3, 4], [2, 12]), ([5], [5, 1]), ([3, 1, 2, 1], [3, 2])])
def test_flatten_matches_torch_and_reshapes_the_gradient(shape, out):
    rng = np.random.default_rng(1)
    data = rng.normal(size=shape)
    x, tx = Variable(data.tolist(), True), torch.tensor(data, requires_grad=True)
    y = nn.Flatten().forward(x)
    assert y.shape() == out
    ty = tx.reshape(out) if len(shape) == 1 else torch.nn.Flatten()(tx)
    np.testing.assert_array_equal(values(y), ty.detach().numpy())
    backward_against(y, ty, rng)
    np.testing.assert_array_equal(grad(x), tx.grad.numpy())


def test_flatten_accepts_an_empty_batch():
    assert nn.Flatten().forward(zeros([0, 3, 2])).shape() == [0, 6]
    with raises(MemoryError):  # the feature count would not fit: never a wrapped size
        nn.Flatten().forward(zeros([0, 2**40, 2**40 + 1]))


@pytest.mark.parametrize("shape", [[2, 0, 3], [], [1, 2, 0]])
def test_flatten_refuses_inputs_without_features(shape):
    with raises(RuntimeError, "EmptyInput", whole=True):
        nn.Flatten().forward(zeros(shape))


# ---- LayerNorm ----

@pytest.mark.parametrize("shape", [[4, 5], [1, 3], [7, 33]])
def test_layernorm_matches_torch(shape):
    rng = np.random.default_rng(shape[1])
    data = rng.normal(size=shape) * 3 + 1
    layer, twin = nn.LayerNorm(shape[1]), torch.nn.LayerNorm(shape[1], dtype=torch.float64)
    x, tx = Variable(data.tolist(), True), torch.tensor(data, requires_grad=True)
    y, ty = layer.forward(x), twin(tx)
    np.testing.assert_allclose(values(y), ty.detach().numpy(), rtol=1e-12, atol=1e-13)
    backward_against(y, ty, rng)
    np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-9, atol=1e-13)
    gamma, beta = layer.parameters()
    np.testing.assert_allclose(grad(gamma), twin.weight.grad.numpy(), rtol=1e-11, atol=1e-14)
    np.testing.assert_allclose(grad(beta), twin.bias.grad.numpy(), rtol=1e-11, atol=1e-14)


def test_layernorm_rows_and_constant_row():
    y = values(nn.LayerNorm(3).forward(Variable([[1.0, 2.0, 3.0], [4.0, 4.0, 4.0]])))
    expected = (np.array([-1.0, 0.0, 1.0]) / np.sqrt(2 / 3 + 1e-5))
    np.testing.assert_allclose(y[0], expected, rtol=1e-15)
    assert y[1].tolist() == [0.0, 0.0, 0.0]


# ---- BatchNorm1d / BatchNorm2d against torch over several steps ----

@pytest.mark.parametrize("ours, theirs, shape", [
    (nn.BatchNorm1d, torch.nn.BatchNorm1d, [6, 4]),
    (nn.BatchNorm2d, torch.nn.BatchNorm2d, [3, 5, 4, 3]),
])
def test_batchnorm_training_steps_then_eval_match_torch(ours, theirs, shape):
    rng = np.random.default_rng(shape[0])
    layer, twin = ours(shape[1]), theirs(shape[1], dtype=torch.float64)
    gamma, beta = layer.parameters()
    for step in range(4):
        if step == 3:
            layer.eval()
            twin.eval()
        data = rng.normal(size=shape) * (step + 1) + step
        x, tx = Variable(data.tolist(), True), torch.tensor(data, requires_grad=True)
        gamma.zero_grad()
        beta.zero_grad()
        twin.zero_grad()
        y, ty = layer.forward(x), twin(tx)
        # in eval the output depends on the running statistics the training steps left
        np.testing.assert_allclose(values(y), ty.detach().numpy(), rtol=1e-11, atol=1e-12)
        backward_against(y, ty, rng)
        np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-9, atol=1e-13)
        np.testing.assert_allclose(grad(gamma), twin.weight.grad.numpy(), rtol=1e-11, atol=1e-14)
        np.testing.assert_allclose(grad(beta), twin.bias.grad.numpy(), rtol=1e-11, atol=1e-14)
    layer.train()
    data = rng.normal(size=shape)
    np.testing.assert_allclose(values(layer.forward(Variable(data.tolist()))),
                               twin.train()(torch.tensor(data)).detach().numpy(), rtol=1e-11, atol=1e-12)


def test_batchnorm_fresh_eval_and_examples():
    x = [[1.0, 10.0], [3.0, 30.0]]
    layer = nn.BatchNorm1d(2)
    np.testing.assert_allclose(values(layer.forward(Variable(x))), [[-1, -1], [1, 1]], rtol=1e-5)
    fresh = nn.BatchNorm2d(3)
    fresh.eval()
    data = np.arange(24.0).reshape(2, 3, 2, 2)
    np.testing.assert_allclose(values(fresh.forward(Variable(data.tolist()))), data / np.sqrt(1 + 1e-5), rtol=1e-15)


def test_batchnorm_batch_of_one_updates_the_mean_only():
    layer = nn.BatchNorm1d(3)
    row = np.array([[2.0, -4.0, 8.0]])
    assert values(layer.forward(Variable(row.tolist()))).tolist() == [[0.0, 0.0, 0.0]]  # variance 0: beta
    layer.eval()
    probe = np.array([[1.0, 1.0, 1.0]])
    expected = (probe - 0.1 * row) / np.sqrt(1.0 + 1e-5)  # mean moved by 0.1 of the batch's, variance still 1
    np.testing.assert_allclose(values(layer.forward(Variable(probe.tolist()))), expected, rtol=1e-15)


def test_empty_batch_leaves_the_running_statistics():
    layer = nn.BatchNorm1d(2)
    assert layer.forward(zeros([0, 2])).shape() == [0, 2]
    layer.eval()
    np.testing.assert_allclose(values(layer.forward(Variable([[1.0, 2.0]]))), [[1.0, 2.0]] / np.sqrt(1 + 1e-5))


@pytest.mark.parametrize("layer, shape, text", [
    (nn.LayerNorm(3), [2, 4], "ShapeMismatch { expected: [0, 3], got: [2, 4] }"),
    (nn.LayerNorm(3), [3], "ShapeMismatch { expected: [0, 3], got: [3] }"),
    (nn.LayerNorm(3), [1, 2, 3], "ShapeMismatch { expected: [0, 3], got: [1, 2, 3] }"),
    (nn.BatchNorm1d(3), [3], "ShapeMismatch { expected: [0, 3], got: [3] }"),
    (nn.BatchNorm1d(3), [4, 2], "ShapeMismatch { expected: [0, 3], got: [4, 2] }"),
    (nn.BatchNorm1d(3), [4, 5], "ShapeMismatch { expected: [0, 3], got: [4, 5] }"),
    (nn.BatchNorm1d(3), [4, 3, 2], "CoreError(InvalidShape { shape: [4, 3, 2], reason: "),
    (nn.BatchNorm2d(2), [4, 2, 3], "ShapeMismatch { expected: [0, 2, 0, 0], got: [4, 2, 3] }"),
    (nn.BatchNorm2d(2), [4, 1, 3, 3], "ShapeMismatch { expected: [0, 2, 0, 0], got: [4, 1, 3, 3] }"),
    (nn.BatchNorm2d(2), [1, 2, 2, 2, 3], "CoreError(InvalidShape { shape: [1, 2, 2, 2, 3], reason: "),
])
def test_norm_refusals(layer, shape, text):
    with raises(RuntimeError, text):
        layer.forward(zeros(shape))


def test_batchnorm_accepts_trailing_unit_axes():
    assert nn.BatchNorm1d(3).forward(Variable(np.ones((4, 3, 1)).tolist())).shape() == [4, 3, 1]


@pytest.mark.parametrize("make, n", [(nn.LayerNorm, 3), (nn.BatchNorm1d, 4), (nn.BatchNorm2d, 2)])
def test_norm_parameters_are_gamma_then_beta(make, n):
    gamma, beta = make(n).parameters()
    assert values(gamma).tolist() == [1.0] * n and values(beta).tolist() == [0.0] * n
    assert gamma.requires_grad() and beta.requires_grad()


@pytest.mark.parametrize("make", [nn.LayerNorm, nn.BatchNorm1d, nn.BatchNorm2d])
def test_norm_sizes_that_cannot_be_held(make):
    with raises(MemoryError):
        make(2**62)


def test_norm_layer_with_zero_features_runs():
    y = nn.LayerNorm(0).forward(zeros([2, 0]))
    assert y.shape() == [2, 0]
