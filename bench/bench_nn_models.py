"""Whole models, one training step each (forward, loss, backward), against torch f64 on one thread
(ratio above 1: we are faster): an MLP, two small CNNs, an LSTM and a transformer encoder layer.
Both sides start from the same weights."""
import numpy as np

from harness import Case


def _values(p):
    return np.array(p.data().tolist()).reshape(p.shape())


def _variable(nn, tensor_cls, data, requires_grad=False):
    return nn.Variable(tensor_cls(data.ravel().tolist()).reshape(list(data.shape)), requires_grad)


def _copy(torch, ours, theirs):
    with torch.no_grad():
        for p, q in zip(ours, theirs):
            q.copy_(torch.tensor(_values(p)).reshape(q.shape))


def _mse_steps(nn, torch, layer, twin, params, x, tx, y, ty, twin_forward):
    """One forward, MSE loss and backward of our layer and of its torch twin; each returns the loss."""
    def step():
        for p in params:
            p.zero_grad()
        loss = nn.mse_loss(layer.forward(x), y)
        loss.backward()
        return loss

    def tstep():
        twin.zero_grad()
        tx.grad = None
        loss = torch.nn.functional.mse_loss(twin_forward(tx), ty)
        loss.backward()
        return loss

    return step, tstep


def mlp(nn, tnn, seed=1):
    ours = nn.Sequential([nn.Linear(784, 256, seed=seed), nn.ReLU(), nn.Linear(256, 10, seed=seed + 1)])
    twin = tnn.Sequential(tnn.Linear(784, 256), tnn.ReLU(), tnn.Linear(256, 10)).double()
    return ours, twin


def cnn_flat(nn, tnn, seed=1):
    ours = nn.Sequential([nn.Conv2d(3, 16, 3, 3, seed=seed), nn.ReLU(), nn.Conv2d(16, 32, 3, 3, seed=seed + 1),
                          nn.ReLU(), nn.Flatten(), nn.Linear(25088, 10, seed=seed + 2)])
    twin = tnn.Sequential(tnn.Conv2d(3, 16, 3), tnn.ReLU(), tnn.Conv2d(16, 32, 3), tnn.ReLU(), tnn.Flatten(),
                          tnn.Linear(25088, 10)).double()
    return ours, twin


class Chain:
    """Layers run one after another (Sequential does not take pooling layers)."""

    def __init__(self, layers):
        self.layers = layers

    def forward(self, x):
        for layer in self.layers:
            x = layer.forward(x)
        return x

    def parameters(self):
        return [p for layer in self.layers for p in layer.parameters()]


def cnn_pool(nn, tnn, seed=1):
    ours = Chain([nn.Conv2d(3, 16, 3, 3, seed=seed), nn.ReLU(), nn.MaxPool2d(2, 2),
                  nn.Conv2d(16, 32, 3, 3, seed=seed + 1), nn.ReLU(), nn.MaxPool2d(2, 2), nn.Flatten(),
                  nn.Linear(1152, 10, seed=seed + 2)])
    twin = tnn.Sequential(tnn.Conv2d(3, 16, 3), tnn.ReLU(), tnn.MaxPool2d(2), tnn.Conv2d(16, 32, 3), tnn.ReLU(),
                          tnn.MaxPool2d(2), tnn.Flatten(), tnn.Linear(1152, 10)).double()
    return ours, twin


