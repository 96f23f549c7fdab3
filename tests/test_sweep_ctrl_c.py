"""Ctrl-C stops the long calls of every subsystem: each call below runs for at
least two seconds on a fast machine when left alone. The child repeats the call
until SIGINT comes (no machine is fast enough to finish first), sent at two
moments of the first call: early (a tenth of a second in, where a call converts
its inputs and sets up) and late (a second and a quarter in, well into its
work). Each time the call must end with KeyboardInterrupt within a second (five
under the sanitizers; the writers of gigabyte files, one system call the disk
holds longer: HELD_CALL), and the process must then still serve a small call. Each
case runs in a child process, a few at a time; the latency is taken from the
signal to the child's answer, so neither start-up nor the building of inputs
counts, less the time the child waited for a CPU meanwhile, so that the bound
holds on a busy machine too."""
import json
import os

import pytest

import sweep_harness as h

U = "n.random.Rng(0).uniform"  # tensors of any shape without a Python list
IMG = ("im = n.image.Image(np.random.default_rng(0).integers(0, 256, {w} * {h} * {c}, dtype=np.uint8).tobytes(), "
       "{w}, {h}, {c})")
TMP = "import os, tempfile; d = tempfile.mkdtemp(); path = os.path.join(d, 'f')"
# A frame of `rows` x `cols` normal values, read from an Arrow file that pyarrow writes from numpy (fast).
FRAME = (TMP + "; import pyarrow as pa, pyarrow.ipc as ipc; "
         "t = pa.table({{c: np.random.default_rng(1).normal(size={rows}) for c in 'abcdefghij'[:{cols}]}}); "
         "w = ipc.new_file(path + '.arrow', t.schema); w.write_table(t); w.close(); "
         "df = n.io.read_arrow(path + '.arrow')")
ROWS = f"X = {U}([{{}}, {{}}]); Xa = np.array(X.tolist())"
LABELS = "; y = n.Tensor((Xa[:, 0] > 0.5).astype(float).tolist()); yr = n.Tensor((Xa[:, 0] * 2 + Xa[:, 1]).tolist())"
SPD = ("m = {n}; rows = [i for i in range(m) for d in (-1, 0, 1) if 0 <= i + d < m]; "
       "cols = [i + d for i in range(m) for d in (-1, 0, 1) if 0 <= i + d < m]; "
       "vals = [2.0001 if d == 0 else -1.0 for i in range(m) for d in (-1, 0, 1) if 0 <= i + d < m]; b = [1.0] * m")
# A workbook of `rows` x 10 numbers, its sheet written as text (no writer to wait for).
XLSX = TMP + """
import zipfile
row = '<row r="%(r)d">' + ''.join('<c r="%s%%(r)d"><v>%%(r)d%d.5</v></c>' % (c, k) for k, c in enumerate('ABCDEFGHIJ')) + '</row>'
cells = ''.join([row % {{'r': r}} for r in range(1, {rows} + 1)])
parts = {{
    '[Content_Types].xml': '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
    '_rels/.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    'xl/workbook.xml': '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
    'xl/_rels/workbook.xml.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
    'xl/worksheets/sheet1.xml': '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
        + cells + '</sheetData></worksheet>',
}}
with zipfile.ZipFile(path + '.xlsx', 'w', zipfile.ZIP_STORED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
"""
# The gigabyte writers write each call to a new path, and the files of a round are
# removed after it, before the next round's signal: a call that replaced such a
# file would start in the open() that truncates it, which the system holds until
# the disk has written what is under way on the old file's pages.
FRESH = "; import glob, itertools; made = itertools.count(); fresh = lambda ext: '%s.w%d%s' % (path, next(made), ext)"
CLEARED = "[os.remove(q) for q in glob.glob(path + '.w*')]; "
SMALL_IO = "n.io.write_csv(n.DataFrame({'a': [1.0]}), path + '.s'); n.io.read_csv(path + '.s')"
SMALL_X = "n.Tensor([[0.0, 1.0], [1.0, 0.0], [1.0, 1.0], [0.0, 0.0]])"
SMALL_Y = "n.Tensor([0.0, 1.0, 1.0, 0.0])"
SMALL_IMG = "n.image.Image(bytes(64), 8, 8, 1)"
SMALL_GRAPH = "n.graph.Graph.from_edges([(0, 1, 1.0)])"
SMALL_STATS = "n.stats.acf([1.0, 2.0, 3.0, 4.0], 1)"
SMALL_PDE = "n.optim.heat_equation_1d(lambda x: 1.0, (0.0, 1.0), 3, 0.1, 1)"
EDGES = "(lambda x, y: (1.0 if y == 0.0 else 0.0) if x in (0.0, 1.0) or y in (0.0, 1.0) else None)"

