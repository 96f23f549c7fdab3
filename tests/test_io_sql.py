"""read_sql: typed columns from SQLite's dynamically typed values, checked against
the sqlite3 module and pandas on the same database, and every failure as the exact
OSError text."""
import math
import os
import random
import sqlite3
import subprocess
import sys

import pandas as pd
import pytest

from conftest import raises
from dizidoda import _native
from helpers import os_error

read_sql = _native.io.read_sql
CONVERT = {"I64": int, "F64": float, "Str": str}
I64_MAX, I64_MIN = 2**63 - 1, -2**63


def table(df):
    """Column name -> (dtype, values with None for nulls); test data never holds
    the text 'null'."""
    return {n: (t, [None if v == "null" else CONVERT[t](v) for v in df.column_str(n)])
            for n, t in zip(df.column_names(), df.dtypes())}


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "t.db")
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (x, y)")
    con.commit()
    con.close()
    return path


def fill(path, rows, columns="x"):
    con = sqlite3.connect(path)
    con.execute("DELETE FROM t")
    marks = ", ".join("?" * len(columns.split(",")))
    con.executemany(f"INSERT INTO t ({columns}) VALUES ({marks})", rows)
    con.commit()
    con.close()


# --- the reference mapping ------------------------------------------------------------------

def text_of(v):
    if isinstance(v, bytes):
        return "[" + ", ".join(str(b) for b in v) + "]"
    if isinstance(v, float):
        return real_text(v)
    return str(v)


def real_text(v):
    """Shortest digits that read back, positional, no point for whole values."""
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    digits = repr(v)
    if "e" in digits or "E" in digits:
        from decimal import Decimal
        digits = format(Decimal(digits), "f")
    if digits.endswith(".0"):
        digits = digits[:-2]
    return digits


def saturate(v):
    if math.isnan(v):
        return 0
    if v >= 2.0**63:
        return I64_MAX
    if v < -2.0**63:
        return I64_MIN
    return int(v)


def expected_column(values):
    present = [v for v in values if v is not None]
    if not present or any(isinstance(v, (str, bytes)) for v in present):
        return "Str", [None if v is None else text_of(v) for v in values]
    if isinstance(present[0], int):
        return "I64", [None if v is None else (v if isinstance(v, int) else saturate(v)) for v in values]
    return "F64", [None if v is None else float(v) for v in values]


# --- mapping -------------------------------------------------------------------------------

def test_text_that_is_not_utf8_is_repaired_and_round_trips(tmp_path):
    raw = [b"\xffA", b"A\xe2\x82", b"\xed\xa0\x80z", b"\xf0\x9f\x98\x80", b"\xc0\xaf"]
    query = " UNION ALL ".join(f"SELECT CAST(x'{r.hex()}' AS TEXT) AS a" for r in raw)
    df = read_sql(query, ":memory:")
    expected = [r.decode("utf-8", "replace") for r in raw]
    assert expected[0] == "\ufffdA" and df["a"] == expected and "\ufffdA" in repr(df)
    io = _native.io
    for write, read, name in [(io.write_parquet, io.read_parquet, "t.parquet"), (io.write_arrow, io.read_arrow, "t.arrow"),
                              (io.write_csv, io.read_csv, "t.csv"), (io.write_json, io.read_json, "t.json"),
                              (io.write_excel, io.read_excel, "t.xlsx"), (io.write_orc, io.read_orc, "t.orc"),
                              (io.write_avro, io.read_avro, "t.avro")]:
        path = str(tmp_path / name)
        write(df, path)
        assert read(path)["a"] == expected, name
    assert pd.read_parquet(str(tmp_path / "t.parquet"))["a"].tolist() == expected


def test_one_row_of_each_kind():
    df = read_sql("SELECT 1 AS a, 2.5 AS b, 'x' AS c, NULL AS d", ":memory:")
    assert table(df) == {"a": ("I64", [1]), "b": ("F64", [2.5]), "c": ("Str", ["x"]), "d": ("Str", [None])}
    # Only the all-null column carries a mask; the others have nothing to hide.
    assert df.drop_nulls().nrows() == 0 and df.drop_nulls_subset(["a", "b", "c"]).nrows() == 1


@pytest.mark.parametrize("values", [
    [None, 3],
    [1, 2.7, -2.7, 1e300, -1e300, float("-inf")],
    [0.5, 5, None, -(2**53) - 1],
    ["t", 42, 0.1, b"\x01\x02\xff", b"", None, -7, 1e20, 1e-6, -2.5, -0.0, float("inf")],
    # A text or blob after numbers makes the column text; every row keeps its value.
    [1, 2**62 + 1, "x", 3.5],
    [2.5, 2**53 + 1, b"\x00"],
    [None, None],
    [I64_MIN, I64_MAX],
])
def test_column_kinds_follow_the_values(db, values):
    fill(db, [(v,) for v in values])
    assert table(read_sql("SELECT x FROM t ORDER BY rowid", db)) == {"x": expected_column(values)}


