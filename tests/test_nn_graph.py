"""The graph layer classes of `nn` (GCNConv, SAGEConv, GATConv), against torch compositions."""
import math

import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import _native
from helpers import grad, tensor, values

nn = _native.nn
Variable = nn.Variable


def drawn(seed, n, skip=0):
    return np.array(_native.random.Rng(seed).uniform([skip + n]).tolist())[skip:]


def t(a, grad=False):
    return torch.tensor(np.asarray(a, dtype=float), dtype=torch.float64, requires_grad=grad)


def torch_gcn(x, adj, w, b):
    a_hat = adj + torch.eye(adj.shape[0], dtype=torch.float64)
    deg = a_hat.sum(1)
    dinv = torch.where(deg > 0, deg.clamp(min=1e-300).rsqrt(), torch.zeros_like(deg))
    out = (dinv[:, None] * a_hat * dinv[None, :]) @ x @ w
    return out if b is None else out + b


def torch_sage(x, adj, w, b):
    s = adj.sum(1, keepdim=True)
    m = torch.where(s > 0, adj / torch.where(s > 0, s, torch.ones_like(s)), adj)
    out = torch.cat([x, m @ x], 1) @ w
    return out if b is None else out + b


def torch_gat(x, adj, w, al, ar):
    h = x @ w
    s = (h @ al)[:, None] + (h @ ar)[None, :]
    mask = (adj > 0) | torch.eye(adj.shape[0], dtype=torch.bool)
    e = torch.where(mask, torch.nn.functional.leaky_relu(s, 0.2), torch.full_like(s, -math.inf))
    return torch.softmax(e, 1) @ h


GRAPHS = {
    "random": lambda rng, n: (rng.random((n, n)) < 0.4) * rng.uniform(0.5, 2.0, (n, n)),
    "no edges": lambda rng, n: np.zeros((n, n)),
    "row sums to -1": lambda rng, n: np.vstack([-np.eye(n)[1], np.ones((n - 1, n))]),
    "half-weight edges": lambda rng, n: (rng.random((n, n)) < 0.5) * 0.5,
    "negative entries": lambda rng, n: rng.normal(size=(n, n)),
}

LAYERS = [
    # class, constructor arguments, torch composition, whether it has a bias
    (nn.GCNConv, (3, 4), torch_gcn, True),
    (nn.GCNConv, (3, 2, False), torch_gcn, False),
    (nn.SAGEConv, (3, 4), torch_sage, True),
    (nn.SAGEConv, (3, 2, False), torch_sage, False),
    (nn.GATConv, (3, 4), torch_gat, False),
]


