"""Autograd, activations and losses against torch f64 on one thread (ratio above 1: we are faster)."""
import numpy as np

from harness import Case, per_call


def cases():
    import torch

    from dizidoda import _native

    torch.set_num_threads(1)
    nn = _native.nn
    f64 = torch.float64
    ten = [float(i) - 4.5 for i in range(10)]

    yield Case("tensor(10 values, requires_grad)", per_call(lambda: nn.tensor(ten, True), 20_000),
               per_call(lambda: torch.tensor(ten, dtype=f64, requires_grad=True), 20_000), peer_name="torch",
               target=1.0)

    x, tx = nn.Variable(ten, True), torch.tensor(ten, dtype=f64, requires_grad=True)
    yield Case("relu on 10 values", per_call(lambda: nn.relu(x), 20_000),
               per_call(lambda: torch.relu(tx), 20_000), peer_name="torch", target=1.0)

    t, tt = nn.Variable(ten), torch.tensor(ten, dtype=f64)
    yield Case("mse_loss on 10 values", per_call(lambda: nn.mse_loss(x, t), 20_000),
               per_call(lambda: torch.nn.functional.mse_loss(tx, tt), 20_000), peer_name="torch", target=1.0)

    loss = nn.mse_loss(nn.relu(x), t)
    tloss = torch.nn.functional.mse_loss(torch.relu(tx), tt)
    yield Case("backward of mse_loss(relu(x)) on 10 values", per_call(loss.backward, 20_000),
               per_call(lambda: tloss.backward(retain_graph=True), 20_000), peer_name="torch", target=1.0)

    ops = [nn.relu, nn.sigmoid, nn.tanh_act]
    tops = [torch.relu, torch.sigmoid, torch.tanh]
    y, ty = x, tx
    for i in range(10_000):
        y, ty = ops[i % 3](y), tops[i % 3](ty)
    chain, tchain = nn.mse_loss(y, t), torch.nn.functional.mse_loss(ty, tt)
    yield Case("backward through 10^4 small ops", chain.backward,
               lambda: tchain.backward(retain_graph=True), peer_name="torch", target=1.0)

    big = np.random.default_rng(0).normal(size=1_000_000)
    bx, tbx = nn.Variable(big.tolist(), True), torch.tensor(big, dtype=f64, requires_grad=True)

    def relu_ours():
        bx.zero_grad()
        nn.relu(bx).backward()

    def relu_torch():
        tbx.grad = None
        out = torch.relu(tbx)
        out.backward(torch.ones_like(out))

    yield Case("relu forward+backward on 10^6", relu_ours, relu_torch, peer_name="torch", target=1.0)

    mat = np.random.default_rng(1).normal(size=(1024, 1000))
    mx, tmx = nn.Variable(mat.tolist(), True), torch.tensor(mat, dtype=f64, requires_grad=True)
    labels = np.random.default_rng(2).integers(0, 1000, size=1024)
    lx, tlx = nn.Variable(labels.astype(float).tolist()), torch.tensor(labels)

    def fwd_bwd(ours, theirs):
        def run_ours():
            mx.zero_grad()
            ours(mx).backward()

        def run_torch():
            tmx.grad = None
            out = theirs(tmx)
            out.backward(torch.ones_like(out))

        return run_ours, run_torch

    for name, ours, theirs in [
        ("sigmoid", nn.sigmoid, torch.sigmoid),
        ("tanh_act", nn.tanh_act, torch.tanh),
        ("softmax", nn.softmax, lambda v: torch.softmax(v, dim=1)),
        ("log_softmax", nn.log_softmax, lambda v: torch.log_softmax(v, dim=1)),
        ("cross_entropy_loss", lambda v: nn.cross_entropy_loss(v, lx),
         lambda v: torch.nn.functional.cross_entropy(v, tlx)),
    ]:
        run_ours, run_torch = fwd_bwd(ours, theirs)
        yield Case(f"{name} forward+backward on [1024, 1000]", run_ours, run_torch, peer_name="torch")
