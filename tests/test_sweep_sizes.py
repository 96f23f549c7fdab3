"""Every size-like parameter of the whole API, at 10**12 and 2**63 - 1, ends
within a second in MemoryError, ValueError or OverflowError with a text, or in
a result; never a crash, an abort, or a run past the bound. The parameters are
found from the module's own text signatures (see `sweep_harness.SIZE_NAME`), so
new API is swept without being listed here; each callable with one needs a
baseline call in BASELINES, and each baseline must itself succeed (a sweep of
a call that fails anyway would prove nothing).

Cases run in worker processes under a 4 GiB address-space limit (set after
import and the fixtures), many per worker, several workers at a time."""
import json
import os

import pytest
from dizidoda import _native as native

import sweep_harness as h

pytestmark = pytest.mark.skipif(h.SANITIZED, reason="the sanitizer's shadow memory does not fit under "
                                                    "an address-space limit")

# Small inputs every baseline may use, built once per worker before the limit.
PRELUDE = r'''
import os, tempfile
rng = np.random.default_rng(0)
def T(a):
    a = np.asarray(a, dtype=np.float64)
    return n.Tensor(a.ravel().tolist(), shape=list(a.shape))
tmp = tempfile.mkdtemp(prefix="sweep-")
Xa = rng.normal(size=(40, 4))
X = T(Xa)
y = T(Xa[:, 0] * 2.0 + Xa[:, 1] + 0.1 * rng.normal(size=40))
yc = T((Xa[:, 0] > 0).astype(float))
yl = [float(v) for v in (Xa[:, 0] > 0)]
ylist = (Xa[:, 0] * 2.0).tolist()
Xpos = T(np.abs(Xa))
v = [float(i % 7) + 0.5 * np.sin(i) for i in range(96)]
vt = T(v)
sig = T(np.sin(np.arange(4096) * 0.05) + 0.1 * rng.normal(size=4096))
sigl = sig.tolist()
img = n.image.Image(rng.integers(0, 256, size=32 * 32 * 3, dtype=np.uint8).tobytes(), 32, 32, 3)
gray = img.to_grayscale()
df = n.DataFrame({"a": [float(i) for i in range(20)], "b": [float(i % 3) for i in range(20)]})
df.add_string_column("s", ["x%d" % (i % 4) for i in range(20)])
ser = n.Series("a", [float(i) for i in range(20)])
G = n.graph.Graph.from_edges([(0, 1, 1.0), (1, 2, 2.0), (2, 3, 1.0), (3, 0, 4.0), (1, 3, 1.5)])
D = n.graph.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 2.0), (2, 3, 1.0), (3, 0, 4.0), (0, 2, 5.0)])
csv_path = os.path.join(tmp, "t.csv"); n.io.write_csv(df, csv_path)
wav_path = os.path.join(tmp, "t.wav"); n.signal.write_wav(wav_path, sigl[:512], 2, 8000)
# a symmetric positive definite sparse matrix of 6 rows (a 1-D Laplacian) for the solvers
sp_rows = [i for i in range(6) for j in range(6) if abs(i - j) <= 1]
sp_cols = [j for i in range(6) for j in range(6) if abs(i - j) <= 1]
sp_vals = [2.0 if i == j else -1.0 for i in range(6) for j in range(6) if abs(i - j) <= 1]
sp_b = [1.0] * 6
def Var(shape):
    return n.nn.Variable(rng.normal(size=shape).tolist())
x_sym = n.sym.var("x")
expr = n.sym.sym_sin(x_sym)
docs = ["the cat sat on the mat", "the dog ate the cat food", "a cat and a dog", "dogs and cats are pets"]
corpus = [d.split() for d in docs]
w2v = n.nlp.Word2Vec.train(corpus, embedding_dim=4, epochs=1)
emb = n.nlp.WordEmbeddings([("a", [1.0, 0.0]), ("b", [0.0, 1.0]), ("c", [1.0, 1.0]), ("d", [0.5, 1.0])])
lda = n.nlp.LDA(n_topics=2, n_iterations=2); lda.fit(corpus)
wp = n.nlp.WordPieceTokenizer(["[UNK]", "the", "cat", "##s", "a"])
uni = n.nlp.UnigramTokenizer([("<unk>", 0.0), ("a", -1.0), ("b", -1.5), ("ab", -2.0)], 0)
tree = n.ml.DecisionTreeRegressor(3, 2); tree.fit(X, y)
lin = n.ml.Ridge(1.0); lin.fit(X, y)
hnsw = n.ml.HnswIndex(4); hnsw.add(X)
annoy = n.ml.AnnoyIndex(Xa.ravel().tolist(), 4, n_trees=2)
arima = n.stats.ARIMA(1, 0, 0); arima.fit(v)
garch = n.stats.GARCH(1, 1); garch.fit((0.3 * rng.standard_t(5, size=200)).tolist())
sarimax = n.stats.SARIMAX(1, 0, 0, 0, 0, 0, 4); sarimax.fit(v)
pair = [v, [float(b) + 0.3 * np.cos(i) for i, b in enumerate(v[1:] + v[:1])]]
var2 = n.stats.VAR(1); var2.fit(pair)
ets = n.stats.ExponentialSmoothing("ses"); ets.fit(v)
audio = n.signal.read_wav(wav_path)
replay = n.rl.ReplayBuffer(50)
for i in range(10):
    replay.push([float(i)], i % 2, 1.0, [float(i + 1)], False)
her = n.rl.HerReplayBuffer(50, "final")
for i in range(5):
    her.push([0.0], 0, 0.0, [1.0], False, [1.0], [0.0])
her.end_episode()
logger = n.rl.EpisodeLogger()
logger.log_step(1.0); logger.end_episode()
chart_cols = [("x", [1.0, 2.0, 3.0]), ("y", [2.0, 1.0, 3.0])]
def chart():
    c = n.viz.Chart(chart_cols)
    c.mark_point(); c.encode_x("x"); c.encode_y("y")
    return c
'''

