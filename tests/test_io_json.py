"""read_json and write_json: documents generated with Python's json module read
against a reference mapping, the writer's bytes against json.dumps(sort_keys=True)
and pandas, hostile documents, and every failure as the exact OSError text."""
import gzip
import json
import math
import os
import random

import pandas as pd
import pytest

from conftest import raises
from dizidoda import _native
from helpers import os_error, put

read_json = _native.io.read_json
write_json = _native.io.write_json
read_csv = _native.io.read_csv
DataFrame = _native.DataFrame

NULL_WORDS = {"", "-", ".", "NA", "na", "N/A", "n/a", "NaN", "nan", "null", "NULL", "Null", "None", "none"}
I64_MAX = 2**63 - 1
CONVERT = {"I64": int, "U64": int, "U8": int, "F64": float, "Str": str}


def table(df):
    """Column name -> (dtype, values with None for nulls). A text column read from
    JSON never holds 'null' as a value: that string is a null word."""
    return {n: (t, [None if v == "null" else CONVERT[t](v) for v in df.column_str(n)])
            for n, t in zip(df.column_names(), df.dtypes())}


class FloatText:
    """A double kept in a text column: any text with a point or an exponent that
    reads back as the same double."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, s):
        return isinstance(s, str) and ("." in s or "e" in s) and float(s) == self.v

    def __repr__(self):
        return f"FloatText({self.v!r})"


# --- the reference mapping ------------------------------------------------------------------

def expected_column(values):
    """Dtype and values of a column built from parsed JSON values (MISSING for an
    absent key)."""
    present = [v for v in values if v is not None and v is not MISSING]
    is_bool = [isinstance(v, bool) for v in present]
    is_num = [isinstance(v, (int, float)) and not isinstance(v, bool) for v in present]
    if present and all(b or n for b, n in zip(is_bool, is_num)) and (all(is_bool) or all(is_num)):
        if all(is_bool):
            return "U8", [None if v is None or v is MISSING else int(v) for v in values]
        nums = [v for v in present]
        big = any(isinstance(v, int) and v > I64_MAX for v in nums)
        neg = any(isinstance(v, int) and v < 0 for v in nums)
        if any(isinstance(v, float) for v in nums) or (big and neg):
            return "F64", [None if v is None or v is MISSING else float(v) for v in values]
        return ("U64" if big else "I64"), [None if v is None or v is MISSING else v for v in values]
    return "Str", [text_of(v) for v in values]


def text_of(v):
    if v is None or v is MISSING:
        return None
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return FloatText(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return None if v in NULL_WORDS else v
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


MISSING = object()


def expected_records(rows):
    names = []
    for row in rows:
        if isinstance(row, dict):
            names += [k for k in sorted(row) if k not in names]
    return {n: expected_column([r.get(n, MISSING) if isinstance(r, dict) else MISSING for r in rows])
            for n in names}


SCALARS = [0, 1, -7, 2**63 - 1, -2**63, 2**64 - 1, 0.5, -2.25, 1e300, 5e-324, 1e16, 3.0, True, False, None,
           "x", "é ü", 'say "hi"\n', "NA", "", "null", "tab\there", "\u0001"]
NESTED = [[1, [2, "a"]], {"b": 1, "a": [True, None]}, [], {}]


def random_value(rng, kind):
    if rng.random() < 0.1:
        return None
    if kind == "int":
        return rng.randint(-10**12, 10**12)
    if kind == "uint":
        return rng.choice([1, 5, 2**64 - 1, 2**63])
    if kind == "float":
        return rng.uniform(-1e6, 1e6)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "str":
        return rng.choice(["a", "bb", "NA", "", "ü", 'q"t'])
    return rng.choice(SCALARS + NESTED)


# An integer beyond 64 bits in a last row of its own: the fast parser refuses
# the document, the reference parser reads it as a double.
BEYOND_64_BITS = 2**64


@pytest.mark.parametrize("parser", ["fast", "reference"])
@pytest.mark.parametrize("seed", range(6))
def test_generated_records_match_the_reference_mapping(tmp_path, seed, parser):
    rng = random.Random(seed)
    kinds = {f"k{i}": rng.choice(["int", "uint", "float", "bool", "str", "any"]) for i in range(6)}
    rows = []
    for _ in range(rng.randint(1, 60)):
        if rng.random() < 0.05:
            rows.append(rng.choice([1, "x", [1], None]))
            continue
        keys = [k for k in kinds if rng.random() < 0.85]
        rng.shuffle(keys)
        rows.append({k: random_value(rng, kinds[k]) for k in keys})
    if not any(isinstance(r, dict) and r for r in rows):
        rows.append({"k0": 1})
    expected = expected_records(rows)
    if parser == "reference":
        rows.append({"zz": BEYOND_64_BITS})
        expected = {**expected_records(rows), "zz": ("F64", [None] * (len(rows) - 1) + [float(BEYOND_64_BITS)])}
    df = read_json(put(tmp_path, json.dumps(rows, indent=rng.choice([None, 2]), ensure_ascii=rng.random() < 0.5), "data.json"))
    assert table(df) == expected


@pytest.mark.parametrize("seed", range(3))
def test_generated_columns_match_the_reference_mapping(tmp_path, seed):
    rng = random.Random(100 + seed)
    n = rng.randint(0, 30)
    doc = {f"c{rng.randint(0, 99)}": [random_value(rng, rng.choice(["int", "float", "any"])) for _ in range(n)]
           for _ in range(5)}
    df = read_json(put(tmp_path, json.dumps(doc), "data.json"), orient="columns")
    assert list(table(df)) == sorted(doc)
    assert table(df) == {k: expected_column(v) for k, v in doc.items()}


# --- documented examples ---------------------------------------------------------------------

@pytest.mark.parametrize("text, orient, expected", [
    ('[{"b": 1, "a": 2}, {"c": 3}]', None,
     {"a": ("I64", [2, None]), "b": ("I64", [1, None]), "c": ("I64", [None, 3])}),
    ('[1, {"a": 1}]', None, {"a": ("I64", [None, 1])}),
    ('{"b": [1, 2], "a": [3, 4]}', "columns", {"a": ("I64", [3, 4]), "b": ("I64", [1, 2])}),
    ('{"a": []}', "columns", {"a": ("Str", [])}),
    ('{"v": [1, 2.5]}', "columns", {"v": ("F64", [1.0, 2.5])}),
    ('{"v": [1, true]}', "columns", {"v": ("Str", ["1", "true"])}),
    ('{"v": [true, null]}', "columns", {"v": ("U8", [1, None])}),
    ('{"v": ["x", "NA", null]}', "columns", {"v": ("Str", ["x", None, None])}),
    ('{"v": [[1, 2], {"k": 1}]}', "columns", {"v": ("Str", ["[1,2]", '{"k":1}'])}),
    ('{"v": [null, null]}', "columns", {"v": ("Str", [None, None])}),
    # Integers above the i64 range keep their value.
    ('{"v": [1, 18446744073709551615]}', "columns", {"v": ("U64", [1, 18446744073709551615])}),
    ('{"v": [-1, 18446744073709551615]}', "columns", {"v": ("F64", [-1.0, 1.8446744073709552e19])}),
    ('{"v": [1, 18446744073709551616]}', "columns", {"v": ("F64", [1.0, 1.8446744073709552e19])}),
    ('{"v": [2.0, 1e400000000000000000000]}', "columns", None),
    ('{"v": [1' + "0" * 300 + ", -0, 1e-400]}", "columns", {"v": ("F64", [1e300, 0.0, 0.0])}),
    # The last of repeated keys wins, in both orientations and inside nested values.
    ('[{"a": 1, "b": 0, "a": "x"}, {"a": 2}]', None, {"a": ("Str", ["x", "2"]), "b": ("I64", [0, None])}),
    ('{"a": [1], "a": [2, 3]}', "columns", {"a": ("I64", [2, 3])}),
    ('{"v": [{"k": 1, "k": 2, "j": 0}]}', "columns", {"v": ("Str", ['{"j":0,"k":2}'])}),
    # Keys in byte order: "B" (0x42) before "a" before "é".
    ('[{"é": 1, "a": 2, "B": 3}]', None, {"B": ("I64", [3]), "a": ("I64", [2]), "é": ("I64", [1])}),
    ('[{"v": "\\u00e9\\n\\"q\\""}]', None, {"v": ("Str", ['é\n"q"'])}),
    ('[{"v": 1}]  \r\n\t', None, {"v": ("I64", [1])}),
])
def test_documented_examples(tmp_path, text, orient, expected):
    if expected is None:
        with raises(OSError, "JSON error: parse error at line 1") as e:
            read_json(put(tmp_path, text, "data.json"), orient=orient)
        return
    assert table(read_json(put(tmp_path, text, "data.json"), orient=orient)) == expected


# --- failures --------------------------------------------------------------------------------

@pytest.mark.parametrize("data, orient, message", [
    ("", None, "empty input: no data to read"),
    ("\ufeff \n", None, "empty input: no data to read"),
    (" \n\t\u2003\u00a0", None, "empty input: no data to read"),
    ("[]", None, "empty input: no data to read"),
    ("{}", "columns", "empty input: no data to read"),
    ('{"a": 1}', None, "JSON error: expected a JSON array for records orientation"),
    ("[{}, 1, []]", None, "JSON error: no columns found in JSON records"),
    ("[1]", "columns", "JSON error: expected a JSON object for columns orientation"),
    ('{"b": 1, "a\\"\\\\": 2}', "columns", 'JSON error: expected array for column "a\\"\\\\"'),
    ('{"a": [1, 2], "b": [1]}', "columns", "frame error: row count mismatch: expected 2, got 1"),
    (b'[{"a": "\xff"}]', None, "I/O error: stream did not contain valid UTF-8: invalid byte sequence at byte offset 8"),
    # The offset counts a byte-order mark that was dropped.
    (b'\xef\xbb\xbf[{"a": "\xe9"}]', None,
     "I/O error: stream did not contain valid UTF-8: invalid byte sequence at byte offset 11"),
])
def test_read_failures(tmp_path, data, orient, message):
    with pytest.raises(OSError) as e:
        read_json(put(tmp_path, data, "data.json"), orient=orient)
    os_error(e, message)


def test_a_byte_order_mark_starting_the_file_is_dropped(tmp_path):
    for orient, text in ((None, '[{"a": 1, "b": "x"}]'), ("columns", '{"a": [1], "b": ["x"]}')):
        plain = read_json(put(tmp_path, text, "plain.json"), orient=orient)
        marked = read_json(put(tmp_path, "\ufeff" + text, "marked.json"), orient=orient)
        assert table(marked) == table(plain) == {"a": ("I64", [1]), "b": ("Str", ["x"])}


def test_a_gzip_compressed_file_is_named(tmp_path):
    with pytest.raises(OSError) as e:
        read_json(put(tmp_path, gzip.compress(b'[{"a": 1}]'), "data.json.gz"))
    os_error(e, "I/O error: stream did not contain valid UTF-8: "
                "the file is gzip-compressed (it starts with the gzip magic bytes 1f 8b)")


def nested(levels, inner="1"):
    return "[" * levels + inner + "]" * levels


@pytest.mark.parametrize("data, where", [
    (nested(128), "line 1, column 128"),
    (nested(100_000), "line 1, column 128"),
    ("[" * 100_000, "line 1, column 128"),
    ('{"a":' * 128 + "1" + "}" * 128, "line 1, column 636"),
    (nested(126, '{"k": [1]}'), "line 1, column 133"),
    ("[1e400]", "line 1, column 2"),
    ('[{"a": 1' + "0" * 400 + "}]", "line 1, column 8"),
    ("[1, 2]\nx", "line 2, column 1"),
    ('[{"a": 1}] [2]', "line 1, column 12"),
    # The file's first byte-order mark is dropped, a second one is refused.
    ("\ufeff\ufeff[1]", "line 1, column 1"),
    ('[{"a": 1}]\0trailing', "line 1, column 11"),
    ('[{"a": "\\ud800"}]', "line 1, column 15"),
    ('[{"a": "\x01"}]', "line 1, column 9"),
    ("[{'a': 1}]", "line 1, column 3"),
    ('[{"a": 1},]', "line 1, column 11"),
    ("[NaN]", "line 1, column 2"),
    ("[01]", "line 1, column 3"),
    # The excerpt ends inside a character: the message still reaches Python as text.
    ('[{"a": \u00e9}]', "line 1, column 8"),
])
def test_hostile_documents_fail_with_the_position(tmp_path, data, where):
    for orient in (None, "columns"):
        with raises(OSError, f"JSON error: parse error at {where}: "):
            read_json(put(tmp_path, data, "data.json"), orient=orient)


@pytest.mark.parametrize("data, orient, expected", [
    ('[{"v": ' + nested(125) + "}]", None, {"v": ("Str", [nested(125)])}),
    ('{"v": [' + nested(124, "{}") + "]}", "columns", {"v": ("Str", [nested(124, "{}")])}),
    ('[{"v": ' + '{"k":' * 125 + "1" + "}" * 125 + "}]", None,
     {"v": ("Str", ['{"k":' * 125 + "1" + "}" * 125])}),
])
def test_nesting_of_127_levels_is_accepted(tmp_path, data, orient, expected):
    assert table(read_json(put(tmp_path, data, "data.json"), orient=orient)) == expected
    # One level more is refused.
    deeper = data.replace('"v": ', '"v": [', 1)
    end = deeper.rindex("}")
    deeper = deeper[:end] + "]" + deeper[end:]
    json.loads(deeper)
    with raises(OSError, "JSON error: parse error at line 1") as e:
        read_json(put(tmp_path, deeper, "data.json"), orient=orient)
    assert str(e.value).endswith(": nesting deeper than 127 levels")


def test_an_array_of_127_levels_parses(tmp_path):
    # It holds no object, so the records mapping finds no column: not a nesting error.
    with pytest.raises(OSError) as e:
        read_json(put(tmp_path, nested(127), "data.json"))
    os_error(e, "JSON error: no columns found in JSON records")


def test_read_failures_of_the_file(tmp_path):
    with pytest.raises(OSError) as e:
        read_json(str(tmp_path / "missing.json"))
    os_error(e, "I/O error: No such file or directory (os error 2)")
    with pytest.raises(OSError) as e:
        read_json(str(tmp_path))
    os_error(e, "I/O error: Is a directory (os error 21)")


@pytest.mark.parametrize("orient", ["Records", "COLUMNS", "record", "", "index"])
def test_orient_is_checked_before_the_file_is_opened(tmp_path, orient):
    missing = str(tmp_path / "missing.json")
    with raises(ValueError, "orient must be 'records' or 'columns'", whole=True):
        read_json(missing, orient=orient)
    p = tmp_path / "keep.json"
    p.write_bytes(b"precious")
    with raises(ValueError, "orient must be 'records' or 'columns'", whole=True):
        write_json(DataFrame({"a": [1]}), str(p), orient=orient, pretty=True)
    assert p.read_bytes() == b"precious"


@pytest.mark.parametrize("call, name", [
    (lambda p: read_json(b"x.json"), "path"),
    (lambda p: read_json(p, orient=1), "orient"),
    (lambda p: write_json({"a": [1]}, p), "df"),
    (lambda p: write_json(DataFrame({"a": [1]}), p, pretty=1), "pretty"),
    # The pretty flag is converted before the orientation is checked.
    (lambda p: write_json(DataFrame({"a": [1]}), p, orient="bad", pretty="yes"), "pretty"),
])
def test_argument_errors(tmp_path, call, name):
    p = tmp_path / "keep.json"
    p.write_bytes(b"precious")
    with raises(TypeError, f"argument '{name}': "):
        call(str(p))
    assert p.read_bytes() == b"precious"


# --- writing -------------------------------------------------------------------------------

def int_frame(name="a", values=(1,)):
    df = DataFrame()
    df.add_int_column(name, list(values))
    return df


def sample_frame(tmp_path):
    text = 'i,f,s,b\n1,1.0,x,yes\n-2,2.5,"y,z",no\n,0.1,"q""t",true\n4,,"two\nlines",\n'
    return read_csv(put(tmp_path, text, "sample.csv"))


def test_writer_bytes_match_json_dumps(tmp_path):
    df = sample_frame(tmp_path)
    expected_rows = [{"b": 1, "f": 1.0, "i": 1, "s": "x"}, {"b": 0, "f": 2.5, "i": -2, "s": "y,z"},
                     {"b": 1, "f": 0.1, "i": None, "s": 'q"t'}, {"b": None, "f": None, "i": 4, "s": "two\nlines"}]
    expected_cols = {k: [r[k] for r in expected_rows] for k in "bfis"}
    p = tmp_path / "out.json"
    for kwargs, doc in [({}, expected_rows), (dict(orient="records"), expected_rows),
                        (dict(orient="columns"), expected_cols)]:
        write_json(df, str(p), **kwargs)
        assert p.read_text() == json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        write_json(df, str(p), pretty=True, **kwargs)
        assert p.read_text() == json.dumps(doc, sort_keys=True, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("df, orient, text", [
    (int_frame, "records", '[\n  {\n    "a": 1\n  }\n]'),
    (lambda: DataFrame({"a": [1.0]}), "columns", '{\n  "a": [\n    1.0\n  ]\n}'),
    (lambda: DataFrame(), "records", "[]"),
    (lambda: DataFrame(), "columns", "{}"),
    (lambda: DataFrame({"a": []}), "records", "[]"),
    (lambda: DataFrame({"a": []}), "columns", '{\n  "a": []\n}'),
])
def test_pretty_layout(tmp_path, df, orient, text):
    p = tmp_path / "out.json"
    write_json(df(), str(p), orient=orient, pretty=True)
    assert p.read_text() == text


def test_special_doubles_and_round_trip(tmp_path):
    values = [1.0, float("nan"), float("inf"), -float("inf"), -0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308]
    df = DataFrame({"x": values, "s": ["a\u0000b", "\u001f", "\\", "/", "é", "\U0001F600", "\x7f", "", "t"]})
    p = tmp_path / "out.json"
    write_json(df, str(p))
    doc = json.loads(p.read_text())
    assert [r["x"] for r in doc][1:4] == ["NaN", "inf", "-inf"]
    assert all(type(r["x"]) is float for i, r in enumerate(doc) if i not in (1, 2, 3))
    assert [repr(r["x"]) for i, r in enumerate(doc) if i not in (1, 2, 3)] == \
        [repr(v) for i, v in enumerate(values) if i not in (1, 2, 3)]
    assert [r["s"] for r in doc] == df["s"]
    back = table(read_json(str(p)))
    # Doubles stay doubles; the non-finite texts come back as text, NaN as the null word it is.
    assert back["x"][0] == "Str"
    assert back["x"][1][1:4] == [None, "inf", "-inf"]
    assert back["s"] == ("Str", ["a\u0000b", "\u001f", "\\", "/", "é", "\U0001F600", "\x7f", None, "t"])
    finite = DataFrame({"x": [v for v in values if math.isfinite(v)]})
    write_json(finite, str(p), orient="columns")
    assert table(read_json(str(p), orient="columns")) == {"x": ("F64", [v for v in values if math.isfinite(v)])}


def test_bool_columns_write_as_integers(tmp_path):
    df = read_csv(put(tmp_path, "b\nyes\nno\n", "b.csv"))
    p = tmp_path / "out.json"
    write_json(df, str(p))
    assert p.read_text() == '[{"b":1},{"b":0}]'
    assert table(read_json(str(p))) == {"b": ("I64", [1, 0])}


def test_writer_agrees_with_pandas(tmp_path):
    rng = random.Random(7)
    n = 200
    data = {"id": list(range(n)), "x": [rng.uniform(-1e9, 1e9) for _ in range(n)],
            "name": [rng.choice(["a", "b", 'c"d', "é"]) for _ in range(n)], "neg": [-i for i in range(n)]}
    df = DataFrame(data)
    peer = pd.DataFrame(data)
    ours_path, peer_path = tmp_path / "ours.json", tmp_path / "peer.json"
    write_json(df, str(ours_path))
    peer.to_json(peer_path, orient="records", double_precision=15)
    ours, theirs = json.loads(ours_path.read_text()), json.loads(peer_path.read_text())
    assert [sorted(r) for r in ours] == [sorted(data)] * n
    for a, b in zip(ours, theirs):
        assert a["id"] == b["id"] and a["name"] == b["name"] and a["neg"] == b["neg"]
        assert math.isclose(a["x"], b["x"], rel_tol=1e-14)
    back = pd.read_json(ours_path, orient="records")
    assert back["x"].tolist() == data["x"] and back["name"].tolist() == data["name"]
    got = read_json(str(peer_path))
    assert got.column_names() == sorted(data) and got["id"] == data["id"] and got["neg"] == data["neg"]


@pytest.mark.parametrize("kwargs, prefix", [({}, ""), (dict(orient="records"), "I/O error: "),
                                            (dict(pretty=False), "I/O error: ")])
def test_write_failures_of_the_file(tmp_path, kwargs, prefix):
    df = DataFrame({"a": [1]})
    with pytest.raises(OSError) as e:
        write_json(df, str(tmp_path / "no" / "x.json"), **kwargs)
    os_error(e, prefix + "No such file or directory (os error 2)")
    with pytest.raises(OSError) as e:
        write_json(df, str(tmp_path), **kwargs)
    os_error(e, prefix + "Is a directory (os error 21)")


def test_writer_truncates_and_creates_with_the_umask(tmp_path):
    old = os.umask(0o022)
    try:
        for kwargs in ({}, dict(pretty=False)):
            p = tmp_path / f"m{len(kwargs)}.json"
            write_json(int_frame(), str(p), **kwargs)
            assert (p.stat().st_mode & 0o777) == 0o644
            p.write_bytes(b"x" * 100_000)
            write_json(int_frame(), str(p), **kwargs)
            assert p.read_bytes() == b'[{"a":1}]'
    finally:
        os.umask(old)


@pytest.mark.parametrize("parser", ["fast", "reference"])
@pytest.mark.parametrize("orient", ["records", "columns"])
def test_a_document_of_many_megabytes_reads_like_a_small_one(tmp_path, orient, parser):
    # From 16 MiB the fast parser runs on a helper thread; the table must not
    # depend on which path read it, nor on which parser (the reference parser
    # reads what the fast one refuses, here for a last integer beyond 64 bits).
    rng = random.Random(5)
    n = 180_000
    cols = {"x": [rng.uniform(-1e6, 1e6) for _ in range(n)], "k": [rng.randrange(10**12) for _ in range(n)],
            "s": ["t%070d" % rng.randrange(10**9) for _ in range(n)]}
    expected = {"k": ("I64", cols["k"]), "s": ("Str", cols["s"]), "x": ("F64", cols["x"])}
    if parser == "reference":
        cols["x"][-1] = BEYOND_64_BITS
        expected["x"] = ("F64", cols["x"][:-1] + [float(BEYOND_64_BITS)])
    doc = ([dict(zip(cols, row)) for row in zip(*cols.values())] if orient == "records" else cols)
    path = tmp_path / "big.json"
    path.write_text(json.dumps(doc))
    assert path.stat().st_size > 16 << 20
    got = table(read_json(str(path), orient=orient))
    assert got == expected
