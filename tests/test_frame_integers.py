"""Integers in the frame stay exact: group-by sums and means add in 64 bits (an
overflow fails, never wraps), and every sort path orders integers by value,
beyond 2^53 too, in one total order with the number and other texts."""
import random
import re
from fractions import Fraction

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import dizidoda._native as n

from conftest import raises

B = 2**53
OVERFLOW = "invalid value: integer overflow"


@pytest.fixture
def arrow_frame(tmp_path):
    """A frame read from an Arrow file holding `columns` (name: pyarrow array)."""
    count = iter(range(1000))

    def make(columns):
        path = tmp_path / f"t{next(count)}.arrow"
        table = pa.table(columns)
        with ipc.new_file(str(path), table.schema) as w:
            w.write_table(table)
        return n.io.read_arrow(str(path))

    return make


def int_frame(**columns):
    df = n.DataFrame({"k": ["a"] * len(next(iter(columns.values())))})
    for name, values in columns.items():
        df.add_int_column(name, values)
    return df


def cell_ints(df, name):
    return [None if t == "null" else int(t) for t in df.column_str(name)]


def trunc_mean(values):
    s, m = sum(values), len(values)
    return abs(s) // m * (1 if s >= 0 else -1)


# --- group-by sums and means -------------------------------------------------

# Per type: values whose sums leave the column's own type but not 64 bits
# (the i64 group c passes 2^63 on the way); each group's mean is in range.
SMALL_TYPES = [
    ("uint8", [200, 100, 7, 255, 255, 1]),
    ("int8", [-100, -100, 3, 127, 127, -5]),
    ("uint16", [60000, 60000, 1, 65535, 2, 3]),
    ("int16", [-32768, -32768, 9, 32767, 32767, 32767]),
    ("uint32", [2**32 - 1, 2**32 - 1, 5, 6, 7, 2**31]),
    ("int32", [-2**31, -2**31, 1, 2**31 - 1, 2**31 - 1, 0]),
    ("int64", [2**62, 2**62 - 1, -3, 2**62, 2**62, -2**62 - 5]),
    ("uint64", [2**63, 2**62, 1, 2**63, 2**62, 2**62 - 1]),
]


@pytest.mark.parametrize("nulls", [False, True], ids=["dense", "nulls"])
@pytest.mark.parametrize("arrow_type, values", SMALL_TYPES, ids=[t for t, _ in SMALL_TYPES])
def test_groupby_integer_sum_and_mean_are_exact(arrow_type, values, nulls, arrow_frame):
    keys = ["a", "a", "b", "c", "c", "c"]
    cells = [None if nulls and i in (2, 3) else v for i, v in enumerate(values)]
    df = arrow_frame({"k": pa.array(keys), "x": pa.array(cells, getattr(pa, arrow_type)())})
    groups = {k: [v for kk, v in zip(keys, cells) if kk == k and v is not None] for k in "abc"}
    want_sum = [sum(groups[k]) if groups[k] else None for k in "abc"]
    want_mean = [trunc_mean(groups[k]) if groups[k] else None for k in "abc"]
    wide = "U64" if arrow_type.startswith("u") else "I64"
    own = df.dtypes()[1]
    sums = df.groupby(["k"]).sum()
    lazy = df.lazy().groupby(["k"], {"x": "sum"}).collect()
    for got in (sums, lazy):
        assert got.dtypes() == ["Str", wide] and cell_ints(got, "x") == want_sum
    means = df.groupby(["k"]).mean()
    lazy = df.lazy().groupby(["k"], {"x": "mean"}).collect()
    for got in (means, lazy):
        assert got.dtypes() == ["Str", own] and cell_ints(got, "x") == want_mean
    # the same rule as SQL SUM and AVG
    sql = df.sql("SELECT k, SUM(x) AS s, AVG(x) AS m FROM t GROUP BY k")
    assert cell_ints(sql, "s") == want_sum and cell_ints(sql, "m") == want_mean


def test_groupby_sums_a_true_false_column_as_a_count(tmp_path):
    path = tmp_path / "t.csv"
    flags = ["true"] * 300 + ["false"] * 2 + ["true"] * 2 + [""]
    keys = ["a"] * 302 + ["b"] * 3
    path.write_text("k,b\n" + "".join(f"{k},{f}\n" for k, f in zip(keys, flags)))
    df = n.io.read_csv(str(path))
    assert df.dtypes() == ["Str", "U8"]
    got = df.groupby(["k"]).sum()
    assert got.dtypes() == ["Str", "U64"] and cell_ints(got, "b") == [300, 2]
    assert cell_ints(df.lazy().groupby(["k"], {"b": "sum"}).collect(), "b") == [300, 2]
    assert cell_ints(df.groupby(["k"]).mean(), "b") == [0, 1]  # 300 // 302, truncated