def workloads(nn, torch, Tensor):
    """(name, ours step, torch step, our parameters and input) per model; each step returns the loss."""
    tnn = torch.nn
    rng = np.random.default_rng(0)

    def classifier(name, make, shape, batch, sgd):
        ours, twin = make(nn, tnn)
        _copy(torch, ours.parameters(), twin.parameters())
        data = rng.normal(size=(batch, *shape))
        labels = rng.integers(0, 10, size=batch)
        x, tx = _variable(nn, Tensor, data), torch.tensor(data)
        lx, tlx = nn.Variable(labels.astype(float).tolist()), torch.tensor(labels)
        params = ours.parameters()
        opt = nn.SGD(params, 0.01) if sgd else None
        topt = torch.optim.SGD(twin.parameters(), lr=0.01) if sgd else None

        def step():
            for p in params:
                p.zero_grad()
            loss = nn.cross_entropy_loss(ours.forward(x), lx)
            loss.backward()
            if opt:
                opt.step()
            return loss

        def tstep():
            twin.zero_grad()
            loss = torch.nn.functional.cross_entropy(twin(tx), tlx)
            loss.backward()
            if topt:
                topt.step()
            return loss

        return name, step, tstep, params, x

    yield classifier("MLP 784-256-10, batch 256, forward+CE+backward", mlp, (784,), 256, False)
    yield classifier("CNN 3->16->32, FC 25088->10, 32x32, batch 32, SGD step", cnn_flat, (3, 32, 32), 32, True)
    yield classifier("CNN with 2 MaxPool2d, FC 1152->10, batch 32, SGD step", cnn_pool, (3, 32, 32), 32, True)

    b, t, i, h = 32, 50, 32, 128
    lstm = nn.LSTM(i, h, t, seed=1)
    tlstm = tnn.LSTM(i, h, batch_first=True).double()
    _copy(torch, lstm.parameters(), [tlstm.weight_ih_l0, tlstm.weight_hh_l0, tlstm.bias_ih_l0, tlstm.bias_hh_l0])
    data, target = rng.normal(size=(b, t * i)), rng.normal(size=(b, t * h))
    xl, txl = nn.Variable(data.tolist()), torch.tensor(data)
    yl, tyl = nn.Variable(target.tolist()), torch.tensor(target)
    lparams = lstm.parameters()

    lstm_step, lstm_torch = _mse_steps(nn, torch, lstm, tlstm, lparams, xl, txl, yl, tyl,
                                       lambda v, s=(b, t, i): tlstm(v.view(*s))[0].reshape(s[0], -1))
    yield "LSTM I 32, H 128, T 50, batch 32, forward+MSE+backward", lstm_step, lstm_torch, lparams, xl

    b, t, d, heads, ff = 8, 128, 128, 4, 256
    enc = nn.TransformerEncoderLayer(d, heads, ff, t, seed=2)
    tenc = tnn.TransformerEncoderLayer(d, heads, ff, dropout=0.0, batch_first=True, dtype=torch.float64)
    ps = [torch.tensor(_values(p)) for p in enc.parameters()]
    with torch.no_grad():
        tenc.self_attn.in_proj_weight.copy_(torch.cat([ps[0], ps[2], ps[4]]))
        tenc.self_attn.in_proj_bias.copy_(torch.cat([ps[1], ps[3], ps[5]]))
        tenc.self_attn.out_proj.weight.copy_(ps[6])
        tenc.self_attn.out_proj.bias.copy_(ps[7])
        for m, w, bb in zip([tenc.norm1, tenc.norm2, tenc.linear1, tenc.linear2], ps[8::2], ps[9::2]):
            m.weight.copy_(w)
            m.bias.copy_(bb)
    data, target = rng.normal(size=(b, t * d)), rng.normal(size=(b, t * d))
    x, tx = nn.Variable(data.tolist(), True), torch.tensor(data, requires_grad=True)
    y, ty = nn.Variable(target.tolist()), torch.tensor(target)
    eparams = enc.parameters() + [x]

    enc_step, enc_torch = _mse_steps(nn, torch, enc, tenc, eparams, x, tx, y, ty,
                                     lambda v, s=(b, t, d): tenc(v.view(*s)).reshape(s[0], -1))
    yield "TransformerEncoderLayer 8x128, d 128, 4 heads, ff 256, fwd+MSE+bwd", enc_step, enc_torch, eparams, x


def cases():
    import torch

    from dizidoda import Tensor, _native

    torch.set_num_threads(1)
    for name, ours, theirs, _, _ in workloads(_native.nn, torch, Tensor):
        yield Case(name, ours, theirs, peer_name="torch", repeat=7, target=1.0)