# path -> (expression of the object whose method is called, or None;
#          the call's arguments as written in a call;
#          an expression of the result `r` that completes the call, or None).
# A constructor's entry goes on to use the object where the size takes effect.
BASELINES = {
    # frames
    "n.DataFrame.head": ("df", "3"),
    "n.DataFrame.tail": ("df", "3"),
    "n.DataFrame.rolling_max": ("df", "'a', 3"),
    "n.DataFrame.rolling_mean": ("df", "'a', 3"),
    "n.DataFrame.rolling_min": ("df", "'a', 3"),
    "n.DataFrame.rolling_std": ("df", "'a', 3"),
    "n.DataFrame.rolling_sum": ("df", "'a', 3"),
    "n.DataFrame.slice": ("df", "2, 5"),
    "n.DataFrame.pivot": ("df", "['s'], 'b', 'a', 'sum'"),
    "n.DataFrame.str_replace": ("df", "'s', 'x', 'yy'"),
    "n.LazyFrame.limit": ("df.lazy()", "3", "r.collect()"),
    "n.Series.get": ("ser", "4"),
    "n.Series.rolling_max": ("ser", "3"),
    "n.Series.rolling_mean": ("ser", "3"),
    "n.Series.rolling_min": ("ser", "3"),
    "n.Series.rolling_std": ("ser", "3"),
    "n.Series.rolling_sum": ("ser", "3"),
    # tensors
    "n.Tensor": (None, "[1.0] * 6, [2, 3]"),
    "n.Tensor.arange": (None, "5"),
    "n.Tensor.eye": (None, "3"),
    "n.Tensor.full": (None, "[2, 3], 1.5"),
    "n.Tensor.ones": (None, "[2, 3]"),
    "n.Tensor.zeros": (None, "[2, 3]"),
    "n.Tensor.linspace": (None, "0, 1.0, 5"),
    "n.Tensor.get": ("X", "[1, 2]"),
    "n.Tensor.set": ("T(np.zeros((3, 3)))", "[1, 2], 4.0"),
    "n.Tensor.select": ("X", "0, 1"),
    "n.Tensor.concat": (None, "[X, X], 0"),
    "n.Tensor.stack": (None, "[X, X], 1"),
    "n.Tensor.index_select": ("X", "0, [1, 3]"),
    "n.Tensor.sort_axis": ("X", "1"),
    "n.Tensor.sum_axis": ("X", "0"),
    "n.Tensor.unsqueeze": ("X", "1"),
    "n.Tensor.powi": ("X", "3"),
    "n.Tensor.reshape": ("X", "[4, 40]"),
    "n.fft.irfft": (None, "n.fft.rfft(vt), 96"),
    "n.random.Rng.normal": ("n.random.Rng(1)", "[3, 2], 0.0, 1.0"),
    "n.random.Rng.randint": ("n.random.Rng(1)", "[3, 2], 0, 10"),
    "n.random.Rng.standard_normal": ("n.random.Rng(1)", "[3, 2]"),
    "n.random.Rng.uniform": ("n.random.Rng(1)", "[3, 2]"),
    "n.random.Rng.uniform_range": ("n.random.Rng(1)", "[3, 2], -1.0, 1.0"),
    # gpu (a worker of its own holds the device)
    "n.gpu.GpuAdam": (None, "dev, 4, 0.01", "r.step([n.gpu.GpuTensor(dev, [1.0] * 4, [4])], [n.gpu.GpuTensor(dev, [0.5] * 4, [4])])"),
    "n.gpu.GpuSGD": (None, "dev, 4, 0.01", "r.step([n.gpu.GpuTensor(dev, [1.0] * 4, [4])], [n.gpu.GpuTensor(dev, [0.5] * 4, [4])])"),
    "n.gpu.GpuTensor": (None, "dev, [1.0] * 6, [2, 3]"),
    "n.gpu.GpuTensor.zeros": (None, "dev, [2, 3]"),
    "n.gpu.fill": (None, "dev, [2, 3], 1.5"),
    # graphs
    "n.graph.DiGraph.add_edge": ("n.graph.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])", "2, 0, 1.0"),
    "n.graph.DiGraph.bellman_ford": ("D", "0"),
    "n.graph.DiGraph.bfs": ("D", "0"),
    "n.graph.DiGraph.dfs": ("D", "0"),
    "n.graph.DiGraph.dijkstra": ("D", "0"),
    "n.graph.DiGraph.get_weight": ("D", "0, 1"),
    "n.graph.DiGraph.has_edge": ("D", "0, 1"),
    "n.graph.DiGraph.in_degree": ("D", "1"),
    "n.graph.DiGraph.in_neighbors": ("D", "1"),
    "n.graph.DiGraph.max_flow": ("D", "0, 3"),
    "n.graph.DiGraph.neighbors": ("D", "0"),
    "n.graph.DiGraph.out_degree": ("D", "0"),
    "n.graph.DiGraph.pagerank": ("D", "max_iter=50"),
    "n.graph.DiGraph.remove_edge": ("n.graph.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])", "0, 1"),
    "n.graph.DiGraph.remove_node": ("n.graph.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])", "1"),
    "n.graph.DiGraph.shortest_path": ("D", "0, 3"),
    "n.graph.Graph.add_edge": ("n.graph.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])", "2, 0, 1.0"),
    "n.graph.Graph.bellman_ford": ("G", "0"),
    "n.graph.Graph.bfs": ("G", "0"),
    "n.graph.Graph.degree": ("G", "1"),
    "n.graph.Graph.dfs": ("G", "0"),
    "n.graph.Graph.dijkstra": ("G", "0"),
    "n.graph.Graph.get_weight": ("G", "0, 1"),
    "n.graph.Graph.has_edge": ("G", "0, 1"),
    "n.graph.Graph.label_propagation": ("G", "max_iter=20"),
    "n.graph.Graph.neighbors": ("G", "1"),
    "n.graph.Graph.remove_edge": ("n.graph.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])", "0, 1"),
    "n.graph.Graph.remove_node": ("n.graph.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])", "1"),
    "n.graph.Graph.shortest_path": ("G", "0, 3"),
    "n.graph.bipartite_matching": (None, "3, 3, [(0, 0), (0, 1), (1, 1), (2, 2)]"),
    # images
    "n.image.AugmentPipeline.cutout": ("n.image.AugmentPipeline()", "4, 4", "obj.apply(img)"),
    "n.image.AugmentPipeline.random_crop": ("n.image.AugmentPipeline()", "16, 16", "obj.apply(img)"),
    "n.image.AugmentPipeline.random_rotation": ("n.image.AugmentPipeline()", "15.0", "obj.apply(img)"),
    "n.image.Image": (None, "bytes(4 * 3 * 3), 4, 3, 3"),
    "n.image.Image.zeros": (None, "4, 3, 3"),
    "n.image.Image.closing": ("gray", "'rect', 3"),
    "n.image.Image.dilate": ("gray", "'rect', 3"),
    "n.image.Image.erode": ("gray", "'rect', 3"),
    "n.image.Image.opening": ("gray", "'disk', 3"),
    "n.image.Image.crop": ("img", "2, 3, 10, 12"),
    "n.image.Image.draw_circle": ("img", "10, 10, 5, [255, 0, 0]"),
    "n.image.Image.draw_rect": ("img", "2, 2, 10, 8, [255, 0, 0]"),
    "n.image.Image.fill_rect": ("img", "2, 2, 10, 8, [255, 0, 0]"),
    "n.image.Image.pad": ("img", "1, 2, 3, 4, 7"),
    "n.image.Image.resize": ("img", "48, 20"),
    "n.image.box_blur": (None, "img, 2"),
    "n.image.fast_corners": (None, "gray, 20"),
    "n.image.find_contours": (None, "gray, 128"),
    "n.image.harris_corners": (None, "gray, 0.04, 1e6, 3"),
    "n.image.hough_circles": (None, "gray, 3, 8, 50"),
    "n.image.hough_lines": (None, "gray, 1.0, 0.01745329, 50"),
    "n.image.lucas_kanade": (None, "gray, gray, 5"),
    "n.image.median_filter": (None, "img, 1"),
    "n.image.orb_features": (None, "gray, 50, 20"),
    "n.image.resize_lanczos": (None, "img, 20, 24, 3"),
    "n.image.watershed": (None, "gray, [0] * (32 * 32 - 1) + [1], 32, 32"),
    # files
    "n.io.read_csv": (None, "csv_path, max_rows=5"),
    # learning
    "n.KMeans": (None, "2, max_iter=20, n_init=2", "r.fit(X)"),
    "n.ml.AgglomerativeClustering": (None, "3", "r.fit(X)"),
    "n.ml.AnnoyIndex": (None, "Xa.ravel().tolist(), 4, n_trees=2, max_leaf_size=5", "r.query([0.0] * 4, 3)"),
    "n.ml.AnnoyIndex.query": ("annoy", "[0.0] * 4, 3"),
    "n.ml.CatBoostClassifier": (None, "3, 0.1, 2, 1.0", "r.fit(X, yc)"),
    "n.ml.CatBoostRegressor": (None, "3, 0.1, 2, 1.0", "r.fit(X, y)"),
    "n.ml.DBSCAN": (None, "0.8, 3", "r.fit(X)"),
    "n.ml.DecisionTreeClassifier": (None, "3, 2", "r.fit(X, yc)"),
    "n.ml.DecisionTreeRegressor": (None, "3, 2", "r.fit(X, y)"),
    "n.ml.EbmClassifier": (None, "3, 8, 0.1", "r.fit(X, yc)"),
    "n.ml.EbmRegressor": (None, "3, 8, 0.1", "r.fit(X, y)"),
    "n.ml.GradientBoostingClassifier": (None, "3, 0.1, 2", "r.fit(X, yc)"),
    "n.ml.GradientBoostingRegressor": (None, "3, 0.1, 2", "r.fit(X, y)"),
    "n.ml.HistGradientBoostingClassifier": (None, "3, 0.1, 4", "r.fit(X, yc)"),
    "n.ml.HistGradientBoostingRegressor": (None, "3, 0.1, 4", "r.fit(X, y)"),
    "n.ml.HnswIndex": (None, "4", "r.add(X)"),
    "n.ml.HnswIndex.batch_search": ("hnsw", "X, 3"),
    "n.ml.HnswIndex.search": ("hnsw", "[0.0] * 4, 3"),
    "n.ml.HnswIndex.set_ef_search": ("hnsw", "20", "hnsw.search([0.0] * 4, 3)"),
    "n.ml.KNNClassifier": (None, "3", "(r.fit(X, yc), r.predict(X))"),
    "n.ml.KNNRegressor": (None, "3", "(r.fit(X, y), r.predict(X))"),
    "n.ml.LogisticRegression": (None, "0.1, 50, 1e-6", "r.fit(X, yc)"),
    "n.ml.OnlineKMeans": (None, "2", "r.partial_fit(X)"),
    "n.ml.PCA": (None, "2", "r.fit(X)"),
    "n.ml.Pipeline.add_pca": ("n.ml.Pipeline()", "'pca', 2", "(obj.set_linear_regression('lr'), obj.fit(X, y))"),
    "n.ml.Pipeline.add_polynomial_features": ("n.ml.Pipeline()", "'poly', 2, True, False",
                                              "(obj.set_ridge('ridge', 1.0), obj.fit(X, y))"),
    "n.ml.Pipeline.set_decision_tree_regressor": ("n.ml.Pipeline()", "'tree', 3, 2", "obj.fit(X, y)"),
    "n.ml.PolynomialFeatures": (None, "2, True, False", "r.fit_transform(X)"),
    "n.ml.RFE": (None, "2, 1", "r.fit(X, y)"),
    "n.ml.RandomForestClassifier": (None, "3, 3, 2, 0", "r.fit(X, yc)"),
    "n.ml.RandomForestRegressor": (None, "3, 3, 2, 0", "r.fit(X, y)"),
    "n.ml.SVC": (None, "'poly', degree=3", "r.fit(X, yc)"),
    "n.ml.SVR": (None, "'poly', degree=3", "r.fit(X, y)"),
    "n.ml.SelectKBest": (None, "2, 'f_classif'", "r.fit(X, yc)"),
    "n.ml.StackingClassifier": (None, "2, 3", "r.fit(X, yc)"),
    "n.ml.StackingRegressor": (None, "2, 3", "r.fit(X, y)"),
    "n.ml.TSNE": (None, "2, 5.0", "r.fit_transform(X)"),
    "n.ml.TruncatedSVD": (None, "2", "r.fit(X)"),
    "n.ml.confusion_matrix": (None, "[0, 1, 1, 0], [0, 1, 0, 0], 2"),
    "n.ml.cross_val_score": (None, "X, y, 3"),
    "n.ml.grid_search_cv": (None, "X, y, [0.1, 1.0], 3"),
    "n.ml.kernel_shap": (None, "tree, X, T(Xa[:2]), 20"),
    "n.ml.kfold": (None, "10, 3"),
    "n.ml.lime_explain": (None, "tree, X, T(Xa[:1]), 30, 0.75"),
    "n.ml.partial_dependence": (None, "tree, X, 1, 5"),
    "n.ml.permutation_importance": (None, "tree, X, y, 2"),
    "n.ml.pipeline_optimize": (None, "X, y, 3"),
    "n.ml.random_search_cv": (None, "X, y, 3, 0.001, 10.0, 3"),
    # language
    "n.nlp.LDA": (None, "2, n_iterations=3", "r.fit(corpus)"),
    "n.nlp.LDA.document_topic_distribution": ("lda", "1"),
    "n.nlp.LDA.top_words": ("lda", "0, 3"),
    "n.nlp.LDA.topic_word_distribution": ("lda", "1"),
    "n.nlp.UnigramTokenizer": (None, "[('<unk>', 0.0), ('a', -1.0)], 0", "r.encode('ab')"),
    "n.nlp.UnigramTokenizer.decode": ("uni", "[1, 2, 3]"),
    "n.nlp.WordPieceTokenizer.decode": ("wp", "[1, 2, 3]"),
    "n.nlp.Word2Vec": (None, "embedding_dim=4, window_size=2, min_count=1, epochs=1, negative_samples=2"),
    "n.nlp.Word2Vec.train": (None, "corpus, embedding_dim=4, window_size=2, min_count=1, epochs=1, negative_samples=2"),
    "n.nlp.Word2Vec.analogy": ("w2v", "'cat', 'dog', 'the', 2"),
    "n.nlp.Word2Vec.most_similar": ("w2v", "'cat', 2"),
    "n.nlp.WordEmbeddings.analogy": ("emb", "'a', 'b', 'c', 1"),
    "n.nlp.WordEmbeddings.most_similar": ("emb", "'a', 2"),
    "n.nlp.ngram_tokenize": (None, "'hello world', 3"),
    "n.nlp.ngrams": (None, "['a', 'b', 'c', 'd'], 2"),
    "n.nlp.pad_sequences": (None, "[[1, 2], [3]], 4, 0"),
    # networks
    "n.nn.AvgPool1d": (None, "2", "r.forward(Var((2, 3, 8)))"),
    "n.nn.MaxPool1d": (None, "2", "r.forward(Var((2, 3, 8)))"),
    "n.nn.AvgPool2d": (None, "2, 2", "r.forward(Var((1, 2, 6, 6)))"),
    "n.nn.MaxPool2d": (None, "2, 2", "r.forward(Var((1, 2, 6, 6)))"),
    "n.nn.BatchNorm1d": (None, "4", "r.forward(Var((5, 4)))"),
    "n.nn.BatchNorm2d": (None, "2", "r.forward(Var((2, 2, 3, 3)))"),
    "n.nn.LayerNorm": (None, "4", "r.forward(Var((5, 4)))"),
    "n.nn.Conv1d": (None, "2, 3, 3", "r.forward(Var((1, 2, 8)))"),
    "n.nn.Conv2d": (None, "2, 3, 2, 2", "r.forward(Var((1, 2, 5, 5)))"),
    "n.nn.Conv3d": (None, "2, 3, 2, 2, 2", "r.forward(Var((1, 2, 4, 4, 4)))"),
    "n.nn.CosineAnnealingLR": (None, "0.1, 10", "[r.step() for _ in range(3)]"),
    "n.nn.Dropout": (None, "0.5", "r.forward(Var((3, 4)))"),
    "n.nn.EarlyStopping": (None, "3, 0.01", "[r.check(1.0) for _ in range(5)]"),
    "n.nn.Embedding": (None, "10, 4", "r.forward(n.nn.Variable([[1.0, 2.0, 3.0]]))"),
    "n.nn.FlashAttention": (None, "4, 2, 6, 2", "r.forward(Var((2, 24)))"),
    "n.nn.MultiHeadAttention": (None, "4, 2, 6", "r.forward(Var((2, 24)))"),
    "n.nn.MultiQueryAttention": (None, "4, 2, 6", "r.forward(Var((2, 24)))"),
    "n.nn.GroupedQueryAttention": (None, "4, 2, 1, 6", "r.forward(Var((2, 24)))"),
    "n.nn.TransformerDecoderLayer": (None, "4, 2, 8, 6", "r.forward(Var((2, 24)))"),
    "n.nn.TransformerEncoderLayer": (None, "4, 2, 8, 6", "r.forward(Var((2, 24)))"),
    "n.nn.GATConv": (None, "4, 2", "r.forward(Var((4, 4)), T(np.ones((4, 4))))"),
    "n.nn.GCNConv": (None, "4, 2", "r.forward(Var((4, 4)), T(np.ones((4, 4))))"),
    "n.nn.SAGEConv": (None, "4, 2", "r.forward(Var((4, 4)), T(np.ones((4, 4))))"),
    "n.nn.GATConv.forward": ("n.nn.GATConv(4, 2)", "Var((4, 4)), T(np.ones((4, 4)))"),
    "n.nn.GCNConv.forward": ("n.nn.GCNConv(4, 2)", "Var((4, 4)), T(np.ones((4, 4)))"),
    "n.nn.SAGEConv.forward": ("n.nn.SAGEConv(4, 2)", "Var((4, 4)), T(np.ones((4, 4)))"),
    "n.nn.GRU": (None, "3, 4, 5", "r.forward(Var((2, 15)))"),
    "n.nn.LSTM": (None, "3, 4, 5", "r.forward(Var((2, 15)))"),
    "n.nn.SimpleRNN": (None, "3, 4, 5", "r.forward(Var((2, 15)))"),
    "n.nn.Linear": (None, "4, 3", "r.forward(Var((5, 4)))"),
    "n.nn.ReduceLROnPlateau": (None, "0.1, 0.5, 2, 0.0", "[r.step(1.0) for _ in range(5)]"),
    "n.nn.RotaryPositionalEncoding": (None, "4", "r.forward(Var((1, 12)), 3)"),
    "n.nn.RotaryPositionalEncoding.forward": ("n.nn.RotaryPositionalEncoding(4)", "Var((1, 12)), 3"),
    "n.nn.SinusoidalPositionalEncoding": (None, "4, 16", "r.forward(Var((3, 4)))"),
    "n.nn.StepLR": (None, "0.1, 2, 0.5", "[r.step() for _ in range(5)]"),
    "n.nn.TensorDataset.get": ("n.nn.TensorDataset(X, y)", "3"),
    "n.nn.bce_loss": (None, "n.nn.Variable([0.2, 0.7]), n.nn.Variable([0.0, 1.0])"),
    "n.nn.huber_loss": (None, "n.nn.Variable([0.2, 0.7]), n.nn.Variable([0.0, 1.0])"),
    "n.nn.mse_loss": (None, "n.nn.Variable([0.2, 0.7]), n.nn.Variable([0.0, 1.0])"),
    "n.nn.py_causal_mask": (None, "4"),
    # numerical methods
    "n.optim.BSpline": (None, "[0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 0.0, 1.0, 0.0], 3", "r.eval(1.5)"),
    "n.optim.bdf2": (None, "lambda t, y: [-y[0]], (0.0, 1.0), [1.0], max_steps=1000"),
    "n.optim.euler": (None, "lambda t, y: [-y[0]], (0.0, 1.0), [1.0], max_steps=1000"),
    "n.optim.rk45": (None, "lambda t, y: [-y[0]], (0.0, 1.0), [1.0], max_steps=1000"),
    "n.optim.solve_ivp": (None, "lambda t, y: [-y[0]], (0.0, 1.0), [1.0], max_steps=1000"),
    "n.optim.bicgstab": (None, "6, sp_rows, sp_cols, sp_vals, sp_b, max_iter=100"),
    "n.optim.conjugate_gradient": (None, "6, sp_rows, sp_cols, sp_vals, sp_b, max_iter=100"),
    "n.optim.preconditioned_cg": (None, "6, sp_rows, sp_cols, sp_vals, sp_b, max_iter=100"),
    "n.optim.bisection": (None, "lambda x: x * x - 2.0, 0.0, 2.0, max_iter=100"),
    "n.optim.brentq": (None, "lambda x: x * x - 2.0, 0.0, 2.0, max_iter=100"),
    "n.optim.brent_min": (None, "lambda x: (x - 1.0) ** 2, 0.0, 2.0, max_iter=100"),
    "n.optim.golden_section": (None, "lambda x: (x - 1.0) ** 2, 0.0, 2.0, max_iter=100"),
    "n.optim.newton": (None, "lambda x: x * x - 2.0, lambda x: 2.0 * x, 1.0, max_iter=100"),
    "n.optim.curve_fit": (None, "lambda x, p: p[0] * x + p[1], [0.0, 1.0, 2.0, 3.0], [1.0, 3.1, 4.9, 7.0], [1.0, 0.0], "
                                "max_iter=100"),
    "n.optim.minimize": (None, "lambda x: (x[0] - 1.0) ** 2 + x[1] ** 2, T([0.0, 1.0]), max_iter=100"),
    "n.optim.quad": (None, "lambda x: x * x, 0.0, 1.0, max_subdivisions=20"),
    "n.optim.quadprog": (None, "[[2.0, 0.0], [0.0, 2.0]], [-2.0, -5.0], [[1.0, 1.0]], [1.0], max_iter=50"),
    "n.optim.simpson": (None, "lambda x: x * x, 0.0, 1.0, 100"),
    "n.optim.trapezoid": (None, "lambda x: x * x, 0.0, 1.0, 100"),
    "n.optim.heat_equation_1d": (None, "lambda x: np.sin(np.pi * x), (0.0, 1.0), 11, 0.1, 50"),
    "n.optim.wave_equation_1d": (None, "lambda x: np.sin(np.pi * x), lambda x: 0.0, (0.0, 1.0), 11, 0.5, 50"),
    "n.optim.laplace_2d": (None, "lambda x, y: x, (0.0, 1.0), (0.0, 1.0), 6, 6, max_iter=500"),
    # reinforcement learning
    "n.rl.A2C": (None, "4, 2, n_steps=5", "r.train_cartpole(20)"),
    "n.rl.A2C.train_cartpole": ("n.rl.A2C(4, 2)", "20"),
    "n.rl.PPO": (None, "4, 2, n_epochs=1, n_steps=16, batch_size=8", "r.train_cartpole(32)"),
    "n.rl.PPO.train_cartpole": ("n.rl.PPO(4, 2, n_steps=16, batch_size=8)", "32"),
    "n.rl.DQN": (None, "4, 2, batch_size=4, target_update_freq=10, buffer_capacity=50, min_epsilon=0.01",
                 "r.train_cartpole(1)"),
    "n.rl.DQN.train_cartpole": ("n.rl.DQN(4, 2, batch_size=4)", "1"),
    "n.rl.DQN.train_gridworld": ("n.rl.DQN(1, 4, batch_size=4)", "3, 1"),
    "n.rl.SAC": (None, "3, 1, batch_size=4, buffer_capacity=50", "r.train_step()"),
    "n.rl.TD3": (None, "3, 1, policy_delay=2, batch_size=4, buffer_capacity=50", "r.train_step()"),
    "n.rl.CooperativeNavigation": (None, "3, 1.0", "(r.reset(), r.step([[0.1, 0.0]] * r.num_agents()))"),
    "n.rl.GridWorld": (None, "5", "(r.reset(), r.step(0))"),
    "n.rl.EpisodeLogger.mean_reward": ("logger", "5"),
    "n.rl.HerReplayBuffer": (None, "20, 'future', 2",
                             "([r.push([0.0], 0, 0.0, [1.0], False, [1.0], [0.0]) for _ in range(3)], "
                             "r.end_episode(), r.sample(2))"),
    "n.rl.HerReplayBuffer.sample": ("her", "3"),
    "n.rl.ReplayBuffer": (None, "20", "(r.push([0.0], 0, 1.0, [1.0], False), r.sample(1))"),
    "n.rl.ReplayBuffer.sample": ("replay", "3"),
    # signal
    "n.signal.AudioData.channel": ("audio", "1"),
    "n.signal.bartlett": (None, "16"),
    "n.signal.blackman": (None, "16"),
    "n.signal.hamming": (None, "16"),
    "n.signal.hann": (None, "16"),
    "n.signal.beat_track": (None, "sig, 8000, 256, 128"),
    "n.signal.detect_onsets": (None, "sig, 8000, 256, 128"),
    "n.signal.onset_strength": (None, "sig, 8000, 256, 128"),
    "n.signal.chroma_stft": (None, "sig, 8000, 256, 128, 12"),
    "n.signal.mel_spectrogram": (None, "sig, 8000, 256, 128, 20"),
    "n.signal.mfcc": (None, "sig, 8000, 8, 20, 256, 128"),
    "n.signal.pitch_yin": (None, "sig, 8000, 256, 128"),
    "n.signal.decimate": (None, "sig, 4"),
    "n.signal.find_peaks": (None, "sig, 0.1, 5"),
    "n.signal.firwin_bandpass": (None, "0.1, 0.3, 31"),
    "n.signal.firwin_highpass": (None, "0.2, 31"),
    "n.signal.firwin_lowpass": (None, "0.2, 31"),
    "n.signal.istft": (None, "n.signal.stft(sig, 256, 128), 256, 128"),
    "n.signal.stft": (None, "sig, 256, 128"),
    "n.signal.spectrogram": (None, "sig, 256, 128"),
    "n.signal.resample": (None, "sig, 1000"),
    "n.signal.welch": (None, "sig, 256, 128"),
    "n.signal.write_wav": (None, "os.path.join(tmp, 'w.wav'), sigl[:64], 1, 8000"),
    # statistics
    "n.stats.ARIMA": (None, "1, 1, 1", "r.fit(v)"),
    "n.stats.ARIMA.predict": ("arima", "5"),
    "n.stats.SARIMAX": (None, "1, 0, 1, 1, 0, 0, 4", "r.fit(v)"),
    "n.stats.SARIMAX.forecast": ("sarimax", "5"),
    "n.stats.GARCH": (None, "1, 1", "r.fit(v)"),
    "n.stats.GARCH.forecast": ("garch", "5"),
    "n.stats.VAR": (None, "1", "r.fit(pair)"),
    "n.stats.VAR.forecast": ("var2", "5"),
    "n.stats.VAR.granger_test": ("var2", "1, 0"),
    "n.stats.ExponentialSmoothing": (None, "'holt-winters', season_length=12", "r.fit(v)"),
    "n.stats.ExponentialSmoothing.forecast": ("ets", "5"),
    "n.stats.BayesianOptimizer": (None, "[(-2.0, 2.0)], 3, 4", "r.minimize_quadratic([0.5], [1.0])"),
    "n.stats.KalmanFilter": (None, "2, [0.0, 0.0], [1.0, 0.0, 0.0, 1.0]",
                             "r.predict([1.0, 0.0, 0.0, 1.0], [0.1, 0.0, 0.0, 0.1])"),
    "n.stats.MetropolisHastings.sample_gaussian": ("n.stats.MetropolisHastings([0.5])",
                                                    "[0.0], [1.0], [0.0], 50, 10, 1, 1"),
    "n.stats.Prophet": (None, "n_changepoints=3", "r.fit([float(i) for i in range(60)], v[:60])"),
    "n.stats.acf": (None, "v, 5"),
    "n.stats.pacf": (None, "v, 5"),
    "n.stats.adf_test": (None, "v, 2"),
    "n.stats.ewma_anomaly": (None, "v, 0.3, 3.0"),
    "n.stats.extract_features": (None, "v, 8"),
    "n.stats.isolation_forest_anomaly": (None, "v, 8, 5, 0.1, 0"),
    "n.stats.quantile": (None, "v, 0.3"),
    "n.stats.seasonal_anomaly": (None, "v, 7, 3.0"),
    "n.stats.seasonal_decompose": (None, "v, 7"),
    "n.stats.zscore_anomaly": (None, "v, 8, 3.0"),
    "n.stats.trace_summary": (None, "[[[0.1], [0.3], [0.2], [0.5]]], [0.4], [[0.0] * 4]"),
    # symbolic maths
    "n.sym.constant": (None, "2.5"),
    "n.sym.sym_diff": (None, "expr, 'x', 2"),
    "n.sym.sym_maclaurin": (None, "expr, 'x', 4"),
    "n.sym.sym_taylor": (None, "expr, 'x', 0.5, 4"),
    # plotting
    "n.Figure": (None, "400.0, 300.0", "(r.line_plot([1.0, 2.0, 3.0], [2.0, 1.0, 3.0]), r.to_svg())"),
    "n.Figure.contour_plot": ("n.Figure()", "[[0.0, 1.0], [2.0, 3.0]], 5", "None"),
    "n.Figure.histogram": ("n.Figure()", "v, 10", "None"),
    "n.Figure.line_plot": ("n.Figure()", "[1.0, 2.0, 3.0], [2.0, 1.0, 3.0], width=2.0", "None"),
    "n.Figure.scatter_plot": ("n.Figure()", "[1.0, 2.0, 3.0], [2.0, 1.0, 3.0], size=3.0", "None"),
    "n.viz.Animation": (None, "40, 30", "(r.add_frame(50), r.to_gif())"),
    "n.viz.Animation.set_loop_count": ("n.viz.Animation(8, 8)", "3", "None"),
    "n.viz.Chart.height": ("chart()", "200", "obj.to_svg()"),
    "n.viz.Chart.width": ("chart()", "200", "obj.to_svg()"),
}
# Each distribution: its constructor (then every method that uses its
# parameters), the inverse cdf at p, and n draws.
DISTRIBUTIONS = {"Bernoulli": "0.3", "Beta": "2.0, 3.0", "Binomial": "10, 0.3", "Cauchy": "0.0, 1.0",
                 "ChiSquared": "3.0", "Exponential": "1.5", "Gamma": "2.0, 1.0", "Hypergeometric": "20, 7, 5",
                 "Laplace": "0.0, 1.0", "LogNormal": "0.0, 1.0", "NegativeBinomial": "3, 0.4", "Normal": "0.0, 1.0",
                 "Pareto": "2.0, 1.0", "Poisson": "3.0", "StudentT": "4.0", "Uniform": "0.0, 2.0",
                 "Weibull": "1.5, 1.0"}
