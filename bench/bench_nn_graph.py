"""Graph layers and position encodings, forward+backward, against the same products composed in
torch f64 on one thread (ratio above 1: we are faster)."""
import numpy as np

from harness import Case


def _graph_case(torch, nn, layer, x, adj, tx, tadj, compose):
    params = layer.parameters() + [x]
    tparams = [torch.tensor(np.array(p.data().tolist()), requires_grad=True) for p in layer.parameters()]

    def ours():
        for p in params:
            p.zero_grad()
        layer.forward(x, adj).backward()

    def theirs():
        for p in tparams + [tx]:
            p.grad = None
        out = compose(tx, tadj, *tparams)
        out.backward(torch.ones_like(out))

    return ours, theirs


def cases():
    import torch

    from dizidoda import _native

    torch.set_num_threads(1)
    nn = _native.nn
    f64 = torch.float64
    rng = np.random.default_rng(0)

    n, f = 2000, 64
    adj_np = (rng.random((n, n)) < 0.01).astype(float)
    adj = _native.Tensor(adj_np.reshape(-1).tolist(), shape=[n, n])
    tadj = torch.tensor(adj_np)
    data = rng.normal(size=(n, f))
    x = nn.Variable(data.tolist(), True)
    tx = torch.tensor(data, requires_grad=True)
    eye = torch.eye(n, dtype=f64)

    def gcn(tx, tadj, w, b):
        a_hat = tadj + eye
        dinv = a_hat.sum(1).rsqrt()
        return ((dinv[:, None] * a_hat * dinv[None, :]) @ tx) @ w + b

    def sage(tx, tadj, w, b):
        s = tadj.sum(1, keepdim=True)
        m = torch.where(s > 0, tadj / s.clamp(min=1e-300), tadj)
        return torch.cat([tx, m @ tx], 1) @ w + b

    def gat(tx, tadj, w, al, ar):
        h = tx @ w
        s = (h @ al)[:, None] + (h @ ar)[None, :]
        e = torch.where((tadj > 0) | (eye > 0), torch.nn.functional.leaky_relu(s, 0.2), torch.full_like(s, -1e9))
        return torch.softmax(e, 1) @ h

    for name, layer, compose, target in [
        ("GCNConv", nn.GCNConv(f, f, seed=1), gcn, 0.5),
        ("SAGEConv", nn.SAGEConv(f, f, seed=1), sage, 0.5),
        ("GATConv", nn.GATConv(f, f, seed=1), gat, None),
    ]:
        yield Case(f"{name} {n} nodes dense, {f}->{f}, forward+backward",
                   *_graph_case(torch, nn, layer, x, adj, tx, tadj, compose), peer_name="torch", target=target,
                   repeat=5)

    batch, seq, d = 64, 512, 64
    data = rng.normal(size=(batch, seq * d))
    x = nn.Variable(data.tolist(), True)
    tx = torch.tensor(data, requires_grad=True)

    sinusoidal = nn.SinusoidalPositionalEncoding(d, seq)
    pos = torch.arange(seq, dtype=f64)[:, None]
    pair = torch.arange(d, dtype=f64) // 2 * 2
    angle = pos / torch.pow(torch.tensor(10000.0, dtype=f64), pair / d)
    table = torch.where(torch.arange(d) % 2 == 0, torch.sin(angle), torch.cos(angle)).reshape(-1)

    def sin_ours():
        x.zero_grad()
        sinusoidal.forward(x).backward()

    def sin_theirs():
        tx.grad = None
        out = tx + table
        out.backward(torch.ones_like(out))

    yield Case(f"SinusoidalPositionalEncoding [{batch}, {seq}*{d}], forward+backward", sin_ours, sin_theirs,
               peer_name="torch", target=1.0)

    rotary = nn.RotaryPositionalEncoding(d)

    def rope_ours():
        x.zero_grad()
        rotary.forward(x, seq).backward()

    def rope_theirs():
        tx.grad = None
        inv = 1.0 / torch.pow(torch.tensor(10000.0, dtype=f64), torch.arange(0, d, 2, dtype=f64) / d)
        theta = pos * inv
        c, s = torch.cos(theta), torch.sin(theta)
        pairs = tx.view(batch, seq, d // 2, 2)
        x0, x1 = pairs[..., 0], pairs[..., 1]
        out = torch.stack([c * x0 - s * x1, c * x1 + s * x0], -1).reshape(batch, seq * d)
        out.backward(torch.ones_like(out))

    yield Case(f"RotaryPositionalEncoding [{batch}, {seq}*{d}], forward+backward", rope_ours, rope_theirs,
               peer_name="torch", target=1.0)
