"""The group-by result class: the seven aggregations against pandas, null keys and null values."""
import numpy as np
import pandas as pd
import pytest

import dizidoda._native as n

DF = n.DataFrame


def make_data(seed=0, rows=400, keys=7):
    rng = np.random.default_rng(seed)
    return {
        "k": [f"g{i}" for i in rng.integers(0, keys, rows)],
        "j": list(rng.integers(0, 3, rows).astype(float)),
        "v": list(rng.normal(size=rows)),
        "w": list(rng.integers(-50, 50, rows).astype(float)),
    }


@pytest.mark.parametrize("agg", ["sum", "mean", "min", "max", "first", "last"])
@pytest.mark.parametrize("keys", [["k"], ["k", "j"]])
def test_aggregations_match_pandas(agg, keys):
    data = make_data()
    got = getattr(DF(data).groupby(keys), agg)()
    want = getattr(pd.DataFrame(data).groupby(keys, sort=False), agg)().reset_index()
    assert got.column_names() == list(want.columns)
    for c in want.columns:
        if c in keys:  # key columns come back as their cell texts
            assert got[c] == [v if isinstance(v, str) else str(int(v)) for v in want[c]]
        else:
            np.testing.assert_allclose(got[c], want[c].astype(float), rtol=1e-12, atol=1e-12)


def test_count_names_and_types():
    data = make_data(rows=50)
    got = DF(data).groupby(["k"]).count()
    want = pd.DataFrame(data).groupby("k", sort=False).size()
    assert got.column_names() == ["k", "j_count", "v_count", "w_count"]
    assert got.dtypes() == ["Str", "I64", "I64", "I64"]
    assert got["v_count"] == list(want)


def test_column_kinds_per_aggregation():
    df = DF({"k": [1.0, 1.0, 2.0], "v": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})
    gb = df.groupby(["k"])
    assert gb.sum().column_names() == ["k", "v"]
    assert gb.first().column_names() == ["k", "v", "s"]
    assert gb.last()["s"] == ["b", "c"]
    assert gb.count().column_names() == ["k", "v_count", "s_count"]
    every = df.groupby(["k", "v", "s"])
    for agg in ("sum", "mean", "min", "max", "count", "first", "last"):
        out = getattr(every, agg)()
        assert out.column_names() == ["k", "v", "s"] and out.nrows() == 3


def test_independent_results_and_private_copy():
    df = DF({"k": [1.0, 1.0, 2.0], "v": [1.0, 2.0, 3.0]})
    gb = df.groupby(["k"])
    a, b = gb.sum(), gb.sum()
    assert a is not b and repr(a) == repr(b) and a["v"] == [3.0, 3.0]
    df.add_column("extra", [0.0, 0.0, 0.0])
    assert gb.sum().column_names() == ["k", "v"]


def test_null_keys_and_null_values():
    # keys and values with nulls, made by left joins
    base = DF({"i": [0.0, 1.0, 2.0, 3.0, 4.0], "v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    keyed = base.join(DF({"i": [0.0, 2.0, 4.0], "k": ["a", "a", "b"]}), ["i"], "left")
    out = keyed.groupby(["k"]).sum()
    assert out.column_str("k") == ["a", "null", "b"]  # a null key is its own group
    assert out.column_str("v") == ["4", "6", "5"]
    valued = base.join(DF({"i": [0.0, 1.0], "w": [10.0, 20.0]}), ["i"], "left")
    g = DF({"i": [0.0, 1.0, 2.0, 3.0, 4.0], "k": ["x", "x", "y", "y", "x"]}).join(valued, ["i"])
    gb = g.groupby(["k"])
    assert gb.sum().column_str("w") == ["30", "null"]   # null-skipping; all-null group is null
    assert gb.mean().column_str("w") == ["15", "null"]
    assert gb.min().column_str("w") == ["10", "null"]
    assert gb.count()["w_count"] == [3, 2]


def test_tuple_keys_do_not_collide():
    df = DF({"a": ["x,y", "x"], "b": ["z", "y,z"], "v": [1.0, 2.0]})
    assert df.groupby(["a", "b"]).sum().nrows() == 2


def test_errors_and_class_rules():
    df = DF({"k": [1.0]})
    with pytest.raises(ValueError, match='column not found: "missing"'):
        df.groupby(["missing"])
    with pytest.raises(TypeError, match="argument 'by': "):
        df.groupby("k")
    gb = df.groupby(["k"])
    with pytest.raises(TypeError):
        gb.sum(1)
    with pytest.raises(TypeError):
        type(gb)()
    assert type(gb).__name__ == "GroupBy"
    assert "GroupBy" not in n.__all__ and not hasattr(n, "GroupBy")
    assert type(gb).sum.__text_signature__ == "($self)"


def test_aggregation_during_a_change_of_the_source_is_refused():
    df = DF({"k": [1.0, 2.0], "v": [1.0, 2.0]})
    gb = df.groupby(["k"])

    class Peek:
        def __float__(self):
            gb.sum()
            return 0.0

    with pytest.raises(RuntimeError):
        df.add_column("x", [Peek(), 0.0])
    assert df.column_names() == ["k", "v"] and gb.sum()["v"] == [1.0, 2.0]