for _name, _args in DISTRIBUTIONS.items():
    if h.swept_parameters(getattr(native.stats, _name).__text_signature__):
        BASELINES[f"n.stats.{_name}"] = (None, _args, "(r.cdf(1.0), r.pdf(1.0), r.ppf(0.5), r.mean(), "
                                                      "r.variance(), r.sample(1), r.sample_n(5, 1))")
    BASELINES[f"n.stats.{_name}.ppf"] = (f"n.stats.{_name}({_args})", "0.5")
    BASELINES[f"n.stats.{_name}.sample_n"] = (f"n.stats.{_name}({_args})", "5, 1")

# Parameters the rule picks whose values are not sizes, and why.
NOT_SIZES = {
    ("n.DataFrame.pivot", "index"): "the names of the index columns",
    ("n.DataFrame.str_replace", "new_val"): "the replacement text",
    ("n.nn.bce_loss", "target"): "the target values",
    ("n.nn.huber_loss", "target"): "the target values",
    ("n.nn.mse_loss", "target"): "the target values",
    ("n.nn.GATConv.forward", "edge_index"): "the adjacency matrix (its size is the data's)",
    ("n.nn.GCNConv.forward", "edge_index"): "the adjacency matrix (its size is the data's)",
    ("n.nn.SAGEConv.forward", "edge_index"): "the adjacency matrix (its size is the data's)",
    ("n.signal.stft", "window"): "the window's values or name",
    ("n.signal.istft", "window"): "the window's values or name",
    ("n.signal.write_wav", "samples"): "the samples to write",
    ("n.stats.trace_summary", "samples"): "the draws to summarise",
    ("n.optim.quadprog", "h"): "the Hessian matrix of the objective",
}

