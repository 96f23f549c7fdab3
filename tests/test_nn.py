"""The nn submodule: variables and the reverse sweep, activations, losses and the causal mask,
checked against torch's f64 values and autograd gradients."""
import math
import os
import sys

import mpmath
import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import _native
from helpers import grad, in_thread, values

nn = _native.nn
Variable = nn.Variable


def pair(data, requires_grad=True):
    """One input as our Variable and as a torch leaf with the same f64 values."""
    arr = np.asarray(data, dtype=float)
    return Variable(arr.tolist(), requires_grad), torch.tensor(arr, dtype=torch.float64, requires_grad=requires_grad)


# ---- the submodule ----

REGISTRATION_ORDER = [
    "Variable", "tensor", "Linear", "Conv1d", "Conv2d", "BatchNorm1d", "BatchNorm2d", "Dropout", "Embedding",
    "LayerNorm", "LSTM", "GRU", "MultiHeadAttention", "Conv3d", "SimpleRNN", "TransformerEncoderLayer",
    "TransformerDecoderLayer", "MultiQueryAttention", "GroupedQueryAttention", "FlashAttention",
    "SinusoidalPositionalEncoding", "RotaryPositionalEncoding", "MaxPool1d", "MaxPool2d", "AvgPool1d", "AvgPool2d",
    "ReLU", "Sigmoid", "Tanh", "Flatten", "Sequential", "relu", "sigmoid", "tanh_act", "softmax", "log_softmax",
    "py_causal_mask", "mse_loss", "cross_entropy_loss", "bce_loss", "huber_loss", "focal_loss", "SGD", "Adam",
    "AdamW", "RMSprop", "StepLR", "CosineAnnealingLR", "ReduceLROnPlateau", "TensorDataset", "save_weights",
    "load_weights", "EarlyStopping", "ModelCheckpoint", "OnnxModel", "load_onnx_model", "save_safetensors",
    "load_safetensors", "GCNConv", "GATConv", "SAGEConv",
]


def test_submodule_registration():
    names = nn.__all__
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert {"Variable", "tensor", "relu", "mse_loss", "focal_loss", "py_causal_mask"} <= set(names)
    assert all(getattr(nn, n) is not None for n in names)
    assert "nn" in _native.__all__ and _native.nn.__doc__ is None


# ---- Variable ----

@pytest.mark.parametrize("data, shape", [
    (2.5, []),
    ([], [0]),
    ([1, 2, 3], [3]),
    ([[1, 2], [3, 4]], [2, 2]),
    ([[[1.5], [2]], [[3], [True]]], [2, 2, 1]),
])
def test_variable_from_numbers_and_lists(data, shape):
    v = Variable(data)
    assert v.shape() == shape and v.requires_grad() is False and v.grad() is None
    d = v.data()
    assert d.dtype == "f64" and d.shape() == shape
    assert np.array_equal(values(v), np.asarray(data, dtype=float))


@pytest.mark.parametrize("dtype", ["f64", "f32", "i64", "i32"])
def test_variable_from_tensor_of_any_dtype(dtype):
    t = _native.Tensor([[1, -2], [3, 4]], dtype=dtype)
    v = Variable(t, requires_grad=True)
    assert v.data().dtype == "f64" and v.data().tolist() == [[1.0, -2.0], [3.0, 4.0]]
    assert v.requires_grad() is True


def test_tensor_function_makes_the_same_variable():
    for args in [([[1, 2]],), ([1.5], True), (3, False)]:
        a, b = nn.tensor(*args), Variable(*args)
        assert a.data().tolist() == b.data().tolist() and a.requires_grad() == b.requires_grad()
    assert nn.tensor.__text_signature__ == "(data, requires_grad=False)"


def test_variable_construction_errors():
    jagged = "jagged nested lists are not supported; all sub-lists must have the same shape"
    with raises(ValueError, jagged, whole=True):
        Variable([[1, 2], [3]])
    with pytest.raises(TypeError) as e:
        Variable([1, "a"])
    assert "argument" not in str(e.value)
    for bad in [None, 1]:
        with raises(TypeError, "argument 'requires_grad': "):
            Variable([1.0], bad)