@pytest.mark.parametrize("cls, args, composition, has_bias", LAYERS)
@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("n", [5, 24])  # 24 nodes: the [n, n] product's backward keeps a copy, not a transpose
def test_outputs_and_gradients_match_torch(cls, args, composition, has_bias, graph, n):
    rng = np.random.default_rng(len(graph))
    adj = GRAPHS[graph](rng, n)
    data = rng.normal(size=(n, 3))
    layer = cls(*args, seed=3)
    params = layer.parameters()
    x = Variable(data.tolist(), True)
    out = layer.forward(x, tensor(adj))
    target = rng.normal(size=out.shape())
    nn.mse_loss(out, Variable(target.tolist())).backward()

    tx = t(data, True)
    tp = [t(values(p), True) for p in params]
    if cls is nn.GATConv:
        expected = composition(tx, t(adj), *tp)
    else:
        expected = composition(tx, t(adj), tp[0], tp[1] if has_bias else None)
    torch.nn.functional.mse_loss(expected, t(target)).backward()
    np.testing.assert_allclose(values(out), expected.detach().numpy(), rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(grad(x), tx.grad.numpy(), rtol=1e-10, atol=1e-13)
    for p, q in zip(params, tp):
        np.testing.assert_allclose(grad(p), q.grad.numpy(), rtol=1e-10, atol=1e-13)


def test_edge_rows_behave_as_their_degree_says():
    x = np.arange(12.0).reshape(3, 4)
    # node 0 has weights summing to -1 (GCN degree 0), node 2 no neighbours
    adj = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    gcn = nn.GCNConv(4, 2, seed=1)
    out = values(gcn.forward(Variable(x.tolist()), tensor(adj)))
    assert out[0].tolist() == [0.0, 0.0] and np.all(out[1:] != 0.0)
    sage = nn.SAGEConv(4, 2, False, seed=1)
    w = values(sage.parameters()[0])
    out = values(sage.forward(Variable(x.tolist()), tensor(np.array([[0, 2, 2], [0, 0, 0], [1, 0, 0.0]]))))
    np.testing.assert_allclose(out[0], np.concatenate([x[0], 0.5 * x[1] + 0.5 * x[2]]) @ w, rtol=1e-14)
    np.testing.assert_allclose(out[1], x[1] @ w[:4], rtol=1e-14)
    gat = nn.GATConv(4, 2, seed=1)
    out = values(gat.forward(Variable(x.tolist()), tensor(adj)))
    np.testing.assert_allclose(out[2], x[2] @ values(gat.parameters()[0]), rtol=1e-14)


@pytest.mark.parametrize("k", [-200, 20, 40, 200])
def test_gat_coefficients_do_not_depend_on_the_scores_size(k):
    # features of size 2^k give scores of size 2^k: pairs without an edge stay
    # out of the softmax, and the isolated node 3 keeps its own row
    rng = np.random.default_rng(7)
    n = 12
    adj = (rng.random((n, n)) < 0.3) * 1.0
    adj[3] = adj[:, 3] = 0.0
    data = rng.normal(size=(n, 5)) * 2.0**k
    layer = nn.GATConv(5, 4, seed=3)
    out = values(layer.forward(Variable(data.tolist()), tensor(adj)))
    expected = torch_gat(t(data), t(adj), *[t(values(p)) for p in layer.parameters()]).numpy()
    np.testing.assert_allclose(out, expected, rtol=1e-14, atol=1e-15 * np.abs(expected).max())
    np.testing.assert_allclose(out[3], data[3] @ values(layer.parameters()[0]), rtol=1e-14)


def test_gat_attention_vectors_train():
    rng = np.random.default_rng(0)
    layer = nn.GATConv(3, 2, seed=5)
    out = layer.forward(Variable(rng.normal(size=(4, 3)).tolist()), tensor(np.ones((4, 4))))
    nn.mse_loss(out, Variable(rng.normal(size=(4, 2)).tolist())).backward()
    weight, left, right = layer.parameters()
    for p in (weight, left, right):
        assert p.grad() is not None and np.any(grad(p) != 0.0)


@pytest.mark.parametrize("cls, args, shapes, bound", [
    (nn.GCNConv, (3, 4), [[3, 4], [4]], math.sqrt(6 / 4)),
    (nn.SAGEConv, (4, 8), [[8, 8], [8]], math.sqrt(6 / 8)),
    (nn.SAGEConv, (4, 8, False), [[8, 8]], math.sqrt(6 / 8)),
    (nn.GATConv, (3, 5), [[3, 5], [5], [5]], math.sqrt(6 / 5)),
])
@pytest.mark.parametrize("seed", [42, 9])
def test_parameters_are_the_seeded_kaiming_draws(cls, args, shapes, bound, seed):
    params = (cls(*args) if seed == 42 else cls(*args, seed=seed)).parameters()
    assert [p.shape() for p in params] == shapes and all(p.requires_grad() for p in params)
    n = int(np.prod(shapes[0]))
    np.testing.assert_array_equal(values(params[0]).reshape(-1), (drawn(seed, n) * 2.0) * bound - bound)
    if cls is nn.GATConv:
        k = shapes[1][0]
        root6 = math.sqrt(6.0)
        np.testing.assert_array_equal(values(params[1]), (drawn(seed, k, n) * 2.0) * root6 - root6)
        np.testing.assert_array_equal(values(params[2]), (drawn(seed, k, n + k) * 2.0) * root6 - root6)
    elif len(shapes) == 2:
        assert values(params[1]).tolist() == [0.0] * shapes[1][0]
    assert repr(cls(*args)) == cls.__name__ + "(...)"


@pytest.mark.parametrize("cls", [nn.GCNConv, nn.SAGEConv, nn.GATConv])
@pytest.mark.parametrize("x, adj, exc, text", [
    (np.zeros((5, 3)), np.zeros((4, 4)), RuntimeError, "ShapeMismatch { expected: [5, 5], got: [4, 4] }"),
    (np.zeros((3, 3)), np.zeros((3, 2)), RuntimeError, "ShapeMismatch { expected: [3, 3], got: [3, 2] }"),
    (np.zeros(4), np.zeros((4, 4)), RuntimeError, "ShapeMismatch { expected: [0, 0], got: [4] }"),
    (np.zeros((3, 2)), np.zeros((3, 3)), RuntimeError, "ShapeMismatch { expected: [0, 3], got: [3, 2] }"),
    (np.zeros((3, 3)), np.zeros(9), RuntimeError, "ShapeMismatch { expected: [3, 3], got: [9] }"),
])
def test_shape_errors(cls, x, adj, exc, text):
    with raises(exc, text, whole=True):
        cls(3, 2).forward(Variable(x.tolist()), tensor(adj))


@pytest.mark.parametrize("dtype", ["i64", "f32", "i32"])
def test_adjacency_must_be_f64(dtype):
    adj = _native.Tensor([[0, 1], [1, 0]], dtype=dtype)
    with raises(TypeError, f"expected dtype 'f64', got '{dtype}'", whole=True):
        nn.GCNConv(2, 2).forward(Variable([[1.0, 2.0], [3.0, 4.0]]), adj)


@pytest.mark.parametrize("call, text", [
    (lambda: nn.GCNConv(2, 2, None), "argument 'bias': "),
    (lambda: nn.SAGEConv(2, 2, 1), "argument 'bias': "),
    (lambda: nn.GATConv(2, 2, seed=None), "argument 'seed': "),
    (lambda: nn.GATConv(2, 2).forward([[1.0, 2.0]], tensor(np.zeros((1, 1)))), "argument 'x': "),
    (lambda: nn.GATConv(2, 2).forward(Variable([[1.0, 2.0]]), [[0.0]]), "argument 'edge_index': "),
])
def test_argument_errors(call, text):
    with raises(TypeError, text):
        call()


def test_graph_layers_are_not_accepted_by_sequential():
    for layer in (nn.GCNConv(2, 2), nn.GATConv(2, 2), nn.SAGEConv(2, 2)):
        with raises(TypeError, "unsupported layer type for Sequential", whole=True):
            nn.Sequential([layer])


@pytest.mark.parametrize("cls", [nn.GCNConv, nn.SAGEConv, nn.GATConv])
@pytest.mark.parametrize("in_features, out_features, n", [(0, 0, 3), (2, 0, 3), (0, 2, 3), (2, 2, 0)])
def test_zero_sizes_give_empty_results_and_gradients(cls, in_features, out_features, n):
    x = Variable(_native.Tensor([1.0] * (n * in_features), shape=[n, in_features]), True)
    out = cls(in_features, out_features).forward(x, _native.Tensor([0.0] * (n * n), shape=[n, n]))
    assert out.shape() == [n, out_features]
    out.backward()
    assert x.grad().shape() == [n, in_features]
    if in_features == 0:  # nothing to transform: every output is zero
        assert values(out).tolist() == np.zeros((n, out_features)).tolist()