@pytest.mark.parametrize("seed", range(4))
def test_random_tables_match_sqlite3(db, seed):
    rng = random.Random(seed)
    pools = [lambda: rng.randint(-10**15, 10**15), lambda: rng.uniform(-1e9, 1e9),
             lambda: rng.choice(["a", "é ü", "", "x y"]), lambda: rng.choice([1, 2.5, "s", b"\x07"])]
    kinds = [rng.choice(pools) for _ in range(2)]
    rows = [tuple(None if rng.random() < 0.15 else k() for k in kinds) for _ in range(rng.randint(1, 40))]
    fill(db, rows, "x, y")
    query = "SELECT x, y, x IS NULL AS nx FROM t ORDER BY rowid"
    con = sqlite3.connect(db)
    oracle = con.execute(query).fetchall()
    con.close()
    assert table(read_sql(query, db)) == {name: expected_column([r[i] for r in oracle])
                                          for i, name in enumerate(["x", "y", "nx"])}


def test_numeric_columns_agree_with_pandas(db):
    rng = random.Random(3)
    rows = [(rng.randint(-10**12, 10**12), rng.uniform(-1e6, 1e6)) for _ in range(500)]
    fill(db, rows, "x, y")
    con = sqlite3.connect(db)
    peer = pd.read_sql("SELECT x, y, x * 2 AS x2, y / 3 AS y3 FROM t ORDER BY rowid", con)
    con.close()
    ours = read_sql("SELECT x, y, x * 2 AS x2, y / 3 AS y3 FROM t ORDER BY rowid", db)
    assert ours.dtypes() == ["I64", "F64", "I64", "F64"]
    for name in peer.columns:
        assert ours[name] == peer[name].tolist()


@pytest.mark.parametrize("query, names", [
    ("SELECT x, y AS renamed, x + 1 FROM t WHERE 0", ["x", "renamed", "x + 1"]),
    ("SELECT * FROM t WHERE x > 100", ["x", "y"]),
])
def test_no_rows_give_empty_text_columns(db, query, names):
    fill(db, [(1, 2.5)], "x, y")
    df = read_sql(query, db)
    assert df.column_names() == names and df.dtypes() == ["Str"] * len(names) and df.nrows() == 0


def test_only_the_first_statement_runs(db):
    assert table(read_sql("SELECT 1 AS a; SELECT 2 AS b", db)) == {"a": ("I64", [1])}
    assert table(read_sql("SELECT 1 AS a; this is not SQL", db)) == {"a": ("I64", [1])}
    for blank in ("", "  \n", "-- only a comment"):
        assert read_sql(blank, db).shape() == (0, 0)


def test_statements_that_would_write_are_refused_and_change_nothing(db):
    fill(db, [(1,)])
    before = open(db, "rb").read()
    for statement in ["INSERT INTO t (x, y) VALUES (7, 'seven')", "CREATE TABLE u (a)", "DELETE FROM t"]:
        with pytest.raises(OSError) as e:
            read_sql(statement, db)
        os_error(e, "SQL error: attempt to write a readonly database")
    assert open(db, "rb").read() == before
    assert table(read_sql("SELECT x FROM t", db)) == {"x": ("I64", [1])}


@pytest.mark.parametrize("form", ["{}", "file:{}", "file:{}?mode=ro", "file:{}?mode=rw", "file:{}?mode=rwc",
                                  "file:{}?cache=shared&mode=rwc"])
def test_a_missing_file_is_refused_by_name_and_not_created(tmp_path, form):
    path = tmp_path / "new.db"
    name = form.format(path)
    with pytest.raises(OSError) as e:
        read_sql("SELECT 1", name)
    os_error(e, f"SQL error: unable to open database file: {name}")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("form", ["{}", "file:{}?mode=ro", "file:{}?mode=rw"])
def test_a_fifo_is_refused_before_it_is_opened(tmp_path, form):
    # Refused by name, so that no open waits for a writer that never comes;
    # here this process holds both ends open, so that an open would not wait
    # and the refusal is all that is seen.
    fifo = tmp_path / "pipe.db"
    os.mkfifo(fifo)
    name = form.format(fifo)
    ends = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        with pytest.raises(OSError) as e:
            read_sql("SELECT 1", name)
    finally:
        os.close(ends)
    os_error(e, f"SQL error: unable to open database file: {name}")


# A writer killed inside its transaction, after it wrote enough to spill pages
# into the database: the file holds uncommitted pages and its rollback journal
# is hot. Three rows were committed before.
CRASHING_WRITER = """
import os, sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA journal_mode=DELETE")
con.execute("CREATE TABLE t (x, y)")
con.executemany("INSERT INTO t VALUES (?, ?)", [(i, "c" * 50) for i in range(3)])
con.execute("PRAGMA cache_size=5")
con.execute("BEGIN")
con.executemany("INSERT INTO t VALUES (?, ?)", [(i, "u" * 1000) for i in range(2000)])
os._exit(0)
"""


