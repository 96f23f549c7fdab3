"""The Python table classes end to end against pandas (and polars, duckdb and sqlite3 where they apply).

Every case calls Python methods on both sides and gets a complete result back: a new DataFrame,
list or Series. Polars and duckdb run on one thread, like our code.
"""
import os
import random
import sqlite3

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import Case  # noqa: E402

N = 1_000_000


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def construction_cases(od):
    rng = np.random.default_rng(0)
    cols = {f"c{i}": rng.random(N).tolist() for i in range(5)}
    yield Case("DataFrame(dict of lists) 10^6 x 5", lambda: od.DataFrame(cols), lambda: pd.DataFrame(cols),
               peer_name="pandas", repeat=5, target=1.0)
    df, pdf = od.DataFrame(cols), pd.DataFrame(cols)
    yield Case("column() back to a list, 10^6", lambda: df.column("c0"), lambda: pdf["c0"].tolist(),
               peer_name="pandas", repeat=5, target=1.0)
    yield Case("df[col] back to a list, 10^6", lambda: df["c0"], lambda: pdf["c0"].tolist(),
               peer_name="pandas", repeat=5, target=1.0)
    # pandas keeps the columns as one column-major block; a row-major copy is the same work as ours
    yield Case("to_tensor() 10^6 x 5", lambda: df.to_tensor(), lambda: np.ascontiguousarray(pdf.to_numpy()),
               peer_name="pandas", repeat=5, target=1.0)
    values = rng.random(10 * N).tolist()
    yield Case("Series(name, list of 10^7 floats)", lambda: od.Series("x", values), lambda: pd.Series(values),
               peer_name="pandas", repeat=3)
    yield Case("Series(name, list of 10^7 floats)", lambda: od.Series("x", values), lambda: np.array(values),
               peer_name="numpy", repeat=3)


def groupby_cases(od, pl):
    rng = np.random.default_rng(1)
    for rows, keys in [(n, k) for n in (N, 10 * N) for k in (10, 1000, 100_000)]:
        k1 = rng.integers(0, keys, rows)
        k2 = rng.integers(0, 4, rows)
        data = {"k1": k1.tolist(), "k2": k2.tolist(), "v": rng.random(rows).tolist(), "w": rng.random(rows).tolist()}
        df, pdf = od.DataFrame(data), pd.DataFrame(data)
        pldf = pl.DataFrame(data) if pl else None
        for by in (["k1"], ["k1", "k2"]):
            for agg in ("sum", "mean"):
                name = f"groupby({'+'.join(by)}).{agg}() {rows:.0e} rows, {keys} keys"
                ours = (lambda by=by, agg=agg: getattr(df.groupby(by), agg)())
                yield Case(name, ours, lambda by=by, agg=agg: getattr(pdf.groupby(by, sort=False), agg)(),
                           peer_name="pandas", repeat=5, target=1.0)
                if pl:
                    rest = ("v", "w") + (("k2",) if by == ["k1"] else ())
                    expr = [getattr(pl.col(c), agg)() for c in rest]
                    yield Case(name, ours, lambda by=by, expr=expr: pldf.group_by(by, maintain_order=True).agg(expr),
                               peer_name="polars", repeat=5)