@pytest.mark.parametrize("v, text", [
    (Variable([[1, 2, 3], [4, 5, 6]], True), "Variable(shape=[2, 3], requires_grad=true)"),
    (Variable(1.0), "Variable(shape=[], requires_grad=false)"),
    (Variable([]), "Variable(shape=[0], requires_grad=false)"),
])
def test_repr(v, text):
    assert repr(v) == text


def test_data_and_grad_are_copies():
    v = Variable([1.0, 2.0], True)
    d = v.data()
    d[[0]] = 9.0
    assert v.data().tolist() == [1.0, 2.0]
    v.backward()
    g = v.grad()
    g[[0]] = 9.0
    assert v.grad().tolist() == [1.0, 1.0]


def test_backward_on_a_leaf_seeds_ones_and_accumulates():
    for flag in (False, True):
        v = Variable([[1, 2, 3], [4, 5, 6]], flag)
        v.backward()
        assert grad(v).tolist() == [[1.0] * 3] * 2
        v.backward()
        assert grad(v).tolist() == [[2.0] * 3] * 2
        v.zero_grad()
        assert v.grad() is None


def test_repeated_backward_doubles_every_gradient():
    x, tx = pair([0.5, -1.0, 2.0])
    t = Variable([1.0, 1.0, 1.0])
    h = nn.sigmoid(x)
    loss = nn.mse_loss(h, t)
    torch.nn.functional.mse_loss(torch.sigmoid(tx), torch.ones(3, dtype=torch.float64)).backward()
    once = tx.grad.numpy()
    loss.backward()
    np.testing.assert_allclose(grad(x), once, rtol=1e-13)
    loss.backward()
    np.testing.assert_allclose(grad(x), 2 * once, rtol=1e-13)
    assert grad(loss).tolist() == [2.0]
    assert grad(h) is not None  # intermediate nodes keep their gradient
    x.zero_grad()
    assert x.grad() is None


def test_gradients_skip_inputs_that_do_not_require_them():
    x = Variable([1.0, 2.0], True)
    c = Variable([0.0, 5.0], False)
    nn.mse_loss(x, c).backward()
    assert grad(x).tolist() == [1.0, -3.0] and c.grad() is None


def test_same_variable_as_both_operands():
    x = Variable([1.0, 3.0], True)
    loss = nn.mse_loss(x, x)
    loss.backward()
    assert values(loss).tolist() == [0.0] and grad(x).tolist() == [0.0, 0.0]
    y = Variable([2.0, 4.0], True)
    nn.huber_loss(y, y).backward()  # the target's zero gradient adds to the prediction's
    assert grad(y).tolist() == [0.0, 0.0]


def test_detach_makes_an_unlinked_leaf():
    x = Variable([1.0, -1.0], True)
    y = nn.relu(x)
    d = y.detach()
    assert d.requires_grad() is False and d.grad() is None and d.data().tolist() == y.data().tolist()
    d.backward()
    assert x.grad() is None and y.grad() is None


def test_results_are_new_objects_on_the_graph():
    x = Variable([1.0], True)
    a, b = nn.relu(x), nn.relu(x)
    assert a is not b and a.data().tolist() == b.data().tolist()


def test_long_chain_is_swept_and_released():
    x = Variable([0.5], True)
    y = x
    for _ in range(200_000):
        y = nn.relu(y)
    y.backward()
    assert grad(x).tolist() == [1.0]
    del y  # the chain is freed in a loop, not by nested destructor calls
    assert x.data().tolist() == [0.5]


SENT = "dizidoda::nn::PyVariable is unsendable, but sent to another thread"


@pytest.mark.parametrize("use", [
    lambda v: v.data(),
    lambda v: v.backward(),
    lambda v: repr(v),
    lambda v: nn.relu(v),
    lambda v: nn.mse_loss(Variable([1.0, 2.0]), v),
])
def test_variables_are_bound_to_their_thread(use):
    v = Variable([1.0, 2.0], True)
    error = in_thread(lambda: use(v))["error"]
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert type(error).__name__ == "InternalFault" and str(error) == SENT
    assert v.grad() is None  # the foreign call touched nothing
    # a thread may use the variables it makes itself
    assert in_thread(lambda: nn.relu(Variable([-1.0, 3.0])).data().tolist())["value"] == [0.0, 3.0]


