"""Decision trees and random forests of `ml`: growth against scikit-learn on
data whose best gains are distinct, the tree's model file byte for byte,
deep trees, and the forests' bootstrap draws and votes."""
import math
import struct

import numpy as np
import pytest
from sklearn import ensemble as ske
from sklearn import tree as skt

from conftest import raises
from dizidoda import _native
from helpers import arr, model_header, tensor

ml = _native.ml
T = _native.Tensor
NOT_FITTED = "model has not been fitted"


def leaf(v):
    return b"\x01" + struct.pack("<d", v)


def split(feature, threshold):
    return b"\x00" + struct.pack("<Qd", feature, threshold)


def tree_file(body, tag=b"DecisionTreeRegressor", max_depth=None, mss=2):
    depth = b"\x00" if max_depth is None else b"\x01" + struct.pack("<Q", max_depth)
    return model_header(tag) + depth + struct.pack("<Q", mss) + b"\x01" + body


def read_nodes(data):
    """The pre-order nodes of a saved tree: ('leaf', value) or (feature, threshold)."""
    at = 12 + struct.unpack_from("<I", data, 8)[0]
    at += 9 if data[at] else 1
    at += 8
    assert data[at] == 1
    at += 1
    nodes, need = [], 1
    while need:
        need -= 1
        if data[at]:
            nodes.append(("leaf", struct.unpack_from("<d", data, at + 1)[0]))
            at += 9
        else:
            nodes.append(struct.unpack_from("<Qd", data, at + 1))
            at += 17
            need += 2
    return nodes


def saved_nodes(tmp_path, tag, model):
    path = tmp_path / "t.ondr"
    ml.save_model(tag, str(path), model)
    return read_nodes(path.read_bytes())


def sklearn_nodes(est, classify):
    """sklearn's nodes in its (pre-order) numbering; classifier leaves take the
    most frequent class, ties to the larger label."""
    t = est.tree_
    out = []
    for i in range(t.node_count):
        if t.children_left[i] < 0:
            v = t.value[i][0]
            if classify:
                counts = v
                out.append(("leaf", float(est.classes_[len(counts) - 1 - np.argmax(counts[::-1])])))
            else:
                out.append(("leaf", float(v[0])))
        else:
            out.append((int(t.feature[i]), float(t.threshold[i])))
    return out


@pytest.fixture(scope="module")
def data():
    # float32-exact values, so that scikit-learn's float32 copy is the same data
    rng = np.random.default_rng(39)
    x = rng.standard_normal((300, 4)).astype(np.float32).astype(float)
    y = 2 * x[:, 0] + np.sin(3 * x[:, 1]) + 0.1 * rng.standard_normal(300)
    labels = (x[:, 0] + x[:, 1] > 0).astype(float) + (x[:, 2] > 1) + 2 * (x[:, 3] > 1.2)
    return x, y, labels


@pytest.mark.parametrize("classify", [False, True])
@pytest.mark.parametrize("max_depth", [3, None])
def test_tree_matches_sklearn_splits_and_leaves(tmp_path, data, classify, max_depth):
    x, y, labels = data
    target = labels if classify else y
    ours = (ml.DecisionTreeClassifier if classify else ml.DecisionTreeRegressor)(max_depth, 20)
    ours.fit(tensor(x), tensor(target))
    sk = (skt.DecisionTreeClassifier if classify else skt.DecisionTreeRegressor)(
        max_depth=max_depth, min_samples_split=20
    ).fit(x, target)
    got = saved_nodes(tmp_path, "DecisionTreeClassifier" if classify else "DecisionTreeRegressor", ours)
    want = sklearn_nodes(sk, classify)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g[0] == w[0] and g[1] == pytest.approx(w[1], rel=1e-12, abs=1e-12)
    q = np.random.default_rng(1).standard_normal((200, 4))
    np.testing.assert_allclose(arr(ours.predict(tensor(q))), sk.predict(q), rtol=1e-12, atol=1e-12)


XOR = [[0, 0], [0, 1], [1, 0], [1, 1]]


