"""The stateless layer classes, Dropout and the Sequential container of `nn`."""
import threading

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import grad, values

nn = _native.nn
Variable = nn.Variable
CONSUMED = "layer consumed by Sequential"
UNSUPPORTED = "unsupported layer type for Sequential"


def draws(seed, n, skip=0):
    """The layer's generator stream: one uniform in [0, 1) per element."""
    return np.array(_native.random.Rng(seed).uniform([skip + n]).tolist())[skip:]


# ---- ReLU, Sigmoid, Tanh, Flatten ----

@pytest.mark.parametrize("cls, fn", [(nn.ReLU, nn.relu), (nn.Sigmoid, nn.sigmoid), (nn.Tanh, nn.tanh_act)])
def test_activation_layers_apply_their_function(cls, fn):
    data = [[-1.0, 0.0, 2.0], [0.5, -3.0, 40.0]]
    x1, x2 = Variable(data, True), Variable(data, True)
    layer = cls()
    y = layer.forward(x1)
    np.testing.assert_array_equal(values(y), values(fn(x2)))
    y.backward()
    fn(x2).backward()
    np.testing.assert_array_equal(grad(x1), grad(x2))
    assert layer.parameters() == [] and layer.train() is None and layer.eval() is None


@pytest.mark.parametrize("cls", [nn.ReLU, nn.Sigmoid, nn.Tanh, nn.Flatten])
def test_stateless_classes_take_no_arguments_and_are_not_thread_bound(cls):
    with raises(TypeError):
        cls(1)
    layer = cls()
    out = []
    thread = threading.Thread(target=lambda: out.append(layer.forward(Variable([[1.0, -2.0]])).shape()))
    thread.start()
    thread.join()
    assert out == [[1, 2]]


# ---- Dropout ----

@pytest.mark.parametrize("p", [0.5, 0.2, 0.0, 1.0, 1.5, -0.5])
@pytest.mark.parametrize("seed", [None, 7])
def test_dropout_keeps_an_element_when_its_draw_is_at_least_p(p, seed):
    n = 1000
    data = np.random.default_rng(2).normal(size=(4, n // 4))
    layer = nn.Dropout(p) if seed is None else nn.Dropout(p, seed)
    u = draws(42 if seed is None else seed, 2 * n)
    for call in range(2):  # the second pass continues the same stream
        x = Variable(data.tolist(), True)
        y = layer.forward(x)
        kept = (u[call * n:(call + 1) * n] >= p).reshape(data.shape)
        scale = np.float64(1.0) / (np.float64(1.0) - p) if p != 1.0 else np.inf  # unused when p = 1: all drop
        expected = np.where(kept, data * scale, 0.0)
        np.testing.assert_array_equal(values(y), expected)
        y.backward()
        np.testing.assert_array_equal(grad(x), np.where(kept, scale, 0.0))


def test_dropout_in_eval_returns_the_input_node_and_draws_nothing():
    layer = nn.Dropout(0.5, 3)
    x = Variable([[1.0, 2.0, 3.0]])
    layer.eval()
    y = layer.forward(x)
    assert not y.requires_grad() and values(y).tolist() == [[1.0, 2.0, 3.0]]  # x's own node, no new one
    layer.train()
    kept = draws(3, 3) >= 0.5
    np.testing.assert_array_equal(values(layer.forward(x))[0], np.where(kept, [2.0, 4.0, 6.0], 0.0))
    # p = 0 in training still makes a node of its own
    assert nn.Dropout(0.0).forward(x).requires_grad()


def test_dropout_drops_nan_and_infinity_too():
    y = values(nn.Dropout(2.0).forward(Variable([[np.nan, np.inf, -np.inf]])))
    assert y.tolist() == [[0.0, 0.0, 0.0]]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: nn.Dropout("a"), TypeError, "argument 'p': "),
    (lambda: nn.Dropout(0.5, -1), OverflowError, None),
    (lambda: nn.Dropout(0.5, 1.5), TypeError, "argument 'seed': "),
    (lambda: nn.Dropout(0.5).forward([[1.0]]), TypeError, "argument 'x': "),
    (lambda: nn.Sequential((nn.ReLU(),)), TypeError,
     "argument 'layers': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: nn.Sequential().forward(1.0), TypeError, "argument 'x': "),
])
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


# ---- Sequential ----

def test_sequential_equals_the_layers_applied_by_hand():
    data = np.random.default_rng(5).normal(size=(4, 3))
    a1, a2 = nn.Linear(3, 5, seed=1), nn.Linear(5, 2, seed=2)
    b1, b2 = nn.Linear(3, 5, seed=1), nn.Linear(5, 2, seed=2)
    seq = nn.Sequential([a1, nn.ReLU(), a2])
    x1, x2 = Variable(data.tolist(), True), Variable(data.tolist(), True)
    y1 = seq.forward(x1)
    y2 = b2.forward(nn.ReLU().forward(b1.forward(x2)))
    np.testing.assert_array_equal(values(y1), values(y2))
    y1.backward()
    y2.backward()
    np.testing.assert_array_equal(grad(x1), grad(x2))
    params = seq.parameters()
    assert len(params) == 4
    for p, q in zip(params, b1.parameters() + b2.parameters()):
        np.testing.assert_array_equal(values(p), values(q))
        np.testing.assert_array_equal(grad(p), grad(q))


