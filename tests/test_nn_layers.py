"""The dense, convolution and embedding layer classes of `nn`, against torch f64 layers with copied weights."""
import math
import threading

import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import _native
from helpers import grad, values

nn = _native.nn
Variable = nn.Variable


def drawn(seed, shape, bound):
    """What a seeded initialiser stores: one uniform draw per element, (u * 2) * b - b."""
    u = np.array(_native.random.Rng(seed).uniform([int(np.prod(shape))]).tolist())
    return ((u * 2.0) * bound - bound).reshape(shape)


# ---- construction ----

INITIAL = [
    # class, positional arguments before the seed, weight shape, bound, has bias
    (nn.Linear, (4, 3), [3, 4], math.sqrt(6 / 4), True),
    (nn.Linear, (4, 3, False), [3, 4], math.sqrt(6 / 4), False),
    (nn.Conv1d, (2, 5, 3), [5, 2, 1, 3], math.sqrt(6 / 6), True),
    (nn.Conv2d, (3, 2, 2, 3), [2, 3, 2, 3], math.sqrt(6 / 18), True),
    (nn.Conv3d, (2, 4, 1, 2, 3, False), [4, 2, 1, 2, 3], math.sqrt(6 / 12), False),
    (nn.Embedding, (10, 4), [10, 4], math.sqrt(6 / 14), False),
]


@pytest.mark.parametrize("cls, args, shape, bound, has_bias", INITIAL)
@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1, None])
def test_initial_weights_are_the_seeded_draws(cls, args, shape, bound, has_bias, seed):
    params = cls(*args, seed=seed).parameters()
    assert len(params) == (2 if has_bias else 1)
    weight = params[0]
    assert weight.shape() == shape and weight.requires_grad()
    np.testing.assert_array_equal(values(weight), drawn(42 if seed is None else seed, shape, bound))
    if has_bias:
        assert params[1].shape() == [shape[0]] and params[1].requires_grad()
        assert values(params[1]).tolist() == [0.0] * shape[0]
    if seed is None:  # an omitted seed is the seed None stands for
        np.testing.assert_array_equal(values(cls(*args).parameters()[0]), values(weight))


def test_linear_explicit_defaults_and_distinct_seeds():
    w = values(nn.Linear(3, 2).parameters()[0])
    np.testing.assert_array_equal(values(nn.Linear(3, 2, None, None).parameters()[0]), w)
    np.testing.assert_array_equal(values(nn.Linear(3, 2, True, 42).parameters()[0]), w)
    assert not np.array_equal(values(nn.Linear(3, 2, True, 43).parameters()[0]), w)


def test_parameters_are_the_layers_own_nodes():
    layer = nn.Linear(2, 2, seed=1)
    w, b = layer.parameters()
    nn.mse_loss(layer.forward(Variable([[1.0, 2.0]])), Variable([[0.0, 0.0]])).backward()
    again = layer.parameters()
    assert again[0] is not w
    np.testing.assert_array_equal(grad(again[0]), grad(w))
    assert grad(b) is not None


@pytest.mark.parametrize("call, exc, text", [
    (lambda: nn.Linear(3, -1), OverflowError, None),
    (lambda: nn.Linear(3, 2, bias=1), TypeError, "argument 'bias': "),
    (lambda: nn.Linear(3, 2, seed=-1), OverflowError, None),
    (lambda: nn.Conv2d(3, 2, 2.0, 2), TypeError, "argument 'kernel_h': "),
    (lambda: nn.Embedding(10), TypeError, None),
    (lambda: nn.Linear(2, 2).forward(_native.random.Rng(0).uniform([1, 2])), TypeError, "argument 'x': "),
])
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


@pytest.mark.parametrize("call", [
    lambda: nn.Linear(2**40, 2**40),
    lambda: nn.Linear(2**63, 4),
    lambda: nn.Linear(2**20, 2**20),
    lambda: nn.Linear(0, 2**40),
    lambda: nn.Conv2d(2**32, 2**32, 2**32, 1),
    lambda: nn.Conv3d(1, 2**62, 2, 2, 2),
    lambda: nn.Embedding(2**62, 2**10),
])
def test_sizes_that_cannot_be_held_raise_memory_error(call):
    with raises(MemoryError):
        call()


