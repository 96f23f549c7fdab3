"""The sinusoidal and rotary position encodings of `nn`, against numpy transcriptions."""
import math

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import grad, values

nn = _native.nn
Variable = nn.Variable


def sinusoid_table(d_model, rows):
    table = np.zeros((rows, d_model))
    for p in range(rows):
        for j in range(d_model):
            angle = p / math.pow(10000.0, (2.0 * (j // 2)) / d_model)
            table[p, j] = math.sin(angle) if j % 2 == 0 else math.cos(angle)
    return table


def rope(x, d_model, seq_len, base, inverse=False):
    out = np.zeros_like(x)
    for i in range(d_model // 2):
        inv = 1.0 / math.pow(base, (2.0 * i) / d_model)
        for p in range(seq_len):
            c, s = math.cos(inv * p), math.sin(inv * p)
            a, b = x[:, p * d_model + 2 * i], x[:, p * d_model + 2 * i + 1]
            if inverse:
                out[:, p * d_model + 2 * i], out[:, p * d_model + 2 * i + 1] = c * a + s * b, c * b - s * a
            else:
                out[:, p * d_model + 2 * i], out[:, p * d_model + 2 * i + 1] = c * a - s * b, c * b + s * a
    return out


# ---- sinusoidal ----

def test_sinusoidal_first_positions_on_zero_input():
    out = values(nn.SinusoidalPositionalEncoding(4).forward(Variable([[0.0] * 8])))
    assert out[0, :4].tolist() == [0.0, 1.0, 0.0, 1.0]
    np.testing.assert_allclose(out[0, 4:], [math.sin(1), math.cos(1), math.sin(0.01), math.cos(0.01)], rtol=1e-15)


@pytest.mark.parametrize("d_model, seq_len, max_len", [(6, 5, 5), (3, 4, 10), (8, 7, None)])
def test_sinusoidal_adds_the_table_to_every_row_and_passes_the_gradient(d_model, seq_len, max_len):
    rng = np.random.default_rng(d_model)
    data = rng.normal(size=(3, seq_len * d_model))
    x = Variable(data.tolist(), True)
    layer = nn.SinusoidalPositionalEncoding(d_model, max_len)
    out = layer.forward(x)
    expected = data + sinusoid_table(d_model, seq_len).reshape(-1)
    np.testing.assert_array_equal(values(out), expected)
    nn.mse_loss(out, Variable(np.zeros_like(data).tolist())).backward()
    np.testing.assert_allclose(grad(x), 2.0 * expected / data.size, rtol=1e-14)
    assert layer.parameters() == [] and layer.train() is None and layer.eval() is None


@pytest.mark.parametrize("layer, shape, text", [
    ((4, 2), [2, 12], 'InvalidParameter { name: "seq_len", reason: "sequence length exceeds max_len" }'),
    ((4,), [2, 3, 4], "ShapeMismatch { expected: [0, 0], got: [2, 3, 4] }"),
    ((4,), [3, 10], "ShapeMismatch { expected: [3, 4], got: [3, 10] }"),
    ((0,), [2, 3], 'InvalidParameter { name: "d_model", reason: "d_model must be > 0" }'),
    ((0, 0), [2, 0], 'InvalidParameter { name: "d_model", reason: "d_model must be > 0" }'),
])
def test_sinusoidal_refusals(layer, shape, text):
    x = Variable(_native.Tensor([], shape=shape) if 0 in shape else np.zeros(shape).tolist())
    with raises(RuntimeError, text, whole=True):
        nn.SinusoidalPositionalEncoding(*layer).forward(x)


def test_sinusoidal_at_max_len_and_table_size_limits():
    out = nn.SinusoidalPositionalEncoding(2, 3).forward(Variable(np.zeros((1, 6)).tolist()))
    np.testing.assert_array_equal(values(out)[0], sinusoid_table(2, 3).reshape(-1))
    for d_model, max_len in [(2**62, 8), (2**40, 2**40)]:
        with raises(MemoryError):
            nn.SinusoidalPositionalEncoding(d_model, max_len)


def test_sinusoidal_in_sequential_is_consumed():
    layer = nn.SinusoidalPositionalEncoding(2)
    seq = nn.Sequential([layer])
    x = np.ones((1, 4))
    np.testing.assert_array_equal(values(seq.forward(Variable(x.tolist()))), x + sinusoid_table(2, 2).reshape(-1))
    with raises(RuntimeError, "layer consumed by Sequential", whole=True):
        layer.forward(Variable(x.tolist()))
    assert layer.parameters() == []


# ---- rotary ----

def test_rope_rotates_position_one_by_one_radian():
    out = nn.RotaryPositionalEncoding(2).forward(Variable([[1.0, 0.0, 1.0, 0.0]]), 2)
    assert values(out)[0].tolist() == [1.0, 0.0, math.cos(1), math.sin(1)]


@pytest.mark.parametrize("d_model, seq_len, base", [(4, 3, None), (8, 5, 500.0), (2, 1, 10.0), (0, 4, None)])
def test_rope_matches_adjacent_pair_rotation_and_its_gradient_is_the_inverse(d_model, seq_len, base):
    rng = np.random.default_rng(seq_len)
    data = rng.normal(size=(3, d_model * seq_len))
    x = Variable(_native.Tensor(data.reshape(-1).tolist(), shape=[3, d_model * seq_len]), True)
    out = nn.RotaryPositionalEncoding(d_model, base).forward(x, seq_len)
    expected = rope(data, d_model, seq_len, 10000.0 if base is None else base)
    np.testing.assert_allclose(values(out), expected, rtol=1e-14, atol=1e-15)
    target = rng.normal(size=data.shape)
    nn.mse_loss(out, Variable(target.tolist())).backward()
    upstream = 2.0 * (expected - target) / max(data.size, 1)
    np.testing.assert_allclose(grad(x), rope(upstream, d_model, seq_len, 10000.0 if base is None else base,
                                             inverse=True), rtol=1e-12, atol=1e-15)


def test_rope_gradient_of_the_sum_of_squares_is_twice_the_input():
    data = np.random.default_rng(1).normal(size=(2, 12))
    x = Variable(data.tolist(), True)
    out = nn.RotaryPositionalEncoding(4).forward(x, 3)
    nn.mse_loss(out, Variable(np.zeros_like(data).tolist())).backward()  # mean, so divide back
    np.testing.assert_allclose(grad(x) * data.size, 2.0 * data, rtol=1e-12)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: nn.RotaryPositionalEncoding(3), RuntimeError,
     'InvalidParameter { name: "d_model", reason: "d_model must be even for RoPE" }'),
    (lambda: nn.RotaryPositionalEncoding(4).forward(Variable(np.zeros((2, 8)).tolist()), 3), RuntimeError,
     "ShapeMismatch { expected: [0, 12], got: [2, 8] }"),
    (lambda: nn.RotaryPositionalEncoding(4).forward(Variable([1.0] * 8), 2), RuntimeError,
     "ShapeMismatch { expected: [0, 8], got: [8] }"),
    (lambda: nn.RotaryPositionalEncoding(4).forward(Variable([[1.0] * 8]), -1), OverflowError, None),
    (lambda: nn.RotaryPositionalEncoding(4).forward([[1.0] * 8], 2), TypeError, "argument 'x': "),
    (lambda: nn.RotaryPositionalEncoding(4, "a"), TypeError, "argument 'base': "),
    (lambda: nn.SinusoidalPositionalEncoding(-1), OverflowError, None),
])
def test_rope_and_argument_errors(call, exc, text):
    with raises(exc, text, whole=exc is RuntimeError):
        call()


def test_empty_feature_sizes_take_any_length_at_once():
    out = nn.RotaryPositionalEncoding(0).forward(Variable(_native.Tensor([], shape=[2, 0])), 2**64 - 1)
    assert out.shape() == [2, 0]
    assert nn.SinusoidalPositionalEncoding(0, 2**64 - 1).parameters() == []


def test_rope_has_no_parameters_and_no_mode():
    layer = nn.RotaryPositionalEncoding(4, 100.0)
    assert layer.parameters() == [] and layer.train() is None and layer.eval() is None
    with raises(TypeError, "unsupported layer type for Sequential", whole=True):
        nn.Sequential([layer])