def test_variable_dropped_on_another_thread_is_reported_and_kept(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((type(u.exc_value), str(u.exc_value))))
    holder = [Variable([5.0])]
    in_thread(holder.clear)
    assert seen == [(RuntimeError, "dizidoda::nn::PyVariable is unsendable, but is being dropped on another thread")]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(bool(os.environ.get("DIZIDODA_SANITIZED")), reason="the sanitizer's quarantine holds freed memory")
def test_repeated_graphs_do_not_leak():
    x = Variable(np.linspace(-1, 1, 1000).tolist(), True)
    t = Variable(np.zeros(1000).tolist())

    def step():
        loss = nn.mse_loss(nn.tanh_act(nn.relu(x)), t)
        loss.backward()
        x.zero_grad()
        nn.softmax(Variable([[1.0, 2.0]], True)).backward()

    for _ in range(300):
        step()
    before = rss_bytes()
    for _ in range(3000):
        step()
    assert rss_bytes() - before < 8 << 20  # about 100 MB would be kept if graphs leaked


# ---- activations ----

ACTIVATIONS = [
    (nn.relu, torch.relu),
    (nn.sigmoid, torch.sigmoid),
    (nn.tanh_act, torch.tanh),
    (nn.softmax, lambda t: torch.softmax(t, dim=1)),
    (nn.log_softmax, lambda t: torch.log_softmax(t, dim=1)),
]


