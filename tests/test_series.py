"""Series: construction, access, null-aware statistics, sorting and rolling windows."""
import math

import numpy as np
import pandas as pd
import pytest

import dizidoda._native as n

from conftest import raises

S = n.Series


def test_empty_series():
    s = S("a", [])
    assert (len(s), s.len(), s.is_empty(), s.sum(), s.count(), s.null_count()) == (0, 0, True, 0.0, 0, 0)
    assert all(math.isnan(v) for v in (s.mean(), s.var(), s.std()))
    assert s.min() is None and s.max() is None and s.to_list() == []
    assert repr(s) == "Series(name='a', len=0, dtype=F64)"


def test_construction_and_access():
    s = S("price", (1, 2.5, True))
    assert s.to_list() == [1.0, 2.5, 1.0] and s.name() == "price" and s.dtype() == "F64"
    assert repr(s) == "Series(name='price', len=3, dtype=F64)"
    assert (s.get(1), s.get(3), s.get(2**64 - 1), s[2]) == (2.5, None, None, 1.0)
    assert S("o'q", [1.0]).__repr__() == "Series(name='o'q', len=1, dtype=F64)"
    assert S("r", np.arange(3.0)).to_list() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda: S(1, [1.0]), TypeError, "argument 'name': "),
        (lambda: S("a", "123"), TypeError, "argument 'data': "),
        (lambda: S("a", [1.0, None]), TypeError, "argument 'data': "),
        (lambda: S("a", 5), TypeError, "argument 'data': "),
        (lambda: S("a"), TypeError, None),
        (lambda: S("a", [1.0])[3], IndexError, "index out of range"),
        (lambda: S("a", [1.0])[-1], OverflowError, None),
        (lambda: S("a", [1.0])[0:1], TypeError, "argument 'index': "),
        (lambda: S("a", [1.0]).get(-1), OverflowError, None),
        (lambda: S("a", [1.0]).sort(1), TypeError, "argument 'ascending': "),
        (lambda: S("a", [1.0]).rename(None), TypeError, "argument 'name': "),
        (lambda: S("a", [1.0]).rolling_sum(0), ValueError, "invalid argument: window_size must be > 0"),
        (lambda: S("a", [1.0]).rolling_sum(-1), OverflowError, None),
    ],
)
def test_errors(make, exc, text):
    with raises(exc, text):
        make()


def test_rolling_result_carries_nulls_through_statistics_and_sort():
    r = S("a", [1, 2, 3]).rolling_sum(2)
    assert r.to_list() == [None, 3.0, 5.0] and r.name() == "a"
    assert (r.null_count(), r.count(), r.sum(), r.mean(), r.min(), r.max()) == (1, 2, 8.0, 4.0, 3.0, 5.0)
    assert r[0] is None and r.get(0) is None
    assert r.sort(False).to_list() == [5.0, 3.0, None]  # the null row sorts by its stored 0.0
    assert r.sort().to_list() == [None, 3.0, 5.0]
    assert S("a", [1, 2, 3]).rolling_sum(4).to_list() == [None, None, None]
    renamed = r.rename("b")
    assert renamed.name() == "b" and r.name() == "a" and renamed.to_list() == r.to_list()


@pytest.mark.parametrize("method", ["rolling_mean", "rolling_sum", "rolling_std", "rolling_min", "rolling_max"])
def test_rolling_matches_pandas(method):
    x = np.random.default_rng(8).normal(size=500)
    got = getattr(S("x", x), method)(20).to_list()
    kw = {"ddof": 0} if method == "rolling_std" else {}
    want = getattr(pd.Series(x).rolling(20), method.split("_")[1])(**kw)
    assert got[:19] == [None] * 19
    np.testing.assert_allclose(got[19:], want[19:], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "values, stats",
    [
        ([1.0, float("nan"), 0.5], {"max": 1.0, "min": 0.5}),
        ([float("nan"), 1.0], {"max": "nan", "min": "nan"}),
        ([2.0, 4.0], {"var": 1.0, "std": 1.0, "mean": 3.0, "sum": 6.0}),
        ([7.0], {"var": 0.0, "std": 0.0}),
    ],
)
def test_statistics_examples(values, stats):
    s = S("v", values)
    for name, want in stats.items():
        got = getattr(s, name)()
        assert math.isnan(got) if want == "nan" else got == want


def test_statistics_match_numpy():
    x = np.random.default_rng(9).normal(size=1000)
    s = S("x", x)
    assert s.sum() == pytest.approx(x.sum(), rel=1e-12)
    assert s.mean() == pytest.approx(x.mean(), rel=1e-12)
    assert s.var() == pytest.approx(x.var(), rel=1e-12)
    assert s.std() == pytest.approx(x.std(), rel=1e-12)
    assert (s.min(), s.max()) == (x.min(), x.max())


def test_sort_is_stable_and_keeps_nan_rows():
    assert S("a", [3, 1, 2]).sort().to_list() == [1.0, 2.0, 3.0]
    assert S("a", [3, 1, 2]).sort(ascending=False).to_list() == [3.0, 2.0, 1.0]
    x = np.random.default_rng(2).integers(0, 10, 300).astype(float)
    assert S("x", x).sort().to_list() == sorted(x)
    mixed = S("m", [2.0, float("nan"), 1.0, float("nan"), 3.0]).sort().to_list()
    assert mixed[:3] == [1.0, 2.0, 3.0] and all(math.isnan(v) for v in mixed[3:])


def test_class_rules_and_docs():
    assert S.__text_signature__ == "(name, data)"
    assert S.__doc__.startswith("A named 1-D array of `f64` values with optional null tracking.")
    assert S.get.__doc__ == "Get a single element by index.  Returns `None` for out-of-bounds or null."
    assert S.rolling_mean.__doc__.splitlines()[2] == \
        "Returns a new Series where elements with insufficient window data are null."
    assert [k for k in S.__dict__ if not k.startswith("_")][:3] == ["name", "len", "is_empty"]
    with pytest.raises(TypeError):
        type("Sub", (S,), {})


def test_reentrant_conversion_cannot_touch_the_new_series():
    seen = []

    class Peek:
        def __float__(self):
            seen.append(1)
            return 4.0

    assert S("a", [Peek(), 1.0]).to_list() == [4.0, 1.0] and seen == [1]
