"""Decision trees, random forests and the explanation functions against
scikit-learn, shap's KernelExplainer and lime's LimeTabularExplainer, on the
same data, single-threaded. Our trees sort each column once per tree and
sweep it like scikit-learn; the regressor then sums the node's rows in node
order for the few thresholds whose gain can still win."""
import numpy as np

from harness import Case


def tensor(od, a):
    return od.Tensor(a.ravel().tolist(), list(a.shape))


def data(rng, n, p):
    x = rng.standard_normal((n, p))
    y = 2 * x[:, 0] + np.sin(3 * x[:, 1]) + x[:, 2] * x[:, 3] + 0.1 * rng.standard_normal(n)
    return x, y, (y > 0).astype(float)


def cases():
    from sklearn import ensemble as ske
    from sklearn import inspection as ski
    from sklearn import tree as skt

    import dizidoda as od

    ml = od._native.ml
    rng = np.random.default_rng(39)

    for n in (1_000, 10_000):
        x, y, c = data(rng, n, 10)
        tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
        ours, peer = ml.DecisionTreeRegressor(None, 2), skt.DecisionTreeRegressor()
        yield Case(f"DecisionTreeRegressor.fit({n}x10)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y),
                   peer_name="sklearn", repeat=3 if n > 1_000 else 7)
        ours, peer = ml.DecisionTreeClassifier(None, 2), skt.DecisionTreeClassifier()
        yield Case(f"DecisionTreeClassifier.fit({n}x10)", lambda: ours.fit(tx, tc), lambda: peer.fit(x, c),
                   peer_name="sklearn", repeat=3 if n > 1_000 else 7)

    x, y, c = data(rng, 10_000, 10)
    tx, ty = tensor(od, x), tensor(od, y)
    reg, sk_reg = ml.DecisionTreeRegressor(None, 2), skt.DecisionTreeRegressor()
    reg.fit(tx, ty)
    sk_reg.fit(x, y)
    yield Case("DecisionTreeRegressor.predict(1e4x10)", lambda: reg.predict(tx), lambda: sk_reg.predict(x),
               peer_name="sklearn", target=1.0)

    x, y, c = data(rng, 1_000, 10)
    tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
    ours = ml.RandomForestRegressor(100, None, None, 1)
    peer = ske.RandomForestRegressor(100, max_features=None, n_jobs=1, random_state=1)
    yield Case("RandomForestRegressor(100).fit(1e3x10)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y),
               peer_name="sklearn", repeat=3)
    yield Case("RandomForestRegressor(100).predict(1e3x10)", lambda: ours.predict(tx), lambda: peer.predict(x),
               peer_name="sklearn", target=1.0)
    ours = ml.RandomForestClassifier(100, None, None, 1)
    peer = ske.RandomForestClassifier(100, n_jobs=1, random_state=1)
    yield Case("RandomForestClassifier(100).fit(1e3x10)", lambda: ours.fit(tx, tc), lambda: peer.fit(x, c),
               peer_name="sklearn", repeat=3)
    yield Case("RandomForestClassifier(100).predict(1e3x10)", lambda: ours.predict(tx), lambda: peer.predict(x),
               peer_name="sklearn", target=1.0)

    # the explanations of one fitted tree
    x, y, _ = data(rng, 500, 6)
    tx, ty = tensor(od, x), tensor(od, y)
    tree, sk_tree = ml.DecisionTreeRegressor(6, 2), skt.DecisionTreeRegressor(max_depth=6)
    tree.fit(tx, ty)
    sk_tree.fit(x, y)
    yield Case("permutation_importance(500x6, 5 repeats)", lambda: ml.permutation_importance(tree, tx, ty, 5),
               lambda: ski.permutation_importance(sk_tree, x, y, n_repeats=5, n_jobs=1, random_state=0),
               peer_name="sklearn", target=1.0)
    yield Case("partial_dependence(500x6, grid 50)", lambda: ml.partial_dependence(tree, tx, 0, 50),
               lambda: ski.partial_dependence(sk_tree, x, [0], grid_resolution=50, method="brute",
                                              percentiles=(0, 1)),
               peer_name="sklearn", target=1.0)

    bg, xe = x[:50], x[50:60]
    tbg, txe = tensor(od, bg), tensor(od, xe)
    try:
        import shap
    except ImportError:
        shap = None
    if shap is not None:
        explainer = shap.KernelExplainer(sk_tree.predict, bg)
        yield Case("kernel_shap(50 background, 10 rows, 100)", lambda: ml.kernel_shap(tree, tbg, txe, 100),
                   lambda: explainer.shap_values(xe, nsamples=100, silent=True), peer_name="shap",
                   repeat=3, target=1.0)
    try:
        from lime.lime_tabular import LimeTabularExplainer
    except ImportError:
        LimeTabularExplainer = None
    if LimeTabularExplainer is not None:
        lime = LimeTabularExplainer(x, mode="regression", discretize_continuous=False, random_state=0)

        def peer_lime():
            for row in xe:
                lime.explain_instance(row, sk_tree.predict, num_features=6, num_samples=500)

        yield Case("lime_explain(10 rows, 500 perturbations)", lambda: ml.lime_explain(tree, tx, txe, 500),
                   peer_lime, peer_name="lime", repeat=3, target=1.0)
