"""k-means, online k-means, DBSCAN and agglomerative clustering of `ml`, against
scikit-learn, scipy and numpy transcriptions of their update rules."""
import math

import numpy as np
import pytest
from scipy.cluster import hierarchy
from sklearn import cluster as skc

from conftest import raises
from dizidoda import _native
from helpers import arr, tensor

ml = _native.ml
T = _native.Tensor
NOT_FITTED = "model has not been fitted"


def drawn_rows(rng, n, k):
    """k distinct rows: floor(u * n) mod n per uniform draw, repeats discarded."""
    rows = []
    while len(rows) < k:
        r = int(rng.next_f64() * n) % n
        if r not in rows:
            rows.append(r)
    return rows


def same_partition(a, b):
    a, b = np.asarray(a), np.asarray(b)
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.default_rng(41)
    centres = np.array([[0.0, 0.0, 0.0], [6.0, 1.0, -2.0], [-4.0, 5.0, 3.0], [2.0, -6.0, 4.0]])
    return np.concatenate([c + rng.standard_normal((30, 3)) for c in centres])


# ---- k-means ----


@pytest.mark.parametrize("k", [2, 3, 5])
def test_kmeans_runs_match_lloyd_from_the_drawn_rows(blobs, k):
    x = blobs
    seed, n_init = 7, 3
    gen = _native.random.Rng(seed)
    runs = []
    for _ in range(n_init):
        init = x[drawn_rows(gen, len(x), k)]
        ref = skc.KMeans(n_clusters=k, init=init, n_init=1, algorithm="lloyd", tol=0.0, max_iter=300).fit(x)
        runs.append(ref)
    m = ml.KMeans(k, 300, n_init, seed)
    m.fit(tensor(x))
    # The best run is the first of least inertia. Runs that reach the same
    # partition from different draws differ only in rounding, and the peer's
    # sums may round the other way, so any run within rounding of the least
    # inertia may be the one kept.
    least = min(r.inertia_ for r in runs)
    tied = [r for r in runs if r.inertia_ <= least * (1 + 1e-12)]
    ours = arr(m.centroids()).reshape(k, 3)
    best = next((r for r in tied if np.allclose(ours, r.cluster_centers_, rtol=1e-12, atol=1e-12)), None)
    assert best is not None, (ours, [r.cluster_centers_ for r in tied])
    assert m.inertia() == pytest.approx(best.inertia_, rel=1e-12)
    assert arr(m.predict(tensor(x))).tolist() == best.labels_.astype(float).tolist()


def test_kmeans_with_n_equal_k_puts_a_centroid_on_every_row():
    x = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 1.0]])
    m = ml.KMeans(3, 10, 1, 5)
    m.fit(tensor(x))
    rows = drawn_rows(_native.random.Rng(5), 3, 3)
    assert arr(m.centroids()).reshape(3, 2).tolist() == x[rows].tolist()
    assert m.inertia() == 0.0


def test_kmeans_max_iter_zero_measures_against_centroid_zero(blobs):
    m = ml.KMeans(3, 0, 1, 11)
    m.fit(tensor(blobs))
    rows = drawn_rows(_native.random.Rng(11), len(blobs), 3)
    assert arr(m.centroids()).reshape(3, 3).tolist() == blobs[rows].tolist()
    assert m.inertia() == pytest.approx(((blobs - blobs[rows[0]]) ** 2).sum(), rel=1e-12)


def test_kmeans_duplicate_rows_leave_the_higher_centroid_empty():
    x = np.array([[1.0, 1.0]] * 4)
    m = ml.KMeans(2, 5, 1, 3)
    m.fit(tensor(x))
    assert arr(m.centroids()).tolist() == [1.0, 1.0, 1.0, 1.0]
    assert arr(m.predict(tensor(x))).tolist() == [0.0] * 4


@pytest.mark.parametrize(
    "make, call, text",
    [
        (lambda: ml.KMeans(0), None, "invalid parameter `n_clusters`: must be at least 1"),
        # a fit without a run would keep no centroids
        (lambda: ml.KMeans(2, 10, 0), None, "invalid parameter `n_init`: must be at least 1"),
        (lambda: ml.KMeans(3), lambda m: m.fit(tensor([[0.0], [1.0]])),
         "invalid parameter `n_clusters`: more clusters than samples"),
        (lambda: ml.KMeans(1), lambda m: m.fit(tensor([1.0, 2.0])), "dimension mismatch: expected 2, got 1"),
        (lambda: ml.KMeans(1), lambda m: m.fit(T([], [0, 2])), "input data is empty"),
        (lambda: ml.KMeans(1), lambda m: m.predict(tensor([[1.0]])), NOT_FITTED),
    ],
)
def test_kmeans_refusals(make, call, text):
    with raises(ValueError, text, whole=True):
        m = make()
        call(m)


def test_kmeans_unfitted_reads_and_width_check():
    m = ml.KMeans(2, max_iter=0)
    assert m.inertia() is None and m.centroids() is None
    m = ml.KMeans(3)
    m.fit(tensor(np.arange(20.0).reshape(10, 2)))
    assert m.centroids().shape() == [6]
    with raises(ValueError, "dimension mismatch: expected 2, got 3", whole=True):
        m.predict(tensor(np.zeros((1, 3))))
    assert _native.KMeans is ml.KMeans


