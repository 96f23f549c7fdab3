"""Clustering and the approximate-nearest-neighbour indexes against
scikit-learn, scipy, hnswlib and annoy, on the same data, single-threaded.
Our k-means sums (x - c)^2 column by column for every distance, where
scikit-learn expands |x|^2 - 2x.c + |c|^2 into matrix products; that gains
with many clusters. Recall@10 of each index against brute force is printed
beside the timings."""
import os

import numpy as np

from harness import Case

os.environ.setdefault("OMP_NUM_THREADS", "1")


def tensor(od, a):
    return od.Tensor(a.ravel().tolist(), list(a.shape))


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / (len(truth) * len(truth[0]))


def brute_top10(x, queries):
    out = []
    for q in queries:
        d = ((x - q) ** 2).sum(axis=1)
        out.append(np.argsort(d, kind="stable")[:10].tolist())
    return out


def cases():
    from scipy.cluster import hierarchy
    from sklearn import cluster as skc
    from threadpoolctl import threadpool_limits

    import dizidoda as od

    threadpool_limits(1)
    ml = od._native.ml
    rng = np.random.default_rng(41)

    x = rng.standard_normal((100_000, 16))
    tx = tensor(od, x)
    # Ours stops when the centroids move less than 1e-6 (Euclidean norm over
    # all coordinates); scikit-learn compares the squared movement with tol
    # times the mean feature variance, so this tol stops both at the same shift.
    sk_tol = 1e-12 / np.var(x, axis=0).mean()
    for k, target in ((8, 1.0), (64, None)):
        ours = ml.KMeans(k, 100, 3, 0)
        peer = skc.KMeans(k, init="random", n_init=3, algorithm="lloyd", max_iter=100, tol=sk_tol, random_state=0)
        yield Case(f"KMeans(k={k}, n_init=3).fit(1e5x16)", lambda: ours.fit(tx), lambda: peer.fit(x),
                   peer_name="sklearn", repeat=3, target=target)

    x = rng.standard_normal((10_000, 8))
    tx = tensor(od, x)
    ours, peer = ml.DBSCAN(1.0, 5), skc.DBSCAN(eps=1.0, min_samples=5, algorithm="brute", n_jobs=1)
    yield Case("DBSCAN(1e4x8).fit", lambda: ours.fit(tx), lambda: peer.fit(x), peer_name="sklearn", repeat=3,
               target=1.0)

    x = rng.standard_normal((2_000, 8))
    tx = tensor(od, x)
    for linkage in ("ward", "single", "average"):
        ours = ml.AgglomerativeClustering(4, linkage)
        yield Case(f"AgglomerativeClustering({linkage}, 2e3x8).fit", lambda: ours.fit(tx),
                   lambda: hierarchy.linkage(x, method=linkage), peer_name="scipy linkage", repeat=3)

    n, dim = 100_000, 64
    data = rng.standard_normal((n, dim)).astype(np.float64)
    queries = rng.standard_normal((1_000, dim))
    truth = brute_top10(data, queries)
    tdata, tq = tensor(od, data), tensor(od, queries)
    try:
        import hnswlib
    except ImportError:
        hnswlib = None
    if hnswlib is not None:
        ours_idx, peer_idx = [None], [None]

        def ours_build():
            ours_idx[0] = ml.HnswIndex(dim)
            ours_idx[0].add(tdata)

        def peer_build():
            p = hnswlib.Index(space="l2", dim=dim)
            p.init_index(max_elements=n, M=16, ef_construction=200, random_seed=42)
            p.set_num_threads(1)
            p.add_items(data)
            p.set_ef(50)
            peer_idx[0] = p

        yield Case("HnswIndex.add(1e5x64)", ours_build, peer_build, peer_name="hnswlib", repeat=1, target=1.0)
        ours_found = [ids for ids, _ in ours_idx[0].batch_search(tq, 10)]
        peer_found = peer_idx[0].knn_query(queries, k=10, num_threads=1)[0].tolist()
        print(f"  recall@10 HnswIndex {recall(ours_found, truth):.3f}, hnswlib {recall(peer_found, truth):.3f}")
        yield Case("HnswIndex.batch_search(1e3 queries, k=10)", lambda: ours_idx[0].batch_search(tq, 10),
                   lambda: peer_idx[0].knn_query(queries, k=10, num_threads=1), peer_name="hnswlib", target=1.0)

    try:
        import annoy
    except ImportError:
        annoy = None
    if annoy is not None:
        n_trees = 10
        flat = data.ravel().tolist()
        ours_ann, peer_ann = [None], [None]

        def ours_build_annoy():
            ours_ann[0] = ml.AnnoyIndex(flat, dim, n_trees=n_trees)

        def peer_build_annoy():
            p = annoy.AnnoyIndex(dim, "euclidean")
            for i in range(n):
                p.add_item(i, data[i])
            p.build(n_trees, n_jobs=1)
            peer_ann[0] = p

        yield Case(f"AnnoyIndex({n_trees} trees) build(1e5x64)", ours_build_annoy, peer_build_annoy,
                   peer_name="annoy", repeat=1, target=1.0)
        qlists = queries.tolist()
        ours_found = [[i for i, _ in ours_ann[0].query(q, 10)] for q in qlists]
        peer_found = [peer_ann[0].get_nns_by_vector(q, 10) for q in qlists]
        print(f"  recall@10 AnnoyIndex {recall(ours_found, truth):.3f}, annoy {recall(peer_found, truth):.3f}")
        yield Case("AnnoyIndex.query(1e3 queries, k=10)", lambda: [ours_ann[0].query(q, 10) for q in qlists],
                   lambda: [peer_ann[0].get_nns_by_vector(q, 10) for q in qlists], peer_name="annoy", target=1.0)