# (name, subsystem, setup, long call, a small call afterwards); each call runs
# for at least two seconds on a fast machine when not interrupted.
CASES = [
    # tensors, linear algebra, transforms
    ("matmul", "tensor", f"a = {U}([4000, 4000])", "a @ a", "n.Tensor([[1.0]]) @ n.Tensor([[2.0]])"),
    ("inv", "linalg", f"a = {U}([3200, 3200])", "n.linalg.inv(a)", "n.linalg.inv(n.Tensor([[2.0]]))"),
    ("svd", "linalg", f"a = {U}([800, 800])", "n.linalg.SVD.decompose(a)", "n.linalg.SVD.decompose(n.Tensor([[2.0]]))"),
    ("eig", "linalg", f"a = {U}([950, 950]); s = a @ a.transpose()", "n.linalg.Eig.decompose_symmetric(s)",
     "n.linalg.Eig.decompose_symmetric(n.Tensor([[2.0]]))"),
    ("rfft_prime", "fft", f"x = {U}([7999993])", "n.fft.rfft(x)", "n.fft.rfft(n.Tensor([1.0, 2.0]))"),
    ("sort", "tensor", f"x = {U}([12 * 10**7])", "x.sort()", "n.Tensor([2.0, 1.0]).sort()"),
    # frames and SQL
    ("sort_values", "frame", FRAME.format(rows=18 * 10**6, cols=1), "df.sort_values('a')",
     "n.DataFrame({'a': [2.0, 1.0]}).sort_values('a')"),
    ("frame_sql", "frame", "N = 5 * 10**6; df = n.DataFrame({'a': np.random.default_rng(0).normal(size=N).tolist()}); "
     "df.add_string_column('s', ['x%d' % (i % 50000) for i in range(N)])",
     "df.sql('SELECT * FROM t ORDER BY s, a')",
     "n.DataFrame({'a': [1.0]}).sql('SELECT a FROM t')"),
    ("sqlite_query", "sql", "import tempfile, os, sqlite3; db = os.path.join(tempfile.mkdtemp(), 'x.db'); sqlite3.connect(db).execute('CREATE TABLE t (a)')",
     "n.io.read_sql('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 15000000) "
     "SELECT count(*) FROM c', db)",
     "n.io.read_sql('SELECT 1 AS one', db)"),
    # files
    ("write_csv", "io", FRAME.format(rows=35 * 10**5, cols=10), "n.io.write_csv(df, path)", SMALL_IO),
    ("write_json", "io", FRAME.format(rows=28 * 10**5, cols=10), "n.io.write_json(df, path)", SMALL_IO),
    ("write_excel", "io", FRAME.format(rows=10**6, cols=10), "n.io.write_excel(df, path + '.xlsx')", SMALL_IO),
    ("read_csv", "io", TMP + "; "
     "block = '\\n'.join(','.join('%.6f' % v for v in row) for row in np.random.default_rng(1).normal(size=(1000, 10))) + '\\n'; "
     "f = open(path, 'w'); f.write('a,b,c,d,e,f,g,h,i,j\\n'); [f.write(block) for _ in range(10000)]; f.close()",
     "n.io.read_csv(path)", SMALL_IO),
    ("read_json", "io", TMP + "; import json; "
     "block = ','.join(json.dumps(dict(zip('abcdefghij', row))) for row in np.random.default_rng(1).normal(size=(1000, 10)).tolist()); "
     "open(path, 'w').write('[' + ','.join([block] * 2200) + ']')", "n.io.read_json(path)", SMALL_IO),
    # One integer beyond 64 bits at the end: the fast parser refuses the ~150 MB
    # document and the reference parser reads it.
    ("read_json_reference", "io", TMP + "; import json; "
     "block = ','.join(json.dumps(dict(zip('abcdefghij', row))) for row in np.random.default_rng(1).normal(size=(1000, 10)).tolist()); "
     "open(path, 'w').write('[' + ','.join([block] * 600) + ',{\"a\": 100000000000000000000}]')",
     "n.io.read_json(path)", SMALL_IO),
    ("read_excel", "io", XLSX.format(rows=5 * 10**5), "n.io.read_excel(path + '.xlsx')", SMALL_IO),
    ("read_arrow", "io", TMP + "; import pyarrow as pa, pyarrow.ipc as ipc; "
     "b = pa.record_batch({'c%d' % i: np.random.default_rng(i).normal(size=20) for i in range(100)}); "
     "w = ipc.new_file(path, b.schema); w.write_table(pa.Table.from_batches([b] * 4 * 10**4)); w.close()",
     "n.io.read_arrow(path)", SMALL_IO),
    ("read_parquet", "io", TMP + "; import pyarrow as pa, pyarrow.parquet as pq; "
     "v = np.arange(22 * 10**6) % 7; pq.write_table(pa.table({c: v for c in 'abcdefghij'}), path, row_group_size=10**5)", "n.io.read_parquet(path)", SMALL_IO),
    # statistics
    ("acf", "stats", "x = np.random.default_rng(0).normal(size=10**6).tolist()", "n.stats.acf(x, 30000)", SMALL_STATS),
    ("garch_fit", "stats", "x = (0.01 * np.random.default_rng(0).standard_t(5, size=2 * 10**6)).tolist()",
     "n.stats.GARCH(1, 1).fit(x)", "n.stats.GARCH(1, 1).fit([0.01, -0.02, 0.015, -0.01] * 30)"),
    ("prophet_fit", "stats", "ts = [float(i) for i in range(45 * 10**5)]; ys = np.sin(np.arange(45 * 10**5) / 7.0).tolist()",
     "n.stats.Prophet().fit(ts, ys)", "n.stats.Prophet().fit([float(i) for i in range(40)], [float(i % 7) for i in range(40)])"),
    ("var_fit", "stats", "x = np.random.default_rng(0).normal(size=(3, 10**6)).tolist()", "n.stats.VAR(50).fit(x)",
     SMALL_STATS),
    ("glm", "stats", f"x = {U}([32 * 10**5, 20]); yy = (np.random.default_rng(0).random(32 * 10**5) > 0.5).astype(float).tolist()",
     "n.stats.glm(x, yy, 'binomial')", SMALL_STATS),
    ("isolation_forest", "stats", "x = [float(i % 13) for i in range(300)]",
     "n.stats.isolation_forest_anomaly(x, 8, 4 * 10**5, 0.1, 0)", "n.stats.isolation_forest_anomaly(x, 8, 5, 0.1, 0)"),
    ("bayes_opt", "stats", "", "n.stats.BayesianOptimizer([(-2.0, 2.0)] * 4, 5, 400).minimize_quadratic([0.5] * 4, [1.0] * 4)",
     SMALL_STATS),
    # Values far from 1 (2^600 apart) go through a scaled copy before the sums;
    # describe also orders them for its quantiles.
    ("describe", "stats", f"x = ({U}([6 * 10**7]) * 2.0**600).tolist()", "n.stats.describe(x)", SMALL_STATS),
    ("ttest_ind", "stats", f"x = ({U}([8 * 10**7]) * 2.0**600).tolist()", "n.stats.ttest_ind(x, x)", SMALL_STATS),
    ("metropolis", "stats", "", "n.stats.MetropolisHastings([0.5]).sample_gaussian([0.0], [1.0], [0.0], 5 * 10**6, 10, 1, 1)",
     SMALL_STATS),
    # distributions
    ("normal_sample_n", "distributions", "d = n.stats.Normal(0.0, 1.0)", "d.sample_n(55 * 10**6, 1)",
     "n.stats.Normal(0.0, 1.0).sample_n(3, 1)"),
    ("binomial_sample_n", "distributions", "d = n.stats.Binomial(10**6, 0.5)", "d.sample_n(5 * 10**7, 1)",
     "n.stats.Binomial(10, 0.5).sample_n(3, 1)"),
    # learning
    ("dbscan", "ml", ROWS.format(80000, 3), "n.ml.DBSCAN(0.05, 5).fit(X)", f"n.ml.DBSCAN(0.5, 1).fit({SMALL_X})"),
    ("svc_poly", "ml", ROWS.format(2600, 4) + LABELS, "n.ml.SVC('poly', degree=10**9).fit(X, y)",
     f"n.ml.SVC().fit({SMALL_X}, {SMALL_Y})"),
    ("svr", "ml", ROWS.format(6500, 4) + LABELS, "n.ml.SVR(c=100.0).fit(X, yr)", f"n.ml.SVR().fit({SMALL_X}, {SMALL_Y})"),
    ("knn_predict", "ml", ROWS.format(46000, 8) + LABELS + "; m = n.ml.KNNClassifier(5); m.fit(X, y)",
     "m.predict(X)", f"n.ml.KNNClassifier(1).fit({SMALL_X}, {SMALL_Y})"),
    ("agglomerative", "ml", ROWS.format(10000, 3), "n.ml.AgglomerativeClustering(5).fit(X)",
     f"n.ml.AgglomerativeClustering(2).fit({SMALL_X})"),
    ("pca", "ml", ROWS.format(4000, 400), "n.ml.PCA(5).fit(X)", f"n.ml.PCA(1).fit({SMALL_X})"),
    ("decision_tree", "ml", ROWS.format(500000, 8) + LABELS, "n.ml.DecisionTreeRegressor(30, 2).fit(X, yr)",
     f"n.ml.DecisionTreeRegressor(2, 2).fit({SMALL_X}, {SMALL_Y})"),
    ("random_forest", "ml", ROWS.format(500, 8) + LABELS, "n.ml.RandomForestRegressor(2000, None, None, 0).fit(X, yr)",
     f"n.ml.RandomForestRegressor(2, None, None, 0).fit({SMALL_X}, {SMALL_Y})"),
    ("gradient_boosting", "ml", ROWS.format(2000, 8) + LABELS, "n.ml.GradientBoostingRegressor(1800, 0.1, 3).fit(X, yr)",
     f"n.ml.GradientBoostingRegressor(2, 0.1, 2).fit({SMALL_X}, {SMALL_Y})"),
    ("tsne", "ml", ROWS.format(1000, 10), "n.ml.TSNE().fit_transform(X)", f"n.ml.PCA(1).fit({SMALL_X})"),
    # networks
    ("linear_forward", "nn", f"layer = n.nn.Linear(3800, 3800); x = n.nn.Variable({U}([3800, 3800]))",
     "layer.forward(x)", "n.nn.Linear(2, 2).forward(n.nn.Variable([[1.0, 2.0]]))"),
    ("lstm_forward", "nn", f"T = 5000; layer = n.nn.LSTM(16, 512, T); x = n.nn.Variable({U}([2, T * 16]))",
     "layer.forward(x)", "n.nn.Linear(2, 2).forward(n.nn.Variable([[1.0, 2.0]]))"),
    ("onnx_conv", "onnx", TMP + "; import onnx; from onnx import helper, numpy_helper, TensorProto; "
     "w = numpy_helper.from_array(np.random.default_rng(0).normal(size=(32, 32, 3, 3)).astype(np.float32), 'w'); "
     "g = helper.make_graph([helper.make_node('Conv', ['x', 'w'], ['y'], pads=[1, 1, 1, 1])], 'g', "
     "[helper.make_tensor_value_info('x', TensorProto.FLOAT, None)], [helper.make_tensor_value_info('y', TensorProto.FLOAT, None)], [w]); "
     "open(path, 'wb').write(helper.make_model(g, opset_imports=[helper.make_opsetid('', 17)]).SerializeToString()); "
     f"m = n.nn.load_onnx_model(path); x = {U}([1, 32, 520, 520])",
     "m.forward(x)", f"m.forward({U}([1, 32, 2, 2]))"),
    # numerical methods
    ("conjugate_gradient", "optim", SPD.format(n=3 * 10**5),
     "n.optim.conjugate_gradient(m, rows, cols, vals, b, max_iter=2400, tol=1e-300)",
     "n.optim.conjugate_gradient(1, [0], [0], [2.0], [1.0])"),
    ("bicgstab", "optim", SPD.format(n=3 * 10**5), "n.optim.bicgstab(m, rows, cols, vals, b, max_iter=700, tol=1e-300)",
     "n.optim.bicgstab(1, [0], [0], [2.0], [1.0])"),
    ("preconditioned_cg", "optim", SPD.format(n=3 * 10**5),
     "n.optim.preconditioned_cg(m, rows, cols, vals, b, max_iter=2000, tol=1e-300)",
     "n.optim.preconditioned_cg(1, [0], [0], [2.0], [1.0])"),
    ("laplace", "optim", "", f"n.optim.laplace_2d({EDGES}, (0.0, 1.0), (0.0, 1.0), 200, 200, max_iter=16000, tol=1e-300)",
     SMALL_PDE),
    # signal
    ("periodogram", "signal", f"x = {U}([16777213])", "n.signal.periodogram(x)", "n.signal.periodogram(n.Tensor([1.0, 2.0, 3.0]))"),
    ("convolve", "signal", f"a = {U}([10**6]); k = {U}([45000])", "n.signal.convolve(a, k)",
     "n.signal.convolve(n.Tensor([1.0, 2.0]), n.Tensor([1.0]))"),
    ("stft", "signal", f"x = {U}([14 * 10**6])", "n.signal.stft(x, 256, 16)", "n.signal.stft(n.Tensor([1.0] * 8), 4, 2)"),
    ("lfilter", "signal", f"x = {U}([24 * 10**6]); bb = [0.01] * 550", "n.signal.lfilter(bb, [1.0, -0.5], x)",
     "n.signal.lfilter([1.0], [1.0], n.Tensor([1.0, 2.0]))"),
    # images
    ("gaussian_blur", "image", IMG.format(w=560, h=560, c=3), "n.image.gaussian_blur(im, 40.0)",
     "n.image.gaussian_blur(n.image.Image(bytes(12), 2, 2), 1.0)"),
    ("box_blur", "image", IMG.format(w=620, h=620, c=3), "n.image.box_blur(im, 100)",
     "n.image.box_blur(n.image.Image(bytes(12), 2, 2), 1)"),
    ("hough_circles", "image", IMG.format(w=280, h=280, c=1), "n.image.hough_circles(im, 5, 60, 10**9)",
     f"n.image.hough_circles({SMALL_IMG}, 1, 2)"),
    ("lucas_kanade", "image", IMG.format(w=320, h=320, c=1), "n.image.lucas_kanade(im, im, 151)",
     f"n.image.lucas_kanade({SMALL_IMG}, {SMALL_IMG}, 3)"),
    ("erode_disk", "image", IMG.format(w=4000, h=4000, c=1), "im.erode('disk', 400)", f"{SMALL_IMG}.erode('disk', 3)"),
    ("harris_large_block", "image", IMG.format(w=1150, h=1150, c=1), "n.image.harris_corners(im, block_size=101)",
     f"n.image.harris_corners({SMALL_IMG})"),
    ("median_filter", "image", IMG.format(w=2900, h=2900, c=3), "n.image.median_filter(im, 40)",
     "n.image.median_filter(n.image.Image(bytes(12), 2, 2), 1)"),
    # plotting
    ("animation_gif", "plotting", "a = n.viz.Animation(800, 800)\nfor i in range(160): a.add_frame(40)",
     "a.to_gif()", "b = n.viz.Animation(4, 4); b.add_frame(10); b.to_gif()"),
    ("figure_svg", "plotting", "f = n.Figure(800, 600); f.scatter_plot(list(range(55 * 10**5)), list(range(55 * 10**5)))",
     "f.to_svg()", "g = n.Figure(200, 160); g.line_plot([1.0, 2.0], [1.0, 2.0]); g.to_svg()"),
    # language
    ("word2vec", "nlp", "corpus = [[f'w{(i * 7 + j) % 5000}' for j in range(20)] for i in range(5000)]",
     "n.nlp.Word2Vec.train(corpus, embedding_dim=64, epochs=6)", "n.nlp.Word2Vec.train([['a', 'b']], embedding_dim=2)"),
    ("lda", "nlp", "docs = [[f'w{(i * 7 + j) % 3000}' for j in range(50)] for i in range(5000)]",
     "n.nlp.LDA(n_topics=50, n_iterations=100).fit(docs)", "n.nlp.LDA(n_topics=1).fit([['a']])"),
    ("tfidf", "nlp", "words = [f'w{k}' for k in range(2000)]; docs = [' '.join(words[i % 1200:i % 1200 + 800]) for i in range(24000)]",
     "n.nlp.TfidfVectorizer().fit_transform(docs)", "n.nlp.TfidfVectorizer().fit_transform(['a b'])"),
    ("edit_distance", "nlp", "a = 'ab' * 140000; b = 'ba' * 140000", "n.nlp.edit_distance(a, b)",
     "n.nlp.edit_distance('ab', 'ba')"),
    # reinforcement learning
    ("dqn_cartpole", "rl", "agent = n.rl.DQN(4, 2)", "agent.train_cartpole(300)", "n.rl.DQN(4, 2).act([0.0] * 4)"),
    ("ppo_cartpole", "rl", "agent = n.rl.PPO(4, 2)", "agent.train_cartpole(14000)", "n.rl.PPO(4, 2).act([0.0] * 4)"),
    # symbolic maths (expressions are bounded in size: the long work is polynomial arithmetic)
    ("polynomial_mul", "sym", "p = n.sym.Polynomial([1.0] * 220000)", "p.mul(p)", "n.sym.Polynomial([1.0, 2.0]).mul(n.sym.Polynomial([1.0]))"),
    # graphs
    ("floyd_warshall", "graph", "g = n.graph.Graph.from_edges([(i, (i * 7 + 1) % 6000, 1.0) for i in range(6000)])",
     "g.floyd_warshall()", f"{SMALL_GRAPH}.floyd_warshall()"),
    ("betweenness", "graph", "g = n.graph.Graph.from_edges([(i, (i * 7 + 1) % 7200, 1.0) for i in range(7200)] + "
     "[(i, (i * 13 + 5) % 7200, 1.0) for i in range(7200)])",
     "g.betweenness_centrality()", f"{SMALL_GRAPH}.betweenness_centrality()"),
    # k disjoint paths of L nodes from source to sink: each search for an
    # augmenting path sweeps the rows of the nodes on every path not yet full
    ("max_flow", "graph", "k, L = 80, 76; N = k * L + 2; g = n.graph.DiGraph.from_edges("
     "[(0, 1 + j * L, 1.0) for j in range(k)] + [(1 + j * L + i, 2 + j * L + i, 1.0) for j in range(k) for i in range(L - 1)]"
     " + [(j * L + L, N - 1, 1.0) for j in range(k)])",
     "g.max_flow(0, N - 1)", "n.graph.DiGraph.from_edges([(0, 1, 1.0)]).max_flow(0, 1)"),
    ("pagerank", "graph", "N = 2 * 10**5; g = n.graph.DiGraph.from_edges([(i, (i * 7 + 1) % N, 1.0) for i in range(N)])",
     "g.pagerank(max_iter=3600, tol=0.0)", "n.graph.DiGraph.from_edges([(0, 1, 1.0)]).pagerank()"),
    # gpu
    ("gpu_matmul", "gpu", f"dev = n.gpu.Device(); a = n.gpu.GpuTensor(dev, {U}([1100 * 1100]).tolist(), [1100, 1100])",
     "n.gpu.matmul(a, a).to_list()", "n.gpu.add(n.gpu.GpuTensor(dev, [1.0], [1]), n.gpu.GpuTensor(dev, [1.0], [1])).to_list()"),
    # stretches around the checked loops: set-up, conversions, the building of keys and tables before
    # them, the writing of the output
    ("argsort", "tensor", f"x = {U}([4 * 10**7])", "x.argsort()", "n.Tensor([2.0, 1.0]).argsort()"),
    ("unigram_encode", "nlp", "tok = n.nlp.UnigramTokenizer([(c, -2.0) for c in 'abcdefghij'] + "
     "[(a + b, -3.0) for a in 'abcdefghij' for b in 'abcdefghij'] + [('?', -9.0)], 110); "
     "text = np.random.default_rng(0).integers(97, 107, 52 * 10**6, dtype=np.uint8).tobytes().decode()",
     "tok.encode(text)", "tok.encode('abc')"),
    ("write_hdf5", "io", TMP + FRESH + f"; t = {U}([4 * 10**8])", "n.io.write_hdf5_dataset(t, fresh('.h5'), 'x')",
     CLEARED + "n.io.write_hdf5_dataset(n.Tensor([1.0]), path + '.s.h5', 'x')"),
    ("write_npy", "io", TMP + FRESH + f"; t = {U}([2 * 10**8])", "n.io.write_npy(t, fresh('.npy'))",
     CLEARED + "n.io.write_npy(n.Tensor([1.0]), path + '.s.npy')"),
    ("figure_terminal", "plotting", "f = n.Figure(); N = 15 * 10**6; "
     "f.line_plot(np.arange(N, dtype=float).tolist(), np.random.default_rng(0).random(N).tolist())",
     "f.to_terminal()", "g = n.Figure(); g.line_plot([1.0, 2.0], [1.0, 2.0]); g.to_terminal()"),
    ("chart_svg", "plotting", "N = 7 * 10**6; c = n.viz.Chart([('x', np.arange(N, dtype=float).tolist()), "
     "('y', np.random.default_rng(0).random(N).tolist())]); c.mark_point(); c.encode_x('x'); c.encode_y('y')",
     "c.to_svg()", "s = n.viz.Chart([('x', [1.0]), ('y', [2.0])]); s.encode_x('x'); s.encode_y('y'); s.to_svg()"),
    ("annoy_build", "ml", "X = np.random.default_rng(0).random(16 * 10**6).tolist()", "n.ml.AnnoyIndex(X, 16, 200)",
     "n.ml.AnnoyIndex([0.0, 1.0], 1, 1)"),
    ("rfft_pow2", "fft", f"x = {U}([2**26])", "n.fft.rfft(x)", "n.fft.rfft(n.Tensor([1.0, 2.0]))"),
    ("write_parquet", "io", FRAME.format(rows=10**7, cols=10) + FRESH, "n.io.write_parquet(df, fresh('.parquet'))",
     CLEARED + SMALL_IO),
    ("write_arrow", "io", FRAME.format(rows=10**7, cols=10) + FRESH, "n.io.write_arrow(df, fresh('.arrow'))",
     CLEARED + SMALL_IO),
    ("resample", "signal", f"x = {U}([10**7 - 1])", "n.signal.resample(x, 10**7 + 19)",
     "n.signal.resample(n.Tensor([1.0, 2.0, 3.0]), 5)"),
    ("svc_rbf", "ml", ROWS.format(12000, 4) + LABELS, "n.ml.SVC('rbf', c=1000).fit(X, y)",
     f"n.ml.SVC().fit({SMALL_X}, {SMALL_Y})"),
    ("kruskal", "graph", "N = 3 * 10**6; r = np.random.default_rng(0); g = n.graph.Graph.from_edges("
     "list(zip(range(N - 1), range(1, N), r.random(N - 1).tolist())) + "
     "list(zip(r.integers(0, N, N).tolist(), r.integers(0, N, N).tolist(), r.random(N).tolist())))",
     "g.kruskal()", f"{SMALL_GRAPH}.kruskal()"),
    ("lazy_sort", "frame", FRAME.format(rows=16 * 10**6, cols=2), "df.lazy().sort('a').collect()", "n.DataFrame({'a': [2.0, 1.0]}).lazy().sort('a').collect()"),
    # row-wise functions over rows of ten million columns, forward and backward
    ("softmax", "nn", f"x = n.nn.Variable({U}([10, 10**7]))", "n.nn.softmax(x)", "n.nn.softmax(n.nn.Variable([[1.0, 2.0]]))"),
    ("log_softmax", "nn", f"x = n.nn.Variable({U}([10, 10**7]))", "n.nn.log_softmax(x)",
     "n.nn.log_softmax(n.nn.Variable([[1.0, 2.0]]))"),
    ("softmax_backward", "nn", f"x = n.nn.Variable({U}([10, 10**7]), True); y = n.nn.softmax(x)", "y.backward()",
     "n.nn.softmax(n.nn.Variable([[1.0, 2.0]], True)).backward()"),
    ("cross_entropy", "nn", f"x = n.nn.Variable({U}([10, 10**7])); t = n.nn.Variable([float(i) for i in range(10)])",
     "n.nn.cross_entropy_loss(x, t)",
     "n.nn.cross_entropy_loss(n.nn.Variable([[1.0, 2.0]]), n.nn.Variable([1.0]))"),
    # a data section of 1.6 GB
    ("save_safetensors", "nn", TMP + FRESH + f"; t = {U}([2 * 10**8])", "n.nn.save_safetensors(fresh(''), {'x': t})",
     CLEARED + "n.nn.save_safetensors(path + '.s', {'x': n.Tensor([1.0])})"),
]


