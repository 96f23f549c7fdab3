"""PCA and TruncatedSVD on a [10^4, 100] matrix against scikit-learn
(svd_solver="full", and TruncatedSVD's arpack solver) and numpy.linalg.svd.
Fits are bound by the tensor core's one-sided Jacobi SVD; transforms are
plain projections. Exact t-SNE of 2000 rows (1000 iterations) against
scikit-learn's exact method."""
import numpy as np

from harness import Case

ROWS, COLS, K = 10_000, 100, 10
TSNE_ROWS = 2000


def cases():
    from sklearn import decomposition as skd

    import dizidoda as od

    rng = np.random.default_rng(42)
    x = rng.standard_normal((ROWS, COLS)) @ rng.standard_normal((COLS, COLS))
    tx = od.Tensor(x.ravel().tolist(), [ROWS, COLS])
    pca, peer_pca = od.ml.PCA(K), skd.PCA(K, svd_solver="full")
    yield Case("PCA.fit(1e4x100)", lambda: pca.fit(tx), lambda: peer_pca.fit(x), peer_name="sklearn", repeat=3)
    yield Case("PCA.fit(1e4x100) vs svd", lambda: pca.fit(tx),
               lambda: np.linalg.svd(x - x.mean(axis=0), full_matrices=False), repeat=3)
    pca.fit(tx)
    peer_pca.fit(x)
    yield Case("PCA.transform(1e4x100)", lambda: pca.transform(tx), lambda: peer_pca.transform(x),
               peer_name="sklearn", target=1.0)

    svd, peer_svd = od.ml.TruncatedSVD(K), skd.TruncatedSVD(K, algorithm="arpack")
    yield Case("TruncatedSVD.fit(1e4x100)", lambda: svd.fit(tx), lambda: peer_svd.fit(x), peer_name="sklearn",
               repeat=3)
    yield Case("TruncatedSVD.fit(1e4x100) vs svd", lambda: svd.fit(tx),
               lambda: np.linalg.svd(x, full_matrices=False), repeat=3)
    svd.fit(tx)
    peer_svd.fit(x)
    yield Case("TruncatedSVD.transform(1e4x100)", lambda: svd.transform(tx), lambda: peer_svd.transform(x),
               peer_name="sklearn", target=1.0)

    from sklearn import manifold

    tsne_x = rng.standard_normal((TSNE_ROWS, 20))
    t_tsne = od.Tensor(tsne_x.ravel().tolist(), [TSNE_ROWS, 20])
    peer_tsne = manifold.TSNE(method="exact", init="random", max_iter=1000, random_state=0)
    yield Case("TSNE.fit_transform(2000x20, exact)", lambda: od.ml.TSNE().fit_transform(t_tsne),
               lambda: peer_tsne.fit_transform(tsne_x), peer_name="sklearn", repeat=1, target=1.0)
