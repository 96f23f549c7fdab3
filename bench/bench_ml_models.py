"""The linear, naive-Bayes, neighbour, SGD and support-vector models against
scikit-learn (and, for logistic regression, the same gradient descent written
in numpy). Every input is already held by its side (our Tensor, a NumPy
array), so the timings cover the models alone."""
import numpy as np

from harness import Case


def tensor(od, a):
    return od.Tensor(a.ravel().tolist(), list(a.shape))


def numpy_logistic(x, y, lr, iters):
    n, p = x.shape
    w, b = np.zeros(p), 0.0
    for _ in range(iters):
        r = 1.0 / (np.exp(-(x @ w + b)) + 1.0) - y
        w -= (x.T @ r / n) * lr
        b -= r.sum() / n * lr
    return w, b


def cases():
    from sklearn import linear_model as sklm
    from sklearn import naive_bayes as sknb
    from sklearn import neighbors as skn
    from sklearn import svm as sks

    import dizidoda as od

    ml = od._native.ml
    rng = np.random.default_rng(38)

    x = rng.standard_normal((100_000, 50))
    y = x @ rng.standard_normal(50) + 0.1 * rng.standard_normal(100_000)
    tx, ty = tensor(od, x), tensor(od, y)
    ours, peer = ml.LinearRegression(), sklm.LinearRegression()
    yield Case("LinearRegression.fit(1e5x50)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y),
               peer_name="sklearn", repeat=3, target=1.0)
    yield Case("LinearRegression.predict(1e5x50)", lambda: ours.predict(tx), lambda: peer.predict(x),
               peer_name="sklearn", target=1.0)

    # Fewer than 32 columns: the least squares take the column-block QR.
    xs = rng.standard_normal((80_000, 20))
    ys = xs @ rng.standard_normal(20) + 0.1 * rng.standard_normal(80_000)
    txs, tys = tensor(od, xs), tensor(od, ys)
    few, peer_few = ml.LinearRegression(), sklm.LinearRegression()
    yield Case("LinearRegression.fit(8e4x20)", lambda: few.fit(txs, tys), lambda: peer_few.fit(xs, ys),
               peer_name="sklearn", target=1.0)

    x = rng.standard_normal((100_000, 100))
    y = x @ rng.standard_normal(100)
    tx, ty = tensor(od, x), tensor(od, y)
    ours, peer = ml.Ridge(1.0), sklm.Ridge(alpha=1.0, solver="cholesky")
    yield Case("Ridge.fit(1e5x100)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y), peer_name="sklearn",
               repeat=3, target=0.5)

    x = rng.standard_normal((100_000, 20))
    y = (x[:, 0] + x[:, 1] > 0).astype(float)
    tx, ty = tensor(od, x), tensor(od, y)
    ours = ml.LogisticRegression(0.1, 100, 0.0)
    yield Case("LogisticRegression.fit(100 it, 1e5x20)", lambda: ours.fit(tx, ty),
               lambda: numpy_logistic(x, y, 0.1, 100), peer_name="numpy", repeat=3, target=1.0)

    x = rng.standard_normal((1_000_000, 20))
    y = rng.integers(0, 3, 1_000_000).astype(float)
    x += y[:, None]
    tx, ty = tensor(od, x), tensor(od, y)
    ours, peer = ml.GaussianNB(), sknb.GaussianNB(var_smoothing=0.0)

    def ours_nb():
        ours.fit(tx, ty)
        return ours.predict_proba(tx)

    def peer_nb():
        peer.fit(x, y)
        return peer.predict_proba(x)

    yield Case("GaussianNB fit+predict_proba(1e6x20)", ours_nb, peer_nb, peer_name="sklearn", repeat=3, target=1.0)

    yr = x @ rng.standard_normal(20)
    tyr = tensor(od, yr)
    yc = (x[:, 0] > 1.0).astype(float)
    tyc = tensor(od, yc)
    for name, ours_cls, peer_make, t_y, p_y in (
        ("SGDRegressor", ml.SGDRegressor,
         lambda: sklm.SGDRegressor(learning_rate="constant", eta0=0.001, penalty=None, shuffle=False), tyr, yr),
        ("SGDClassifier", ml.SGDClassifier,
         lambda: sklm.SGDClassifier(loss="log_loss", learning_rate="constant", eta0=0.001, penalty=None,
                                    shuffle=False), tyc, yc),
    ):
        def ours_sgd(ours_cls=ours_cls, t_y=t_y):
            ours_cls(0.001).partial_fit(tx, t_y)

        def peer_sgd(peer_make=peer_make, p_y=p_y, name=name):
            m = peer_make()
            if name == "SGDClassifier":
                m.partial_fit(x, p_y, classes=[0.0, 1.0])
            else:
                m.partial_fit(x, p_y)

        yield Case(f"{name}.partial_fit(1e6x20)", ours_sgd, peer_sgd, peer_name="sklearn", repeat=3, target=1.0)

    train = rng.standard_normal((100_000, 16))
    labels = rng.integers(0, 5, 100_000).astype(float)
    queries = rng.standard_normal((10_000, 16))
    ttrain, tlabels, tq = tensor(od, train), tensor(od, labels), tensor(od, queries)
    for name, ours_cls, peer_cls in (("KNNRegressor", ml.KNNRegressor, skn.KNeighborsRegressor),
                                     ("KNNClassifier", ml.KNNClassifier, skn.KNeighborsClassifier)):
        ours = ours_cls(5)
        ours.fit(ttrain, tlabels)
        peer = peer_cls(n_neighbors=5, algorithm="brute").fit(train, labels)
        yield Case(f"{name}.predict(1e4 q, 1e5x16, k=5)", lambda ours=ours: ours.predict(tq),
                   lambda peer=peer: peer.predict(queries), peer_name="sklearn", repeat=1, target=0.5)

    n = 2000
    x = rng.standard_normal((n, 4))
    yc = (x[:, 0] * x[:, 1] + 0.2 * rng.standard_normal(n) > 0).astype(float)
    yr = np.sin(x[:, 0]) + x[:, 1] ** 2 * 0.3 + 0.1 * rng.standard_normal(n)
    tx, tyc, tyr = tensor(od, x), tensor(od, yc), tensor(od, yr)
    yield Case("SVC.fit(2e3x4, rbf)", lambda: ml.SVC(kernel="rbf", c=1.0, gamma=0.5).fit(tx, tyc),
               lambda: sks.SVC(kernel="rbf", C=1.0, gamma=0.5).fit(x, yc), peer_name="sklearn", repeat=1)
    yield Case("SVR.fit(2e3x4, rbf)", lambda: ml.SVR(kernel="rbf", c=1.0, epsilon=0.1, gamma=0.5).fit(tx, tyr),
               lambda: sks.SVR(kernel="rbf", C=1.0, epsilon=0.1, gamma=0.5).fit(x, yr), peer_name="sklearn",
               repeat=1)
