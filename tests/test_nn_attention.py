"""The attention and transformer layer classes of `nn` against torch f64 modules with copied weights:
outputs and the gradients of the input and of every parameter."""
import math

import numpy as np
import pytest
import torch

from conftest import raises
from dizidoda import _native
from helpers import grad, invalid_debug, values

nn = _native.nn
Variable = nn.Variable
F = torch.nn.functional


def set_params(layer, rng):
    """Gives every parameter random values (norm scales near 1) by one SGD step on its squared
    distance to them, so biases and norm shifts take part in the comparison."""
    for p in layer.parameters():
        a = values(p)
        a = a + rng.normal(size=a.shape) * (0.3 if a.ndim == 1 else 0.0)
        p.zero_grad()
        nn.mse_loss(p, Variable(a.tolist(), False)).backward()
        nn.SGD([p], a.size / 2).step()
        p.zero_grad()
        np.testing.assert_allclose(values(p), a, rtol=1e-14, atol=1e-14)


def torch_leaves(layer):
    return [torch.tensor(values(p), requires_grad=True) for p in layer.parameters()]


def run(layer, data, target):
    """Forward, then backward of an mse loss: our output and the gradients of x and of every parameter."""
    x = Variable(data.tolist(), True)
    y = layer.forward(x)
    nn.mse_loss(y, Variable(target.tolist(), False)).backward()
    return values(y), [grad(x)] + [grad(p) for p in layer.parameters()]


def check(ours, out, tx, param_grads):
    """Our output and gradients against torch's output, input gradient and parameter gradients."""
    got_out, got_grads = ours
    np.testing.assert_allclose(got_out, out.detach().numpy(), rtol=1e-11, atol=1e-13)
    want = [tx.grad] + list(param_grads)
    assert len(got_grads) == len(want)
    for g, w in zip(got_grads, want):
        np.testing.assert_allclose(g, w.numpy().reshape(g.shape), rtol=1e-9, atol=1e-12)