@pytest.mark.parametrize("ours, theirs", ACTIVATIONS)
def test_activations_match_torch_values_and_gradients(ours, theirs):
    rng = np.random.default_rng(5)
    data = rng.normal(scale=3.0, size=(4, 7))
    data[0, 0] = 0.0
    weights = rng.normal(size=(4, 7))
    x, tx = pair(data)
    y = ours(x)
    # mse against a target passes a non-uniform gradient into the activation
    target = weights + values(y)
    nn.mse_loss(y, Variable(target.tolist())).backward()
    ty = theirs(tx)
    torch.nn.functional.mse_loss(ty, torch.tensor(target)).backward()
    np.testing.assert_allclose(values(y), ty.detach().numpy(), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("op, data, expected", [
    (nn.relu, [-1.0, 0.0, 2.0, math.nan, -0.0], [0.0, 0.0, 2.0, 0.0, 0.0]),
    (nn.sigmoid, [-1000.0, 0.0, 1000.0], [0.0, 0.5, 1.0]),
    (nn.tanh_act, [800.0, -800.0, 710.0, 700.0, 0.0, math.inf, -math.inf], [1.0, -1.0, 1.0, 1.0, 0.0, 1.0, -1.0]),
    (nn.softmax, [[1000.0, 1000.0]], [[0.5, 0.5]]),
    (nn.log_softmax, [[1000.0, 1000.0]], [[-math.log(2), -math.log(2)]]),
    (nn.softmax, [[3.0], [-7.0]], [[1.0], [1.0]]),
    (nn.log_softmax, [[3.0], [-7.0]], [[0.0], [0.0]]),
    (nn.softmax, [[1.0, math.nan], [0.0, 0.0]], [[math.nan, math.nan], [0.5, 0.5]]),
])
def test_activation_values(op, data, expected):
    np.testing.assert_array_equal(values(op(Variable(data))), np.array(expected))


def test_relu_gradient_is_zero_at_and_below_zero():
    x = Variable([-1.0, 0.0, 2.0, math.nan], True)
    nn.relu(x).backward()
    assert grad(x).tolist() == [0.0, 0.0, 1.0, 0.0]


def test_tanh_keeps_its_relative_precision_at_every_input():
    xs = np.concatenate([10.0 ** np.random.default_rng(3).uniform(-300, math.log10(20.0), 600),
                         [5e-324, 2.0**-1022, 2.0**-54, 2.0**-40, 1e-6, 0.5, 1.0, 20.0]])
    xs = np.concatenate([xs, -xs])
    got = values(nn.tanh_act(Variable(xs.tolist())))
    with mpmath.workprec(113):
        want = np.array([float(mpmath.tanh(mpmath.mpf(x))) for x in xs])
    ulps = np.abs(got - want) / np.array([math.ulp(w) for w in want])
    assert ulps.max() <= 2.0, xs[ulps.argmax()]
    assert math.copysign(1.0, values(nn.tanh_act(Variable([-0.0])))[0]) == -1.0


@pytest.mark.parametrize("op", [nn.softmax, nn.log_softmax])
@pytest.mark.parametrize("shape", [[0, 3], [2, 0], [0, 0]])
def test_row_wise_activations_of_empty_inputs(op, shape):
    x = Variable(_native.Tensor([], shape=shape), True)
    y = op(x)
    assert y.shape() == shape
    y.backward()
    assert x.grad().shape() == shape


@pytest.mark.parametrize("op", [nn.softmax, nn.log_softmax])
@pytest.mark.parametrize("data, shape", [([1.0, 2.0, 3.0], "[3]"), ([[[1.0]]], "[1, 1, 1]"), (2.0, "[]")])
def test_row_wise_activations_need_two_axes(op, data, shape):
    with raises(RuntimeError, f"ShapeMismatch {{ expected: [0, 0], got: {shape} }}", whole=True):
        op(Variable(data))


def test_activation_argument_must_be_a_variable():
    with raises(TypeError, "argument 'x': "):
        nn.relu(_native.Tensor([1.0]))
    with pytest.raises(TypeError):
        nn.relu()


# ---- losses ----

def focal_reference(logits, targets, gamma, alpha):
    """The focal loss and its logits gradient written out with torch autograd."""
    x = torch.tensor(logits, dtype=torch.float64, requires_grad=True)
    t = torch.tensor(targets, dtype=torch.float64)
    p = torch.sigmoid(x)
    pt = (1 - p) * (1 - t) + p * t
    at = (1 - t) * (1 - alpha) + t * alpha
    w = torch.clamp(1 - pt, min=0) ** gamma
    loss = -(torch.log(pt + 1e-7) * (w * at)).sum() / x.numel()
    loss.backward()
    return loss.item(), x.grad.numpy()


LOSS_INPUTS = np.random.default_rng(11)
PRED = LOSS_INPUTS.uniform(0.05, 0.95, size=(3, 4))
TARGET = LOSS_INPUTS.uniform(-1.5, 1.5, size=(3, 4))
LABELS = (LOSS_INPUTS.uniform(size=(3, 4)) > 0.5).astype(float)


@pytest.mark.parametrize("name, ours, theirs, pred, target", [
    ("mse", nn.mse_loss, torch.nn.functional.mse_loss, TARGET * 2, TARGET),
    ("huber", nn.huber_loss, torch.nn.functional.huber_loss, TARGET * 3, TARGET),
    ("huber0.3", lambda p, t: nn.huber_loss(p, t, delta=0.3),
     lambda p, t: torch.nn.functional.huber_loss(p, t, delta=0.3), TARGET * 3, TARGET),
    ("bce", nn.bce_loss, torch.nn.functional.binary_cross_entropy, PRED, LABELS),
])
def test_losses_match_torch(name, ours, theirs, pred, target):
    p, tp = pair(pred)
    t, tt = pair(target)
    loss = ours(p, t)
    assert loss.shape() == [1] and loss.requires_grad() is True
    loss.backward()
    ref = theirs(tp, tt)
    ref.backward()
    np.testing.assert_allclose(values(loss)[0], ref.item(), rtol=1e-13)
    np.testing.assert_allclose(grad(p), tp.grad.numpy(), rtol=1e-12, atol=1e-16)
    if name == "mse":
        np.testing.assert_allclose(grad(t), tt.grad.numpy(), rtol=1e-12)
    else:  # only mse passes a gradient to its second operand
        assert grad(t).tolist() == np.zeros_like(target).tolist()


@pytest.mark.parametrize("gamma, alpha", [(2.0, 0.25), (0.0, 0.5), (1.5, 0.9)])
def test_focal_loss_matches_its_formula(gamma, alpha):
    logits = TARGET * 4
    x, t = Variable(logits.tolist(), True), Variable(LABELS.tolist(), True)
    loss = nn.focal_loss(x, t, gamma, alpha)
    loss.backward()
    value, g = focal_reference(logits, LABELS, gamma, alpha)
    np.testing.assert_allclose(values(loss)[0], value, rtol=1e-12)
    np.testing.assert_allclose(grad(x), g, rtol=1e-9, atol=1e-15)
    assert grad(t).tolist() == np.zeros_like(LABELS).tolist()


def test_cross_entropy_matches_torch():
    rng = np.random.default_rng(2)
    logits = rng.normal(scale=4.0, size=(6, 5))
    classes = [0, 4, 2, 2, 1, 3]
    x, tx = pair(logits)
    loss = nn.cross_entropy_loss(x, Variable([float(c) for c in classes]))
    loss.backward()
    ref = torch.nn.functional.cross_entropy(tx, torch.tensor(classes))
    ref.backward()
    np.testing.assert_allclose(values(loss)[0], ref.item(), rtol=1e-13)
    np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-12, atol=1e-16)