def test_kmeans_model_file_round_trip(tmp_path, blobs):
    m = ml.KMeans(3, 50, 2, 2**53)
    m.fit(tensor(blobs))
    path = str(tmp_path / "km.bin")
    ml.save_model("KMeans", path, m)
    back = ml.load_model("KMeans", path)
    assert type(back) is ml.KMeans
    assert arr(back.centroids()).tolist() == arr(m.centroids()).tolist()
    assert back.inertia() == m.inertia()
    # the seed came back exactly: a refit gives the same result
    back.fit(tensor(blobs))
    assert arr(back.centroids()).tolist() == arr(m.centroids()).tolist()


def test_kmeans_model_file_with_wrong_centroid_count_is_refused(tmp_path):
    m = ml.KMeans(2, 10, 1, 1)
    m.fit(tensor([[0.0, 1.0], [1.0, 2.0], [5.0, 5.0]]))
    path = tmp_path / "km.bin"
    ml.save_model("KMeans", str(path), m)
    raw = bytearray(path.read_bytes())
    # the n_features count is the 8 bytes before the inertia (flag + f64)
    pos = len(raw) - 9 - 8
    assert int.from_bytes(raw[pos:pos + 8], "little") == 2
    raw[pos:pos + 8] = (3).to_bytes(8, "little")
    path.write_bytes(bytes(raw))
    with raises(ValueError, "invalid parameter `file`: not a valid ONDR model file", whole=True):
        ml.load_model("KMeans", str(path))


# ---- online k-means ----


def online_reference(batches, k, seed):
    c, counts = None, np.zeros(k, dtype=int)
    for b in batches:
        if c is None:
            c = b[drawn_rows(_native.random.Rng(seed), len(b), k)].copy()
        for row in b:
            d = ((row - c) ** 2).sum(axis=1)
            l = int(np.flatnonzero(d == d.min())[0])
            counts[l] += 1
            c[l] = c[l] + (row - c[l]) * (1.0 / counts[l])
    return c


def test_online_kmeans_matches_running_means(blobs):
    batches = [blobs[:40], blobs[40:90], blobs[90:]]
    m = ml.OnlineKMeans(4, seed=9)
    for b in batches:
        m.partial_fit(tensor(b))
    ref = online_reference(batches, 4, 9)
    np.testing.assert_array_equal(np.array(m.centroids()).reshape(4, 3), ref)
    assert m.n_samples_seen() == len(blobs)
    d = ((blobs[:, None, :] - ref[None]) ** 2).sum(axis=2)
    assert arr(m.predict(tensor(blobs))).tolist() == d.argmin(axis=1).astype(float).tolist()


def test_online_kmeans_failed_batches_change_nothing():
    m = ml.OnlineKMeans(3)
    assert m.centroids() is None and m.n_samples_seen() == 0
    with raises(ValueError, "invalid parameter `n_clusters`: first batch must have at least n_clusters samples"):
        m.partial_fit(tensor([[0.0, 1.0], [2.0, 3.0]]))
    assert m.centroids() is None and m.n_samples_seen() == 0
    first = np.array([[0.0, 1.0], [2.0, 3.0], [9.0, 9.0]])
    m.partial_fit(tensor(first))
    rows = drawn_rows(_native.random.Rng(42), 3, 3)
    assert m.centroids() == first[rows].ravel().tolist()
    with raises(ValueError, "dimension mismatch: expected 2, got 3", whole=True):
        m.partial_fit(tensor(np.zeros((2, 3))))
    assert m.n_samples_seen() == 3 and m.centroids() == first[rows].ravel().tolist()
    with raises(ValueError, NOT_FITTED, whole=True):
        ml.OnlineKMeans(1).predict(tensor([[0.0]]))
    with raises(ValueError, "invalid parameter `n_clusters`: must be at least 1", whole=True):
        ml.OnlineKMeans(0)


# ---- DBSCAN ----


@pytest.mark.parametrize("eps, min_samples", [(0.8, 3), (1.2, 5), (0.5, 1), (2.5, 10)])
def test_dbscan_matches_scikit_learn(blobs, eps, min_samples):
    ref = skc.DBSCAN(eps=eps, min_samples=min_samples, algorithm="brute").fit(blobs).labels_
    m = ml.DBSCAN(eps, min_samples)
    m.fit(tensor(blobs))
    assert m.labels() == ref.tolist()
    assert arr(m.fit_predict(tensor(blobs))).tolist() == ref.astype(float).tolist()