def database(tmp_path, state):
    path = tmp_path / "d" / "t.db"
    path.parent.mkdir()
    if state == "hot journal":
        subprocess.run([sys.executable, "-c", CRASHING_WRITER, str(path)], check=True)
        assert os.path.exists(str(path) + "-journal")
        return path
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (x, y)")
    con.executemany("INSERT INTO t VALUES (?, ?)", [(i, "c") for i in range(3)])
    con.commit()
    con.close()
    if state == "read-only file":
        path.chmod(0o444)
    elif state == "read-only directory":
        path.parent.chmod(0o555)
    return path


@pytest.mark.parametrize("state, form", [
    ("hot journal", "{}"),
    ("hot journal", "file:{}"),
    ("hot journal", "file:{}?mode=rw"),
    ("read-only file", "{}"),
    ("read-only directory", "{}"),
    ("read-only directory", "file:{}?mode=ro"),
    ("committed", "file:{}?mode=rw"),
    ("committed", "file:{}?mode=rwc"),
])
def test_existing_databases_read_as_sqlite3_reads_them(tmp_path, state, form):
    path = database(tmp_path, state)
    name = form.format(path)
    try:
        for _ in range(2):
            assert table(read_sql("SELECT count(*) AS n FROM t", name)) == {"n": ("I64", [3])}
        # A rolled-back journal is gone; nothing else appears beside the database.
        assert os.listdir(path.parent) == ["t.db"]
        con = sqlite3.connect(name, uri=True)
        assert con.execute("SELECT count(*) FROM t").fetchone() == (3,)
        con.close()
    finally:
        path.parent.chmod(0o755)


def test_uri_names_and_the_in_memory_database(tmp_path):
    path = tmp_path / "u.db"
    con = sqlite3.connect(str(path))
    con.execute("CREATE TABLE t (a)")
    con.execute("INSERT INTO t VALUES (1)")
    con.commit()
    con.close()
    for name in [str(path), f"file:{path}", f"file:{path}?mode=ro", f"file:{path}?immutable=1"]:
        assert table(read_sql("SELECT a FROM t", name)) == {"a": ("I64", [1])}
    # The in-memory and the temporary database answer queries, but nothing can be stored in them.
    for name in [":memory:", ""]:
        assert table(read_sql("SELECT 1 AS a", name)) == {"a": ("I64", [1])}
        with pytest.raises(OSError) as e:
            read_sql("CREATE TABLE t (a)", name)
        os_error(e, "SQL error: attempt to write a readonly database")


# --- failures -------------------------------------------------------------------------------

@pytest.mark.parametrize("query, message", [
    ("SELEC 1", 'SQL error: near "SELEC": syntax error in SELEC 1 at offset 0'),
    ("SELECT x FROM nope", "SQL error: no such table: nope"),
    ("SELECT zz FROM t", "SQL error: no such column: zz in SELECT zz FROM t at offset 7"),
    ("SELECT * FROM t WHERE x = ?", "SQL error: Wrong number of parameters passed to query. Got 0, needed 1"),
    ("SELECT :a, ?5", "SQL error: Wrong number of parameters passed to query. Got 0, needed 5"),
    ("SELECT x, x FROM t", 'frame error: duplicate column name: "x"'),
    ("SELECT abs(-9223372036854775808)", "SQL error: integer overflow"),
])
def test_query_failures(db, query, message):
    fill(db, [(1,)])
    with pytest.raises(OSError) as e:
        read_sql(query, db)
    os_error(e, message)


def test_a_message_quoting_bytes_that_are_not_utf8_is_text(db):
    con = sqlite3.connect(db)
    con.execute("PRAGMA writable_schema=ON")
    con.execute("UPDATE sqlite_master SET sql = CAST(? AS TEXT) WHERE name = 't'", (b"CREATE TAB\xb0E t (a)",))
    con.commit()
    con.close()
    with pytest.raises(OSError) as e:
        read_sql("SELECT * FROM t", db)
    os_error(e, 'SQL error: malformed database schema (t) - near "TAB\ufffdE": syntax error')


def test_open_failures(tmp_path):
    missing = str(tmp_path / "no" / "x.db")
    with pytest.raises(OSError) as e:
        read_sql("SELECT 1", missing)
    os_error(e, f"SQL error: unable to open database file: {missing}")
    with pytest.raises(OSError) as e:
        read_sql("SELECT 1", "a\0b.db")
    os_error(e, "SQL error: nul byte found in provided data at position: 1")
    assert not os.path.exists("a")


@pytest.mark.parametrize("args, name", [((1, ":memory:"), "query"), (("SELECT 1", b"x.db"), "db_path")])
def test_argument_errors(args, name):
    with raises(TypeError, f"argument '{name}': "):
        read_sql(*args)