def test_zero_sizes_build_empty_weights():
    layer = nn.Linear(0, 3)
    assert [p.shape() for p in layer.parameters()] == [[3, 0], [3]]
    out = layer.forward(Variable(np.zeros((2, 0)).tolist(), True))
    assert out.shape() == [2, 3] and values(out).tolist() == [[0.0] * 3] * 2


# ---- forward and backward against torch ----

def torch_twin(layer):
    """The torch layer of the same kind holding a copy of our parameters."""
    params = [torch.tensor(values(p)) for p in layer.parameters()]
    w = params[0]
    bias = len(params) == 2
    name = type(layer).__name__
    if name == "Linear":
        t = torch.nn.Linear(w.shape[1], w.shape[0], bias=bias, dtype=torch.float64)
    elif name == "Conv1d":
        w = w[:, :, 0, :]
        t = torch.nn.Conv1d(w.shape[1], w.shape[0], w.shape[2], bias=bias, dtype=torch.float64)
    elif name == "Conv2d":
        t = torch.nn.Conv2d(w.shape[1], w.shape[0], tuple(w.shape[2:]), bias=bias, dtype=torch.float64)
    else:
        t = torch.nn.Conv3d(w.shape[1], w.shape[0], tuple(w.shape[2:]), bias=bias, dtype=torch.float64)
    with torch.no_grad():
        t.weight.copy_(w)
        if bias:
            t.bias.copy_(params[1])
    return t


ORACLE = [
    (lambda: nn.Linear(5, 3, seed=1), [4, 5]),
    (lambda: nn.Linear(5, 3, bias=False, seed=2), [1, 5]),
    (lambda: nn.Conv1d(3, 4, 3, seed=3), [2, 3, 9]),
    (lambda: nn.Conv1d(2, 3, 1, bias=False, seed=4), [1, 2, 5]),
    (lambda: nn.Conv2d(3, 4, 2, 3, seed=5), [2, 3, 5, 6]),
    (lambda: nn.Conv2d(2, 3, 3, 3, bias=False, seed=6), [1, 2, 3, 3]),
    (lambda: nn.Conv3d(2, 3, 2, 1, 3, seed=7), [2, 2, 3, 4, 5]),
    (lambda: nn.Conv3d(1, 2, 2, 2, 2, bias=False, seed=8), [1, 1, 2, 3, 2]),
]


@pytest.mark.parametrize("make, shape", ORACLE)
def test_forward_and_gradients_match_torch(make, shape):
    layer = make()
    twin = torch_twin(layer)
    rng = np.random.default_rng(len(shape) * 10 + shape[-1])
    data = rng.normal(size=shape)
    x = Variable(data.tolist(), True)
    tx = torch.tensor(data, requires_grad=True)
    y, ty = layer.forward(x), twin(tx)
    assert y.shape() == list(ty.shape)
    np.testing.assert_allclose(values(y), ty.detach().numpy(), rtol=1e-12, atol=1e-13)
    # mse against a random target sends a non-uniform gradient into the layer
    target = rng.normal(size=list(ty.shape))
    nn.mse_loss(y, Variable(target.tolist())).backward()
    torch.nn.functional.mse_loss(ty, torch.tensor(target)).backward()
    np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-11, atol=1e-14)
    ours = layer.parameters()
    theirs = [twin.weight.grad, twin.bias.grad] if twin.bias is not None else [twin.weight.grad]
    for p, t in zip(ours, theirs):
        np.testing.assert_allclose(grad(p).reshape(t.shape), t.numpy(), rtol=1e-11, atol=1e-14)


def test_forward_returns_new_objects_and_sees_parameter_updates():
    layer = nn.Linear(3, 2, seed=9)
    x = Variable([[1.0, -2.0, 0.5]])
    a, b = layer.forward(x), layer.forward(x)
    assert a is not b and np.array_equal(values(a), values(b))
    np.testing.assert_allclose(values(a), [[1.0, -2.0, 0.5]] @ values(layer.parameters()[0]).T, rtol=1e-15)


@pytest.mark.parametrize("make, shape", ORACLE[:3] + ORACLE[4:5] + ORACLE[6:7] + [(lambda: nn.Embedding(6, 3), [2, 2])])
def test_train_and_eval_change_nothing(make, shape):
    layer = make()
    x = Variable(np.abs(np.random.default_rng(0).normal(size=shape)).round().tolist())
    before = values(layer.forward(x))
    assert layer.train() is None and layer.eval() is None
    np.testing.assert_array_equal(values(layer.forward(x)), before)


# ---- shape errors ----