def test_mse_worked_example():
    p, t = Variable([1.0, 2.0, 3.0], True), Variable([1.0, 2.0, 5.0], True)
    loss = nn.mse_loss(p, t)
    loss.backward()
    assert values(loss).tolist() == [4 / 3]
    np.testing.assert_allclose(grad(p), [0.0, 0.0, -4 / 3], rtol=1e-15)
    np.testing.assert_allclose(grad(t), [0.0, 0.0, 4 / 3], rtol=1e-15)


@pytest.mark.parametrize("pred, target, delta, value, g", [
    ([1.0], [0.0], 1.0, 0.5, [1.0]),    # |d| == delta takes the quadratic branch
    ([3.0], [0.0], 1.0, 2.5, [1.0]),
    ([-3.0], [0.0], 1.0, 2.5, [-1.0]),
    ([0.5, -4.0], [0.0, 0.0], 2.0, (0.125 + 6.0) / 2, [0.25, -1.0]),
])
def test_huber_branches(pred, target, delta, value, g):
    p = Variable(pred, True)
    loss = nn.huber_loss(p, Variable(target), delta)
    loss.backward()
    assert values(loss).tolist() == [value] and grad(p).tolist() == g


def test_huber_default_delta_is_one():
    p, t = Variable([0.3, 2.0]), Variable([0.0, 0.0])
    assert values(nn.huber_loss(p, t)).tolist() == values(nn.huber_loss(p, t, 1.0)).tolist()


@pytest.mark.parametrize("pred, target, value", [
    ([0.0], [1.0], -math.log(1e-7)),
    ([1.0], [0.0], -math.log(1 - 0.9999999)),
    ([math.nan], [1.0], -math.log(1e-7)),
    ([0.5], [1.0], math.log(2)),
])
def test_bce_clamps_probabilities(pred, target, value):
    p = Variable(pred, True)
    loss = nn.bce_loss(p, Variable(target))
    loss.backward()
    assert values(loss)[0] == pytest.approx(value, rel=1e-12)
    assert np.isfinite(grad(p)).all()


def test_focal_worked_example():
    x = Variable([0.0], True)
    loss = nn.focal_loss(x, Variable([1.0]))
    loss.backward()
    assert values(loss)[0] == pytest.approx(0.0625 * -math.log(0.5000001), rel=1e-12)
    assert values(loss)[0] == pytest.approx(0.0433217, abs=1e-7)
    assert grad(x)[0] == pytest.approx(-0.0745717, abs=1e-7)


@pytest.mark.parametrize("targets, cls", [
    ([1.0], 1), ([1.7], 1), ([-3.0], 0), ([0.99], 0), ([math.nan], 0), ([[2.0]], 2), ([2.0, 0.0, 1.0], 2),
])
def test_cross_entropy_reads_classes_by_their_integer_part(targets, cls):
    logits = [[0.1, 0.7, -0.4]]
    x = Variable(logits, True)
    t = Variable(targets, True)
    loss = nn.cross_entropy_loss(x, t)
    loss.backward()
    ref = torch.nn.functional.cross_entropy(torch.tensor(logits, dtype=torch.float64), torch.tensor([cls]))
    assert values(loss)[0] == pytest.approx(ref.item(), rel=1e-14)
    # the targets' zero gradient takes the targets' own shape
    assert grad(t).tolist() == np.zeros(np.shape(targets)).tolist()


