"""DataFrame column helpers: rolling windows, ewm_mean, string operations, cell texts, timestamps."""
import math

import numpy as np
import pandas as pd
import pytest

import dizidoda._native as n

from conftest import raises

DF = n.DataFrame


def with_nulls(values):
    """A frame with an f64 column v whose None entries are nulls (made by a left join)."""
    ids = [float(i) for i in range(len(values))]
    right = DF({"i": [i for i, v in zip(ids, values) if v is not None],
                "v": [v for v in values if v is not None]})
    return DF({"i": ids}).join(right, ["i"], "left")


@pytest.mark.parametrize(
    "method, values, window, expected",
    [
        ("rolling_sum", [1.0, 2.0, 3.0, 4.0], 3, [None, None, 6.0, 9.0]),
        ("rolling_sum", [1.0, 2.0, 3.0, 4.0], 5, [None] * 4),
        ("rolling_sum", [1.0, 2.0, 3.0, 4.0], 1, [1.0, 2.0, 3.0, 4.0]),
        ("rolling_mean", [1.0, None, 3.0, 4.0, 5.0], 2, [None, None, None, 3.5, 4.5]),
        ("rolling_std", [2.0, 4.0], 2, [None, 1.0]),
        ("rolling_max", [float("nan"), 1.0], 2, [None, 1.0]),
        ("rolling_min", [3.0, 1.0, 2.0], 2, [None, 1.0, 1.0]),
    ],
)
def test_rolling_examples(method, values, window, expected):
    df = with_nulls(values) if None in values else DF({"v": values})
    assert getattr(df, method)("v", window) == expected


@pytest.mark.parametrize("method", ["rolling_mean", "rolling_sum", "rolling_std", "rolling_min", "rolling_max"])
def test_rolling_matches_pandas(method):
    x = np.random.default_rng(3).normal(size=300)
    got = getattr(DF({"v": list(x)}), method)("v", 7)
    want = getattr(pd.Series(x).rolling(7), method.split("_")[1])(**({"ddof": 0} if method == "rolling_std" else {}))
    assert got[:6] == [None] * 6
    np.testing.assert_allclose(got[6:], want[6:], rtol=1e-9, atol=1e-12)


def constant_runs(seed, count=300, run=3):
    rng = np.random.default_rng(seed)
    return list(np.repeat(rng.uniform(-1e3, 1e3, count) * 10.0 ** rng.integers(-8, 8, count), run))


@pytest.mark.parametrize("values, window", [
    ([0.1] * 3, 3),
    ([-2.7] * 3, 3),
    ([1.0, 0.1, 0.1, 0.1, 2.0, 2.0], 3),
    ([0.1, math.nan, 0.1, 0.1, 0.1, math.inf, math.inf, math.inf], 3),   # NaN and infinite windows stay NaN
    ([1e6 + 0.1] * 5 + [0.3] * 9, 4),
    (constant_runs(1), 3),
    (constant_runs(2, 40, 12), 7),   # the blocked kernel's rows
])
def test_rolling_std_of_equal_values_is_zero(values, window):
    got = DF({"v": values}).rolling_std("v", window)
    want = pd.Series(values).rolling(window).std(ddof=0).tolist()
    equal = [i >= window - 1 and len(set(values[i - window + 1:i + 1])) == 1 and math.isfinite(values[i])
             for i in range(len(values))]
    assert sum(equal) >= 1 and got[:window - 1] == [None] * (window - 1)
    for g, w, e in zip(got[window - 1:], want[window - 1:], equal[window - 1:]):
        if e:
            assert g == 0.0 and w == 0.0
        else:
            assert g == pytest.approx(w, rel=1e-9, abs=1e-9) or math.isnan(g) and math.isnan(w)


