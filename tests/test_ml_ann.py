"""The approximate nearest-neighbour indexes of `ml` (HnswIndex, AnnoyIndex)
against brute force, and the random-projection trees against a recursive
transcription of their construction."""
import math

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import tensor

ml = _native.ml
T = _native.Tensor


def brute(x, q, k):
    d = np.sqrt(((x - q) ** 2).sum(axis=1))
    order = np.argsort(d, kind="stable")[:k]
    return order.tolist(), d[order]


@pytest.fixture(scope="module")
def points():
    return np.random.default_rng(13).standard_normal((300, 8))


# ---- HNSW ----


def test_hnsw_is_exact_when_ef_covers_every_node(points):
    idx = ml.HnswIndex(8)
    idx.add(tensor(points[:120]))
    idx.add(tensor(points[120:]))  # node ids continue over add calls
    idx.set_ef_search(len(points))
    queries = np.random.default_rng(14).standard_normal((20, 8))
    for q, (ids, dists) in zip(queries, idx.batch_search(tensor(queries), 10)):
        ref_ids, ref_d = brute(points, q, 10)
        assert ids == ref_ids
        np.testing.assert_allclose(dists, ref_d, rtol=1e-12)
        assert idx.search(q.tolist(), 10) == (ids, dists)


def test_hnsw_recall_on_random_vectors():
    rng = np.random.default_rng(15)
    x = rng.standard_normal((10_000, 16))
    idx = ml.HnswIndex(16)
    idx.add(tensor(x))
    queries = rng.standard_normal((100, 16))
    hits = 0
    for q, (ids, _) in zip(queries, idx.batch_search(tensor(queries), 10)):
        hits += len(set(ids) & set(brute(x, q, 10)[0]))
    assert hits / 1000 >= 0.95


def test_hnsw_same_vectors_give_the_same_graph_in_one_or_several_adds(points):
    one, two = ml.HnswIndex(8), ml.HnswIndex(8)
    one.add(tensor(points))
    for part in np.array_split(points, 7):
        two.add(tensor(part))
    q = tensor(points[::10] + 0.01)
    assert one.batch_search(q, 5) == two.batch_search(q, 5)


@pytest.mark.parametrize(
    "metric, dist",
    [
        ("L2", lambda x, q: np.sqrt(((x - q) ** 2).sum(axis=1))),
        ("Euclidean", lambda x, q: np.sqrt(((x - q) ** 2).sum(axis=1))),
        ("cosine", lambda x, q: 1 - x @ q / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))),
        ("DOT", lambda x, q: -(x @ q)),
        ("dot_product", lambda x, q: -(x @ q)),
    ],
)
def test_hnsw_metrics_rank_by_their_distance(points, metric, dist):
    idx = ml.HnswIndex(8, metric)
    idx.add(tensor(points[:100]))
    idx.set_ef_search(100)
    q = points[200]
    ids, dists = idx.search(q.tolist(), 5)
    d = dist(points[:100], q)
    np.testing.assert_allclose(dists, np.sort(d)[:5], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(d[ids], dists, rtol=1e-9, atol=1e-12)


def test_hnsw_small_indexes_duplicates_and_hamming():
    idx = ml.HnswIndex(2)
    idx.add(tensor([[1.0, 2.0]]))
    assert idx.search([9.0, 9.0], 3) == ([0], [math.dist([1, 2], [9, 9])])
    idx.add(tensor([[0.0, 0.0], [1.0, 2.0], [0.0, 0.0], [5.0, 5.0]]))
    idx.set_ef_search(0)  # a search still explores with k candidates
    ids, _ = idx.search([0.0, 0.0], 10)
    assert sorted(ids) == [0, 1, 2, 3, 4] and set(ids[:2]) == {1, 3}
    assert idx.search([0.0, 0.0], 10) == (ids, idx.search([0.0, 0.0], 10)[1])
    ham = ml.HnswIndex(3, "hamming")
    ham.add(tensor([[0, 0, 0], [1, 0, 0], [1, 1, 0], [1, 1, 1]]))
    assert ham.search([1.0, 1.0, 0.0], 4)[1] == [0.0, 1.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ml.HnswIndex(0, "manhattan"), ValueError, "metric must be 'l2', 'cosine', 'dot', or 'hamming'"),
        (lambda: ml.HnswIndex(0), ValueError, "invalid parameter `dim`: must be at least 1"),
        (lambda: ml.HnswIndex(2).search([0.0, 0.0], 1), ValueError, "input data is empty"),
        (lambda: ml.HnswIndex(2).add(T([], [0, 2])), ValueError, "input data is empty"),
        (lambda: ml.HnswIndex(2).add(tensor([1.0, 2.0])), ValueError, "dimension mismatch: expected 2, got 1"),
        (lambda: ml.HnswIndex(2).add(tensor([[1.0, 2.0, 3.0]])), ValueError, "dimension mismatch: expected 2, got 3"),
        (lambda: ml.HnswIndex(2).batch_search(T([0.0], [1, 1], "f32"), -1), OverflowError, None),
    ],
)
def test_hnsw_refusals(call, exc, text):
    with raises(exc, text, whole=True):
        call()


