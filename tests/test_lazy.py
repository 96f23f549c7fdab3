"""LazyFrame: builders, collect against pandas, argument rules and the plan's text."""
import numpy as np
import pandas as pd
import pytest

import dizidoda._native as n

from conftest import raises

DF = n.DataFrame
DATA = {"k": ["a", "b", "a", "c", "b"], "x": [5.0, 1.0, 4.0, 2.0, 3.0], "y": [1.0, 2.0, 3.0, 4.0, 5.0]}


def lf():
    return DF(DATA).lazy()


@pytest.mark.parametrize(
    "op, query",
    [(">", "x > 2"), ("<", "x < 2"), (">=", "x >= 2"), ("<=", "x <= 2"), ("==", "x == 2"), ("!=", "x != 2")],
)
def test_filter_operators_match_pandas(op, query):
    got = lf().filter("x", op, 2).collect()
    want = pd.DataFrame(DATA).query(query)
    assert got["x"] == list(want["x"]) and got["k"] == list(want["k"])


def test_chain_matches_pandas():
    got = lf().filter("y", ">", 1.0).sort("x", False).limit(3).select(["k", "x"]).collect()
    want = pd.DataFrame(DATA).query("y > 1").sort_values("x", ascending=False, kind="stable").head(3)[["k", "x"]]
    assert got.column_names() == ["k", "x"] and got["x"] == list(want["x"]) and got["k"] == list(want["k"])


def ranked_lazy():
    # 5000 rows (more than one block of keys): ties, -0 beside 0, nulls in w, NaN in n, an integer and a text column
    rng = np.random.default_rng(7)
    i = np.arange(5000.0)
    base = DF({"i": list(i), "a": list(rng.integers(-3, 4, 5000) * 1.0), "z": [-0.0 if j % 3 else 0.0 for j in range(5000)],
               "n": [float("nan") if j % 50 == 7 else float(j % 9) for j in range(5000)],
               "s": [f"s{j}" for j in rng.integers(0, 30, 5000)]})
    base.add_int_column("m", [int(v) for v in rng.integers(-5, 5, 5000)])
    return base.join(DF({"i": list(i[::3]), "w": list(rng.integers(0, 5, 1667) * 1.0)}), ["i"], "left").lazy()