def test_rolling_std_of_equal_values_is_zero_across_nulls():
    got = with_nulls([0.1, 0.1, None, 0.1, 0.1, 0.1, None, 0.2]).rolling_std("v", 3)
    assert got == [None, None, None, None, None, 0.0, None, None]
    got = DF({"v": [0.1, 0.1, 0.1, 0.2]}).rolling_std("v", 3)
    assert got[2] == 0.0 and got[3] == pytest.approx(np.std([0.1, 0.1, 0.2]), rel=1e-12)


@pytest.mark.parametrize(
    "values, alpha, expected",
    [
        ([1.0, 2.0], 0.5, [1.0, 1.6666666666666667]),
        ([1.0, None, 3.0], 0.5, [1.0, 1.0, 2.6]),
        ([None, 2.0], 0.5, [None, 2.0]),
        ([1.0, None, 3.0], 1.0, [1.0, 1.0, 3.0]),
        ([], 0.3, []),
    ],
)
def test_ewm_mean_examples(values, alpha, expected):
    df = with_nulls(values) if None in values else DF({"v": values})
    assert df.ewm_mean("v", alpha) == pytest.approx(expected)


def test_ewm_mean_matches_pandas_adjusted_form():
    x = np.random.default_rng(4).normal(size=200)
    np.testing.assert_allclose(DF({"v": list(x)}).ewm_mean("v", 0.2), pd.Series(x).ewm(alpha=0.2).mean(), rtol=1e-12)


# A run of equal values shows that value exactly, as pandas' running mean does,
# not the ratio of the weighted sums, which rounding moves by an ulp.
@pytest.mark.parametrize("values, alpha", [
    ([0.1] * 50, 0.3),
    ([0.1] * 20 + [None] * 3 + [0.1] * 20, 0.3),
    ([1.4932] * 30, 0.9),
    ([-3e-300] * 40, 0.05),
])
def test_ewm_mean_of_equal_values_is_that_value(values, alpha):
    want = pd.Series([np.nan if v is None else v for v in values]).ewm(alpha=alpha).mean().to_numpy()
    df = with_nulls(values) if None in values else DF({"v": values})
    got = np.array(df.ewm_mean("v", alpha), dtype=float)
    value = next(v for v in values if v is not None)
    assert (got == value).all() and (want == value).all()


# A run of nulls ages the weights to zero (at once for alpha 1, by underflow
# after ~1075 halvings): the mean carries across the run instead of 0 / 0.
@pytest.mark.parametrize("values, alpha", [
    ([1.5, None, None, 3.5], 1.0),
    ([1.0] + [None] * 1100 + [2.0], 0.5),
])
def test_ewm_mean_carries_across_null_runs_like_pandas(values, alpha):
    want = pd.Series([np.nan if v is None else v for v in values]).ewm(alpha=alpha).mean()
    np.testing.assert_allclose(with_nulls(values).ewm_mean("v", alpha), want, rtol=1e-12)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda d: d.rolling_mean("v", 0), ValueError, "invalid argument: window_size must be > 0"),
        (lambda d: d.rolling_sum("v", -1), OverflowError, None),
        (lambda d: d.rolling_sum("v", 1.5), TypeError, "argument 'window': "),
        (lambda d: d.rolling_sum("zz", 0), ValueError, 'column not found: "zz"'),
        (lambda d: d.rolling_sum("s", 2), ValueError, "type mismatch: expected ondrel_frame::series::Series<f64>, "
                                                      "got dyn ondrel_frame::series::AnySeries"),
        (lambda d: d.ewm_mean("v", 0), ValueError, "invalid argument: alpha must be in (0, 1]"),
        (lambda d: d.ewm_mean("v", 1.5), ValueError, "invalid argument: alpha must be in (0, 1]"),
        (lambda d: d.ewm_mean("v", float("nan")), ValueError, "invalid argument: alpha must be in (0, 1]"),
        (lambda d: d.ewm_mean("zz", 0), ValueError, 'column not found: "zz"'),
        (lambda d: d.ewm_mean("v", "x"), TypeError, "argument 'alpha': "),
        (lambda d: d.str_upper("v"), TypeError, "column 'v' is not a string column"),
        (lambda d: d.str_upper("zz"), ValueError, 'column not found: "zz"'),
        (lambda d: d.str_contains("s", 1), TypeError, "argument 'pattern': "),
        (lambda d: d.dt_year("v"), TypeError, "column 'v' is not a datetime column"),
        (lambda d: d.dt_second("s"), TypeError, "column 's' is not a datetime column"),
        (lambda d: d.dt_month("zz"), ValueError, 'column not found: "zz"'),
        (lambda d: d.column_str("zz"), ValueError, 'column not found: "zz"'),
    ],
)
def test_column_helper_errors(call, exc, text):
    df = DF({"v": [1.0, 2.0], "s": ["a", "b"]})
    with raises(exc, text):
        call(df)


