"""The recurrent layer classes of `nn` (SimpleRNN, GRU, LSTM) against torch f64 layers with copied weights."""
import math

import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import _native
from helpers import grad, values

nn = _native.nn
Variable = nn.Variable
Tensor = _native.Tensor

KINDS = {"SimpleRNN": (nn.SimpleRNN, 1), "GRU": (nn.GRU, 3), "LSTM": (nn.LSTM, 4)}


def variable(data, requires_grad=True):
    """A Variable of any 2-D shape, empty ones included."""
    data = np.asarray(data, dtype=float)
    if data.size == 0:
        return Variable(Tensor.zeros(list(data.shape)), requires_grad)
    return Variable(data.tolist(), requires_grad)


def set_params(layer, arrays):
    """Moves each parameter onto the given values by one SGD step on its squared distance to them."""
    for p, a in zip(layer.parameters(), arrays):
        a = np.asarray(a, dtype=float)
        if a.size == 0:
            continue
        p.zero_grad()
        nn.mse_loss(p, variable(a.reshape(p.shape()), False)).backward()
        nn.SGD([p], a.size / 2).step()
        p.zero_grad()
        np.testing.assert_allclose(values(p), a.reshape(p.shape()), rtol=1e-14, atol=1e-14)


def torch_twin(kind, layer, i, h):
    cls = {"SimpleRNN": torch.nn.RNN, "GRU": torch.nn.GRU, "LSTM": torch.nn.LSTM}[kind]
    # torch refuses input_size 0: one input column of zero weights stands in for none
    t = cls(max(i, 1), h, batch_first=True).double()
    with torch.no_grad():
        t.weight_ih_l0.zero_()
        for ours, theirs in zip(layer.parameters(), [t.weight_ih_l0, t.weight_hh_l0, t.bias_ih_l0, t.bias_hh_l0]):
            v = torch.tensor(values(ours))
            theirs[..., : v.shape[-1]].copy_(v)
    return t


def run(layer, data, target):
    """Forward, then backward of an mse loss; returns output and the five gradients."""
    x = variable(data)
    y = layer.forward(x)
    nn.mse_loss(y, variable(target, False)).backward()
    return values(y), [grad(x)] + [grad(p) for p in layer.parameters()]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("b, t, i, h", [(3, 5, 4, 6), (2, 1, 3, 2), (1, 7, 1, 3)])
def test_forward_and_gradients_match_torch(kind, b, t, i, h):
    cls, _ = KINDS[kind]
    layer = cls(i, h, t, seed=b * 100 + t)
    rng = np.random.default_rng(b + t + i + h)
    # non-zero biases so their paths are checked too
    set_params(layer, [values(p) if n < 2 else rng.normal(size=values(p).shape) for n, p in enumerate(layer.parameters())])
    twin = torch_twin(kind, layer, i, h)
    data = rng.normal(size=(b, t * i)) * 2
    target = rng.normal(size=(b, t * h))
    out, grads = run(layer, data, target)
    tx = torch.tensor(data, requires_grad=True)
    ty = twin(tx.view(b, t, i))[0].reshape(b, t * h)
    torch.nn.functional.mse_loss(ty, torch.tensor(target)).backward()
    np.testing.assert_allclose(out, ty.detach().numpy(), rtol=1e-12, atol=1e-13)
    theirs = [tx.grad, twin.weight_ih_l0.grad, twin.weight_hh_l0.grad, twin.bias_ih_l0.grad, twin.bias_hh_l0.grad]
    for ours, th in zip(grads, theirs):
        np.testing.assert_allclose(ours.reshape(th.shape), th.numpy(), rtol=1e-11, atol=1e-13)


@pytest.mark.parametrize("kind", list(KINDS))
def test_parameter_shapes_and_seeded_weights(kind):
    cls, g = KINDS[kind]
    layer = cls(3, 4, 5, seed=7)
    assert [p.shape() for p in layer.parameters()] == [[4 * g, 3], [4 * g, 4], [4 * g], [4 * g]]
    u = np.array(_native.random.Rng(7).uniform([4 * g * 3 + 4 * g * 4]).tolist())
    b_ih, b_hh = math.sqrt(6 / (3 + 4 * g)), math.sqrt(6 / (4 + 4 * g))
    np.testing.assert_array_equal(values(layer.parameters()[0]).ravel(), (u[: 12 * g] * 2.0) * b_ih - b_ih)
    np.testing.assert_array_equal(values(layer.parameters()[1]).ravel(), (u[12 * g :] * 2.0) * b_hh - b_hh)
    assert all(not values(p).any() for p in layer.parameters()[2:])
    default = [values(p) for p in cls(3, 4, 5).parameters()]
    seed42 = [values(p) for p in cls(3, 4, 5, seed=42).parameters()]
    assert all(np.array_equal(a, c) for a, c in zip(default, seed42))