@pytest.mark.parametrize("layer, shape, text", [
    (nn.Linear(3, 2), [4, 2], "ShapeMismatch { expected: [0, 3], got: [4, 2] }"),
    (nn.Linear(3, 2), [3], "ShapeMismatch { expected: [0, 3], got: [3] }"),
    (nn.Linear(3, 2), [1, 1, 3], "ShapeMismatch { expected: [0, 3], got: [1, 1, 3] }"),
    (nn.Conv2d(3, 8, 3, 3), [2, 3, 5], "ShapeMismatch { expected: [0, 3, 0, 0], got: [2, 3, 5] }"),
    (nn.Conv2d(3, 8, 3, 3), [2, 5, 8, 8], "ShapeMismatch { expected: [0, 3, 0, 0], got: [2, 5, 8, 8] }"),
    (nn.Conv2d(3, 8, 3, 2), [2, 3, 2, 8], "ShapeMismatch { expected: [0, 3, 3, 2], got: [2, 3, 2, 8] }"),
    (nn.Conv2d(1, 1, 3, 2), [1, 1, 4, 1], "ShapeMismatch { expected: [0, 1, 3, 2], got: [1, 1, 4, 1] }"),
    (nn.Conv1d(3, 4, 2), [1, 2, 6], "ShapeMismatch { expected: [0, 3, 0, 0], got: [1, 2, 1, 6] }"),
    (nn.Conv1d(3, 4, 2), [2, 10], "ShapeMismatch { expected: [0, 0, 0], got: [2, 10] }"),
    (nn.Conv1d(3, 4, 5), [2, 3, 4], "ShapeMismatch { expected: [0, 3, 1, 5], got: [2, 3, 1, 4] }"),
    (nn.Conv3d(2, 2, 2, 2, 2), [1, 2, 4, 4], "ShapeMismatch { expected: [0, 2, 0, 0, 0], got: [1, 2, 4, 4] }"),
    (nn.Conv3d(2, 2, 2, 2, 2), [1, 3, 4, 4, 4],
     "ShapeMismatch { expected: [0, 2, 0, 0, 0], got: [1, 3, 4, 4, 4] }"),
    (nn.Conv3d(2, 2, 2, 3, 2), [1, 2, 4, 2, 4],
     "ShapeMismatch { expected: [0, 2, 2, 3, 2], got: [1, 2, 4, 2, 4] }"),
    (nn.Embedding(10, 4), [4], "ShapeMismatch { expected: [0, 0], got: [4] }"),
    (nn.Embedding(10, 4), [2, 3, 1], "ShapeMismatch { expected: [0, 0], got: [2, 3, 1] }"),
])
def test_wrong_input_shapes(layer, shape, text):
    with raises(RuntimeError, text, whole=True):
        layer.forward(Variable(np.zeros(shape).tolist(), True))


@pytest.mark.parametrize("layer, shape, out", [
    (nn.Conv2d(3, 8, 3, 3), [2, 3, 5, 5], [2, 8, 3, 3]),
    (nn.Conv2d(1, 2, 3, 1), [1, 1, 3, 1], [1, 2, 1, 1]),
    (nn.Conv1d(3, 4, 2), [1, 3, 6], [1, 4, 5]),
    (nn.Conv3d(1, 2, 2, 2, 2), [1, 1, 3, 3, 3], [1, 2, 2, 2, 2]),
    (nn.Conv2d(2, 3, 2, 2), [0, 2, 4, 4], [0, 3, 3, 3]),
])
def test_output_shapes(layer, shape, out):
    # a Tensor input keeps a zero batch axis that nested lists would lose
    assert layer.forward(Variable(_native.random.Rng(0).uniform(shape))).shape() == out


def test_conv1d_passes_the_gradient_to_its_input():
    layer = nn.Conv1d(3, 2, 3, seed=1)
    x = Variable(np.arange(30.0).reshape(2, 3, 5).tolist(), True)
    layer.forward(x).backward()
    w = values(layer.parameters()[0])[:, :, 0, :]
    assert layer.parameters()[0].shape() == [2, 3, 1, 3] and grad(layer.parameters()[0]).shape == (2, 3, 1, 3)
    # every input position gets the sum of the kernel taps that read it
    expected = np.zeros((2, 3, 5))
    for start in range(3):
        expected[:, :, start:start + 3] += w.sum(axis=0)
    np.testing.assert_allclose(grad(x), expected, rtol=1e-14)


