"""SELECT queries over 10^6 rows against Python's sqlite3 on an in-memory database.

Both sides return a complete result: ours a new DataFrame, sqlite3 the fetched rows.
"""
import random
import sqlite3

from harness import Case

N = 1_000_000
QUERIES = [
    ("filter+projection", "SELECT a, v FROM t WHERE a > 500"),
    ("group by SUM/AVG/COUNT", "SELECT k, SUM(v), AVG(v), COUNT(*) FROM t GROUP BY k"),
    ("order by + limit", "SELECT * FROM t ORDER BY v LIMIT 10"),
    # DataFrame.sql names one table, t; the two-table join is t with a copy of
    # itself under an alias, on a unique key.
    ("two-table join", "SELECT t.a, u.v FROM t JOIN t AS u ON t.id = u.id"),
]


def cases():
    import dizidoda as od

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
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", zip(cols["id"], cols["k"], cols["a"], cols["v"]))
    con.commit()
    for name, q in QUERIES:
        yield Case(f"{name}: {q}", lambda q=q: df.sql(q), lambda q=q: con.execute(q).fetchall(),
                   peer_name="sqlite3", repeat=5, target=2.0)