@pytest.mark.parametrize("by", ["a", "z", "n", "s", "m", "w"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("limit", [0, 1, 7])
def test_limit_after_sort_keeps_the_first_rows_of_the_full_sort(by, ascending, limit):
    sorted_ = ranked_lazy().sort(by, ascending)
    full, top = sorted_.collect(), sorted_.limit(limit).collect()
    assert [top.column_str(c) for c in top.column_names()] == [full.column_str(c)[:limit] for c in full.column_names()]


@pytest.mark.parametrize("op", [">", "<", ">=", "<=", "==", "!="])
@pytest.mark.parametrize("value", [0, 2, 2.0**-53, -0.5])
def test_filter_on_integer_and_float_columns(op, value):
    # == and != hold within 2^-52: 2^-53 equals 0
    data = {"x": [0.0, 2.0, -1.0, 3.0, 2.0], "f": [0.5, 1.5, 2.5, 3.5, 4.5]}
    df = DF(data)
    df.add_int_column("m", [0, 2, -1, 3, 2])
    close = lambda a: abs(a - value) < 2.0**-52
    want = {">": lambda a: a > value, "<": lambda a: a < value, ">=": lambda a: a >= value,
            "<=": lambda a: a <= value, "==": close, "!=": lambda a: not close(a)}[op]
    for col in ("x", "m"):
        got = df.lazy().filter(col, op, value).collect()
        assert got["f"] == [f for a, f in zip(data["x"], data["f"]) if want(a)]


def test_groupby_aggregations_in_dict_order():
    out = lf().groupby(["k"], {"x": "sum", "y": "mean"}).collect()
    want = pd.DataFrame(DATA).groupby("k", sort=False).agg({"x": "sum", "y": "mean"}).reset_index()
    assert out.column_names()[0] == "k"
    assert out["k"] == list(want["k"])
    assert out.column_str(out.column_names()[1]) == [f"{v:g}" for v in want["x"]]
    assert out.column_str(out.column_names()[2]) == [f"{v:g}" for v in want["y"]]
    assert "x" in out.column_names()[1] and "y" in out.column_names()[2]
    assert lf().groupby(["k"], {}).collect().column_names() == ["k"]


def test_groupby_key_named_like_a_generated_count_column():
    data = {"v_count": ["a", "b", "a"], "v": [1.0, 2.0, 3.0]}
    out = n.DataFrame(data).lazy().groupby(["v_count"], {"v": "count"}).collect()
    want = pd.DataFrame(data).groupby("v_count", sort=False)["v"].count()
    assert out.column_names()[0] == "v_count" and out["v_count"] == list(want.index)
    assert out.column_str(out.column_names()[1]) == [str(c) for c in want]


def test_builders_leave_the_receiver_and_share_a_start():
    base = lf()
    before = repr(base)
    limited = base.limit(1)
    assert limited.collect().nrows() == 1
    assert base.collect().nrows() == 5 and base.collect().nrows() == 5
    assert repr(base) == before
    assert base.sort("x").collect()["x"] == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert base.limit(0).collect().nrows() == 0


def test_repr_shows_the_plan():
    text = repr(DF({"x": [1.0]}).lazy().sort("x"))
    assert text.startswith("LazyFrame(plan=Sort { input: Scan(") and text.endswith(', by_column: "x", ascending: true })')
    f = repr(DF({"a": [1.0]}).lazy().filter("a", ">", 2))
    assert "Filter { input: Scan(" in f and 'BinaryOp { left: Col("a"), op: Gt, right: LitF64(2.0) }' in f
    assert repr(DF().lazy()).startswith("LazyFrame(plan=Scan(") and repr(DF().lazy()).endswith(")")
    assert DF().lazy().collect().shape() == (0, 0)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda l: l.filter("x", ">", "2"), TypeError, "argument 'value': "),
        (lambda l: l.filter("x", "=>", 1.0), ValueError, "op must be '>', '<', '>=', '<=', '==', or '!='"),
        (lambda l: l.filter("x", " >", 1.0), ValueError, "op must be"),
        (lambda l: l.filter("x", "bad", "x"), TypeError, "argument 'value': "),
        (lambda l: l.select("x"), TypeError, "argument 'columns': "),
        (lambda l: l.groupby("k", {}), TypeError, "argument 'by': "),
        (lambda l: l.groupby(["k"], {"x": "avg"}), ValueError, "unknown aggregation function: 'avg'"),
        (lambda l: l.groupby(["k"], {"x": "Sum"}), ValueError, "unknown aggregation function: 'Sum'"),
        (lambda l: l.groupby(["k"], [("x", "sum")]), TypeError, "argument 'agg': "),
        (lambda l: l.sort("x", None), TypeError, "argument 'ascending': "),
        (lambda l: l.limit(-1), OverflowError, None),
    ],
)
def test_argument_errors(call, exc, text):
    with raises(exc, text):
        call(lf())


def test_agg_entries_that_are_not_text():
    with pytest.raises(TypeError) as e:
        lf().groupby(["k"], {"x": 1})
    assert not str(e.value).startswith("argument")
    with pytest.raises(TypeError) as e:
        lf().groupby(["k"], {1: "sum"})
    assert not str(e.value).startswith("argument")


def test_lookups_happen_at_collect():
    pending = lf().filter("missing", ">", 0)
    assert isinstance(pending, n.LazyFrame)
    with pytest.raises(ValueError, match='column not found: "missing"'):
        pending.collect()
    with pytest.raises(ValueError):
        lf().select(["nope"]).collect()


def test_class_rules():
    with pytest.raises(TypeError):
        n.LazyFrame()
    with pytest.raises(TypeError):
        type("Sub", (n.LazyFrame,), {})
    assert n.LazyFrame.__doc__.startswith("A lazy wrapper around a DataFrame that defers execution.")
    assert n.LazyFrame.filter.__text_signature__ == "($self, col, op, value)"


def test_long_chains_stay_sound():
    l = DF({"x": list(np.arange(10.0))}).lazy()
    for _ in range(3000):
        l = l.limit(10)
    assert l.collect().nrows() == 10
    assert len(repr(l)) > 3000