def join_sort_pivot_cases(od):
    rng = np.random.default_rng(2)
    left = {"id": rng.permutation(N).tolist(), "a": rng.random(N).tolist()}
    right = {"id": rng.permutation(N).tolist(), "b": rng.random(N).tolist()}
    l, r = od.DataFrame(left), od.DataFrame(right)
    pl_, pr = pd.DataFrame(left), pd.DataFrame(right)
    for how in ("inner", "left"):
        yield Case(f"join how={how} 10^6 x 10^6 unique keys", lambda how=how: l.join(r, ["id"], how),
                   lambda how=how: pl_.merge(pr, on="id", how=how, sort=False), peer_name="pandas", repeat=3,
                   target=1.0)
    dup = {"id": rng.integers(0, N // 10, N).tolist(), "b": rng.random(N).tolist()}
    d, pdup = od.DataFrame(dup), pd.DataFrame(dup)
    yield Case("join how=inner 10^6 x 10^6, 10 partners per key", lambda: l.join(d, ["id"], "inner"),
               lambda: pl_.merge(pdup, on="id", how="inner", sort=False), peer_name="pandas", repeat=3, target=1.0)

    words = [f"w{i:06d}" for i in rng.integers(0, N, N)]
    s = {"x": rng.random(N).tolist(), "t": words}
    sdf, psdf = od.DataFrame(s), pd.DataFrame(s)
    yield Case("sort_values numeric 10^6", lambda: sdf.sort_values("x"),
               lambda: psdf.sort_values("x", kind="stable"), peer_name="pandas", repeat=5, target=1.0)
    yield Case("sort_values text 10^6", lambda: sdf.sort_values("t"),
               lambda: psdf.sort_values("t", kind="stable"), peer_name="pandas", repeat=3, target=1.0)

    piv = {"i": rng.integers(0, 1000, N).tolist(), "c": [f"c{j}" for j in rng.integers(0, 20, N)],
           "v": rng.random(N).tolist()}
    pdf_, ppiv = od.DataFrame(piv), pd.DataFrame(piv)
    yield Case("pivot sum 10^6 rows, 1000 x 20", lambda: pdf_.pivot(["i"], "c", "v", "sum"),
               lambda: ppiv.pivot_table(index="i", columns="c", values="v", aggfunc="sum", sort=False),
               peer_name="pandas", repeat=5, target=1.0)


SQL = [
    ("filter+projection", "SELECT a, v FROM t WHERE a > 500"),
    ("GROUP BY SUM/AVG/COUNT", "SELECT k, SUM(v), AVG(v), COUNT(*) FROM t GROUP BY k"),
    ("ORDER BY + LIMIT", "SELECT * FROM t ORDER BY v LIMIT 10"),
    ("two-table join", "SELECT t.a, u.v FROM t JOIN t AS u ON t.id = u.id"),
]


def sql_cases(od, duckdb):
    rng = random.Random(42)
    cols = {
        "id": list(range(N)),
        "k": [rng.randrange(1000) for _ in range(N)],
        "a": [rng.randrange(1000) for _ in range(N)],
        "v": [rng.randrange(1_000_000) / 100 for _ in range(N)],
    }
    df = od.DataFrame(cols)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, k INTEGER, a INTEGER, v REAL)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", zip(*cols.values()))
    con.commit()
    duck = None
    if duckdb:
        duck = duckdb.connect()
        duck.execute("SET threads=1")
        duck.register("src", pd.DataFrame(cols))
        duck.execute("CREATE TABLE t AS SELECT * FROM src")
    for name, q in SQL:
        yield Case(f"sql {name}", lambda q=q: df.sql(q), lambda q=q: con.execute(q).fetchall(),
                   peer_name="sqlite3", repeat=3, target=2.0)
        if duck:
            yield Case(f"sql {name}", lambda q=q: df.sql(q), lambda q=q: duck.execute(q).df(),
                       peer_name="duckdb", repeat=3)


SHAPED_SQL = [
    ("filter unselective", "SELECT a, v FROM t WHERE a > 500"),
    ("filter selective", "SELECT a, v FROM t WHERE a > 990 AND v < 5000"),
    ("GROUP BY SUM/AVG/COUNT", "SELECT k, SUM(v), AVG(v), COUNT(*) FROM t GROUP BY k"),
    ("ORDER BY + LIMIT", "SELECT * FROM t ORDER BY v LIMIT 10"),
    ("two-table join", "SELECT t.a, u.v FROM t JOIN t AS u ON t.id = u.id"),
]


def sql_shape_cases(od, duckdb):
    """The queries against duckdb on other data shapes: few and many integer keys, text keys, 10^7 rows."""
    if not duckdb:
        return
    rng = np.random.default_rng(43)
    for rows in (N, 10 * N):
        for label, keys in (("10 int keys", rng.integers(0, 10, rows).tolist()),
                            ("100000 int keys", rng.integers(0, 100_000, rows).tolist()),
                            ("5000 text keys", [f"k{j:04d}" for j in rng.integers(0, 5000, rows)])):
            cols = {"id": list(range(rows)), "k": keys, "a": rng.integers(0, 1000, rows).tolist(),
                    "v": (rng.integers(0, 1_000_000, rows) / 100).tolist()}
            df = od.DataFrame(cols)
            duck = duckdb.connect()
            duck.execute("SET threads=1")
            duck.register("src", pd.DataFrame(cols))
            duck.execute("CREATE TABLE t AS SELECT * FROM src")
            del cols
            for name, q in SHAPED_SQL:
                yield Case(f"sql {name} {rows:.0e} rows, {label}", lambda q=q, df=df: df.sql(q),
                           lambda q=q, duck=duck: duck.execute(q).df(), peer_name="duckdb", repeat=3)


def lazy_cases(od):
    rng = np.random.default_rng(3)
    data = {"k": rng.integers(0, 1000, N).tolist(), "x": rng.random(N).tolist(), "y": rng.random(N).tolist()}
    lf, pdf = od.DataFrame(data).lazy(), pd.DataFrame(data)
    q1 = lf.filter("x", ">", 0.5).sort("y", False).limit(100)
    yield Case("lazy filter+sort+limit collect", q1.collect,
               lambda: pdf[pdf.x > 0.5].sort_values("y", ascending=False, kind="stable").head(100),
               peer_name="pandas", repeat=5, target=1.0)
    q2 = lf.filter("x", ">", 0.5).groupby(["k"], {"y": "sum", "x": "mean"})
    yield Case("lazy filter+groupby collect", q2.collect,
               lambda: pdf[pdf.x > 0.5].groupby("k", sort=False).agg({"y": "sum", "x": "mean"}),
               peer_name="pandas", repeat=5, target=1.0)


def column_cases(od):
    rng = np.random.default_rng(4)
    x = rng.random(N)
    base = od.DataFrame({"x": x.tolist()})
    with_nulls = od.DataFrame({"i": list(range(N))}).join(
        od.DataFrame({"i": rng.choice(N, N // 2, replace=False).tolist(), "v": rng.random(N // 2).tolist()}),
        ["i"], "left")
    pnull = pd.DataFrame({"i": range(N), "v": [None if s == "null" else float(s) for s in with_nulls.column_str("v")]})
    mask = (x > 0.5).tolist()  # both sides take the mask as a Python list
    px = pd.DataFrame({"x": x})
    yield Case("filter(list mask) 10^6 rows", lambda: base.filter(mask), lambda: px[mask], peer_name="pandas",
               repeat=5, target=1.0)
    yield Case("drop_nulls 10^6 rows, half null", with_nulls.drop_nulls, pnull.dropna, peer_name="pandas",
               repeat=5, target=1.0)

    words = [f"Word{i % 9973}x" for i in range(N)]
    sdf, ps = od.DataFrame({"s": words}), pd.Series(words)
    yield Case("str_upper 10^6 short strings", lambda: sdf.str_upper("s"), lambda: ps.str.upper().tolist(),
               peer_name="pandas", repeat=5, target=1.0)
    yield Case("str_lower 10^6 short strings", lambda: sdf.str_lower("s"), lambda: ps.str.lower().tolist(),
               peer_name="pandas", repeat=5, target=1.0)
    yield Case("str_contains 10^6 short strings", lambda: sdf.str_contains("s", "99"),
               lambda: ps.str.contains("99", regex=False).tolist(), peer_name="pandas", repeat=5, target=1.0)

    s, pser = od.Series("x", x.tolist()), pd.Series(x)
    for fn, kw in (("sum", {}), ("mean", {}), ("std", {"ddof": 0})):
        yield Case(f"Series.rolling_{fn}(100) 10^6", lambda fn=fn: getattr(s, "rolling_" + fn)(100),
                   lambda fn=fn, kw=kw: getattr(pser.rolling(100), fn)(**kw), peer_name="pandas", repeat=5,
                   target=1.0)


def cases():
    import dizidoda as od

    pl, duckdb = optional("polars"), optional("duckdb")
    yield from construction_cases(od)
    yield from groupby_cases(od, pl)
    yield from join_sort_pivot_cases(od)
    yield from sql_cases(od, duckdb)
    yield from sql_shape_cases(od, duckdb)
    yield from lazy_cases(od)
    yield from column_cases(od)