@pytest.mark.parametrize(
    "make, x, y, expected",
    [
        # a gain of exactly 0 splits a classifier node, not a regressor node
        (lambda: ml.DecisionTreeClassifier(None, 2), XOR, [0, 1, 1, 0], [0, 1, 1, 0]),
        (lambda: ml.DecisionTreeRegressor(None, 2), XOR, [0, 1, 1, 0], [0.5] * 4),
        (lambda: ml.DecisionTreeRegressor(0, 2), [[1], [2], [3]], [1, 2, 6], [3.0] * 3),
        (lambda: ml.DecisionTreeRegressor(None, 4), [[1], [2], [3]], [1, 2, 6], [3.0] * 3),
        (lambda: ml.DecisionTreeClassifier(0, 2), [[1], [2], [3], [4]], [1, 1, 2, 2], [2.0] * 4),
        (lambda: ml.DecisionTreeClassifier(None, 2), [[1], [2], [3]], [7, 7, 7], [7.0] * 3),
        # labels within 2^-52 are one class: the node is pure and keeps its first label
        (lambda: ml.DecisionTreeClassifier(None, 2), [[1], [2]], [1e-17, 0.0], [1e-17, 1e-17]),
        (lambda: ml.DecisionTreeClassifier(None, 2), [[1], [2]], [0.0, 1e-15], [0.0, 1e-15]),
        (lambda: ml.DecisionTreeRegressor(None, 2), [[5], [5], [5]], [1, 2, 3], [2.0] * 3),
    ],
)
def test_growth_cases(make, x, y, expected):
    m = make()
    m.fit(tensor(x), tensor(y))
    assert arr(m.predict(tensor(x))).tolist() == expected


def test_ten_tenths_still_split_on_their_rounding():
    # ten targets of 0.1 leave a tiny positive parent variance
    m = ml.DecisionTreeRegressor(None, 2)
    x = np.arange(10.0).reshape(-1, 1)
    m.fit(tensor(x), tensor([0.1] * 10))
    assert arr(m.predict(tensor(x))).tolist() == [0.1] * 10


def test_threshold_ties_go_left_and_nan_goes_right(tmp_path):
    m = ml.DecisionTreeRegressor(None, 2)
    m.fit(tensor([[0.0], [1.0]]), tensor([1.0, 2.0]))
    assert saved_nodes(tmp_path, "DecisionTreeRegressor", m) == [(0, 0.5), ("leaf", 1.0), ("leaf", 2.0)]
    assert arr(m.predict(tensor([[0.5], [math.nan], [0.75]]))).tolist() == [1.0, 2.0, 2.0]


def test_nan_values_never_become_thresholds(tmp_path):
    m = ml.DecisionTreeRegressor(None, 2)
    m.fit(tensor([[0.0], [math.nan], [2.0]]), tensor([1.0, 5.0, 1.0]))
    nodes = saved_nodes(tmp_path, "DecisionTreeRegressor", m)
    assert all(not math.isnan(n[1]) for n in nodes if n[0] != "leaf")


@pytest.mark.parametrize("cls", [ml.DecisionTreeRegressor, ml.DecisionTreeClassifier])
@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.predict(tensor([[1.0]])), NOT_FITTED),
        (lambda m: m.fit(tensor([1.0, 2.0]), tensor([1.0, 2.0])), "dimension mismatch: expected 2, got 1"),
        (lambda m: m.fit(tensor(np.zeros((0, 2))), tensor([])), "input data is empty"),
        (lambda m: m.fit(tensor([[1.0], [2.0]]), tensor([[1.0, 0.0], [2.0, 0.0]])),
         "y must be one-dimensional or one column, got shape [2, 2]"),
        (lambda m: m.fit(tensor([[1.0], [2.0]]), tensor([1.0])), "dimension mismatch: expected 2, got 1"),
        (lambda m: m.fit(tensor([[1.0], [2.0]]), T(1.0)), "dimension mismatch: expected 2, got 0"),
    ],
)
def test_tree_refusals(cls, call, text):
    with raises(ValueError, text, whole=True):
        call(cls(None, 2))


def test_predict_refuses_rows_narrower_than_the_splits_read():
    m = ml.DecisionTreeRegressor(None, 2)
    x = np.array([[0, 0, 0], [0, 0, 1], [0, 0, 2]], dtype=float)
    m.fit(tensor(x), tensor([0.0, 1.0, 2.0]))
    with raises(ValueError, "dimension mismatch: expected 3, got 2", whole=True):
        m.predict(tensor(x[:, :2]))
    with raises(ValueError, "input data is empty", whole=True):
        m.predict(tensor(np.zeros((0, 3))))
    assert arr(m.predict(tensor(np.hstack([x, x])))).tolist() == [0.0, 1.0, 2.0]


def test_failed_fit_and_refit_keep_or_replace_the_tree():
    m = ml.DecisionTreeClassifier(None, 2)
    m.fit(tensor([[0.0], [1.0]]), tensor([3.0, 4.0]))
    with raises(TypeError, "expected dtype 'f64', got 'f32'", whole=True):
        m.fit(T([[1.0]], dtype="f32"), tensor([1.0]))
    assert arr(m.predict(tensor([[1.0]]))).tolist() == [4.0]
    m.fit(tensor([[0.0], [1.0]]), tensor([8.0, 9.0]))
    assert arr(m.predict(tensor([[0.0], [1.0]]))).tolist() == [8.0, 9.0]