@pytest.mark.parametrize(
    "method, args, values, expected",
    [
        ("str_upper", (), ["abc", "straße"], ["ABC", "STRASSE"]),
        ("str_lower", (), ["ΟΔΟΣ", "ABC"], ["οδος", "abc"]),
        ("str_replace", ("", "-"), ["ab", ""], ["-a-b-", "-"]),
        ("str_replace", ("aa", "b"), ["aaaa", "xaaay"], ["bb", "xbay"]),
        ("str_replace", ("", "éé"), ["日本", ""], ["éé日éé本éé", "éé"]),
        ("str_replace", ("é", "<é>"), ["café é", "x", ""], ["caf<é> <é>", "x", ""]),
        ("str_contains", ("",), ["x", ""], [True, True]),
        ("str_contains", ("lo",), ["hello", "world"], [True, False]),
        ("str_len", (), ["héllo", "", "日本"], [5, 0, 2]),
    ],
)
def test_string_helpers(method, args, values, expected):
    out = getattr(DF({"s": values}), method)("s", *args)
    assert out == expected
    assert isinstance(out, list)


def test_string_helpers_match_pandas_str():
    words = ["Apple", "banana", "Cherry", "straße", "ǅemal", "ΟΔΟΣ"] * 20
    df, ps = DF({"s": words}), pd.Series(words, dtype=object)
    # Full case mapping as Python's str does it (pandas' Arrow-backed strings map ß to ẞ).
    assert df.str_upper("s") == [w.upper() for w in words]
    assert df.str_lower("s") == [w.lower() for w in words]
    assert df.str_contains("s", "an") == list(ps.str.contains("an", regex=False))
    assert df.str_replace("s", "a", "A") == list(ps.str.replace("a", "A", regex=False))
    assert df.str_len("s") == list(ps.str.len())


def test_column_str_and_string_nulls():
    assert DF({"v": [1.0, 2.5, 1e21, 1e-7]}).column_str("v") == ["1", "2.5", "1000000000000000000000", "0.0000001"]
    j = with_nulls([1.0, None, 2.5])
    assert j.column_str("v") == ["1", "null", "2.5"]
    s = DF({"i": [0.0, 1.0]}).join(DF({"i": [0.0], "t": ["x"]}), ["i"], "left")
    assert s.column_str("t") == ["x", "null"]
    assert s["t"] == ["x", "null"]
    # the string operations read the stored text of a null row, never None
    assert None not in s.str_upper("t") and len(s.str_upper("t")) == 2


def test_helpers_return_fresh_lists_and_leave_the_frame():
    df = DF({"v": [1.0, 2.0, 3.0]})
    a = df.rolling_sum("v", 2)
    a.append(99)
    assert df.rolling_sum("v", 2) == [None, 3.0, 5.0]
    assert df["v"] == [1.0, 2.0, 3.0]
    assert all(isinstance(x, float) for x in df.rolling_mean("v", 1))
    assert math.isnan(DF({"v": [float("nan")]}).ewm_mean("v", 0.5)[0])
