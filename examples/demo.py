"""A short tour of what dizidoda does today."""
import dizidoda as od

print("dizidoda: the native module is loaded.")
print("registered:", ", ".join(getattr(od._native, "__all__", [])) or "(nothing yet)")

# Tensors: four element types, operators, reductions, shapes.
t = od.Tensor([[1.0, 2.0], [3.0, 4.0]])
print("t =", t)
print("t @ t =", (t @ t).tolist(), "| t.sum() =", t.sum(), "| t.transpose() =", t.transpose().tolist())
i = od.Tensor([2**53 + 1, -7], dtype="i64")
print("i64 tensor kept exactly:", i.tolist(), "| i / 2 =", (i / 2).tolist())

# Linear algebra, FFT and seeded random numbers.
a = od.Tensor([[4.0, 7.0], [2.0, 6.0]])
print("inv(a) =", od.linalg.inv(a).tolist(), "| det(a) =", od.linalg.det(a))
print("solve(a, [1, 2]) =", od.linalg.solve(a, od.Tensor([1.0, 2.0])).tolist())
print("rfft([1, 2, 3, 4]) =", od.fft.rfft(od.Tensor([1.0, 2.0, 3.0, 4.0])).tolist())
rng = od.random.Rng(42)
print("Rng(42).uniform([3]) =", rng.uniform([3]).tolist())

# Data frames: build from a dict of lists, group, join, query with SQL or lazily.
df = od.DataFrame({"city": ["Oslo", "Lima", "Oslo", "Pune"], "temp": [3.5, 19.0, 1.5, 31.0]})
print(df.groupby(["city"]).mean())
sizes = od.DataFrame({"city": ["Oslo", "Lima"], "people": [0.7, 10.9]})
print(df.join(sizes, ["city"], "left").sql("SELECT city, temp, people FROM t WHERE temp > 2 ORDER BY temp"))
print("warm:", df.lazy().filter("temp", ">", 10).sort("temp", False).collect()["city"])
print("rolling mean:", od.Series("temp", [3.5, 19.0, 1.5, 31.0]).rolling_mean(2).to_list())

# CSV files: write a table and read it back, column types inferred from the text.
import os, tempfile  # noqa: E401,E402
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "cities.csv")
    od.io.write_csv(df, path)
    back = od.io.read_csv(path)
    print("CSV round trip:", back.column_names(), back.dtypes(), back.shape())

# JSON and SQLite: the same table as JSON records, and a query of a database file.
import sqlite3  # noqa: E402
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "cities.json")
    od.io.write_json(df, path)
    print("JSON round trip:", od.io.read_json(path).shape())
    db = os.path.join(tmp, "cities.db")
    with sqlite3.connect(db) as con:
        con.execute("CREATE TABLE t (city TEXT, temp REAL)")
        con.executemany("INSERT INTO t VALUES (?, ?)", [("Oslo", 3.5), ("Lima", 19.0)])
    con.close()
    print(od.io.read_sql("SELECT city, temp FROM t ORDER BY temp DESC", db))
    # Excel: a one-sheet XLSX workbook written and read back.
    book = os.path.join(tmp, "cities.xlsx")
    od.io.write_excel(df, book)
    print("XLSX round trip:", od.io.read_excel(book).dtypes())

# HDF5: a tensor as a dataset that other HDF5 programs open, listed and read back.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "grid.h5")
    od.io.write_hdf5_dataset(od.Tensor([[1.0, 2.0], [3.0, 4.0]]), path, "grid")
    print("HDF5:", od.io.list_hdf5_datasets(path), od.io.read_hdf5_dataset(path, "/grid").tolist())
    path = os.path.join(tmp, "cities.orc")
    od.io.write_orc(df, path)
    print("ORC round trip:", od.io.read_orc(path).shape())