# What the sweep must reach: every subsystem of the library.
SUBSYSTEMS = {"tensor", "linalg", "fft", "frame", "sql", "io", "stats", "distributions", "ml", "nn", "onnx", "optim",
              "signal", "image", "plotting", "nlp", "rl", "sym", "graph", "gpu"}


# The cases that write files of gigabytes.
FILE_WRITERS = {"write_hdf5", "write_npy", "write_parquet", "write_arrow", "save_safetensors"}
# What their bound allows beyond the others': one write() or truncating open()
# that the system holds while the disk catches up with dirty pages, which
# nothing answers Ctrl-C inside (2 to 3 s beside another process filling the
# same disk).
HELD_CALL = 3.0


def verdict(name, out):
    """None when the call stopped in time and the process still works, else why not."""
    if out["outcome"] != "interrupted":
        return {"hang": "not interrupted", "died": "the child died", "raised": "the call failed",
                "answered": "the call stopped by itself", "setup": "the case could not be set up"
                }.get(out["outcome"], f"answered {out['outcome']!r}")
    if h.answer_seconds(out) >= h.INTERRUPT_BOUND + (HELD_CALL if name in FILE_WRITERS else 0.0):
        return f"stopped {out['latency']:.2f} s after SIGINT ({out['waited']} s of it waiting for a CPU)"
    if not out["usable"]:
        return "the process failed its next call"
    return None



