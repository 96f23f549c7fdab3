"""Recurrent layers (SimpleRNN, GRU, LSTM), forward+backward through time, against torch f64
`batch_first` layers on one thread (ratio above 1: we are faster)."""
import numpy as np

from harness import Case


def _case(nn, torch, kind, b, t, i, h, target, rng):
    ours_cls, torch_cls = {"SimpleRNN": (nn.SimpleRNN, torch.nn.RNN), "GRU": (nn.GRU, torch.nn.GRU),
                           "LSTM": (nn.LSTM, torch.nn.LSTM)}[kind]
    layer = ours_cls(i, h, t, seed=1)
    twin = torch_cls(i, h, batch_first=True).double()
    with torch.no_grad():
        for p, q in zip(layer.parameters(), [twin.weight_ih_l0, twin.weight_hh_l0, twin.bias_ih_l0, twin.bias_hh_l0]):
            q.copy_(torch.tensor(np.array(p.data().tolist())).reshape(q.shape))
    data = rng.normal(size=(b, t * i))
    x = nn.Variable(data.tolist(), True)
    tx = torch.tensor(data, requires_grad=True)
    params = layer.parameters() + [x]

    def ours():
        for p in params:
            p.zero_grad()
        layer.forward(x).backward()

    def theirs():
        twin.zero_grad()
        tx.grad = None
        out = twin(tx.view(b, t, i))[0]
        out.backward(torch.ones_like(out))

    return Case(f"{kind} B {b}, T {t}, I = H = {h}, forward+backward", ours, theirs, peer_name="torch",
                repeat=3 if t * h > 50 * 128 else 7, target=target)


def cases():
    import torch

    from dizidoda import _native

    torch.set_num_threads(1)
    nn = _native.nn
    rng = np.random.default_rng(0)
    for kind in ("SimpleRNN", "GRU", "LSTM"):
        yield _case(nn, torch, kind, 32, 50, 128, 128, 0.5, rng)
    for kind in ("SimpleRNN", "GRU", "LSTM"):
        yield _case(nn, torch, kind, 32, 50, 512, 512, None, rng)
    for kind in ("SimpleRNN", "GRU", "LSTM"):
        yield _case(nn, torch, kind, 32, 500, 128, 128, None, rng)
