"""JSON records and SQLite queries against pandas (ujson-based JSON, sqlite3 for SQL).

One generated table of 10^6 rows and 5 mixed columns (integers, floats, short
strings, booleans, signed integers), written once as a records JSON file and as
a SQLite table before any timing.
"""
import atexit
import os
import shutil
import sqlite3
import tempfile

import numpy as np
import pandas as pd

from harness import Case

ROWS = 1_000_000


def make_table():
    rng = np.random.default_rng(0)
    words = np.array(["alpha", "beta", "gamma", "delta", "eps"])
    return pd.DataFrame({
        "id": np.arange(ROWS, dtype=np.int64),
        "x": rng.standard_normal(ROWS),
        "name": words[rng.integers(0, len(words), ROWS)],
        "flag": rng.random(ROWS) < 0.5,
        "count": rng.integers(-1_000_000, 1_000_000, ROWS),
    })


def cases():
    from dizidoda import _native

    folder = tempfile.mkdtemp(prefix="bench_io_json_sql_")
    atexit.register(shutil.rmtree, folder, True)
    table = make_table()
    json_path = os.path.join(folder, "records.json")
    table.to_json(json_path, orient="records")
    db_path = os.path.join(folder, "table.db")
    with sqlite3.connect(db_path) as con:
        table.to_sql("t", con, index=False)
    con.close()
    print(f"-- {ROWS} rows x 5 columns: JSON {os.path.getsize(json_path) / 1e6:.0f} MB, "
          f"SQLite {os.path.getsize(db_path) / 1e6:.0f} MB", flush=True)

    io = _native.io
    yield Case("read_json records", lambda: io.read_json(json_path),
               lambda: pd.read_json(json_path, orient="records"), peer_name="pandas", repeat=3, target=1.0)
    ours = io.read_json(json_path)
    out = os.path.join(folder, "out.json")
    yield Case("write_json records", lambda: io.write_json(ours, out),
               lambda: table.to_json(out, orient="records"), peer_name="pandas", repeat=3, target=1.0)

    query = "SELECT * FROM t"

    def peer_sql():
        con = sqlite3.connect(db_path)
        try:
            return pd.read_sql(query, con)
        finally:
            con.close()

    yield Case("read_sql 5 columns", lambda: io.read_sql(query, db_path), peer_sql, peer_name="pandas",
               repeat=3, target=1.0)