def test_hnsw_search_refusals_after_add():
    idx = ml.HnswIndex(2)
    idx.add(tensor([[0.0, 1.0]]))
    with raises(ValueError, "dimension mismatch: expected 2, got 3", whole=True):
        idx.search([0.0, 1.0, 2.0], 1)
    with raises(ValueError, "invalid parameter `k`: must be at least 1", whole=True):
        idx.search([0.0, 1.0], 0)
    assert idx.batch_search(T([], [0, 2]), 0) == []
    assert ml.HnswIndex(2).batch_search(T([], [0, 2]), 0) == []


# ---- random-projection forest ----


def reference_forest(x, n_trees, leaf, seed):
    """Recursive pre-order construction: (left, right, offset) or a leaf's ids."""
    rng = _native.random.Rng(seed)
    leaf = max(leaf, 1)

    def node(ids, tree):
        m = len(ids)
        if m <= leaf:
            tree.append(list(ids))
            return len(tree) - 1
        a = rng.next_u64() % m
        b = rng.next_u64() % m
        if b == a:
            b = 0 if a + 1 == m else a + 1
        p, q = x[ids[a]], x[ids[b]]
        normal = q - p
        if sum(v * v for v in normal) <= 2.0**-52:
            tree.append(list(ids))
            return len(tree) - 1
        offset = 0.0
        for j in range(len(normal)):
            offset += ((p[j] + q[j]) * 0.5) * normal[j]

        def proj(v):
            s = 0.0
            for j in range(len(normal)):
                s += normal[j] * v[j]
            return s

        left = [i for i in ids if proj(x[i]) <= offset]
        right = [i for i in ids if not proj(x[i]) <= offset]
        if not left or not right:
            tree.append(list(ids))
            return len(tree) - 1
        r = len(tree)
        tree.append(None)
        lpos = node(left, tree)
        rpos = node(right, tree)
        tree[r] = ((lpos, rpos), offset)
        return r

    forest = []
    for _ in range(n_trees):
        tree = []
        node(list(range(len(x))), tree)
        forest.append(tree)
    return forest


@pytest.mark.parametrize("n, leaf, n_trees", [(60, 4, 3), (40, 0, 2), (25, 10, 1)])
def test_forest_layout_matches_a_recursive_build(ml_probe, n, leaf, n_trees):
    x = np.round(np.random.default_rng(n).standard_normal((n, 3)), 1)  # some coinciding points
    got = ml_probe.rp_forest(x.ravel().tolist(), 3, n_trees, leaf, 17)
    assert got == reference_forest(x, n_trees, leaf, 17)


def test_forest_deep_chain_builds_without_recursion(ml_probe):
    # points at doubling distances on a line give lopsided splits
    x = [[2.0**i] for i in range(0, 60)]
    idx = ml.AnnoyIndex([v for row in x for v in row], 1, n_trees=2, max_leaf_size=1)
    assert idx.len() == 60 and [i for i, _ in idx.query([1.0], 1)] == [0]


def test_annoy_is_exact_when_every_tree_is_one_leaf(points):
    idx = ml.AnnoyIndex(points[:50].ravel().tolist(), 8, n_trees=3, max_leaf_size=50)
    q = points[100]
    ids, d = brute(points[:50], q, 7)
    got = idx.query(q.tolist(), 7)
    assert [i for i, _ in got] == ids
    np.testing.assert_allclose([v for _, v in got], d, rtol=1e-12)


def test_annoy_identical_points_and_odd_queries():
    idx = ml.AnnoyIndex([1.0, 2.0] * 10, 2)
    assert (idx.len(), idx.dim(), idx.n_trees()) == (10, 2, 10)
    assert idx.query([1.0, 2.0], 3) == [(0, 0.0), (1, 0.0), (2, 0.0)]
    assert idx.query([1.0], 3) == [] and idx.query([1.0, 2.0], 0) == []
    assert len(idx.query([0.0, 0.0], 100)) == 10


def test_annoy_recall_against_brute_force():
    rng = np.random.default_rng(16)
    x = rng.standard_normal((2000, 8))
    idx = ml.AnnoyIndex(x.ravel().tolist(), 8, n_trees=20, max_leaf_size=30)
    queries = rng.standard_normal((50, 8))
    hits = sum(len({i for i, _ in idx.query(q.tolist(), 10)} & set(brute(x, q, 10)[0])) for q in queries)
    assert hits / 500 >= 0.5
    for q in queries[:5]:
        got = idx.query(q.tolist(), 10)
        np.testing.assert_allclose([d for _, d in got], np.sqrt(((x[[i for i, _ in got]] - q) ** 2).sum(axis=1)))


@pytest.mark.parametrize(
    "args, text",
    [
        (([1.0, 2.0], 0), "dim must be >= 1"),
        (([1.0, 2.0, 3.0], 2), "data length must be divisible by dim"),
        (([], 3), "input data is empty"),
        (([1.0, 2.0], 2, 0), "invalid parameter `n_trees`: must be at least 1"),
    ],
)
def test_annoy_refusals(args, text):
    with raises(ValueError, text, whole=True):
        ml.AnnoyIndex(*args)


@pytest.mark.parametrize("n_trees, text", [
    (10**12, "a forest of 1000000000000 random-projection trees over 2 points needs "),
    (2**63 - 1, "a forest of 9223372036854775807 random-projection trees over 2 points needs more than 2^64 bytes"),
])
def test_annoy_forest_beyond_memory_is_refused_before_any_tree(n_trees, text):
    # every tree holds every id in its leaves
    with raises(MemoryError, text):
        ml.AnnoyIndex([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 3, n_trees)