# Parquet and Arrow IPC: the same table through both columnar formats.
with tempfile.TemporaryDirectory() as tmp:
    od.io.write_parquet(df, os.path.join(tmp, "cities.parquet"))
    od.io.write_arrow(df, os.path.join(tmp, "cities.arrow"))
    print("Parquet round trip:", od.io.read_parquet(os.path.join(tmp, "cities.parquet")).dtypes(),
          "| Arrow IPC round trip:", od.io.read_arrow(os.path.join(tmp, "cities.arrow")).shape())

# Statistics: summaries and correlation.
xs, ys = [2.0, 4.0, 4.0, 5.0, 7.0, 9.0], [1.0, 3.0, 2.0, 5.0, 8.0, 9.0]
print("mean", od.mean(xs), "| median", od.median(xs), "| pearson", round(od.pearson(xs, ys), 4),
      "| kendall", round(od.stats.kendall(xs, ys), 4))

# Machine learning: a scaler and metrics.
scaled = od.ml.StandardScaler().fit_transform(od.Tensor([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]))
print("standardised:", scaled.tolist(), "| accuracy", od.ml.accuracy([0.0, 1.0, 1.0], [0.0, 1.0, 0.0]))
points = od.Tensor([[0.0, 0.0], [0.1, 0.0], [0.0, 0.1], [5.0, 5.0], [5.1, 5.0], [5.0, 5.1]])
print("t-SNE embedding shape:", od.ml.TSNE(2, 2.0).fit_transform(points).shape())
xs, ys = od.Tensor([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]]), od.Tensor([1.0, 3.0, 5.0, 7.0, 9.0, 11.0])
pipe = od.ml.Pipeline()
pipe.add_standard_scaler("scale")
pipe.set_linear_regression("ols")
pipe.fit(xs, ys)
print("pipeline predicts", [round(v, 6) for v in pipe.predict(od.Tensor([[6.0]])).tolist()],
      "| fold sizes", [len(test) for _, test in od.ml.kfold(10, 3)],
      "| CV R²", [round(v, 6) for v in od.ml.cross_val_score(xs, ys, 3)])
grid = od.Tensor([[float(i % 7), float(i % 5)] for i in range(40)])
target = od.Tensor([2.0 * (i % 7) - (i % 5) for i in range(40)])
booster = od.ml.HistGradientBoostingRegressor(50, 0.3, 8)
booster.fit(grid, target)
print("boosted predictions:", [round(v, 3) for v in booster.predict(od.Tensor([[3.0, 1.0], [6.0, 4.0]])).tolist()],
      "(exact: 5.0, 8.0)")

# Optimisation and interpolation: minimise a Python function, evaluate a spline,
# integrate an ODE and solve a sparse system.
res = od.optim.minimize(lambda x: (x[0] - 1.0) ** 2 + (x[1] + 2.0) ** 2, od.Tensor([0.0, 0.0]), "bfgs")
print("minimum at", [round(v, 6) for v in res["x"].tolist()], "converged:", res["converged"])
spline = od.optim.CubicSpline([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])
print("spline(1.5) =", round(spline.eval(1.5), 4))
ivp = od.optim.solve_ivp(lambda t, y: [-0.5 * y[0]], (0.0, 2.0), [1.0], rtol=1e-8)
print("y(2) for y' = -y/2:", round(ivp["y"][-1][0], 6), "in", ivp["n_steps"], "steps")
cg = od.optim.conjugate_gradient(2, [0, 0, 1, 1], [0, 1, 0, 1], [4.0, 1.0, 1.0, 3.0], [1.0, 2.0])
print("CG solution", [round(v, 6) for v in cg["x"]], "after", cg["iterations"], "iterations")

# Neural networks: a dense layer, a loss and its gradient.
layer = od.nn.Linear(2, 1)
x = od.nn.tensor([[1.0, 2.0], [3.0, 4.0]])
loss = od.nn.mse_loss(layer.forward(x), od.nn.tensor([[1.0], [0.0]]))
loss.backward()
print("mse loss", round(float(loss.data()), 4), "| weight gradient shape", layer.parameters()[0].grad().shape())
# A transformer encoder block over 2 sequences of 3 positions with 4 features; every parameter learns.
encoder = od.nn.TransformerEncoderLayer(4, 2, 8, 3)
seqs = od.nn.Variable([[0.1 * i + j for i in range(12)] for j in range(2)], True)
encoder.forward(seqs).backward()
print("encoder parameters with gradients:", sum(p.grad() is not None for p in encoder.parameters()), "of 16")