@pytest.mark.parametrize(
    "arrow_type, values",
    [("int64", [2**62, 2**62]), ("int64", [-2**63, -1]), ("int64", [2**63 - 1, 1]), ("uint64", [2**63, 2**63])],
)
def test_groupby_sum_beyond_64_bits_fails(arrow_type, values, arrow_frame):
    df = arrow_frame({"k": pa.array(["a"] * len(values)), "x": pa.array(values, getattr(pa, arrow_type)()),
                      "f": pa.array([1.5] * len(values))})
    with raises(ValueError, OVERFLOW, whole=True):
        df.groupby(["k"]).sum()  # an accepted column's failure is not left out silently
    with raises(ValueError, OVERFLOW, whole=True):
        df.groupby([]).sum()
    with raises(ValueError, OVERFLOW, whole=True):
        df.lazy().groupby(["k"], {"x": "sum"}).collect()
    # the mean divides the exact sum
    for got in (df.groupby(["k"]).mean(), df.lazy().groupby(["k"], {"x": "mean"}).collect()):
        assert cell_ints(got, "x") == [trunc_mean(values)]
    # other columns and functions are untouched
    assert df.groupby(["k"]).max().column_str("f") == ["1.5"]


def test_groupby_mean_of_large_i64_divides_the_exact_sum():
    df = int_frame(x=[2**62, 2**62])
    assert df.groupby(["k"]).mean().column_str("x") == [str(2**62)]
    with raises(ValueError, OVERFLOW, whole=True):
        df.groupby(["k"]).sum()


def test_pivot_adds_integers_as_doubles_without_wrapping(arrow_frame):
    df = arrow_frame({"k": pa.array(["a", "a"]), "c": pa.array(["x", "x"]),
                      "u": pa.array([200, 100], pa.uint8()), "i": pa.array([2**62, 2**62], pa.int64())})
    assert df.pivot(["k"], "c", "u", "sum").column_str("u_x") == ["300"]
    assert df.pivot(["k"], "c", "i", "sum")["i_x"] == [2.0**63]
    assert df.pivot(["k"], "c", "i", "mean")["i_x"] == [2.0**62]


# --- integer sort keys --------------------------------------------------------


def test_sort_values_orders_integers_beyond_2_53():
    values = [B + 1, B, B + 3, B + 2]
    df = int_frame(x=values)
    assert cell_ints(df.sort_values("x", True), "x") == sorted(values)
    assert cell_ints(df.sort_values("x", False), "x") == sorted(values, reverse=True)


def near_2_53_values(rows, seed, extremes):
    rng = random.Random(seed)
    pool = [B - 1, B, B + 1, B + 2, B + 3, -B, -B - 1, 2**62 + 1, 2**62] + ([2**63 - 1, -2**63] if extremes else [])
    return [rng.choice(pool) for _ in range(rows)]


@pytest.mark.parametrize("rows", [40, 3000], ids=["short", "radix"])
@pytest.mark.parametrize("arrow_type", ["int64", "uint64"])
@pytest.mark.parametrize("nulls", [False, True], ids=["dense", "nulls"])
@pytest.mark.parametrize("extremes", [False, True], ids=["inner", "extremes"])
def test_every_sort_path_orders_64_bit_integers_exactly(rows, arrow_type, nulls, extremes, arrow_frame):
    # the greatest i64 or u64 beside nulls: the key a null takes in a bounded heap
    values = near_2_53_values(rows, rows, extremes)
    if arrow_type == "uint64":
        values = [v + 2**63 for v in values]  # up to 2^64 - 1
    cells = [None if nulls and i % 5 == 2 else v for i, v in enumerate(values)]
    df = arrow_frame({"x": pa.array(cells, getattr(pa, arrow_type)()), "i": pa.array(range(rows), pa.int64())})
    for ascending in (True, False):
        present = sorted((v, i) for i, v in enumerate(cells) if v is not None)
        if not ascending:  # equal keys keep row order both ways
            present = sorted(present, key=lambda p: (-p[0], p[1]))
        absent = [(None, i) for i, v in enumerate(cells) if v is None]
        want = present + absent if ascending else absent + present
        direction = "ASC" if ascending else "DESC"
        full = [df.sort_values("x", ascending), df.sql(f"SELECT x, i FROM t ORDER BY x {direction}"),
                df.lazy().sort("x", ascending).collect()]
        for got in full:
            assert list(zip(cell_ints(got, "x"), cell_ints(got, "i"))) == want
        # a small LIMIT takes the first rows without sorting them all
        top = [df.sql(f"SELECT x, i FROM t ORDER BY x {direction} LIMIT 7"),
               df.sql(f"SELECT x, i FROM t WHERE i >= 0 ORDER BY x {direction} LIMIT 7"),
               df.lazy().sort("x", ascending).limit(7).collect()]
        for got in top:
            assert list(zip(cell_ints(got, "x"), cell_ints(got, "i"))) == want[:7]


