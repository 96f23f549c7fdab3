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