EMPTY = [
    # b, t, i, h
    (2, 0, 3, 4),
    (0, 3, 2, 4),
    (2, 3, 0, 4),
    (2, 3, 2, 0),
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("b, t, i, h", EMPTY)
def test_empty_sizes_give_empty_outputs_and_right_gradient_shapes(kind, b, t, i, h):
    cls, g = KINDS[kind]
    layer = cls(i, h, t, seed=3)
    rng = np.random.default_rng(0)
    set_params(layer, [values(p) if n < 2 else rng.normal(size=values(p).shape) for n, p in enumerate(layer.parameters())])
    twin = torch_twin(kind, layer, i, h) if t and b and h else None
    data = rng.normal(size=(b, t * i))
    out, grads = run(layer, data, np.ones((b, t * h)))
    assert out.shape == (b, t * h)
    assert [gr.shape for gr in grads] == [(b, t * i), (g * h, i), (g * h, h), (g * h,), (g * h,)]
    if twin is None:
        assert not any(gr.any() for gr in grads[1:])
    else:
        assert i == 0  # input_size 0 runs on the hidden path and the biases alone
        ty = twin(torch.zeros(b, t, 1, dtype=torch.float64))[0].reshape(b, t * h)
        np.testing.assert_allclose(out, ty.detach().numpy(), rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("kind", list(KINDS))
def test_single_step_has_no_hidden_weight_gradient_and_equal_bias_gradients(kind):
    cls, g = KINDS[kind]
    layer = cls(3, 4, 1, seed=5)
    rng = np.random.default_rng(5)
    _, grads = run(layer, rng.normal(size=(2, 3)), rng.normal(size=(2, 4)))
    assert not grads[2].any() and grads[1].any()
    d_ih, d_hh = grads[3], grads[4]
    if kind == "GRU":  # the candidate block of b_hh is scaled by the reset gate
        np.testing.assert_array_equal(d_ih[:8], d_hh[:8])
        assert not np.array_equal(d_ih[8:], d_hh[8:])
    else:
        np.testing.assert_array_equal(d_ih, d_hh)


@pytest.mark.parametrize("kind", list(KINDS))
def test_backward_uses_the_weights_of_the_forward_call_and_can_run_twice(kind):
    cls, _ = KINDS[kind]
    rng = np.random.default_rng(11)
    data, target = rng.normal(size=(2, 8)), rng.normal(size=(2, 12))
    results = []
    for changed in (False, True):
        layer = cls(2, 3, 4, seed=11)
        x = variable(data)
        y = layer.forward(x)
        np.testing.assert_array_equal(values(layer.forward(variable(data))), values(y))  # no state between calls
        if changed:
            set_params(layer, [values(p) + 1.0 for p in layer.parameters()])
        nn.mse_loss(y, variable(target, False)).backward()
        once = [grad(x)] + [grad(p) for p in layer.parameters()]
        nn.mse_loss(y, variable(target, False)).backward()
        twice = [grad(x)] + [grad(p) for p in layer.parameters()]
        for g1, g2 in zip(once, twice):
            np.testing.assert_array_equal(g2, 2 * g1)
        results.append(once)
    for g_kept, g_changed in zip(*results):
        np.testing.assert_array_equal(g_kept, g_changed)


@pytest.mark.parametrize("v", [400.0, -400.0, 355.0, -1e300])
def test_saturated_pre_activations_give_plus_or_minus_one(v):
    layer = nn.SimpleRNN(1, 2, 3, seed=1)
    set_params(layer, [np.zeros((2, 1)), np.zeros((2, 2)), [v, v], [0.0, 0.0]])
    x = variable(np.zeros((1, 3)))
    y = layer.forward(x)
    np.testing.assert_array_equal(values(y), np.full((1, 6), math.copysign(1.0, v)))
    y.backward()
    assert all(np.isfinite(grad(p)).all() for p in [x] + layer.parameters())


@pytest.mark.parametrize("bias, keeps", [(800.0, True), (-800.0, False)])
def test_gru_update_gate_keeps_or_replaces_the_state(bias, keeps):
    layer = nn.GRU(1, 1, 3, seed=1)
    # reset 0, update gate saturated, candidate tanh(x)
    set_params(layer, [[[0.0], [0.0], [1.0]], [[0.0], [0.0], [0.0]], [0.0, bias, 0.0], [0.0, 0.0, 0.0]])
    xs = [0.5, -1.0, 2.0]
    out = values(layer.forward(variable([xs])))[0]
    expected = [0.0] * 3 if keeps else [math.tanh(v) for v in xs]
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("shape", [[2, 3], [2, 16], [15]])
def test_wrong_input_shapes(kind, shape):
    layer = KINDS[kind][0](3, 4, 5, seed=1)
    x = Variable(Tensor.zeros(shape), False)
    with raises(RuntimeError, f"ShapeMismatch {{ expected: [0, 15], got: {shape} }}", whole=True):
        layer.forward(x)


@pytest.mark.parametrize("kind", list(KINDS))
def test_three_dimensional_input_is_refused(kind):
    layer = KINDS[kind][0](3, 4, 5, seed=1)
    x = Variable(Tensor.zeros([2, 5, 3]), False)
    with raises(RuntimeError, "ShapeMismatch { expected: [0, 15], got: [2, 5, 3] }", whole=True):
        layer.forward(x)


@pytest.mark.parametrize("kind", list(KINDS))
def test_sequential_consumes_the_layer(kind):
    layer = KINDS[kind][0](2, 3, 2, seed=1)
    params = [values(p) for p in layer.parameters()]
    seq = nn.Sequential([layer])
    assert len(seq) == 1 and layer.parameters() == [] and layer.train() is None
    assert all(np.array_equal(values(a), b) for a, b in zip(seq.parameters(), params))
    with raises(RuntimeError, "layer consumed by Sequential", whole=True):
        layer.forward(variable(np.zeros((1, 4))))


@pytest.mark.parametrize("call, exc", [
    (lambda: nn.LSTM(-1, 2, 3), OverflowError),
    (lambda: nn.GRU(1, "2", 3), TypeError),
    (lambda: nn.SimpleRNN(1 << 40, 1 << 40, 1), MemoryError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("kind", list(KINDS))
def test_buffers_that_cannot_be_held_raise_memory_error(kind):
    # input_size 0 lets a batch of 8 sequences of 2**62 steps through the shape check
    layer = KINDS[kind][0](0, 3, 1 << 62, seed=1)
    with raises(MemoryError):
        layer.forward(Variable(Tensor.zeros([8, 0]), False))