def test_order_by_limit_with_two_integer_keys(arrow_frame):
    rng = random.Random(5)
    rows = 400
    a = [rng.choice([B, B + 1]) for _ in range(rows)]
    b = [rng.choice([-B - 1, -B, None]) for _ in range(rows)]
    df = arrow_frame({"a": pa.array(a, pa.int64()), "b": pa.array(b, pa.int64()), "i": pa.array(range(rows))})
    got = df.sql("SELECT a, b, i FROM t ORDER BY a DESC, b LIMIT 9")
    want = sorted(range(rows), key=lambda i: (-a[i], b[i] is None, b[i] or 0, i))[:9]
    assert cell_ints(got, "i") == want


# --- the text order -----------------------------------------------------------

NUMBER = re.compile(r"[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan)", re.IGNORECASE)
INTEGER = re.compile(r"[+-]?\d+")


def text_key(t):
    """The order of display texts: numbers first (an integer text by its exact
    value, any other number text by its double, -inf and inf beyond every
    finite value), NaN after every other number, then other texts bytewise."""
    if not NUMBER.fullmatch(t):
        return (2, t.encode())
    if INTEGER.fullmatch(t):
        return (0, 0, Fraction(int(t)))
    d = float(t)
    if d != d:
        return (1,)
    if abs(d) == float("inf"):
        return (0, 1 if d > 0 else -1, 0)
    return (0, 0, Fraction(d))


MIXED = ["9007199254740993", "9007199254740992", "9007199254740992.0", "9.007199254740993e15", "9007199254740994",
         "+9007199254740993", "-9007199254740993", "-9007199254740992", "-9007199254740992.5", "0", "-0", "007", "7",
         "7.0", "nan", "NaN", "inf", "-inf", "1e400", "1" + "0" * 400, "-" + "9" * 320, "18446744073709551617",
         "18446744073709551616", "1.8446744073709552e19", "000000000000000000009007199254740993", "abc", "null",
         "", "12a", "99999999999999999999999999999", "1e15", "1000000000000001", "1000000000000000.5"]


def reference_order(texts, ascending):
    """A stable sort by text_key: equal keys in row order both ways."""
    order = sorted(range(len(texts)), key=lambda i: (text_key(texts[i]), i))
    if ascending:
        return order
    groups = []
    for i in order:
        if groups and text_key(texts[groups[-1][0]]) == text_key(texts[i]):
            groups[-1].append(i)
        else:
            groups.append([i])
    return [i for g in reversed(groups) for i in g]


@pytest.mark.parametrize("seed", range(6))
def test_text_order_is_one_total_order_whatever_the_row_order(seed):
    texts = MIXED * 2
    random.Random(seed).shuffle(texts)
    df = n.DataFrame({"s": texts, "i": [float(i) for i in range(len(texts))]})
    for ascending in (True, False):
        want = reference_order(texts, ascending)
        got = [int(float(i)) for i in df.sort_values("s", ascending).column_str("i")]
        assert got == want
        sql = df.sql(f"SELECT s, i FROM t ORDER BY s {'ASC' if ascending else 'DESC'}")
        assert [int(float(i)) for i in sql.column_str("i")] == want


def test_integer_texts_compare_exactly_and_floats_keep_their_doubles():
    def order(texts):
        df = n.DataFrame({"s": texts, "i": [float(i) for i in range(len(texts))]})
        return [texts[int(float(i))] for i in df.sort_values("s", True).column_str("i")]

    assert order(["9007199254740993", "9007199254740992"]) == ["9007199254740992", "9007199254740993"]
    # equal values keep their row order
    assert order(["007", "7", "-0", "0"]) == ["-0", "0", "007", "7"]
    assert order(["7", "007", "0", "-0"]) == ["0", "-0", "7", "007"]
    # floats that read as one double stay equal, and texts after numbers
    assert order(["0.30000000000000001", "0.3", "b", "10", "9"]) == ["0.30000000000000001", "0.3", "9", "10", "b"]
    # a float against an integer of the same double: by the float's double
    assert order(["9007199254740993", "9007199254740992.0", "9007199254740992"]) == [
        "9007199254740992.0", "9007199254740992", "9007199254740993"]