@pytest.mark.parametrize("args", [(), (None,), ([],)])
def test_empty_sequential_hands_back_the_input_node(args):
    seq = nn.Sequential(*args)
    assert len(seq) == 0 and repr(seq) == "Sequential(0 layers)" and seq.parameters() == []
    x = Variable([[1.0, 2.0]])
    y = seq.forward(x)
    assert y is not x and not y.requires_grad()  # the same node: no operation was recorded


def test_sequential_length_repr_and_stateless_reuse():
    relu = nn.ReLU()
    seq = nn.Sequential([relu, nn.Flatten(), relu, nn.Linear(4, 2, False)])
    assert len(seq) == 4 and repr(seq) == "Sequential(4 layers)"
    assert len(seq.parameters()) == 1
    assert values(relu.forward(Variable([[-1.0, 1.0]]))).tolist() == [[0.0, 1.0]]
    assert len(nn.Sequential([relu])) == 1 and repr(nn.Sequential([relu])) == "Sequential(1 layers)"


def test_sequential_train_and_eval_reach_its_layers():
    seq = nn.Sequential([nn.Dropout(0.5, 1), nn.BatchNorm1d(2)])
    x = Variable([[1.0, 2.0], [3.0, 5.0]])
    assert seq.eval() is None
    np.testing.assert_allclose(values(seq.forward(x)), values(x) / np.sqrt(1 + 1e-5), rtol=1e-15)
    assert seq.train() is None
    np.testing.assert_allclose(np.abs(values(seq.forward(x))), 1.0, rtol=1e-4)  # batch statistics again


def test_sequential_passes_on_the_first_layer_error():
    seq = nn.Sequential([nn.Linear(3, 2), nn.Linear(5, 1), nn.Flatten()])
    with raises(RuntimeError, "ShapeMismatch { expected: [0, 5], got: [1, 2] }", whole=True):
        seq.forward(Variable([[1.0, 2.0, 3.0]]))


def _used_linear():
    lin = nn.Linear(2, 2)
    nn.Sequential([lin])
    return lin


# Each case: the list (built from fresh objects), the error, and which items are left consumed.
CONSUMING = [
    (lambda lin, other: [lin, nn.ReLU(), other], None, None, [True, False, True]),
    (lambda lin, other: [lin, nn.MaxPool1d(2)], TypeError, UNSUPPORTED, [False, False]),
    (lambda lin, other: [lin, nn.AvgPool2d(2, 2)], TypeError, UNSUPPORTED, [False, False]),
    (lambda lin, other: [lin, lin], RuntimeError, CONSUMED, [False, False]),
    (lambda lin, other: [lin, _used_linear()], RuntimeError, CONSUMED, [False, True]),
    (lambda lin, other: [other, lin, 3], TypeError, UNSUPPORTED, [False, False, False]),
    (lambda lin, other: [lin, nn.Sequential()], TypeError, UNSUPPORTED, [False, False]),
    (lambda lin, other: [lin, Variable([1.0])], TypeError, UNSUPPORTED, [False, False]),
    (lambda lin, other: [nn.Conv2d(1, 1, 1, 1), nn.BatchNorm2d(1), nn.Dropout(0.1), nn.Embedding(3, 2),
                         nn.LayerNorm(2), nn.Conv1d(1, 1, 1), nn.Conv3d(1, 1, 1, 1, 1), nn.BatchNorm1d(2), nn.Tanh(),
                         nn.Sigmoid()], None, None, [True] * 8 + [False] * 2),
]


def is_consumed(layer):
    try:
        layer.forward(Variable([[[[[1.0]]]]]))
    except RuntimeError as e:
        return str(e) == CONSUMED
    except (TypeError, AttributeError):
        return False
    return False


@pytest.mark.parametrize("build, exc, text, consumed", CONSUMING)
def test_sequential_takes_layers_only_from_a_valid_list(build, exc, text, consumed):
    items = build(nn.Linear(2, 2), nn.Linear(2, 2))
    if exc is None:
        assert len(nn.Sequential(items)) == len(items)
    else:
        with raises(exc, text, whole=True):
            nn.Sequential(items)
    assert [is_consumed(item) for item in items] == consumed


def test_consumed_layer_keeps_its_other_methods():
    drop, norm = nn.Dropout(0.5), nn.BatchNorm2d(3)
    assert len(norm.parameters()) == 2
    nn.Sequential([drop, norm])
    for layer in (drop, norm):
        assert layer.parameters() == [] and layer.train() is None and layer.eval() is None
        with raises(RuntimeError, CONSUMED, whole=True):
            layer.forward(Variable([[1.0]]))