API = h.swept_api()
# The GPU device maps about 3 GiB of address space when created, so its worker
# gets 2 GiB beyond what it maps after the fixtures instead of 4 GiB in total.
GPU_PRELUDE = PRELUDE + "\ndev = n.gpu.Device()\n"
GPU_LIMIT = -(2 << 30)


def cases_of(path):
    """The baseline call of `path`, then each swept parameter at each value."""
    names, swept = API[path]
    self_expr, args, *then = BASELINES[path]
    base = {"path": path, "self": self_expr, "args": args, "then": then[0] if then else None, "names": names}
    out = [dict(base, id=f"{path}|baseline", param=None, value=None)]
    for param in swept:
        if (path, param) in NOT_SIZES:
            continue
        for value in h.VALUES:
            out.append(dict(base, id=f"{path}|{param}={value}", param=param, value=value))
    return out


# Libraries whose own error class reaches Python as another type: a refusal
# in that type (with a text) is as good as a ValueError.
OWN_ERRORS = {"nn": "RuntimeError", "signal": "RuntimeError", "io": "OSError"}


def verdict(case, out):
    """None when the outcome keeps the promise, else why not."""
    kind, param = out.get("type"), case["param"]
    if param is None:
        return None if kind is None and "stage" not in out else "the baseline call fails"
    if out.get("stage") == "setup":
        return "the case could not be set up"
    if kind in ("died", "hang"):
        return kind
    iteration = h.is_iteration(case["path"], param)
    interrupted = out.get("interrupted")
    if kind == "KeyboardInterrupt":
        if iteration and out.get("latency", 99) < h.INTERRUPT_BOUND:
            return None
        return "ran past the bound (stopped by Ctrl-C)" if interrupted else "KeyboardInterrupt"
    if kind is not None:
        numeric = out.get("kind") in ("float",)
        if kind not in ("MemoryError", "ValueError", "OverflowError") and not (kind == "TypeError" and numeric) \
                and kind != OWN_ERRORS.get(case["path"].split(".")[1]):
            return f"raised {kind}"
        if not out.get("message"):
            return f"{kind} without a text"
    if interrupted:
        if iteration and out.get("latency", 99) < h.INTERRUPT_BOUND:
            return None
        return "ran past the bound"
    if out.get("seconds", 99) >= h.SIZE_BOUND and not (iteration and out["seconds"] < h.SIZE_BOUND + 1.0):
        return "ran past the bound"
    return None