def test_an_input_without_gradient_gets_none():
    layer = nn.Conv2d(1, 1, 2, 2)
    x = Variable(np.ones((1, 1, 3, 3)).tolist())
    layer.forward(x).backward()
    assert x.grad() is None and grad(layer.parameters()[0]).tolist() == [[[[4.0, 4.0], [4.0, 4.0]]]]


# ---- embedding ----

@pytest.mark.parametrize("data, rows", [
    ([[0.0, 1.4, 2.5]], [0, 1, 3]),
    ([[0.4, 2.5]], [0, 3]),
    ([[0.2, 0.49], [8.5, 9.49]], [0, 0, 9, 9]),
    ([[1.5, 5.5]], [2, 6]),
])
def test_embedding_looks_up_rounded_rows(data, rows):
    layer = nn.Embedding(10, 4, seed=3)
    table = values(layer.parameters()[0])
    out = layer.forward(Variable(data))
    batch, seq = np.shape(data)
    assert out.shape() == [batch, seq * 4]
    np.testing.assert_array_equal(values(out).reshape(-1, 4), table[rows])


@pytest.mark.parametrize("bad, index", [
    (9.5, 10), (10.0, 10), (1e300, 0), (2.0**64, 0), (2.0**64 - 2048, 2**64 - 2048), (-1.0, 0), (-0.2, 0),
    (-0.4, 0), (-0.0, 0), (-0.5, 0), (math.nan, 0), (math.inf, 0), (-math.inf, 0),
])
def test_embedding_refuses_indices(bad, index):
    layer = nn.Embedding(10, 4)
    with raises(RuntimeError, f"IndexOutOfBounds {{ index: {index}, len: 10 }}", whole=True):
        layer.forward(Variable([[1.0, bad, 2.0]]))


def test_embedding_first_failing_value_decides():
    with raises(RuntimeError, "IndexOutOfBounds { index: 12, len: 10 }", whole=True):
        nn.Embedding(10, 2).forward(Variable([[3.0, 12.0], [-1.0, 11.0]]))


def test_embedding_gradient_accumulates_repeated_rows():
    layer = nn.Embedding(5, 2, seed=0)
    x = Variable([[1.0, 1.0]], True)
    out = layer.forward(x)
    nn.mse_loss(out, Variable((values(out) + np.array([[1.0, 2.0, 3.0, 4.0]]) / 2).tolist())).backward()
    # mse's gradient is -(2/n) * (target - out) = -[1, 2, 3, 4] / 4 here
    expected = np.zeros((5, 2))
    expected[1] = [-(1 + 3) / 4, -(2 + 4) / 4]
    np.testing.assert_allclose(grad(layer.parameters()[0]), expected, rtol=1e-15)
    assert grad(x).tolist() == [[0.0, 0.0]]


def test_embedding_matches_torch():
    layer = nn.Embedding(7, 3, seed=5)
    twin = torch.nn.Embedding(7, 3, dtype=torch.float64)
    with torch.no_grad():
        twin.weight.copy_(torch.tensor(values(layer.parameters()[0])))
    idx = np.random.default_rng(1).integers(0, 7, size=(3, 4))
    out, tout = layer.forward(Variable(idx.astype(float).tolist())), twin(torch.tensor(idx))
    np.testing.assert_array_equal(values(out), tout.detach().numpy().reshape(3, 12))
    g = np.random.default_rng(2).normal(size=(3, 12))
    nn.mse_loss(out, Variable((values(out) - g).tolist())).backward()
    (tout.reshape(3, 12) * torch.tensor(g * 2 / g.size)).sum().backward()
    np.testing.assert_allclose(grad(layer.parameters()[0]), twin.weight.grad.numpy(), rtol=1e-13)


# ---- the class pattern ----

def test_layers_are_bound_to_their_thread():
    layer = nn.Linear(2, 2)
    x = Variable([[1.0, 2.0]])
    caught = []

    def use():
        try:
            layer.forward(x)
        except BaseException as e:  # the internal fault derives from BaseException
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(caught) == 1 and "unsendable, but sent to another thread" in str(caught[0])


def test_class_docstrings_are_their_signatures():
    assert nn.Linear.__text_signature__ == "(in_features, out_features, bias=None, seed=None)"
    assert nn.Embedding.__text_signature__ == "(num_embeddings, dim, seed=None)"
    assert not hasattr(nn.Linear, "__len__") and "forward" in dir(nn.Conv3d)