def attention(x, params, heads, kv_heads, t, d):
    """Self-attention composed from torch operations; key/value heads repeated per group."""
    wq, bq, wk, bk, wv, bv, wo, bo = params
    b, hd = x.shape[0], d // heads
    xf = x.reshape(b, t, d)

    def split(w, bias, n):
        return F.linear(xf, w, bias).view(b, t, n, hd).transpose(1, 2)

    q = split(wq, bq, heads)
    k = split(wk, bk, kv_heads).repeat_interleave(heads // kv_heads, dim=1)
    v = split(wv, bv, kv_heads).repeat_interleave(heads // kv_heads, dim=1)
    weights = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1)
    a = (weights @ v).transpose(1, 2).reshape(b, t, d)
    return F.linear(a, wo, bo).reshape(b, t * d)


def torch_mha(leaves, d, heads):
    """torch's MultiheadAttention holding our weights (q, k, v stacked into in_proj)."""
    mha = torch.nn.MultiheadAttention(d, heads, batch_first=True, dtype=torch.float64)
    wq, bq, wk, bk, wv, bv, wo, bo = leaves
    with torch.no_grad():
        mha.in_proj_weight.copy_(torch.cat([wq, wk, wv]))
        mha.in_proj_bias.copy_(torch.cat([bq, bk, bv]))
        mha.out_proj.weight.copy_(wo)
        mha.out_proj.bias.copy_(bo)
    return mha


def mha_grads(mha, d):
    w, b = mha.in_proj_weight.grad, mha.in_proj_bias.grad
    return [w[:d], b[:d], w[d:2 * d], b[d:2 * d], w[2 * d:], b[2 * d:], mha.out_proj.weight.grad,
            mha.out_proj.bias.grad]


# ---- the four attention layers ----

SIZES = [  # batch, seq_len, d_model, heads
    (2, 5, 8, 2),
    (3, 4, 12, 4),
    (1, 1, 6, 3),
    (2, 19, 4, 2),  # more query rows than one tile
]


@pytest.mark.parametrize("b, t, d, h", SIZES)
def test_multi_head_attention_matches_torch(b, t, d, h):
    layer = nn.MultiHeadAttention(d, h, t, seed=b + t)
    rng = np.random.default_rng(d)
    set_params(layer, rng)
    data, target = rng.normal(size=(b, t * d)), rng.normal(size=(b, t * d))
    ours = run(layer, data, target)
    leaves = torch_leaves(layer)
    mha = torch_mha(leaves, d, h)
    tx = torch.tensor(data, requires_grad=True)
    xs = tx.view(b, t, d)
    out = mha(xs, xs, xs, need_weights=False)[0].reshape(b, t * d)
    F.mse_loss(out, torch.tensor(target)).backward()
    check(ours, out, tx, mha_grads(mha, d))


VARIANTS = [
    # name, constructor, heads, kv_heads
    ("mqa", lambda d, h, t: nn.MultiQueryAttention(d, h, t, seed=3), 4, 1),
    ("gqa-2", lambda d, h, t: nn.GroupedQueryAttention(d, h, 2, t, seed=4), 4, 2),
    ("gqa-1", lambda d, h, t: nn.GroupedQueryAttention(d, h, 1, t, seed=5), 4, 1),
    ("gqa-4", lambda d, h, t: nn.GroupedQueryAttention(d, h, 4, t, seed=6), 4, 4),
    ("flash", lambda d, h, t: nn.FlashAttention(d, h, t, 2, seed=7), 4, 4),
]


@pytest.mark.parametrize("name, make, h, kv", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_variants_match_composed_torch_attention(name, make, h, kv):
    b, t, d = 2, 5, 8
    layer = make(d, h, t)
    hd = d // h
    assert [p.shape() for p in layer.parameters()] == [
        [d, d], [d], [kv * hd, d], [kv * hd], [kv * hd, d], [kv * hd], [d, d], [d]]
    rng = np.random.default_rng(kv)
    set_params(layer, rng)
    data, target = rng.normal(size=(b, t * d)), rng.normal(size=(b, t * d))
    ours = run(layer, data, target)
    leaves = torch_leaves(layer)
    tx = torch.tensor(data, requires_grad=True)
    out = attention(tx, leaves, h, kv, t, d)
    F.mse_loss(out, torch.tensor(target)).backward()
    check(ours, out, tx, [leaf.grad for leaf in leaves])


@pytest.mark.parametrize("block", [1, 3, 4, 7, 6])
def test_flash_equals_multi_head_attention_for_any_block_size(block):
    b, t, d, h = 2, 6, 8, 2
    rng = np.random.default_rng(block)
    data, target = rng.normal(size=(b, t * d)) * 3, rng.normal(size=(b, t * d))
    flash, mha = nn.FlashAttention(d, h, t, block, seed=9), nn.MultiHeadAttention(d, h, t, seed=9)
    out_f, grads_f = run(flash, data, target)
    out_m, grads_m = run(mha, data, target)
    np.testing.assert_allclose(out_f, out_m, rtol=1e-13, atol=1e-14)
    for gf, gm in zip(grads_f, grads_m):
        np.testing.assert_allclose(gf, gm, rtol=1e-11, atol=1e-14)


def test_attention_rows_are_independent_and_unmasked_and_scores_stay_finite():
    t, d = 4, 4
    layer = nn.MultiHeadAttention(d, 1, t, seed=1)
    rng = np.random.default_rng(1)
    data = rng.normal(size=(2, t * d)) * 400  # scores far beyond exp's range
    out = values(layer.forward(Variable(data.tolist())))
    assert np.isfinite(out).all()
    changed = data.copy()
    changed[1, -d:] += 1.0  # the last position of the second sequence
    out2 = values(layer.forward(Variable(changed.tolist())))
    np.testing.assert_array_equal(out2[0], out[0])
    assert not np.array_equal(out2[1, :d], out[1, :d])  # the first position sees the last


def test_seq_len_one_is_the_value_and_output_projections():
    d = 6
    layer = nn.MultiHeadAttention(d, 2, 1, seed=2)
    x = np.random.default_rng(2).normal(size=(3, d))
    wq, bq, wk, bk, wv, bv, wo, bo = [values(p) for p in layer.parameters()]
    want = (x @ wv.T + bv) @ wo.T + bo
    np.testing.assert_allclose(values(layer.forward(Variable(x.tolist()))), want, rtol=1e-13, atol=1e-14)


def dense(x, w, b):
    """x w^T + b with every sum taken in ascending index order, then the bias added."""
    out = []
    for row in x:
        sums = []
        for wc, bc in zip(w, b):
            acc = 0.0
            for xv, wv in zip(row, wc):
                acc = acc + xv * wv
            sums.append(acc + bc)
        out.append(sums)
    return out


def exp(v):
    """The tensor core's exponential, whose bits the attention weights use."""
    return _native.Tensor([float(v)]).exp().tolist()[0]


def row_weights(scores):
    m = -math.inf
    for v in scores:
        if m < v:  # NaN never replaces it
            m = v
    e = [exp(v - m) for v in scores]
    total = 0.0
    for v in e:
        total = total + v
    return [v / total for v in e] if total > 0 else e


def dot(a, b):
    acc = 0.0
    for x, y in zip(a, b):
        acc = acc + x * y
    return acc


def reference(layer, x, heads, kv_heads, t, d, block=None):
    """The layer's forward in plain Python floats, in the order of operations the layer fixes."""
    wq, bq, wk, bk, wv, bv, wo, bo = [values(p).tolist() for p in layer.parameters()]
    hd, group, s = d // heads, heads // kv_heads, 1.0 / math.sqrt(d // heads)
    flat = [list(r) for r in np.asarray(x).reshape(-1, d)]
    q, k, v = dense(flat, wq, bq), dense(flat, wk, bk), dense(flat, wv, bv)
    out = [[0.0] * d for _ in flat]
    for b0 in range(0, len(flat), t):
        for h in range(heads):
            g = h // group
            qs = [q[b0 + i][h * hd:(h + 1) * hd] for i in range(t)]
            ks = [k[b0 + j][g * hd:(g + 1) * hd] for j in range(t)]
            vs = [v[b0 + j][g * hd:(g + 1) * hd] for j in range(t)]
            for i in range(t):
                if block is None:
                    w = row_weights([dot(qs[i], ks[j]) * s for j in range(t)])
                    row = [0.0] * hd
                    for e in range(hd):
                        for j in range(t):
                            row[e] = row[e] + w[j] * vs[j][e]
                else:
                    m, total, acc = -math.inf, 0.0, [0.0] * hd
                    for j0 in range(0, t, block):
                        sc = [dot(qs[i], ks[j]) * s for j in range(j0, min(t, j0 + block))]
                        bm = -math.inf
                        for val in sc:
                            if bm < val:
                                bm = val
                        m_new = bm if m < bm else m
                        c = exp(m - m_new)
                        total, acc = total * c, [a * c for a in acc]
                        for jj, val in enumerate(sc):
                            p = exp(val - m_new)
                            total = total + p
                            acc = [a + p * vv for a, vv in zip(acc, vs[j0 + jj])]
                        m = m_new
                    row = [a / total for a in acc] if total > 0 else [0.0] * hd
                out[b0 + i][h * hd:(h + 1) * hd] = row
    return np.array(dense(out, wo, bo)).reshape(np.asarray(x).shape)


@pytest.mark.parametrize("make, heads, kv, t, block", [
    (lambda: nn.MultiHeadAttention(6, 3, 4, seed=21), 3, 3, 4, None),
    (lambda: nn.GroupedQueryAttention(6, 3, 1, 4, seed=22), 3, 1, 4, None),
    (lambda: nn.MultiQueryAttention(4, 2, 4, seed=23), 2, 1, 4, None),
    (lambda: nn.FlashAttention(6, 3, 4, 3, seed=24), 3, 3, 4, 3),
    (lambda: nn.FlashAttention(4, 1, 4, 1, seed=25), 1, 1, 4, 1),
    # several tiles of query rows, and a shorter last key block
    (lambda: nn.MultiHeadAttention(4, 2, 37, seed=27), 2, 2, 37, None),
    (lambda: nn.FlashAttention(4, 2, 37, 8, seed=26), 2, 2, 37, 8),
])
def test_forward_values_are_bit_for_bit_the_fixed_order_of_operations(make, heads, kv, t, block):
    layer = make()
    d = layer.parameters()[0].shape()[0]
    rng = np.random.default_rng(heads + kv)
    set_params(layer, rng)
    x = rng.normal(size=(2, t * d)) * 2
    np.testing.assert_array_equal(values(layer.forward(Variable(x.tolist()))), reference(layer, x, heads, kv, t, d, block))


# ---- encoder and decoder ----

def test_encoder_matches_torch_encoder_layer():
    b, t, d, h, ff = 2, 4, 8, 2, 12
    layer = nn.TransformerEncoderLayer(d, h, ff, t, seed=11)
    rng = np.random.default_rng(11)
    set_params(layer, rng)
    data, target = rng.normal(size=(b, t * d)), rng.normal(size=(b, t * d))
    ours = run(layer, data, target)
    leaves = torch_leaves(layer)
    enc = torch.nn.TransformerEncoderLayer(d, h, ff, dropout=0.0, batch_first=True, norm_first=False,
                                           dtype=torch.float64)
    mha = torch_mha(leaves[:8], d, h)
    enc.self_attn = mha
    with torch.no_grad():
        for module, (w, bias) in zip([enc.norm1, enc.norm2, enc.linear1, enc.linear2],
                                     zip(leaves[8::2], leaves[9::2])):
            module.weight.copy_(w)
            module.bias.copy_(bias)
    tx = torch.tensor(data, requires_grad=True)
    out = enc(tx.view(b, t, d)).reshape(b, t * d)
    F.mse_loss(out, torch.tensor(target)).backward()
    rest = [g for m in [enc.norm1, enc.norm2, enc.linear1, enc.linear2] for g in (m.weight.grad, m.bias.grad)]
    check(ours, out, tx, mha_grads(mha, d) + rest)


@pytest.mark.parametrize("pre_norm", [False, True])
def test_decoder_matches_composed_torch_modules(pre_norm):
    b, t, d, h, ff = 3, 3, 6, 3, 10
    layer = nn.TransformerDecoderLayer(d, h, ff, t, pre_norm, seed=12)
    rng = np.random.default_rng(12)
    set_params(layer, rng)
    data, target = rng.normal(size=(b, t * d)), rng.normal(size=(b, t * d))
    ours = run(layer, data, target)
    leaves = torch_leaves(layer)
    self_attn, cross_attn = torch_mha(leaves[:8], d, h), torch_mha(leaves[8:16], d, h)
    ffn_w1, ffn_b1, ffn_w2, ffn_b2 = leaves[16:20]
    norms = [(lambda v, w=w, s=s: F.layer_norm(v, (d,), w, s, 1e-5)) for w, s in zip(leaves[20::2], leaves[21::2])]

    def attend(mha, v):
        return mha(v, v, v, need_weights=False)[0]

    def ffn(v):
        return F.linear(F.relu(F.linear(v, ffn_w1, ffn_b1)), ffn_w2, ffn_b2)

    tx = torch.tensor(data, requires_grad=True)
    x = tx.view(b, t, d)
    if pre_norm:
        h1 = x + attend(self_attn, norms[0](x))
        h2 = h1 + attend(cross_attn, norms[1](h1))
        out = h2 + ffn(norms[2](h2))
    else:
        h1 = norms[0](x + attend(self_attn, x))
        h2 = norms[1](h1 + attend(cross_attn, h1))
        out = norms[2](h2 + ffn(h2))
    out = out.reshape(b, t * d)
    F.mse_loss(out, torch.tensor(target)).backward()
    grads = mha_grads(self_attn, d) + mha_grads(cross_attn, d) + [leaf.grad for leaf in leaves[16:]]
    check(ours, out, tx, grads)


def test_decoder_post_norm_rows_have_mean_zero_and_modes_change_nothing():
    t, d = 3, 4
    layer = nn.TransformerDecoderLayer(d, 2, 8, t)
    x = Variable(np.random.default_rng(3).normal(size=(2, t * d)).tolist())
    out = values(layer.forward(x))
    np.testing.assert_allclose(out.reshape(-1, d).mean(axis=1), 0.0, atol=1e-14)
    assert layer.train() is None and layer.eval() is None
    np.testing.assert_array_equal(values(layer.forward(x)), out)


# ---- construction ----

def draws(seed, n):
    return np.array(_native.random.Rng(seed).uniform([n]).tolist())


def kaiming(u, fan_in):
    bound = math.sqrt(6 / fan_in)
    return (u * 2.0) * bound - bound


@pytest.mark.parametrize("make, count, shapes", [
    (lambda: nn.MultiHeadAttention(4, 2, 3, seed=5), 8, [(4, 4)] * 4),
    (lambda: nn.FlashAttention(4, 2, 3, seed=5), 8, [(4, 4)] * 4),
    (lambda: nn.MultiQueryAttention(4, 2, 3, seed=5), 8, [(4, 4), (2, 4), (2, 4), (4, 4)]),
    (lambda: nn.GroupedQueryAttention(8, 4, 2, 3, seed=5), 8, [(8, 8), (4, 8), (4, 8), (8, 8)]),
    (lambda: nn.TransformerEncoderLayer(4, 2, 6, 3, seed=5), 16, [(4, 4)] * 4 + [(6, 4), (4, 6)]),
    (lambda: nn.TransformerDecoderLayer(4, 2, 6, 3, seed=5), 26, [(4, 4)] * 8 + [(6, 4), (4, 6)]),
])
def test_parameters_and_the_order_weights_are_drawn_in(make, count, shapes):
    params = make().parameters()
    assert len(params) == count
    weights = [values(p) for p in params if len(p.shape()) == 2]
    assert [w.shape for w in weights] == shapes
    u = draws(5, sum(r * c for r, c in shapes))
    start = 0
    for w in weights:
        np.testing.assert_array_equal(w.ravel(), kaiming(u[start:start + w.size], w.shape[1]))
        start += w.size
    others = [values(p) for p in params if len(p.shape()) == 1]
    norms = {8: 0, 16: 2, 26: 3}[count]
    assert sum(o.all() and (o == 1).all() for o in others) == norms  # gammas are ones
    assert sum(not o.any() for o in others) == len(others) - norms  # biases and betas are zeros


def test_default_seed_and_block_size():
    assert all(np.array_equal(values(a), values(b)) for a, b in
               zip(nn.MultiHeadAttention(4, 2, 3).parameters(), nn.MultiHeadAttention(4, 2, 3, 42).parameters()))
    x = Variable(np.random.default_rng(0).normal(size=(1, 70 * 2)).tolist())
    default, blocks64 = nn.FlashAttention(2, 1, 70), nn.FlashAttention(2, 1, 70, 64)
    np.testing.assert_array_equal(values(default.forward(x)), values(blocks64.forward(x)))


HEADS0 = invalid_debug("num_heads", "num_heads must be > 0")
KV0 = invalid_debug("num_kv_heads", "num_kv_heads must be > 0")
DMODEL = invalid_debug("d_model", "d_model must be divisible by num_heads")
BLOCK = invalid_debug("block_size", "block_size must be > 0")
GROUPS = invalid_debug("num_heads", "num_heads must be divisible by num_kv_heads")


@pytest.mark.parametrize("make, text", [
    (lambda: nn.MultiHeadAttention(8, 0, 3), HEADS0),
    (lambda: nn.MultiHeadAttention(10, 3, 3), DMODEL),
    (lambda: nn.TransformerEncoderLayer(8, 0, 4, 3), HEADS0),
    (lambda: nn.TransformerEncoderLayer(10, 3, 4, 3), DMODEL),
    (lambda: nn.TransformerDecoderLayer(0, 0, 4, 3), HEADS0),
    (lambda: nn.TransformerDecoderLayer(10, 4, 4, 3, True), DMODEL),
    (lambda: nn.MultiQueryAttention(8, 0, 3), HEADS0),
    (lambda: nn.MultiQueryAttention(10, 3, 3), DMODEL),
    (lambda: nn.FlashAttention(10, 0, 3, 0), HEADS0),
    (lambda: nn.FlashAttention(10, 3, 3, 0), DMODEL),
    (lambda: nn.FlashAttention(8, 2, 3, 0), BLOCK),
    (lambda: nn.GroupedQueryAttention(10, 0, 0, 3), HEADS0),
    (lambda: nn.GroupedQueryAttention(10, 3, 0, 3), KV0),
    (lambda: nn.GroupedQueryAttention(10, 3, 3, 3), DMODEL),
    (lambda: nn.GroupedQueryAttention(8, 4, 3, 3), GROUPS),
])
def test_construction_refusals_in_check_order(make, text):
    with raises(RuntimeError, text, whole=True):
        make()


@pytest.mark.parametrize("call, exc, text", [
    (lambda: nn.MultiHeadAttention(4, -1, 3), OverflowError, None),
    (lambda: nn.TransformerDecoderLayer(4, 2, 4, 3, pre_norm=1), TypeError, "argument 'pre_norm': "),
    (lambda: nn.FlashAttention(4, 2, 3, block_size=2.0), TypeError, "argument 'block_size': "),
    (lambda: nn.MultiHeadAttention(4, 2, 3).forward(_native.Tensor([[1.0]])), TypeError, "argument 'x': "),
])
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call()


ALL = [
    lambda: nn.MultiHeadAttention(4, 2, 3),
    lambda: nn.FlashAttention(4, 2, 3, 2),
    lambda: nn.MultiQueryAttention(4, 2, 3),
    lambda: nn.GroupedQueryAttention(4, 2, 1, 3),
    lambda: nn.TransformerEncoderLayer(4, 2, 5, 3),
    lambda: nn.TransformerDecoderLayer(4, 2, 5, 3, True),
]


@pytest.mark.parametrize("make", ALL)
@pytest.mark.parametrize("shape", [[2, 11], [2, 13], [2, 3, 4], [12]])
def test_wrong_input_shapes_are_refused(make, shape):
    x = Variable(_native.Tensor.zeros(shape))
    with raises(RuntimeError, f"ShapeMismatch {{ expected: [0, 12], got: {list(shape)} }}", whole=True):
        make().forward(x)


@pytest.mark.parametrize("make", ALL)
def test_input_without_gradient_leaves_the_parameter_gradients_unchanged(make):
    data = np.random.default_rng(5).normal(size=(2, 12))
    grads = []
    for requires_grad in (True, False):
        layer = make()
        x = Variable(data.tolist(), requires_grad)
        nn.mse_loss(layer.forward(x), Variable(np.ones((2, 12)).tolist())).backward()
        assert (x.grad() is None) is not requires_grad
        grads.append([grad(p) for p in layer.parameters()])
    for with_x, without_x in zip(*grads):
        np.testing.assert_array_equal(with_x, without_x)


@pytest.mark.parametrize("make", ALL)
def test_empty_batch_and_sequential_consumption(make):
    layer = make()
    out = layer.forward(Variable(_native.Tensor.zeros([0, 12]), True))
    assert out.shape() == [0, 12]
    x = Variable(np.random.default_rng(4).normal(size=(2, 12)).tolist())
    want = values(layer.forward(x))
    seq = nn.Sequential([layer])
    np.testing.assert_array_equal(values(seq.forward(x)), want)
    assert layer.parameters() == [] and len(seq.parameters()) in (8, 16, 26)
    with raises(RuntimeError, "layer consumed by Sequential", whole=True):
        layer.forward(x)