@pytest.fixture(scope="module")
def outcomes(request):
    """Runs the selected cases and moments of this file at once, a few children
    at a time (one child serves both moments of a case); {(name, moment): outcome}."""
    wanted = {}
    for item in request.session.items:
        if item.module is request.module and hasattr(item, "callspec") and "name" in item.callspec.params:
            wanted.setdefault(item.callspec.params["name"], set()).add(item.callspec.params["moment"])
    jobs = {}
    for c in CASES:
        if c[0] in wanted:
            moments = [m for m in h.MOMENTS if m in wanted[c[0]]]
            delays = tuple(h.MOMENTS[m] for m in moments)
            jobs[c[0]] = (lambda c=c, moments=moments, delays=delays:
                          dict(zip(moments, h.run_ctrl_c_case(c[2], c[3], c[4], delays))))
    # The large file writers run last, one at a time: beside other children's
    # allocations and each other's gigabytes of dirty pages, the system holds a
    # write() while the disk catches up, and nothing answers Ctrl-C inside one.
    writers = {name for name in jobs if name in FILE_WRITERS}
    done = h.run_pool({k: v for k, v in jobs.items() if k not in writers}, h.pool_size(2))
    done.update(h.run_pool({k: jobs[k] for k in writers}, 1))
    results = {(name, moment): out for name, by_moment in done.items() for moment, out in by_moment.items()}
    report = os.environ.get("DIZIDODA_CTRL_C_REPORT")
    if report:
        with open(report, "w") as f:
            json.dump([{"name": c[0], "moment": m, "subsystem": c[1], "setup": c[2], "stmt": c[3],
                        "outcome": results[c[0], m], "verdict": verdict(c[0], results[c[0], m])}
                       for c in CASES for m in h.MOMENTS if (c[0], m) in results], f, indent=0)
    return results


def test_every_subsystem_is_swept():
    assert SUBSYSTEMS <= {c[1] for c in CASES}, SUBSYSTEMS - {c[1] for c in CASES}
    assert len({c[0] for c in CASES}) == len(CASES)
    assert FILE_WRITERS <= {c[0] for c in CASES}


@pytest.mark.parametrize("moment", list(h.MOMENTS))
@pytest.mark.parametrize("name, subsystem, setup, stmt, after", CASES, ids=[c[0] for c in CASES])
def test_ctrl_c(moment, name, subsystem, setup, stmt, after, outcomes):
    out = outcomes[name, moment]
    if out["outcome"] == "setup" and subsystem == "gpu" and "no suitable GPU adapter" in out["message"]:
        pytest.skip("no GPU adapter")
    why = verdict(name, out)
    assert why is None, f"{subsystem}: `{stmt}` with SIGINT {out['delay']} s in: {why} ({out})"
