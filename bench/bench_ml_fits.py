"""The slow fits of the tree, ensemble and SVC models against scikit-learn,
one thread each, at the sizes where they were slow. Each fit's predictions
are compared with the peer's before timing: the algorithms differ in tie
breaking and in the SVC solver, so the line reports how far they agree
rather than asserting equality. Ordered boosting has no scikit-learn
counterpart; its row times the same-depth GradientBoostingRegressor as the
reference and states the time goals (309 rows under 1 s, 1,400 under 10 s)."""
import numpy as np

from harness import Case


def tensor(od, a):
    return od.Tensor(np.ascontiguousarray(a, dtype=float).ravel().tolist(), list(a.shape))


def data(rng, n, p):
    x = rng.standard_normal((n, p))
    y = 2 * x[:, 0] + np.sin(3 * x[:, 1]) + x[:, 2] * x[:, 3] + 0.1 * rng.standard_normal(n)
    return x, y, (y > 0).astype(float)


def agreement(name, ours, peer, tx, x, classes):
    a = np.asarray(ours.predict(tx).tolist(), dtype=float)
    b = np.asarray(peer.predict(x), dtype=float)
    if classes:
        print(f"  {name}: predictions agree on {np.mean(a == b):.1%} of rows", flush=True)
    else:
        scale = np.std(b) or 1.0
        print(f"  {name}: predictions differ by {np.max(np.abs(a - b)) / scale:.2g} (max, in std of the peer's)",
              flush=True)


def fitted(ours, peer, tx, ty, x, y):
    ours.fit(tx, ty)
    peer.fit(x, y)
    return ours, peer


def cases():
    from sklearn import datasets as skd
    from sklearn import ensemble as ske
    from sklearn import svm as sks
    from sklearn import tree as skt

    import dizidoda as od

    ml = od._native.ml
    rng = np.random.default_rng(78)

    x, y, c = data(rng, 20_000, 20)
    tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
    ours, peer = fitted(ml.DecisionTreeClassifier(3, 2), skt.DecisionTreeClassifier(max_depth=3), tx, tc, x, c)
    agreement("DecisionTreeClassifier", ours, peer, tx, x, True)
    yield Case("DecisionTreeClassifier(depth 3).fit(2e4x20)", lambda: ours.fit(tx, tc), lambda: peer.fit(x, c),
               peer_name="sklearn", repeat=5, target=1.0)
    reg, sk_reg = fitted(ml.DecisionTreeRegressor(3, 2), skt.DecisionTreeRegressor(max_depth=3), tx, ty, x, y)
    agreement("DecisionTreeRegressor", reg, sk_reg, tx, x, False)
    yield Case("DecisionTreeRegressor(depth 3).fit(2e4x20)", lambda: reg.fit(tx, ty), lambda: sk_reg.fit(x, y),
               peer_name="sklearn", repeat=5, target=0.5)

    rfc, sk_rfc = fitted(ml.RandomForestClassifier(50, None, None, 1),
                         ske.RandomForestClassifier(50, n_jobs=1, random_state=1), tx, tc, x, c)
    agreement("RandomForestClassifier", rfc, sk_rfc, tx, x, True)
    yield Case("RandomForestClassifier(50).fit(2e4x20)", lambda: rfc.fit(tx, tc), lambda: sk_rfc.fit(x, c),
               peer_name="sklearn", repeat=1, target=1.0)
    rfr, sk_rfr = fitted(ml.RandomForestRegressor(50, 8, None, 1),
                         ske.RandomForestRegressor(50, max_depth=8, max_features=None, n_jobs=1, random_state=1),
                         tx, ty, x, y)
    agreement("RandomForestRegressor", rfr, sk_rfr, tx, x, False)
    yield Case("RandomForestRegressor(50, depth 8).fit(2e4x20)", lambda: rfr.fit(tx, ty), lambda: sk_rfr.fit(x, y),
               peer_name="sklearn", repeat=1, target=1.0)

    x, y, c = data(rng, 5_000, 20)
    tx, ty = tensor(od, x), tensor(od, y)
    gb, sk_gb = fitted(ml.GradientBoostingRegressor(100, 0.1, 3, "mse"),
                       ske.GradientBoostingRegressor(n_estimators=100, learning_rate=0.1, max_depth=3), tx, ty, x, y)
    agreement("GradientBoostingRegressor", gb, sk_gb, tx, x, False)
    yield Case("GradientBoostingRegressor(100).fit(5e3x20)", lambda: gb.fit(tx, ty), lambda: sk_gb.fit(x, y),
               peer_name="sklearn", repeat=1, target=0.5)

    dx, dy = skd.load_diabetes(return_X_y=True)
    # 1,400 rows: the diabetes rows again with small noise. Both sizes take
    # the 100 rounds of the time goals: later rounds cost more than the first
    # ones (their residuals are nearer one another), so fewer rounds scaled up
    # would understate the time.
    for n, rounds in ((309, 100), (1_400, 100)):
        reps = -(-n // len(dx))
        x = np.concatenate([dx + 1e-3 * k * rng.standard_normal(dx.shape) for k in range(reps)])[:n]
        y = np.concatenate([dy] * reps)[:n]
        tx, ty = tensor(od, x), tensor(od, y)
        ours = ml.CatBoostRegressor(rounds, 0.1, 6, 3.0)
        peer = ske.GradientBoostingRegressor(n_estimators=rounds, learning_rate=0.1, max_depth=6)
        yield Case(f"CatBoostRegressor({rounds}, 0.1, 6, 3.0).fit(diabetes {n})",
                   lambda ours=ours, tx=tx, ty=ty: ours.fit(tx, ty), lambda peer=peer, x=x, y=y: peer.fit(x, y),
                   peer_name="sklearnGB", repeat=1)

    x = rng.standard_normal((5_000, 4))
    yc = (x[:, 0] * x[:, 1] + 0.2 * rng.standard_normal(len(x)) > 0).astype(float)
    tx, tyc = tensor(od, x), tensor(od, yc)
    svc, sk_svc = fitted(ml.SVC(kernel="rbf", c=1.0, gamma=0.5), sks.SVC(kernel="rbf", C=1.0, gamma=0.5),
                         tx, tyc, x, yc)
    agreement("SVC", svc, sk_svc, tx, x, True)
    yield Case("SVC(rbf).fit(5e3x4)", lambda: svc.fit(tx, tyc), lambda: sk_svc.fit(x, yc), peer_name="sklearn",
               repeat=1, target=0.25)