def test_dbscan_with_more_neighbours_than_are_kept_matches_scikit_learn():
    # three dense blobs whose lists hold 3 * 1700^2 entries, more than a fit
    # keeps, so the clusters grow from lists measured again
    rng = np.random.default_rng(7)
    x = np.concatenate([c + 0.1 * rng.standard_normal((1700, 2)) for c in (0.0, 10.0, 20.0)])
    x = np.concatenate([x, [[5.0, 5.0], [0.9, 0.0]]])
    ref = skc.DBSCAN(eps=1.0, min_samples=4, algorithm="brute").fit(x).labels_
    m = ml.DBSCAN(1.0, 4)
    m.fit(tensor(x))
    assert m.labels() == ref.tolist() and set(ref.tolist()) == {-1, 0, 1, 2}


def test_dbscan_boundary_and_border_points():
    # 0 and 1 are exactly eps apart; 2 is a border point of the clusters of 0 and 3.
    x = [[0.0], [1.0], [2.0], [3.0], [4.0], [10.0]]
    m = ml.DBSCAN(1.0, 2)
    m.fit(tensor(x))
    assert m.labels() == [0, 0, 0, 0, 0, -1]
    m = ml.DBSCAN(1.0, 3)
    m.fit(tensor([[0.0], [1.0], [-1.0], [2.0], [4.0], [5.0], [6.0]]))
    assert m.labels() == [0, 0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: ml.DBSCAN(0.0, 0), "invalid parameter `eps`: must be positive"),
        (lambda: ml.DBSCAN(-1.0), "invalid parameter `eps`: must be positive"),
        (lambda: ml.DBSCAN(math.nan), "invalid parameter `eps`: must be positive"),
        (lambda: ml.DBSCAN(0.5, 0), "invalid parameter `min_samples`: must be at least 1"),
        (lambda: ml.DBSCAN().labels(), "model not fitted"),
        (lambda: ml.DBSCAN().fit(T([], [0, 2])), "input data is empty"),
    ],
)
def test_dbscan_refusals(make, text):
    with raises(ValueError, text, whole=True):
        make()


# ---- agglomerative clustering ----


@pytest.fixture(scope="module")
def tie_free():
    return np.random.default_rng(5).standard_normal((25, 3))


@pytest.mark.parametrize("linkage", ["single", "complete", "average", "ward"])
def test_agglomerative_merges_and_partitions_match_scipy(ml_probe, tie_free, linkage):
    x = tie_free
    z = hierarchy.linkage(x, method=linkage)
    merges = ml_probe.merges(x.ravel().tolist(), len(x), linkage)
    np.testing.assert_allclose([d for _, (d, _) in merges], z[:, 2], rtol=1e-12)
    assert [s for _, (_, s) in merges] == z[:, 3].astype(int).tolist()
    assert [sorted(p) for p, _ in merges] == z[:, :2].astype(int).tolist()
    for k in (1, 2, 3, 7, len(x)):
        m = ml.AgglomerativeClustering(k, linkage.upper())
        labels = m.fit_predict(tensor(x))
        assert labels == m.labels() and max(labels) == k - 1
        assert same_partition(labels, hierarchy.fcluster(z, k, criterion="maxclust"))


def test_agglomerative_ties_merge_in_scan_order_and_labels_follow_the_cut(ml_probe):
    merges = ml_probe.merges([0.0] * 4, 4, "average")  # no columns would do too: all distances equal
    assert [p for p, _ in merges] == [(0, 1), (4, 2), (5, 3)]
    m = ml.AgglomerativeClustering(4, "single")
    # roots after the cut: [3, 2, 0, 1]
    assert m.fit_predict(tensor([[0.0], [1.0], [3.0], [6.0]])) == [2, 3, 1, 0]
    m = ml.AgglomerativeClustering(1)
    assert m.fit_predict(tensor([[0.0]])) == [0]


@pytest.mark.parametrize("linkage", ["single", "complete", "average", "ward"])
@pytest.mark.parametrize("bad", [-1e200, 1e200])  # squares beyond the range; fit refuses NaN and infinities
def test_agglomerative_without_finite_pairs_still_builds_the_whole_tree(ml_probe, linkage, bad):
    x = [[0.0, bad], [1.0, 0.0], [bad, 2.0], [3.0, 3.0]]
    merges = ml_probe.merges(np.ravel(x).tolist(), 4, linkage)
    assert len(merges) == 3 and merges[-1][1][1] == 4
    labels = ml.AgglomerativeClustering(2, linkage).fit_predict(tensor(x))
    assert sorted(set(labels)) == [0, 1]


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: ml.AgglomerativeClustering(0, "median"),
         "linkage must be 'single', 'complete', 'average', or 'ward'"),
        (lambda: ml.AgglomerativeClustering(0), "invalid parameter `n_clusters`: must be at least 1"),
        (lambda: ml.AgglomerativeClustering(3).fit(tensor([[0.0], [1.0]])),
         "invalid parameter `n_clusters`: more clusters than samples"),
        (lambda: ml.AgglomerativeClustering(2).labels(), NOT_FITTED),
    ],
)
def test_agglomerative_refusals(make, text):
    with raises(ValueError, text, whole=True):
        make()


@pytest.mark.parametrize("k", [10**12, 2**63 - 1])
def test_online_kmeans_counts_beyond_memory_are_refused(k):
    with raises(MemoryError, f"the sample counts of {k} clusters needs "):
        ml.OnlineKMeans(k)