def describe(case, out):
    what = f"{case['param']}={case['value']}" if case["param"] else "baseline"
    bits = [out.get("type") or "result"]
    if out.get("message"):
        bits.append(repr(out["message"][:200]))
    if "seconds" in out:
        bits.append(f"{out['seconds']:.3f} s")
    if out.get("interrupted"):
        bits.append(f"SIGINT answered after {out.get('latency', '?')} s")
    return f"{case['path']} {what}: " + ", ".join(bits)


@pytest.fixture(scope="module")
def outcomes(request):
    """Runs the cases of every selected test of this file at once, on a pool of workers."""
    paths = sorted({item.callspec.params["path"] for item in request.session.items
                    if item.module is request.module and hasattr(item, "callspec")
                    and "path" in item.callspec.params})
    cpu = [c for p in paths if not p.startswith("n.gpu.") for c in cases_of(p)]
    gpu = [c for p in paths if p.startswith("n.gpu.") for c in cases_of(p)]
    results = {}
    if gpu:
        results.update(h.run_size_cases(gpu, GPU_PRELUDE, 1, GPU_LIMIT))
        if any("no suitable GPU adapter" in results[c["id"]].get("message", "") for c in gpu):
            # no adapter on this machine: the GPU tests skip
            results.update({c["id"]: {"type": "no-device", "message": "no suitable GPU adapter"} for c in gpu})
    results.update(h.run_size_cases(cpu, PRELUDE, h.pool_size(3)))
    report = os.environ.get("DIZIDODA_SWEEP_REPORT")
    if report:
        with open(report, "w") as f:
            json.dump([dict(c, outcome=results[c["id"]], verdict=verdict(c, results[c["id"]]))
                       for c in cpu + gpu], f, indent=0)
    return results


def test_every_swept_callable_has_a_baseline():
    missing = sorted(set(API) - set(BASELINES))
    assert not missing, ("callables with size-like parameters but no baseline call in BASELINES "
                         f"(add one, so that their sizes are swept): {missing}")
    stale = sorted(set(BASELINES) - set(API))
    assert not stale, f"baselines of callables without size-like parameters: {stale}"
    unknown = sorted(k for k in NOT_SIZES if k[0] not in API or k[1] not in API[k[0]][1])
    assert not unknown, f"exclusions of parameters the rule does not pick: {unknown}"


@pytest.mark.parametrize("path", sorted(API))
def test_sizes(path, outcomes):
    cases = cases_of(path)
    if any(outcomes[c["id"]].get("type") == "no-device" for c in cases):
        pytest.skip("no GPU adapter")
    baseline = outcomes[cases[0]["id"]]
    assert baseline.get("type") != "no-worker", f"the worker could not start: {baseline['message']}"
    assert verdict(cases[0], baseline) is None, describe(cases[0], baseline)
    bad = [f"{describe(c, outcomes[c['id']])} [{verdict(c, outcomes[c['id']])}]"
           for c in cases[1:] if verdict(c, outcomes[c["id"]])]
    assert not bad, "\n".join(bad)