# ---- the model file ----


def test_unfitted_trees_save_absent_root_and_classes(tmp_path):
    path = tmp_path / "t.ondr"
    ml.save_model("DecisionTreeClassifier", str(path), ml.DecisionTreeClassifier(3, 5))
    tag = b"DecisionTreeClassifier"
    assert path.read_bytes() == model_header(tag) + b"\x01" + struct.pack("<QQ", 3, 5) + b"\x00\x00"
    with raises(ValueError, NOT_FITTED, whole=True):
        ml.load_model("DecisionTreeClassifier", str(path)).predict(tensor([[1.0]]))


def test_single_leaf_and_stump_bytes(tmp_path):
    path = tmp_path / "t.ondr"
    m = ml.DecisionTreeRegressor(None, 2)
    m.fit(tensor([[1.0], [1.0]]), tensor([2.0, 4.0]))
    ml.save_model("DecisionTreeRegressor", str(path), m)
    assert path.read_bytes() == tree_file(leaf(3.0))
    m.fit(tensor([[0.0], [1.0]]), tensor([1.0, 2.0]))
    ml.save_model("DecisionTreeRegressor", str(path), m)
    body = split(0, 0.5) + leaf(1.0) + leaf(2.0)
    assert len(body) == 35 and path.read_bytes() == tree_file(body)


def test_round_trip_keeps_tree_settings_and_classes(tmp_path, data):
    x, _, labels = data
    path = tmp_path / "t.ondr"
    m = ml.DecisionTreeClassifier(6, 3)
    m.fit(tensor(x), tensor(labels))
    ml.save_model("DecisionTreeClassifier", str(path), m)
    first = path.read_bytes()
    back = ml.load_model("DecisionTreeClassifier", str(path))
    ml.save_model("DecisionTreeClassifier", str(path), back)
    assert path.read_bytes() == first
    classes = np.unique(labels)
    assert first.endswith(b"\x01" + struct.pack(f"<Q{len(classes)}d", len(classes), *classes))
    assert arr(back.predict(tensor(x))).tolist() == arr(m.predict(tensor(x))).tolist()


@pytest.mark.parametrize("chain", ["right", "left"])
def test_deeply_nested_file_loads_predicts_saves_and_explains(tmp_path, chain):
    depth = 200_000
    if chain == "right":
        # split i sends x <= i to a leaf i and the rest on down
        body = b"".join(split(0, i) + leaf(i) for i in range(depth)) + leaf(-1.0)
    else:
        # split i (threshold depth - i) sends x > threshold to a leaf
        body = b"".join(split(0, depth - i) for i in range(depth)) + leaf(-1.0)
        body += b"".join(leaf(i) for i in range(depth - 1, -1, -1))
    path = tmp_path / "deep.ondr"
    path.write_bytes(tree_file(body))
    m = ml.load_model("DecisionTreeRegressor", str(path))
    q = np.array([[0.5], [depth - 1.5], [depth + 1.0]])
    got = arr(m.predict(tensor(q))).tolist()
    assert got == ([1.0, depth - 1.0, -1.0] if chain == "right" else [-1.0, 2.0, 0.0])
    out = tmp_path / "again.ondr"
    ml.save_model("DecisionTreeRegressor", str(out), m)
    assert out.read_bytes() == path.read_bytes()
    assert arr(ml.tree_shap(m, tensor(q))).shape == (3, 1)


@pytest.mark.parametrize("cut", [1, 9, 20])
def test_truncated_tree_file_is_an_io_error(tmp_path, cut):
    path = tmp_path / "t.ondr"
    path.write_bytes(tree_file(split(0, 0.5) + leaf(1.0) + leaf(2.0))[:-cut])
    with raises(ValueError, "invalid parameter `io`: I/O error", whole=True):
        ml.load_model("DecisionTreeRegressor", str(path))


def test_loaded_tree_refuses_rows_narrower_than_its_features(tmp_path):
    path = tmp_path / "t.ondr"
    path.write_bytes(tree_file(split(7, 0.5) + leaf(1.0) + leaf(2.0)))
    m = ml.load_model("DecisionTreeRegressor", str(path))
    with raises(ValueError, "dimension mismatch: expected 8, got 2", whole=True):
        m.predict(tensor([[0.0, 0.0]]))
    path.write_bytes(tree_file(split(2**64 - 1, 0.5) + leaf(1.0) + leaf(2.0)))
    with raises(ValueError, "dimension mismatch: expected 18446744073709551615, got 1", whole=True):
        ml.load_model("DecisionTreeRegressor", str(path)).predict(tensor([[0.0]]))


