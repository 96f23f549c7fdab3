"""Preprocessing, metrics and the model file against scikit-learn and joblib.

Scalers take a [10^6, 20] matrix and polynomial features a [10^5, 10] matrix,
each already held by its side (our Tensor, a NumPy array); the label encoder
takes 10^6 labels of 10^3 classes and the metrics lists of 10^6 values, as
Python lists on both sides, so each timing includes the conversion."""
import os
import tempfile

import numpy as np

from harness import Case

ROWS, COLS = 1_000_000, 20
POLY_ROWS, POLY_COLS = 100_000, 10
N_LABELS, N_CLASSES = 1_000_000, 1_000
N = 1_000_000


def cases():
    import joblib
    from sklearn import metrics as skm
    from sklearn import preprocessing as skp

    import dizidoda as od

    rng = np.random.default_rng(37)
    x = rng.standard_normal((ROWS, COLS))
    tx = od.Tensor(x.ravel().tolist(), [ROWS, COLS])
    for ours_cls, peer_cls in ((od.ml.MinMaxScaler, skp.MinMaxScaler), (od.ml.StandardScaler, skp.StandardScaler)):
        name = ours_cls.__name__
        ours, peer = ours_cls(), peer_cls()
        yield Case(f"{name}.fit(1e6x20)", lambda: ours.fit(tx), lambda: peer.fit(x), peer_name="sklearn", target=1.0)
        yield Case(f"{name}.transform(1e6x20)", lambda: ours.transform(tx), lambda: peer.transform(x),
                   peer_name="sklearn", target=1.0)

    px = rng.standard_normal((POLY_ROWS, POLY_COLS))
    tpx = od.Tensor(px.ravel().tolist(), [POLY_ROWS, POLY_COLS])
    for degree in (2, 3):
        ours = od.ml.PolynomialFeatures(degree, True, False)
        peer = skp.PolynomialFeatures(degree)
        yield Case(f"PolynomialFeatures({degree}).fit_transform(1e5x10)", lambda: ours.fit_transform(tpx),
                   lambda: peer.fit_transform(px), peer_name="sklearn", target=1.0)

    labels = rng.integers(0, N_CLASSES, N_LABELS).astype(float).tolist()
    enc, peer_enc = od.ml.LabelEncoder(), skp.LabelEncoder()
    yield Case("LabelEncoder.fit(1e6 labels)", lambda: enc.fit(labels), lambda: peer_enc.fit(labels),
               peer_name="sklearn", target=1.0)
    enc.fit(labels)
    peer_enc.fit(labels)
    yield Case("LabelEncoder.transform(1e6 labels)", lambda: enc.transform(labels),
               lambda: peer_enc.transform(labels), peer_name="sklearn", target=1.0)

    t = rng.standard_normal(N).tolist()
    p = rng.standard_normal(N).tolist()
    for name, peer in (("mse", skm.mean_squared_error), ("mae", skm.mean_absolute_error), ("r2_score", skm.r2_score)):
        fn = getattr(od.ml, name)
        yield Case(f"{name}(1e6 lists)", lambda fn=fn: fn(t, p), lambda peer=peer: peer(t, p), peer_name="sklearn",
                   target=1.0)
    ct = rng.integers(0, 2, N).astype(float).tolist()
    cp = rng.integers(0, 2, N).astype(float).tolist()
    for name, peer in (("accuracy", skm.accuracy_score), ("precision", skm.precision_score),
                       ("recall", skm.recall_score), ("f1_score", skm.f1_score)):
        fn = getattr(od.ml, name)
        yield Case(f"{name}(1e6 lists)", lambda fn=fn: fn(ct, cp), lambda peer=peer: peer(ct, cp),
                   peer_name="sklearn", target=1.0)
    yield Case("confusion_matrix(1e6 lists)", lambda: od.ml.confusion_matrix(ct, cp, 2),
               lambda: skm.confusion_matrix(ct, cp, labels=[0.0, 1.0]), peer_name="sklearn", target=1.0)

    scaler, peer_scaler = od.ml.StandardScaler(), skp.StandardScaler()
    scaler.fit(tx)
    peer_scaler.fit(x)
    folder = tempfile.mkdtemp()
    path, peer_path = os.path.join(folder, "m.ondr"), os.path.join(folder, "m.joblib")
    yield Case("save_model(StandardScaler)", lambda: od.ml.save_model("StandardScaler", path, scaler),
               lambda: joblib.dump(peer_scaler, peer_path), peer_name="joblib")
    yield Case("load_model(StandardScaler)", lambda: od.ml.load_model("StandardScaler", path),
               lambda: joblib.load(peer_path), peer_name="joblib")
