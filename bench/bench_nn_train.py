"""Optimiser steps, weight and safetensors files and TensorDataset.get against torch, numpy and the
safetensors package on one thread (ratio above 1: we are faster)."""
import os
import tempfile

import numpy as np

from harness import Case, per_call

N_TENSORS = 100
STEP_SIZE = 10_000
FILE_BYTES = 10**8


def optimiser_cases(torch, nn):
    rng = np.random.default_rng(0)
    starts = [rng.normal(size=STEP_SIZE) for _ in range(N_TENSORS)]
    ours = [nn.Variable(a.tolist(), True) for a in starts]
    for p in ours:  # a gradient on every parameter; step() keeps it, so every timed step has one
        nn.mse_loss(p, nn.Variable(rng.normal(size=STEP_SIZE).tolist())).backward()
    theirs = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in starts]
    for t, p in zip(theirs, ours):
        t.grad = torch.tensor(p.grad().tolist(), dtype=torch.float64)
    pairs = [
        ("SGD(momentum 0.9, weight_decay 0.01)", nn.SGD(ours, 1e-6, momentum=0.9, weight_decay=0.01),
         torch.optim.SGD(theirs, lr=1e-6, momentum=0.9, weight_decay=0.01)),
        ("Adam", nn.Adam(ours, 1e-6), torch.optim.Adam(theirs, lr=1e-6)),
        ("AdamW", nn.AdamW(ours, 1e-6), torch.optim.AdamW(theirs, lr=1e-6)),
        ("RMSprop", nn.RMSprop(ours, 1e-6), torch.optim.RMSprop(theirs, lr=1e-6)),
    ]
    for name, opt, topt in pairs:
        yield Case(f"{name} step, {N_TENSORS} x 10^4", opt.step, topt.step, peer_name="torch", target=1.0)


def file_cases(nn, Tensor):
    from safetensors.numpy import load_file, save_file

    per = FILE_BYTES // N_TENSORS // 8
    rng = np.random.default_rng(1)
    arrays = {f"t{i}": rng.normal(size=(per // 100, 100)) for i in range(N_TENSORS)}
    tensors = {k: Tensor(v.tolist()) for k, v in arrays.items()}
    params = [nn.Variable(t) for t in tensors.values()]
    tmp = tempfile.mkdtemp(prefix="bench_nn_train_")
    ours_st, peer_st = os.path.join(tmp, "ours.safetensors"), os.path.join(tmp, "peer.safetensors")
    ours_w, peer_w = os.path.join(tmp, "ours.odnn"), os.path.join(tmp, "peer.npy")

    def np_save():
        with open(peer_w, "wb") as f:
            for a in arrays.values():
                np.save(f, a)

    def np_load():
        with open(peer_w, "rb") as f:
            return [np.load(f) for _ in range(N_TENSORS)]

    yield Case("save_safetensors, 100 tensors, 10^8 bytes", lambda: nn.save_safetensors(ours_st, tensors),
               lambda: save_file(arrays, peer_st), peer_name="st.numpy", repeat=5, target=1 / 1.2)
    yield Case("load_safetensors, 100 tensors, 10^8 bytes", lambda: nn.load_safetensors(ours_st),
               lambda: load_file(peer_st), peer_name="st.numpy", repeat=5, target=1 / 1.2)
    yield Case("save_weights, 100 tensors, 10^8 bytes", lambda: nn.save_weights(ours_w, params), np_save,
               peer_name="np.save", repeat=5, target=1 / 1.2)
    yield Case("load_weights, 100 tensors, 10^8 bytes", lambda: nn.load_weights(ours_w), np_load,
               peer_name="np.load", repeat=5, target=1 / 1.2)


def cases():
    import torch
    from torch.utils.data import TensorDataset

    from dizidoda import Tensor, _native

    torch.set_num_threads(1)
    nn = _native.nn
    yield from optimiser_cases(torch, nn)
    yield from file_cases(nn, Tensor)

    x = np.arange(10_000.0).reshape(1000, 10)
    y = np.arange(1000.0)
    ds = nn.TensorDataset(Tensor(x.tolist()), Tensor(y.tolist()))
    tds = TensorDataset(torch.tensor(x), torch.tensor(y))
    yield Case("TensorDataset.get", per_call(lambda: ds.get(500), 20_000),
               per_call(lambda: tds[500], 20_000), peer_name="torch", target=1.0)
