"""Attention and transformer layers against torch f64 on one thread (ratio above 1: we are faster).
Batch 8, seq_len 128, d_model 256, 8 heads."""
import numpy as np

from bench_nn_layers import fwd_bwd
from harness import Case

B, T, D, H, FF = 8, 128, 256, 8, 1024


def _values(p):
    return np.array(p.data().tolist()).reshape(p.shape())


def _mha_twin(torch, params):
    mha = torch.nn.MultiheadAttention(D, H, batch_first=True, dtype=torch.float64)
    wq, bq, wk, bk, wv, bv, wo, bo = [torch.tensor(_values(p)) for p in params]
    with torch.no_grad():
        mha.in_proj_weight.copy_(torch.cat([wq, wk, wv]))
        mha.in_proj_bias.copy_(torch.cat([bq, bk, bv]))
        mha.out_proj.weight.copy_(wo)
        mha.out_proj.bias.copy_(bo)
    return mha


def cases():
    import torch

    from dizidoda import _native

    torch.set_num_threads(1)
    nn = _native.nn
    F = torch.nn.functional
    data = np.random.default_rng(0).normal(size=(B, T * D))
    x = nn.Variable(data.tolist(), True)
    tx = torch.tensor(data, requires_grad=True)

    mha = nn.MultiHeadAttention(D, H, T, seed=1)
    tmha = _mha_twin(torch, mha.parameters())

    def mha_forward(v):
        xs = v.view(B, T, D)
        return tmha(xs, xs, xs, need_weights=False)[0]

    def mha_torch():
        with torch.no_grad():
            mha_forward(tx)

    yield Case("MultiHeadAttention 8x128x256, 8 heads, forward", lambda: mha.forward(x), mha_torch,
               peer_name="torch", target=0.5)
    yield Case("MultiHeadAttention 8x128x256, forward+backward", *fwd_bwd(torch, mha, x, tmha, tx, mha_forward),
               peer_name="torch")

    flash = nn.FlashAttention(D, H, T, seed=1)
    wq, bq, wk, bk, wv, bv, wo, bo = [torch.tensor(_values(p)) for p in flash.parameters()]

    def flash_torch():
        with torch.no_grad():
            xs = tx.view(B, T, D)

            def heads(w, b):
                return F.linear(xs, w, b).view(B, T, H, D // H).transpose(1, 2)

            a = F.scaled_dot_product_attention(heads(wq, bq), heads(wk, bk), heads(wv, bv))
            F.linear(a.transpose(1, 2).reshape(B, T, D), wo, bo)

    yield Case("FlashAttention 8x128x256, blocks of 64, forward", lambda: flash.forward(x), flash_torch,
               peer_name="torch")

    enc = nn.TransformerEncoderLayer(D, H, FF, T, seed=2)
    tenc = torch.nn.TransformerEncoderLayer(D, H, FF, dropout=0.0, batch_first=True, dtype=torch.float64)
    ps = [torch.tensor(_values(p)) for p in enc.parameters()]
    tenc.self_attn = _mha_twin(torch, enc.parameters()[:8])
    with torch.no_grad():
        for m, w, b in zip([tenc.norm1, tenc.norm2, tenc.linear1, tenc.linear2], ps[8::2], ps[9::2]):
            m.weight.copy_(w)
            m.bias.copy_(b)
    yield Case("TransformerEncoderLayer 8x128x256, d_ff 1024, forward+backward",
               *fwd_bwd(torch, enc, x, tenc, tx, lambda v: tenc(v.view(B, T, D))), peer_name="torch", target=0.5)