# ---- forests ----


def bootstrap(seed, n, trees, extra_draws=0):
    """The rows each tree is fitted on, drawn as the forests draw them."""
    rng = _native.random.Rng(seed)
    out = []
    for _ in range(trees):
        out.append([int(rng.next_f64() * n) % n for _ in range(n)])
        for _ in range(extra_draws):
            rng.next_f64()
    return out


def test_one_tree_forest_is_a_tree_on_its_bootstrap_rows(data):
    x, y, labels = data
    rows = bootstrap(5, len(x), 1)[0]
    forest = ml.RandomForestRegressor(1, None, None, 5)
    forest.fit(tensor(x), tensor(y))
    tree = ml.DecisionTreeRegressor(None, 2)
    tree.fit(tensor(x[rows]), tensor(y[rows]))
    assert arr(forest.predict(tensor(x))).tolist() == arr(tree.predict(tensor(x))).tolist()
    # with two columns the classifier draws no columns: the same stream
    forest = ml.RandomForestClassifier(1, 4, None, 5)
    forest.fit(tensor(x[:, :2]), tensor(labels))
    tree = ml.DecisionTreeClassifier(4, 2)
    tree.fit(tensor(x[rows][:, :2]), tensor(labels[rows]))
    assert arr(forest.predict(tensor(x[:, :2]))).tolist() == arr(tree.predict(tensor(x[:, :2]))).tolist()


def test_classifier_forest_trees_see_their_drawn_columns(data):
    x, _, labels = data
    n, p = x.shape
    rng = _native.random.Rng(11)
    rows = [int(rng.next_f64() * n) % n for _ in range(n)]
    cols = list(range(p))
    for j in range(2):  # ceil(sqrt(4)) = 2 columns
        r = j + int(rng.next_f64() * (p - j)) % (p - j)
        cols[j], cols[r] = cols[r], cols[j]
    cols = cols[:2]
    forest = ml.RandomForestClassifier(1, None, None, 11)
    forest.fit(tensor(x), tensor(labels))
    tree = ml.DecisionTreeClassifier(None, 2)
    tree.fit(tensor(x[rows][:, cols]), tensor(labels[rows]))
    assert arr(forest.predict(tensor(x))).tolist() == arr(tree.predict(tensor(x[:, cols]))).tolist()
    with raises(ValueError, f"dimension mismatch: expected {max(cols) + 1}, got 0", whole=True):
        forest.predict(tensor(np.zeros((2, 0))))


def test_forests_are_as_good_as_sklearn():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((400, 5))
    y = x[:, 0] * 2 + np.sin(2 * x[:, 1]) + 0.3 * rng.standard_normal(400)
    c = ((x[:, 0] + 0.5 * x[:, 1] + 0.3 * rng.standard_normal(400)) > 0).astype(float)
    xt, yt, ct = x[:300], y[:300], c[:300]
    xq, yq, cq = x[300:], y[300:], c[300:]
    ours = ml.RandomForestRegressor(50, None, None, 3)
    ours.fit(tensor(xt), tensor(yt))
    pred = arr(ours.predict(tensor(xq)))
    r2 = 1 - ((pred - yq) ** 2).sum() / ((yq - yq.mean()) ** 2).sum()
    sk = ske.RandomForestRegressor(50, random_state=3, max_features=None).fit(xt, yt).score(xq, yq)
    assert r2 > sk - 0.02
    ours = ml.RandomForestClassifier(50, None, None, 3)
    ours.fit(tensor(xt), tensor(ct))
    acc = (arr(ours.predict(tensor(xq))) == cq).mean()
    sk = ske.RandomForestClassifier(50, random_state=3).fit(xt, ct).score(xq, cq)
    assert acc > sk - 0.02


@pytest.mark.parametrize("cls", [ml.RandomForestRegressor, ml.RandomForestClassifier])
def test_forest_is_deterministic_and_refits_alike(cls, data):
    x, _, labels = data
    a, b = cls(5, 4, None, 9), cls(5, 4, None, 9)
    a.fit(tensor(x), tensor(labels))
    b.fit(tensor(x), tensor(labels))
    first = arr(a.predict(tensor(x))).tolist()
    assert first == arr(b.predict(tensor(x))).tolist()
    a.fit(tensor(x), tensor(labels))
    assert arr(a.predict(tensor(x))).tolist() == first
    with raises(ValueError, NOT_FITTED, whole=True):
        cls(1, None, None, 0).predict(tensor(x))


