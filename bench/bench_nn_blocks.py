"""Pooling, normalisation, dropout layers and Sequential, against torch f64 on one thread
(ratio above 1: we are faster)."""
import numpy as np

from bench_nn_layers import fwd_bwd
from harness import Case, per_call


def _variable(nn, tensor_cls, data, requires_grad=True):
    t = tensor_cls(data.ravel().tolist()).reshape(list(data.shape))
    return nn.Variable(t, requires_grad)


def cases():
    import torch

    from dizidoda import _native

    torch.set_num_threads(1)
    nn = _native.nn
    tnn = torch.nn
    f64 = torch.float64
    rng = np.random.default_rng(0)

    data = rng.normal(size=(32, 64, 56, 56))
    x = _variable(nn, _native.Tensor, data)
    tx = torch.tensor(data, requires_grad=True)
    pools = [
        ("AvgPool2d 2x2", nn.AvgPool2d(2, 2), tnn.AvgPool2d(2)),
        ("MaxPool2d 2x2", nn.MaxPool2d(2, 2), tnn.MaxPool2d(2)),
        ("AvgPool2d 3x3 pad 1", nn.AvgPool2d(3, 3, padding_h=1, padding_w=1),
         tnn.AvgPool2d(3, padding=1, count_include_pad=False)),
        ("MaxPool2d 3x3 pad 1", nn.MaxPool2d(3, 3, padding_h=1, padding_w=1), tnn.MaxPool2d(3, padding=1)),
    ]
    for name, layer, twin in pools:
        yield Case(f"{name} on 32x64x56x56, forward+backward", *fwd_bwd(torch, layer, x, twin, tx),
                   peer_name="torch", repeat=5, target=1.0)

    data = rng.normal(size=(4096, 1024))
    x = _variable(nn, _native.Tensor, data)
    tx = torch.tensor(data, requires_grad=True)
    yield Case("LayerNorm 4096x1024, forward+backward",
               *fwd_bwd(torch, nn.LayerNorm(1024), x, tnn.LayerNorm(1024, dtype=f64), tx),
               peer_name="torch", repeat=5, target=1.0)
    yield Case("BatchNorm1d 4096x1024, forward+backward",
               *fwd_bwd(torch, nn.BatchNorm1d(1024), x, tnn.BatchNorm1d(1024, dtype=f64), tx),
               peer_name="torch", repeat=5, target=1.0)

    data = rng.normal(size=(32, 64, 32, 32))
    x = _variable(nn, _native.Tensor, data)
    tx = torch.tensor(data, requires_grad=True)
    yield Case("BatchNorm2d 32x64x32x32, forward+backward",
               *fwd_bwd(torch, nn.BatchNorm2d(64), x, tnn.BatchNorm2d(64, dtype=f64), tx),
               peer_name="torch", repeat=5, target=1.0)

    data = rng.normal(size=(1000, 1000))
    x = _variable(nn, _native.Tensor, data)
    tx = torch.tensor(data, requires_grad=True)
    yield Case("Dropout p=0.5 on 10^6, forward+backward",
               *fwd_bwd(torch, nn.Dropout(0.5, 1), x, tnn.Dropout(0.5), tx), peer_name="torch", target=1.0)

    seq = nn.Sequential([nn.Linear(16, 32, seed=1), nn.ReLU(), nn.Linear(32, 8, seed=2)])
    tseq = tnn.Sequential(tnn.Linear(16, 32, dtype=f64), tnn.ReLU(), tnn.Linear(32, 8, dtype=f64))
    data = rng.normal(size=(4, 16))
    x = nn.Variable(data.tolist())
    tx = torch.tensor(data)
    yield Case("Sequential(Linear, ReLU, Linear) forward on 4x16, 10^4 calls",
               per_call(lambda: seq.forward(x), 10_000), per_call(lambda: tseq(tx), 10_000),
               peer_name="torch", target=1.0)