# Signal processing: a low-pass filter and peaks.
taps = od.signal.firwin_lowpass(0.2, 31)
wave = [((i % 8) - 4.0) for i in range(64)]
print("filtered head:", [round(v, 3) for v in od.signal.lfilter(taps, [1.0], wave).tolist()[:4]],
      "| peaks:", od.signal.find_peaks(wave)[:4])

# Graphs and symbolic maths.
g = od.graph.Graph()
a_, b_, c_ = g.add_node(), g.add_node(), g.add_node()
g.add_edge(a_, b_, 1.0)
g.add_edge(b_, c_, 2.5)
print("shortest path", g.shortest_path(a_, c_))
x_ = od.sym.var("x")
print("d/dx x*sin(x) =", od.sym.sym_diff(x_ * od.sym.sym_sin(x_), "x"))

# Distributions, text, images, reinforcement-learning environments and plots.
print("Normal(0, 1).cdf(1.96) =", round(od.stats.Normal(0.0, 1.0).cdf(1.96), 6))
draws = od.stats.MetropolisHastings([0.8]).sample_gaussian([2.0], [1.0], [0.0], 2000, 200, 7, 1)
print("MCMC draws of N(2, 1): mean", round(od.stats.trace_summary(**draws)["mean"][0], 2),
      "| R-hat", round(od.stats.rhat(draws["samples"])[0], 3))
best = od.stats.BayesianOptimizer([(-2.0, 2.0)], n_iterations=15).minimize_quadratic([1.0], [1.0])["best_x"]
print("Bayesian optimisation of (x - 1)^2 on [-2, 2]: x =", round(best[0], 3))
print("anomalies in a flat series with one spike:",
      od.stats.zscore_anomaly([1.0, 1.1, 0.9, 1.0, 9.0, 1.0, 1.1, 0.9, 1.0], 7, 1.5)["anomaly_indices"])
print("tokens:", od.nlp.word_tokenize("Tensors, frames and text in one toolkit."))
img = od.image.Image.zeros(32, 16, 1)
img.draw_line(0, 0, 31, 15, [255])
print("image", img.width, "x", img.height, "| pixels set by the line:", sum(v > 0 for v in img.to_list()),
      "| after a 3×3 dilation:", sum(v > 0 for v in img.dilate("rect", 3).to_list()))
env = od.rl.CartPole()
env.reset()
print("CartPole step:", env.step(1))
print("PPO episode lengths over 300 CartPole steps:", od.rl.PPO(4, 2, n_steps=64).train_cartpole(300)["episode_lengths"])
print("TD3 action in [-1, 1]:", od.rl.TD3(3, 1).select_action([0.1, -0.2, 0.3], exploration_noise=0.0))

# GPU compute (an error text when the machine offers no GPU adapter).
try:
    dev = od.gpu.Device()
    w = od.gpu.GpuTensor(dev, [1.0, 2.0, 3.0, 4.0], [2, 2])
    print(dev, "| w @ w =", od.gpu.matmul(w, w).to_list(), "| sum(relu(w - 2)) =",
          od.gpu.sum(od.gpu.relu(od.gpu.sub_scalar(w, 2.0))))
    od.gpu.GpuSGD(dev, 1, 0.1).step([w], [od.gpu.fill(dev, [2, 2], 1.0)])
    print("after one SGD step:", w.to_list())
except ValueError as e:
    print("gpu:", e)
fig = od.Figure()
fig.line_plot([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 4.0, 9.0], label="x²")
fig.title("squares")
print(fig.to_terminal())
