"""The categorical encoders on a [10^6, 10] matrix of whole-number codes with
100 categories per column, against scikit-learn (dense one-hot output)."""
import numpy as np

from harness import Case

ROWS, COLS, CATS = 1_000_000, 10, 100


def cases():
    from sklearn import preprocessing as skp

    import dizidoda as od

    rng = np.random.default_rng(12)
    x = rng.integers(0, CATS, (ROWS, COLS)).astype(float)
    y = rng.standard_normal(ROWS)
    tx, ty = od.Tensor(x.ravel().tolist(), [ROWS, COLS]), od.Tensor(y.tolist())
    pairs = [
        ("OrdinalEncoder", od.ml.OrdinalEncoder(), skp.OrdinalEncoder()),
        ("OneHotEncoder", od.ml.OneHotEncoder(), skp.OneHotEncoder(sparse_output=False)),
    ]
    for name, ours, peer in pairs:
        yield Case(f"{name}.fit(1e6x10)", lambda o=ours: o.fit(tx), lambda p=peer: p.fit(x), peer_name="sklearn",
                   repeat=3, target=1.0)
        ours.fit(tx)
        peer.fit(x)
        yield Case(f"{name}.transform(1e6x10)", lambda o=ours: o.transform(tx), lambda p=peer: p.transform(x),
                   peer_name="sklearn", repeat=3, target=1.0)
    ours, peer = od.ml.TargetEncoder(), skp.TargetEncoder(target_type="continuous", smooth=1.0, cv=2)
    yield Case("TargetEncoder.fit(1e6x10)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y), peer_name="sklearn",
               repeat=3, target=1.0)
    ours.fit(tx, ty)
    peer.fit(x, y)
    yield Case("TargetEncoder.transform(1e6x10)", lambda: ours.transform(tx), lambda: peer.transform(x),
               peer_name="sklearn", repeat=3, target=1.0)
    enc = od.ml.BinaryEncoder()
    yield Case("BinaryEncoder.fit_transform(1e6x10) vs one-hot", lambda: enc.fit_transform(tx),
               lambda: skp.OneHotEncoder(sparse_output=False).fit_transform(x), peer_name="sklearn", repeat=3)
