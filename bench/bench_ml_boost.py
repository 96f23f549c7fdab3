"""Boosting ensembles against scikit-learn (one thread), with LightGBM and
XGBoost (histogram method), catboost and interpret's explainable booster
reported beside them, on the same data. The oblivious-tree regressor fits one
temporary tree per row and round for its ordered score updates, and the
explainable booster recomputes every residual before each feature step: both
are measured on small data."""
import numpy as np

from bench_ml_tree import data, tensor
from harness import Case


def cases():
    from sklearn import ensemble as ske

    import dizidoda as od

    ml = od._native.ml
    rng = np.random.default_rng(40)

    for n in (100_000, 1_000_000):
        x, y, c = data(rng, n, 20)
        tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
        repeat = 3 if n <= 100_000 else 1
        label = f"{n:.0e}x20".replace("+0", "")
        settings = dict(max_iter=100, learning_rate=0.1, max_leaf_nodes=31, min_samples_leaf=1, early_stopping=False)
        reg = ml.HistGradientBoostingRegressor(100, 0.1, 31)
        sk_reg = ske.HistGradientBoostingRegressor(**settings)
        yield Case(f"HistGradientBoostingRegressor.fit({label})", lambda: reg.fit(tx, ty), lambda: sk_reg.fit(x, y),
                   peer_name="sklearn", repeat=repeat, target=1.0)
        yield Case(f"HistGradientBoostingRegressor.predict({label})", lambda: reg.predict(tx),
                   lambda: sk_reg.predict(x), peer_name="sklearn", repeat=repeat, target=1.0)
        clf = ml.HistGradientBoostingClassifier(100, 0.1, 31)
        sk_clf = ske.HistGradientBoostingClassifier(**settings)
        yield Case(f"HistGradientBoostingClassifier.fit({label})", lambda: clf.fit(tx, tc), lambda: sk_clf.fit(x, c),
                   peer_name="sklearn", repeat=repeat, target=1.0)
        yield Case(f"HistGradientBoostingClassifier.predict({label})", lambda: clf.predict(tx),
                   lambda: sk_clf.predict(x), peer_name="sklearn", repeat=repeat, target=1.0)
        try:
            import lightgbm
            lgb = lightgbm.LGBMRegressor(n_estimators=100, learning_rate=0.1, num_leaves=31, min_child_samples=1,
                                         n_jobs=1, verbose=-1)
            yield Case(f"HistGradientBoostingRegressor.fit({label})", lambda: reg.fit(tx, ty), lambda: lgb.fit(x, y),
                       peer_name="lightgbm", repeat=repeat)
        except ImportError:
            pass
        try:
            import xgboost
            xgb = xgboost.XGBRegressor(n_estimators=100, learning_rate=0.1, max_leaves=31, max_depth=0,
                                       grow_policy="lossguide", tree_method="hist", n_jobs=1)
            yield Case(f"HistGradientBoostingRegressor.fit({label})", lambda: reg.fit(tx, ty), lambda: xgb.fit(x, y),
                       peer_name="xgboost", repeat=repeat)
        except ImportError:
            pass

    # The CART trees (the 5,000-row row is in bench_ml_fits)
    x, y, c = data(rng, 2_000, 10)
    tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
    gb = ml.GradientBoostingRegressor(100, 0.1, 3)
    sk_gb = ske.GradientBoostingRegressor(n_estimators=100, learning_rate=0.1, max_depth=3)
    yield Case("GradientBoostingRegressor(100).fit(2e3x10)", lambda: gb.fit(tx, ty), lambda: sk_gb.fit(x, y),
               peer_name="sklearn", repeat=1)
    gbc = ml.GradientBoostingClassifier(100, 0.1, 3)
    sk_gbc = ske.GradientBoostingClassifier(n_estimators=100, learning_rate=0.1, max_depth=3)
    yield Case("GradientBoostingClassifier(100).fit(2e3x10)", lambda: gbc.fit(tx, tc), lambda: sk_gbc.fit(x, c),
               peer_name="sklearn", repeat=1)

    try:
        import catboost
        x, y, c = data(rng, 300, 5)
        tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
        ours = ml.CatBoostRegressor(20, 0.1, 4, 3.0)
        peer = catboost.CatBoostRegressor(iterations=20, learning_rate=0.1, depth=4, l2_leaf_reg=3.0,
                                          thread_count=1, verbose=False)
        yield Case("CatBoostRegressor(20, depth 4).fit(300x5)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y),
                   peer_name="catboost", repeat=3)
        x, y, c = data(rng, 2_000, 10)
        tx, ty, tc = tensor(od, x), tensor(od, y), tensor(od, c)
        ours = ml.CatBoostClassifier(20, 0.1, 4, 3.0)
        peer = catboost.CatBoostClassifier(iterations=20, learning_rate=0.1, depth=4, l2_leaf_reg=3.0,
                                           thread_count=1, verbose=False)
        yield Case("CatBoostClassifier(20, depth 4).fit(2e3x10)", lambda: ours.fit(tx, tc), lambda: peer.fit(x, c),
                   peer_name="catboost", repeat=3)
    except ImportError:
        pass

    try:
        from interpret.glassbox import ExplainableBoostingRegressor
        x, y, c = data(rng, 10_000, 10)
        tx, ty = tensor(od, x), tensor(od, y)
        ours = ml.EbmRegressor(1000, 256, 0.01)
        peer = ExplainableBoostingRegressor(interactions=0, outer_bags=1, inner_bags=0, max_rounds=1000,
                                            learning_rate=0.01, max_bins=256, early_stopping_rounds=0, n_jobs=1)
        yield Case("EbmRegressor(1000 rounds).fit(1e4x10)", lambda: ours.fit(tx, ty), lambda: peer.fit(x, y),
                   peer_name="interpret", repeat=3)
    except ImportError:
        pass