def test_vote_ties_go_to_the_label_first_voted_latest():
    # max_features 0: every tree is one leaf holding its bootstrap majority
    x = np.zeros((2, 1))
    y = np.array([1.0, 2.0])
    seed = next(
        s for s in range(200)
        if [sorted(set(y[r])) for r in bootstrap(s, 2, 2)] == [[1.0], [2.0]]
    )
    forest = ml.RandomForestClassifier(2, None, 0, seed)
    forest.fit(tensor(x), tensor(y))
    assert arr(forest.predict(tensor(x))).tolist() == [2.0, 2.0]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((0, None, None, 7), ValueError, "invalid parameter `n_trees`: must be at least 1"),
        ((0, 1.5, None, 7), TypeError, "argument 'max_depth': "),
        ((1, None, None, -1), OverflowError, None),
    ],
)
@pytest.mark.parametrize("cls", [ml.RandomForestRegressor, ml.RandomForestClassifier])
def test_forest_constructor_refusals(cls, args, exc, text):
    with raises(exc, text):
        cls(*args)


def test_tree_constructor_needs_both_arguments():
    with raises(TypeError):
        ml.DecisionTreeRegressor(None)
    ml.DecisionTreeRegressor(None, 0)


def grow_transcription(x, y, rows, depth, max_depth):
    """The regressor's growth in plain Python: every candidate scored by full
    passes over the node's rows in node order."""
    n = len(rows)

    def mean(v):
        s = 0.0
        for a in v:
            s += a
        return s / len(v) if v else 0.0

    def var(v):
        m, s = mean(v), 0.0
        for a in v:
            s += (a - m) * (a - m)
        return s / len(v)

    ys = [y[r] for r in rows]
    if n < 2 or depth >= max_depth:
        return [("leaf", mean(ys))]
    parent = var(ys)
    best = (-math.inf, 0, 0.0)
    for f in range(x.shape[1]):
        values = sorted({x[r, f] for r in rows if not math.isnan(x[r, f])})
        for a, b in zip(values, values[1:]):
            t = (a + b) * 0.5
            left = [y[r] for r in rows if t >= x[r, f]]
            right = [y[r] for r in rows if not t >= x[r, f]]
            if not left or not right:
                continue
            gain = parent - (len(left) / n * var(left) + len(right) / n * var(right))
            if gain > best[0]:
                best = (gain, f, t)
    if not best[0] > 0:
        return [("leaf", mean(ys))]
    _, f, t = best
    left = [r for r in rows if x[r, f] <= t]
    right = [r for r in rows if not x[r, f] <= t]
    return [(f, t)] + grow_transcription(x, y, left, depth + 1, max_depth) + grow_transcription(
        x, y, right, depth + 1, max_depth
    )


def mirrored(rng):
    # splits at k and n - 2 - k score alike but for rounding: the first
    # of the rounded best must win
    x = np.concatenate([np.arange(40.0)[:, None], rng.permutation(40)[:, None].astype(float)], axis=1)
    half = rng.standard_normal(20)
    return x, np.concatenate([half, half[::-1]])


def offset(rng):
    # a large offset leaves the spread in the last bits of y: rounding
    # separates the gains of neighbouring thresholds deep in the tree (this
    # draw has a node where the rounded best is close to the next best)
    rng = np.random.default_rng(2)
    rng.standard_normal((120, 3))
    x = np.round(rng.standard_normal((120, 3)), 1)
    rng.standard_normal(120)
    y = 2 * x[:, 0] + np.sin(3 * x[:, 1]) + 0.1 * rng.standard_normal(120)
    return x, 1e8 + y * 1e-6


def two_values(rng):
    x = rng.integers(0, 5, (60, 4)).astype(float)
    return x, rng.integers(0, 2, 60).astype(float)


def nan_and_ties(rng):
    x = rng.integers(0, 6, (60, 3)).astype(float)  # many equal values
    x[rng.random((60, 3)) < 0.15] = math.nan
    return x, rng.standard_normal(60) * 10.0 ** rng.integers(-3, 3, 60)


@pytest.mark.parametrize("make", [nan_and_ties, mirrored, offset, two_values])
def test_regressor_growth_matches_its_transcription(tmp_path, make):
    # the fit scores only the thresholds that can win; the transcription scores all
    x, y = make(np.random.default_rng(2))
    m = ml.DecisionTreeRegressor(6, 2)
    m.fit(tensor(x), tensor(y))
    assert saved_nodes(tmp_path, "DecisionTreeRegressor", m) == grow_transcription(x, y, list(range(len(y))), 0, 6)
