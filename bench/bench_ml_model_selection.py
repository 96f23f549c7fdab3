"""Cross-validation (5 folds) and the grid search (10 alphas) on a
[10^5, 20] matrix, the (StandardScaler, PCA, Ridge) pipeline, stacking with
one base model, and the folds and train/test split of 10^6 rows, against
scikit-learn (n_jobs=1). The pipeline's fit shares its time with PCA's
one-sided Jacobi SVD."""
import numpy as np

from harness import Case

ROWS, COLS, BIG = 100_000, 20, 1_000_000


def cases():
    from sklearn import model_selection as skm
    from sklearn import pipeline as skp
    from sklearn.decomposition import PCA
    from sklearn.ensemble import StackingRegressor
    from sklearn.linear_model import LinearRegression, Ridge
    from sklearn.preprocessing import StandardScaler

    import dizidoda as od

    rng = np.random.default_rng(3)
    x = rng.standard_normal((ROWS, COLS)) @ rng.standard_normal((COLS, COLS))
    y = x @ rng.uniform(-1.0, 1.0, COLS) + rng.standard_normal(ROWS)
    tx, ty = od.Tensor(x.ravel().tolist(), [ROWS, COLS]), od.Tensor(y.tolist())
    folds = skm.KFold(5, shuffle=True, random_state=0)

    yield Case("cross_val_score(1e5x20, 5 folds)", lambda: od.ml.cross_val_score(tx, ty, 5),
               lambda: skm.cross_val_score(LinearRegression(), x, y, cv=folds, scoring="r2", n_jobs=1),
               peer_name="sklearn", repeat=5, target=1.0)
    alphas = np.logspace(-3, 2, 10).tolist()
    grid = skm.GridSearchCV(Ridge(), {"alpha": alphas}, cv=folds, scoring="r2", n_jobs=1)
    yield Case("grid_search_cv(1e5x20, 10 alphas)", lambda: od.ml.grid_search_cv(tx, ty, alphas, 5),
               lambda: grid.fit(x, y), peer_name="sklearn", repeat=3, target=1.0)

    def ours_pipeline():
        p = od.ml.Pipeline()
        p.add_standard_scaler("scale")
        p.add_pca("pca", 10)
        p.set_ridge("ridge", 1.0)
        return p

    def peer_pipeline():
        return skp.make_pipeline(StandardScaler(), PCA(10, svd_solver="full"), Ridge(alpha=1.0))

    yield Case("Pipeline(scaler, PCA, Ridge).fit(1e5x20)", lambda: ours_pipeline().fit(tx, ty),
               lambda: peer_pipeline().fit(x, y), peer_name="sklearn", repeat=5, target=1.0)
    fitted, peer_fitted = ours_pipeline(), peer_pipeline()
    fitted.fit(tx, ty)
    peer_fitted.fit(x, y)
    yield Case("Pipeline(scaler, PCA, Ridge).predict(1e5x20)", lambda: fitted.predict(tx),
               lambda: peer_fitted.predict(x), peer_name="sklearn", target=1.0)

    stack = StackingRegressor([("lr", LinearRegression())], final_estimator=LinearRegression(), cv=folds, n_jobs=1)
    yield Case("StackingRegressor(n_base=1).fit(1e5x20)", lambda: od.ml.StackingRegressor(1, 5).fit(tx, ty),
               lambda: stack.fit(x, y), peer_name="sklearn", repeat=3, target=1.0)

    big_x = rng.standard_normal((BIG, 4))
    big_y = rng.standard_normal(BIG)
    tbx, tby = od.Tensor(big_x.ravel().tolist(), [BIG, 4]), od.Tensor(big_y.tolist())
    yield Case("kfold(1e6, 5)", lambda: od.ml.kfold(BIG, 5),
               lambda: list(skm.KFold(5, shuffle=True, random_state=0).split(big_y)), peer_name="sklearn",
               repeat=3, target=1.0)
    yield Case("train_test_split(1e6x4)", lambda: od.ml.train_test_split(tbx, tby),
               lambda: skm.train_test_split(big_x, big_y, test_size=0.2, random_state=0), peer_name="sklearn",
               repeat=3, target=1.0)
