"""Dense, convolution and embedding layers, forward+backward, against torch f64 on one thread
(ratio above 1: we are faster)."""
import numpy as np

from harness import Case


def _pair(nn, torch, data, requires_grad=True):
    return nn.Variable(data.tolist(), requires_grad), torch.tensor(data, requires_grad=requires_grad)


def _copy_weights(ours, theirs, torch):
    params = [np.array(p.data().tolist()) for p in ours.parameters()]
    with torch.no_grad():
        theirs.weight.copy_(torch.tensor(params[0]).reshape(theirs.weight.shape))
        if len(params) > 1:
            theirs.bias.copy_(torch.tensor(params[1]))


def fwd_bwd(torch, layer, x, twin, tx, twin_forward=None):
    """Forward and backward of our layer on x and of its torch twin on tx
    (through twin_forward when the twin needs reshaping around its call)."""
    params = layer.parameters() + [x]
    run_twin = twin_forward or twin

    def ours():
        for p in params:
            p.zero_grad()
        layer.forward(x).backward()

    def theirs():
        twin.zero_grad()
        tx.grad = None
        out = run_twin(tx)
        out.backward(torch.ones_like(out))

    return ours, theirs


def cases():
    import torch

    from dizidoda import _native

    torch.set_num_threads(1)
    nn = _native.nn
    f64 = torch.float64
    rng = np.random.default_rng(0)

    linear = nn.Linear(1024, 1024, seed=1)
    tlinear = torch.nn.Linear(1024, 1024, dtype=f64)
    _copy_weights(linear, tlinear, torch)
    x, tx = _pair(nn, torch, rng.normal(size=(256, 1024)))
    yield Case("Linear 1024->1024, batch 256, forward+backward", *fwd_bwd(torch, linear, x, tlinear, tx),
               peer_name="torch", target=0.5)

    conv = nn.Conv2d(16, 32, 3, 3, seed=2)
    tconv = torch.nn.Conv2d(16, 32, 3, dtype=f64)
    _copy_weights(conv, tconv, torch)
    x, tx = _pair(nn, torch, rng.normal(size=(8, 16, 32, 32)))
    yield Case("Conv2d 8x16x32x32 -> 32 ch, 3x3, forward+backward", *fwd_bwd(torch, conv, x, tconv, tx),
               peer_name="torch", target=0.5)

    conv3 = nn.Conv3d(8, 16, 3, 3, 3, seed=3)
    tconv3 = torch.nn.Conv3d(8, 16, 3, dtype=f64)
    _copy_weights(conv3, tconv3, torch)
    x, tx = _pair(nn, torch, rng.normal(size=(4, 8, 12, 12, 12)))
    yield Case("Conv3d 4x8x12^3 -> 16 ch, 3x3x3, forward+backward", *fwd_bwd(torch, conv3, x, tconv3, tx),
               peer_name="torch")

    emb = nn.Embedding(10_000, 128, seed=4)
    temb = torch.nn.Embedding(10_000, 128, dtype=f64)
    _copy_weights(emb, temb, torch)
    idx = rng.integers(0, 10_000, size=(64, 512))
    x, tx = nn.Variable(idx.astype(float).tolist()), torch.tensor(idx)

    def emb_ours():
        emb.parameters()[0].zero_grad()
        emb.forward(x).backward()

    def emb_torch():
        temb.zero_grad()
        out = temb(tx)
        out.backward(torch.ones_like(out))

    yield Case("Embedding 64x512 indices, dim 128, forward+backward", emb_ours, emb_torch, peer_name="torch",
               target=1.0)