def test_cross_entropy_worked_example():
    x = Variable([[0.0, 0.0]], True)
    loss = nn.cross_entropy_loss(x, Variable([1.0]))
    loss.backward()
    assert values(loss)[0] == pytest.approx(math.log(2), rel=1e-15)
    assert grad(x).tolist() == [[0.5, -0.5]]


@pytest.mark.parametrize("logits, targets, text", [
    ([1.0, 2.0, 3.0, 4.0], [0.0], "ShapeMismatch { expected: [0, 0], got: [4] }"),
    ([[0.0, 1.0], [2.0, 3.0]], [1.0], "ShapeMismatch { expected: [2], got: [1] }"),
    ([[0.0, 1.0], [2.0, 3.0]], [[]], "ShapeMismatch { expected: [2], got: [1, 0] }"),
    ([[0.0, 1.0]], [2.0], "IndexOutOfBounds { index: 2, len: 2 }"),
    ([[0.0, 1.0], [2.0, 3.0]], [1.0, 5.5], "IndexOutOfBounds { index: 5, len: 2 }"),
    ([[], []], [0.0, 0.0], "IndexOutOfBounds { index: 0, len: 0 }"),
])
def test_cross_entropy_errors(logits, targets, text):
    x = Variable(_native.Tensor([], shape=[2, 0])) if logits == [[], []] else Variable(logits)
    with raises(RuntimeError, text, whole=True):
        nn.cross_entropy_loss(x, Variable(targets))


@pytest.mark.parametrize("loss", [nn.mse_loss, nn.bce_loss, nn.huber_loss, nn.focal_loss])
@pytest.mark.parametrize("pred, target, text", [
    ([1.0, 2.0, 3.0], [[1.0], [2.0], [3.0]], "ShapeMismatch { expected: [3, 1], got: [3] }"),
    ([1.0, 2.0], [1.0, 2.0, 3.0], "ShapeMismatch { expected: [3], got: [2] }"),
])
def test_losses_need_equal_shapes(loss, pred, target, text):
    with raises(RuntimeError, text, whole=True):
        loss(Variable(pred), Variable(target))


@pytest.mark.parametrize("loss", [nn.mse_loss, nn.bce_loss, nn.huber_loss, nn.focal_loss])
def test_losses_of_empty_operands_are_nan(loss):
    p = Variable([], True)
    value = loss(p, Variable([]))
    assert math.isnan(values(value)[0])
    value.backward()
    assert p.grad().shape() == [0]


@pytest.mark.parametrize("call, message", [
    (lambda: nn.huber_loss(Variable([1.0]), Variable([1.0]), None), "argument 'delta': "),
    (lambda: nn.focal_loss(Variable([1.0]), Variable([1.0]), alpha="x"), "argument 'alpha': "),
    (lambda: nn.mse_loss(Variable([1.0]), [1.0]), "argument 'target': "),
    (lambda: nn.cross_entropy_loss(logits=Variable([[1.0]]), targets=2), "argument 'targets': "),
])
def test_loss_argument_errors(call, message):
    with raises(TypeError, message):
        call()


def test_keyword_arguments_and_int_parameters():
    p, t = Variable([0.0, 3.0]), Variable([0.0, 0.0])
    assert values(nn.huber_loss(target=t, pred=p, delta=2)).tolist() == [(3 - 1) * 2 / 2]
    assert values(nn.focal_loss(p, t, gamma=0, alpha=1)).tolist() == [0.0]


# ---- causal mask ----

@pytest.mark.parametrize("n, rows", [
    (0, []),
    (1, [[1.0]]),
    (3, [[1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [1.0, 1.0, 1.0]]),
])
def test_causal_mask(n, rows):
    m = nn.py_causal_mask(n)
    assert m.shape() == [n, n] and m.requires_grad() is False and m.grad() is None
    assert m.data().tolist() == rows


def test_causal_mask_refuses_a_negative_length():
    with pytest.raises(OverflowError):
        nn.py_causal_mask(-1)
