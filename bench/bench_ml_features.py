"""chi2, f_classif and SelectKBest on a [10^5, 100] matrix of non-negative
features with 5 classes, and RFE with a linear regression on [10^4, 30]
keeping 5 columns, against scikit-learn."""
import numpy as np

from harness import Case

ROWS, COLS, CLASSES = 100_000, 100, 5


def cases():
    from sklearn import feature_selection as skf

    import dizidoda as od

    rng = np.random.default_rng(9)
    y = rng.integers(0, CLASSES, ROWS).astype(float)
    x = rng.gamma(2.0, 1.0, (ROWS, COLS)) + np.outer(y, rng.uniform(0, 0.2, COLS))
    tx = od.Tensor(x.ravel().tolist(), [ROWS, COLS])
    ty = od.Tensor(y.tolist())
    for scoring, peer_score in (("chi2", skf.chi2), ("f_classif", skf.f_classif)):
        ours, peer = od.ml.SelectKBest(10, scoring), skf.SelectKBest(peer_score, k=10)
        yield Case(f"SelectKBest({scoring}).fit(1e5x100)", lambda o=ours: o.fit(tx, ty), lambda p=peer: p.fit(x, y),
                   peer_name="sklearn", target=1.0)
        ours.fit(tx, ty)
        peer.fit(x, y)
        yield Case(f"SelectKBest({scoring}).transform(1e5x100)", lambda o=ours: o.transform(tx),
                   lambda p=peer: p.transform(x), peer_name="sklearn", target=1.0)

    from sklearn.linear_model import LinearRegression

    rx = rng.standard_normal((10_000, 30))
    ry = rx @ rng.uniform(-2.0, 2.0, 30)
    trx, try_ = od.Tensor(rx.ravel().tolist(), [10_000, 30]), od.Tensor(ry.tolist())
    rfe, peer_rfe = od.ml.RFE(5), skf.RFE(LinearRegression(), n_features_to_select=5)
    yield Case("RFE(5).fit(1e4x30)", lambda: rfe.fit(trx, try_), lambda: peer_rfe.fit(rx, ry), peer_name="sklearn",
               repeat=3, target=1.0)
