"""The io submodule's CSV functions: splitting and inference against Python's csv
module and pandas, the writer's bytes, round trips, and every failure as the
exact OSError text (never a subclass, never a partial table)."""
import csv
import gzip
import io as pyio
import math
import os
import pathlib
import json
import random
import stat
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from dizidoda import _native

from conftest import raises
from helpers import os_error, put

read_csv = _native.io.read_csv
write_csv = _native.io.write_csv
DataFrame = _native.DataFrame

NULL_WORDS = ["", "-", ".", "NA", "na", "N/A", "n/a", "NaN", "nan", "null", "NULL", "Null", "None", "none"]
BOOL_WORDS = {"1": 1, "yes": 1, "Yes": 1, "YES": 1, "true": 1, "True": 1, "TRUE": 1,
              "0": 0, "no": 0, "No": 0, "NO": 0, "false": 0, "False": 0, "FALSE": 0}
KIND = {"Int": "I64", "Float": "F64", "Bool": "U8", "Str": "Str"}


def cells(df):
    """Column name -> cells as displayed, None for a null."""
    out = {}
    for name in df.column_names():
        col = df.column_str(name)
        nulls = null_positions(df, name)
        out[name] = [None if i in nulls else v for i, v in enumerate(col)]
    return out


def null_positions(df, name):
    # A read table never holds the text 'null' as a value: it is a null word.
    return {i for i, v in enumerate(df.column_str(name)) if v == "null"}


# --- the submodule itself ------------------------------------------------------------------

def test_surface():
    assert read_csv.__text_signature__ == "(path, delimiter=None, has_header=None, skip_rows=None, max_rows=None)"
    assert write_csv.__text_signature__ == "(df, path, delimiter=None, write_header=None)"
    assert read_csv.__doc__ == ('Read a CSV file into a DataFrame.\n\n  df = od.io.read_csv("data.csv")\n'
                                '  df = od.io.read_csv("data.csv", delimiter=";", has_header=True)')
    assert write_csv.__doc__ == 'Write a DataFrame to a CSV file.\n\n  od.io.write_csv(df, "output.csv")'


# --- reading against the oracles -----------------------------------------------------------

def reference_type(window):
    """Inference over the non-null cells: Int, then Float, then Bool, then Str."""
    vals = [c for c in window if c not in NULL_WORDS]
    if not vals:
        return "Str"
    if all(is_int(c) for c in vals):
        return "Int"
    if all(is_float(c) for c in vals):
        return "Float"
    if all(c in BOOL_WORDS for c in vals):
        return "Bool"
    return "Str"


def is_int(c):
    body = c[1:] if c[:1] in "+-" else c
    return body.isascii() and body.isdigit() and -2**63 <= int(c) < 2**63


def is_float(c):
    body = c[1:] if c[:1] in "+-" else c
    if body.lower() in ("inf", "infinity", "nan"):
        return True
    mant, _, exp = body.lower().partition("e")
    if "e" in body.lower() and not (exp.lstrip("+-").isdigit() and exp.isascii() and exp[:1] != ""):
        return False
    whole, _, frac = mant.partition(".")
    return (whole + frac != "" and (whole == "" or whole.isdigit()) and (frac == "" or frac.isdigit())
            and mant.isascii())


def expected_table(records, header=True):
    """What the reader must give for records split by Python's csv module."""
    if header:
        names, records = records[0], records[1:]
    else:
        names = [f"column_{i}" for i in range(max(len(r) for r in records))]
    cols = {n: [r[i] if i < len(r) else "" for r in records] for i, n in enumerate(names)}
    types, values = [], {}
    for n, col in cols.items():
        t = reference_type(col[:1000])
        types.append(KIND[t])
        values[n] = [display(c, t) for c in col]
    return names, types, values


def display(c, t):
    if c in NULL_WORDS:
        return None
    if t == "Int":
        return str(int(c)) if is_int(c) else None
    if t == "Float":
        return float(c) if is_float(c) else None
    if t == "Bool":
        return str(BOOL_WORDS[c]) if c in BOOL_WORDS else None
    return c


def assert_table(df, names, types, values):
    assert df.column_names() == names and df.dtypes() == types
    got = cells(df)
    for n, t in zip(names, types):
        if t == "F64":
            nulls = null_positions(df, n)
            floats = [None if i in nulls else v for i, v in enumerate(df.column(n))]
            assert [repr(x) for x in floats] == [repr(x) for x in values[n]], n
        else:
            assert got[n] == values[n], n


POOL = ["1", "-7", "+5", "007", "2.5", "-0.125", "1e3", ".5", "3.", "inf", "-Infinity", "yes", "FALSE",
        "x", "hello world", "a,b", 'say "hi"', "two\nlines", "", "NA", "null", "None", "-", ".", "é ü",
        "9223372036854775807", "9223372036854775808", "1_000", " 1", "tRUE"]


def random_records(rng, nrows, ncols, kinds):
    rows = []
    for _ in range(nrows):
        row = []
        for k in kinds:
            if rng.random() < 0.1:
                row.append(rng.choice(NULL_WORDS))
            elif k == "int":
                row.append(str(rng.randint(-10**12, 10**12)))
            elif k == "float":
                row.append(repr(rng.uniform(-1e6, 1e6)))
            elif k == "bool":
                row.append(rng.choice(list(BOOL_WORDS)))
            else:
                row.append(rng.choice(POOL))
        rows.append(row)
    return rows


@pytest.mark.parametrize("seed", range(6))
def test_generated_files_match_python_csv(tmp_path, seed):
    rng = random.Random(seed)
    kinds = [rng.choice(["int", "float", "bool", "mixed"]) for _ in range(rng.randint(1, 6))]
    header = [f"c{i}" for i in range(len(kinds))]
    body = random_records(rng, rng.randint(1, 300), len(kinds), kinds)
    buf = pyio.StringIO()
    quoting = rng.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL])
    csv.writer(buf, lineterminator=rng.choice(["\n", "\r\n"]), quoting=quoting).writerows([header] + body)
    text = buf.getvalue()
    path = put(tmp_path, text, "data.csv")
    # The oracle splits the same bytes; line breaks inside quotes are kept as the file has them.
    records = [r or [""] for r in csv.reader(pyio.StringIO(text, newline=""))]
    assert_table(read_csv(path), *expected_table(records))


@pytest.mark.parametrize("kwargs, cut", [
    (dict(skip_rows=3), 3), (dict(max_rows=5), None), (dict(has_header=False), None),
    (dict(delimiter=";"), None), (dict(delimiter="\t", skip_rows=1, max_rows=40), 1),
])
def test_options_match_python_csv(tmp_path, kwargs, cut):
    rng = random.Random(7)
    kinds = ["int", "float", "mixed", "bool"]
    rows = [[f"h{i}" for i in range(4)]] + random_records(rng, 120, 4, kinds)
    delim = kwargs.get("delimiter", ",")
    buf = pyio.StringIO()
    csv.writer(buf, delimiter=delim, lineterminator="\n").writerows(rows)
    text = buf.getvalue()
    path = put(tmp_path, text, "data.csv")
    lines = text.split("\n")
    if cut:
        # Skipped lines are physical lines; cut where no quoted field spans them.
        assert all(l.count('"') % 2 == 0 for l in lines[:cut])
        text = "\n".join(lines[cut:])
    records = [[f for f in r] or [""] for r in csv.reader(pyio.StringIO(text, newline=""), delimiter=delim)]
    header = kwargs.get("has_header", True)
    if "max_rows" in kwargs:
        records = records[: kwargs["max_rows"] + (1 if header else 0)]
    assert_table(read_csv(path, **kwargs), *expected_table(records, header))


def test_mixed_columns_match_pandas(tmp_path):
    rng = np.random.default_rng(3)
    n = 5000
    ints = rng.integers(-10**15, 10**15, n)
    floats = rng.standard_normal(n) * 10.0 ** rng.integers(-20, 20, n)
    words = rng.choice(["alpha", "beta", "gamma, delta", 'q"uote', "NA", ""], n)
    frame = pd.DataFrame({"i": ints, "f": floats, "s": words})
    frame.loc[rng.random(n) < 0.05, "f"] = np.nan
    path = str(tmp_path / "mixed.csv")
    frame.to_csv(path, index=False, float_format="%.17g")
    ours = read_csv(path)
    peer = pd.read_csv(path, keep_default_na=False, na_values=NULL_WORDS)
    assert ours.dtypes() == ["I64", "F64", "Str"]
    assert ours.column_str("i") == [str(v) for v in peer["i"]]
    got_f = np.array(ours.column("f"))
    nulls = sorted(null_positions(ours, "f"))
    assert nulls == list(np.flatnonzero(peer["f"].isna()))
    keep = ~peer["f"].isna().to_numpy()
    assert np.array_equal(got_f[keep], peer["f"].to_numpy()[keep])
    assert [None if v == "null" else v for v in ours.column_str("s")] == \
        [None if pd.isna(v) else v for v in peer["s"]]


@pytest.mark.parametrize("text, kwargs, types, values", [
    ("a,b\n1,2\n3\n", {}, ["I64", "I64"], {"a": ["1", "3"], "b": ["2", None]}),
    ("a,b\n1,2,3\n", {}, ["I64", "I64"], {"a": ["1"], "b": ["2"]}),
    ("1,2\n3,4,5\n", dict(has_header=False), ["I64"] * 3,
     {"column_0": ["1", "3"], "column_1": ["2", "4"], "column_2": [None, "5"]}),
    ("a,b\n1,2\n\n3,4\n", {}, ["I64", "I64"], {"a": ["1", None, "3"], "b": ["2", None, "4"]}),
    ('a,b\n"a\nb",c\n', {}, ["Str", "Str"], {"a": ["a\nb"], "b": ["c"]}),
    ('a,b\r\n"x\r\ny",1\r\n', {}, ["Str", "I64"], {"a": ["x\r\ny"], "b": ["1"]}),
    ('a\n"say ""hi"""\n', {}, ["Str"], {"a": ['say "hi"']}),
    ('a\n"ab"cd\nx"y\n', {}, ["Str"], {"a": ["abcd", 'x"y']}),
    ("x\ny\na,b\n1,2\n", dict(skip_rows=2), ["I64", "I64"], {"a": ["1"], "b": ["2"]}),
    ("a\n1\n2\n3\n", dict(max_rows=1), ["I64"], {"a": ["1"]}),
    ("a,b,c,d,e\nNA,n/a,-,.,\n1,x,yes,2.5,\n", {}, ["I64", "Str", "U8", "F64", "Str"],
     {"a": [None, "1"], "b": [None, "x"], "c": [None, "1"], "d": [None, "2.5"], "e": [None, None]}),
    ("a;b\n1,5;2\n", dict(delimiter=";"), ["Str", "I64"], {"a": ["1,5"], "b": ["2"]}),
    # A byte-order mark starting the file is dropped; one after it is text.
    ("\ufeffa,b\n1,2\n", {}, ["I64", "I64"], {"a": ["1"], "b": ["2"]}),
    ("\ufeff\ufeffa\n1\n", {}, ["I64"], {"\ufeffa": ["1"]}),
    ("a\n9223372036854775807\n", {}, ["I64"], {"a": ["9223372036854775807"]}),
    ("a\n+5\n-0\n007\n", {}, ["I64"], {"a": ["5", "0", "7"]}),
    ("a\ninf\n-Infinity\nNAN\n", {}, ["F64"], {"a": ["inf", "-inf", "NaN"]}),
    ("a\nnan\nNaN\n", {}, ["Str"], {"a": [None, None]}),
    ("a\n 1\n", {}, ["Str"], {"a": [" 1"]}),
    ("a\ntrue\nFALSE\n\n", {}, ["U8"], {"a": ["1", "0", None]}),
    ("a\n1\n0\n", {}, ["I64"], {"a": ["1", "0"]}),
    ("a\n1\nyes\nno\n0\n", {}, ["U8"], {"a": ["1", "1", "0", "0"]}),
    ("a,b\n1,2\n", dict(delimiter=""), ["I64", "I64"], {"a": ["1"], "b": ["2"]}),
    ("a;b\n1;2\n", dict(delimiter=";;"), ["I64", "I64"], {"a": ["1"], "b": ["2"]}),
    ("a,b\n1,2\n", dict(delimiter=None, has_header=None, skip_rows=None, max_rows=None),
     ["I64", "I64"], {"a": ["1"], "b": ["2"]}),
])
def test_reads_shapes_quotes_nulls_and_options(tmp_path, text, kwargs, types, values):
    df = read_csv(put(tmp_path, text, "data.csv"), **kwargs)
    assert df.dtypes() == types and cells(df) == values


def test_float_column_values(tmp_path):
    df = read_csv(put(tmp_path, "a\n9223372036854775807\n9223372036854775808\n1\n2.5\n", "data.csv"))
    assert df.dtypes() == ["F64"]
    assert df.column("a") == [9223372036854775807.0, 9223372036854775808.0, 1.0, 2.5]


def test_inference_window_is_the_first_thousand_cells(tmp_path):
    body = "\n".join(str(i) for i in range(1, 1001))
    df = read_csv(put(tmp_path, "a\n" + body + "\nx\n2.5\n", "data.csv"))
    assert df.dtypes() == ["I64"] and df.column_str("a")[-2:] == ["null", "null"]
    nulls = "\n".join(["NA"] * 1000)
    df = read_csv(put(tmp_path, "a\n" + nulls + "\n5\n", "data.csv"))
    assert df.dtypes() == ["Str"] and df.column_str("a")[-1] == "5"


# --- reading failures ----------------------------------------------------------------------

@pytest.mark.parametrize("text, kwargs, message", [
    ("a,b\n", {}, "empty input: no data to read"),
    ("", {}, "empty input: no data to read"),
    ("\ufeff", {}, "empty input: no data to read"),
    ("a\n1\n", dict(max_rows=0), "empty input: no data to read"),
    ("a\n1\n", dict(skip_rows=5), "empty input: no data to read"),
    ("a\n1\n", dict(skip_rows=2), "empty input: no data to read"),
    # Empty lines before the header are skipped: "1" is the header.
    ("\n1\n", {}, "empty input: no data to read"),
    ("\r\n\r\r\n", {}, "empty input: no data to read"),
    ('a,"b\nc\n1,2\n', {}, "format error: the header row ends inside a quoted name (its closing quote is missing)"),
    ("a,a\n1,2\n", {}, 'frame error: duplicate column name: "a"'),
    # the first column whose name comes again, though b's repeat is met first
    ("a,b,b,a\n1,2,3,4\n", {}, 'frame error: duplicate column name: "a"'),
    # wide headers are checked by hash, not pair by pair (only the last name repeats)
    pytest.param(",".join(f"c{i}" for i in range(100_000)) + ",c99999\n" + "1," * 100_000 + "1\n", {},
                 'frame error: duplicate column name: "c99999"', id="100000-column-header"),
    (b"a,b\n1,\xff\n", {}, "I/O error: stream did not contain valid UTF-8: invalid byte sequence at byte offset 6"),
    # A line that cannot be read is an error even when it is one of the skipped lines.
    (b"\xfe\xff\na\n1\n", dict(skip_rows=1),
     "I/O error: stream did not contain valid UTF-8: invalid byte sequence at byte offset 0"),
    ("a,b\n1,2\n", dict(delimiter="é"),
     "format error: delimiter must be a single ASCII character, got the byte 0xC3"),
])
def test_read_failures(tmp_path, text, kwargs, message):
    with pytest.raises(OSError) as e:
        read_csv(put(tmp_path, text, "data.csv"), **kwargs)
    os_error(e, message)


def cut_in_quotes(row, line):
    return (f"format error: the input ends inside a quoted field of row {row}, which starts on line {line} "
            "(its closing quote is missing)")


# A file cut inside a quoted field: the rest of the input is no field's text.
# pandas refuses the same files ("EOF inside string starting at row N", N
# counting the header as row 0, so the same number as ours with a header).
@pytest.mark.parametrize("text, kwargs, row, line, pandas_row", [
    ('a,b\n1,"abc\n2,x\n', {}, 1, 2, 1),
    ('a,b\n"x\ny",1\n3,4\n5,"abc\n2,x\n', {}, 3, 5, 3),
    ('a,b\r\n1,2\r\n"q""\r\n', {}, 2, 3, 2),
    ('a\n1\n"2\n3\n', dict(max_rows=2), 2, 3, None),
    ('1,"abc\n', dict(has_header=False), 1, 1, None),
    ('junk\n\na,b\n1,"ab', dict(skip_rows=1), 1, 4, None),
    # Many plain lines first, read in runs of whole 8 KiB reads, still counted.
    ("a,b\n" + "1,2\n" * 5000 + '3,"x\n', {}, 5001, 5002, 5001),
])
def test_a_file_cut_inside_a_quoted_field_is_refused_naming_its_row(tmp_path, text, kwargs, row, line, pandas_row):
    path = put(tmp_path, text, "data.csv")
    with pytest.raises(OSError) as e:
        read_csv(path, **kwargs)
    os_error(e, cut_in_quotes(row, line))
    if pandas_row is not None:
        with pytest.raises(pd.errors.ParserError, match=f"EOF inside string starting at row {pandas_row}$"):
            pd.read_csv(path)


@pytest.mark.parametrize("text, kwargs, values", [
    # max_rows stops before the cut: the open field is never split.
    ('a\n1\n2\n"3\n4', dict(max_rows=2), {"a": ["1", "2"]}),
    ('a\n1\n"2\n3"\n"4', dict(max_rows=2), {"a": ["1", "2\n3"]}),
    ('1\n"2', dict(has_header=False, max_rows=1), {"column_0": ["1"]}),
    # Closed at the very end, without a final line break.
    ('a,b\n1,"x\ny"', {}, {"a": ["1"], "b": ["x\ny"]}),
])
def test_rows_before_a_cut_or_a_closed_field_at_the_end_read(tmp_path, text, kwargs, values):
    assert cells(read_csv(put(tmp_path, text, "data.csv"), **kwargs)) == values


def test_every_truncation_of_a_quoted_file_reads_or_is_refused_as_python_csv_says(tmp_path):
    # Python's csv (strict) refuses exactly the cuts that leave a quoted field open.
    rows = [["id", "text", "n"], ["1", "two\nlines", "5"], ["2", 'say "hi", twice', "6"], ["3", "", "7"],
            ["4", "x,y", "8"]]
    buf = pyio.StringIO()
    csv.writer(buf, lineterminator="\n", quoting=csv.QUOTE_NONNUMERIC).writerows(rows)
    text = buf.getvalue()
    refused = 0
    for cut in range(len(text) + 1):
        part = text[:cut]
        path = put(tmp_path, part, "cut.csv")
        try:
            records = [r or [""] for r in csv.reader(pyio.StringIO(part, newline=""), strict=True)]
        except csv.Error as e:
            assert "unexpected end of data" in str(e)
            with pytest.raises(OSError) as info:
                read_csv(path)
            if cut <= text.index("\n"):
                os_error(info, "format error: the header row ends inside a quoted name (its closing quote is missing)")
            else:
                assert str(info.value).startswith("format error: the input ends inside a quoted field of row ")
            refused += 1
            continue
        if len(records) < 2:
            with pytest.raises(OSError):
                read_csv(path)
            continue
        assert_table(read_csv(path), *expected_table(records))
    assert refused > len(text) // 2


NOT_UTF8 = "I/O error: stream did not contain valid UTF-8: "
GZIPPED = NOT_UTF8 + "the file is gzip-compressed (it starts with the gzip magic bytes 1f 8b)"


@pytest.mark.parametrize("data, message", [
    (gzip.compress(b"city,n\nOslo,1\n"), GZIPPED),
    ("city\nZürich\n".encode("latin-1"), NOT_UTF8 + "invalid byte sequence at byte offset 6"),
    ("city\nZürich\n".encode("utf-16"), NOT_UTF8 + "invalid byte sequence at byte offset 0"),
    # The offset counts the dropped byte-order mark, and lines that straddle
    # reads or come after many reads; an incomplete sequence is named by its start.
    (b"\xef\xbb\xbfa\nx\xffy\n", NOT_UTF8 + "invalid byte sequence at byte offset 6"),
    (b"a\n" + b"x" * 20_000 + b"\xc3\n", NOT_UTF8 + "invalid byte sequence at byte offset 20002"),
    (b"a\n" + b"1\n" * 30_000 + b"\xe2\x82", NOT_UTF8 + "invalid byte sequence at byte offset 60002"),
    (b"a\n" + "é\n".encode() * 5_000 + b"\xed\xa0\x80\n", NOT_UTF8 + "invalid byte sequence at byte offset 15002"),
], ids=["gzip", "latin-1", "utf-16", "after-bom", "straddling", "cut-at-end", "surrogate-after-reads"])
def test_text_that_is_not_utf8_names_its_cause(tmp_path, data, message):
    with pytest.raises(OSError) as e:
        read_csv(put(tmp_path, data, "data.csv"))
    os_error(e, message)


def test_a_spreadsheet_export_with_a_byte_order_mark(tmp_path):
    path = put(tmp_path, "\ufeffcity,n\nOslo,1\nRiga,2\n", "export.csv")
    df = read_csv(path)
    assert df.column_names() == list(pd.read_csv(path).columns) == ["city", "n"]
    assert df.column_str("city") == ["Oslo", "Riga"]


def pandas_table(path, **kwargs):
    """pandas' names and cells (None for an empty cell), every cell read as text."""
    peer = pd.read_csv(path, dtype=str, keep_default_na=False, **kwargs)
    return list(peer.columns), {c: [v or None for v in peer[c]] for c in peer.columns}


# Words only, so that the cells compare as texts; "" is a null for both.
@pytest.mark.parametrize("text", [
    "a,b\rx,y\rz,w\r",
    'a,b\r"x\ry","p\r\nq"\rz,"w""\r"\r',
    "a,b\r\nx,y\rz,w\nv,u",
    "\ufeffa,b\rx,\r,y",
    # Blank lines before the header, whatever their breaks.
    "\n\na,b\nx,y\n",
    "\r\n\r\na,b\r\nx,y\r\n",
    "\r\ra,b\rx,y\r",
    # Quoted names span lines as quoted cells do.
    'a,"b\nc","d\r\ne""",f\nx,y,z,w\n',
    '"a\rb",c\rx,y\r',
], ids=["cr", "cr quoted", "mixed", "cr bom", "blank first", "blank first crlf", "blank first cr", "header spans lines",
        "header spans cr"])
def test_line_ends_and_blank_first_lines_read_as_pandas_reads_them(tmp_path, text):
    path = put(tmp_path, text, "data.csv")
    df = read_csv(path)
    names, values = pandas_table(path)
    assert df.column_names() == names
    assert cells(df) == values


def test_blank_lines_after_the_header_are_rows_of_nulls(tmp_path):
    # pandas skips them; here they are kept, as the writer writes a row of one
    # null cell, and no field is dropped.
    path = put(tmp_path, "a,b\r\rx,y\r\r", "data.csv")
    df = read_csv(path)
    assert cells(df) == {"a": [None, "x", None], "b": [None, "y", None]}
    assert pandas_table(path, skip_blank_lines=False)[1] == cells(df)


def test_skipped_rows_count_every_kind_of_line_end(tmp_path):
    df = read_csv(put(tmp_path, "junk\rmore\r\n\na,b\rx,y\r", "data.csv"), skip_rows=2)
    assert df.column_names() == ["a", "b"] and cells(df) == {"a": ["x"], "b": ["y"]}


@pytest.mark.parametrize("brk, field", [
    ("\r\n", "plain"),   # the pair straddles two reads
    ("\r", "plain"),     # a lone carriage return ends the first read
    ("\r\n", "quoted"),  # in a quoted cell, kept as it is
    ("\r", "quoted"),
])
def test_a_carriage_return_at_the_end_of_a_read(tmp_path, brk, field):
    # The reader takes 8 KiB at a time: the carriage return is the read's last byte.
    head = "a,b\n"
    if field == "plain":
        cell = "x" * (8191 - len(head) - 2)
        text = head + cell + ",y" + brk + "z,w" + brk
        want = {"a": [cell, "z"], "b": ["y", "w"]}
    else:
        cell = "x" * (8191 - len(head) - 1)
        text = head + '"' + cell + brk + 'v",y\nz,w\n'
        want = {"a": [cell + brk + "v", "z"], "b": ["y", "w"]}
    assert text.encode().index(b"\r") == 8191
    path = put(tmp_path, text, "data.csv")
    assert cells(read_csv(path)) == want == pandas_table(path)[1]


def test_a_pipe_that_delivers_carriage_returns_one_read_at_a_time(tmp_path):
    # Pieces end on a carriage return, one is nothing else: a CR LF pair split
    # between two reads is still one line end.
    pieces = ["a,b\r", "\n1,2\r", "\r", "\n3,", "4\r", "5,6"]
    fifo = str(tmp_path / "pipe.csv")
    os.mkfifo(fifo)
    feeder = subprocess.Popen([sys.executable, "-c", FEEDER, fifo, json.dumps(pieces)])
    try:
        df = read_csv(fifo)
    finally:
        feeder.wait()
    assert cells(df) == {"a": ["1", None, "3", "5"], "b": ["2", None, "4", "6"]}


FEEDER = r"""
import json, sys, time
with open(sys.argv[1], "wb", buffering=0) as f:
    for piece in json.loads(sys.argv[2]):
        f.write(piece.encode())
        time.sleep(0.05)
"""


def test_read_failures_of_the_file(tmp_path):
    with pytest.raises(OSError) as e:
        read_csv(str(tmp_path / "missing.csv"))
    os_error(e, "I/O error: No such file or directory (os error 2)")
    for skip in (None, 3):
        with pytest.raises(OSError) as e:
            read_csv(str(tmp_path), skip_rows=skip)
        os_error(e, "I/O error: Is a directory (os error 21)")
    with raises(OSError, "I/O error: "):
        read_csv(str(tmp_path / "a\0b"))
    if os.geteuid() != 0:
        p = put(tmp_path, "a\n1\n", "locked.csv")
        os.chmod(p, 0)
        with pytest.raises(OSError) as e:
            read_csv(p)
        os_error(e, "I/O error: Permission denied (os error 13)")


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(path=b"x.csv"), TypeError, "argument 'path': "),
    (dict(path=pathlib.Path("x.csv")), TypeError, "argument 'path': "),
    (dict(delimiter=5), TypeError, "argument 'delimiter': "),
    (dict(has_header=1), TypeError, "argument 'has_header': "),
    (dict(skip_rows="1"), TypeError, "argument 'skip_rows': "),
    (dict(max_rows=1.0), TypeError, "argument 'max_rows': "),
    (dict(skip_rows=-1), OverflowError, None),
    (dict(max_rows=2**64), OverflowError, None),
    (dict(nope=1), TypeError, None),
])
def test_read_argument_errors(tmp_path, kwargs, exc, message):
    kwargs.setdefault("path", put(tmp_path, "a\n1\n", "data.csv"))
    with raises(exc, message) as e:
        read_csv(**kwargs)
    if exc is OverflowError:
        assert "skip_rows" not in str(e.value) and "max_rows" not in str(e.value)
    with pytest.raises(TypeError):
        read_csv()


# --- writing -------------------------------------------------------------------------------

def sample_frame(tmp_path):
    text = 'i,f,s,b,n\n1,1.0,x,yes,\n-2,2.5,"y,z",no,NA\n,0.1,"q""t",true,\n4,,"two\nlines",,\n'
    return read_csv(put(tmp_path, text, "sample.csv"))


def test_writer_layout(tmp_path):
    p = tmp_path / "out.csv"
    write_csv(DataFrame({"a": [1, 2], "b": ["x", "y,z"]}), str(p))
    assert p.read_bytes() == b'a,b\n1,x\n2,"y,z"\n'
    write_csv(sample_frame(tmp_path), str(p))
    assert p.read_bytes() == b'i,f,s,b,n\n1,1,x,1,\n-2,2.5,"y,z",0,\n,0.1,"q""t",1,\n4,,"two\nlines",,\n'
    write_csv(DataFrame({"a": ["p,q", "r"]}), str(p), delimiter=";", write_header=False)
    assert p.read_bytes() == b"p,q\nr\n"
    write_csv(DataFrame({"a": [1e21, 0.5, float("nan"), float("-inf")]}), str(p))
    assert p.read_bytes() == b"a\n1000000000000000000000\n0.5\nNaN\n-inf\n"
    write_csv(DataFrame(), str(p))
    assert p.read_bytes() == b"\n"
    write_csv(DataFrame({"a": []}), str(p), write_header=False)
    assert p.read_bytes() == b""


@pytest.mark.parametrize("kwargs", [
    dict(delimiter=",", write_header=True), dict(delimiter=","), dict(write_header=True),
    dict(delimiter="", write_header=None), dict(delimiter=",,")])
def test_write_without_options_gives_the_same_bytes(tmp_path, kwargs):
    df = sample_frame(tmp_path)
    plain, opts = tmp_path / "plain.csv", tmp_path / "opts.csv"
    write_csv(df, str(plain))
    write_csv(df, str(opts), **kwargs)
    assert plain.read_bytes() == opts.read_bytes()
    big = read_csv(put(tmp_path, "v\n" + "\n".join(str(i * 0.5) for i in range(20000)) + "\n", "data.csv"))
    write_csv(big, str(plain))
    write_csv(big, str(opts), **kwargs)
    assert plain.read_bytes() == opts.read_bytes() and len(plain.read_bytes()) > 8192


@pytest.mark.parametrize("kwargs", [{}, dict(delimiter=";"), dict(delimiter="\t", write_header=True)])
def test_round_trip(tmp_path, kwargs):
    rng = random.Random(11)
    kinds = ["int", "float", "mixed", "bool"]
    rows = [["i", "f", "m", "b"]] + random_records(rng, 400, 4, kinds)
    buf = pyio.StringIO()
    csv.writer(buf, lineterminator="\n").writerows(rows)
    first = read_csv(put(tmp_path, buf.getvalue(), "data.csv"))
    out = str(tmp_path / "again.csv")
    write_csv(first, out, **kwargs)
    second = read_csv(out, delimiter=kwargs.get("delimiter"))
    assert second.column_names() == first.column_names()
    # Booleans come back as the integers they are written as.
    assert second.dtypes() == [("I64" if t == "U8" else t) for t in first.dtypes()]
    assert cells(second) == cells(first)
    # pandas reads the written file to the same values.
    peer = pd.read_csv(out, sep=kwargs.get("delimiter", ","), keep_default_na=False, na_values=[""])
    got = second.column("f")
    nulls = null_positions(second, "f")
    assert [None if i in nulls else v for i, v in enumerate(got)] == \
        [None if math.isnan(v) else v for v in peer["f"]]


# Names and texts the writer must quote, or must not lose: line breaks of each
# kind, quotes, delimiters, blanks at either end, the empty name, non-ASCII.
AWKWARD_NAMES = ["two\nlines", "crlf\r\nname", "cr\rname", 'q"uote', 'q"\nboth', "a,b", "semi;colon", "tab\there",
                 " lead", "trail ", "", "ünï €", "\n", '"']
AWKWARD_VALUES = ["x\ny", "x\r\ny", "x\ry", 'say "hi"', 'q"\n', "a,b", "p;q", "t\tu", " lead", "trail ", "ünï €",
                  "\n", "\r\n", '"', ",", "#"]


def round_trip(tmp_path, df, **kwargs):
    path = str(tmp_path / "rt.csv")
    write_csv(df, path, **kwargs)
    return read_csv(path, delimiter=kwargs.get("delimiter")), path


@pytest.mark.parametrize("kwargs", [{}, dict(delimiter=";"), dict(delimiter="\t")], ids=["comma", "semicolon", "tab"])
@pytest.mark.parametrize("name", AWKWARD_NAMES)
def test_every_name_and_text_the_writer_writes_reads_back(tmp_path, name, kwargs):
    # The name alone (a header of one field), and among others.
    rng = random.Random(name)
    for names in ([name], ["first", name, "last"]):
        df = DataFrame({n: rng.sample(AWKWARD_VALUES, len(AWKWARD_VALUES)) for n in names})
        back, _ = round_trip(tmp_path, df, **kwargs)
        assert back.column_names() == names
        assert cells(back) == cells(df)


def test_a_table_of_one_column_with_nulls_reads_back_here_and_in_pandas(tmp_path):
    for name, header in (("a", "a"), ("", '""')):
        df = read_csv(put(tmp_path, header + "\nx\nNA\ny\nNA\n", "data.csv"))
        back, path = round_trip(tmp_path, df)
        assert back.column_names() == [name] and cells(back) == {name: ["x", None, "y", None]}
        # No empty line that other readers would skip.
        assert pandas_table(path)[1] == {name or "Unnamed: 0": ["x", None, "y", None]}


def test_writer_file_mode_and_truncation(tmp_path):
    df = DataFrame({"a": [1]})
    old = os.umask(0o022)
    try:
        for kwargs in ({}, dict(delimiter=",")):
            p = tmp_path / f"m{len(kwargs)}.csv"
            write_csv(df, str(p), **kwargs)
            assert stat.S_IMODE(p.stat().st_mode) == 0o644
            p.write_bytes(b"x" * 100000)
            write_csv(df, str(p), **kwargs)
            assert p.read_bytes() == b"a\n1\n"
    finally:
        os.umask(old)


@pytest.mark.parametrize("kwargs, prefix", [({}, ""), (dict(delimiter=","), "I/O error: "),
                                            (dict(write_header=False), "I/O error: ")])
def test_write_failures_of_the_file(tmp_path, kwargs, prefix):
    df = DataFrame({"a": [1]})
    with pytest.raises(OSError) as e:
        write_csv(df, str(tmp_path / "no" / "x.csv"), **kwargs)
    os_error(e, prefix + "No such file or directory (os error 2)")
    with pytest.raises(OSError) as e:
        write_csv(df, str(tmp_path), **kwargs)
    os_error(e, prefix + "Is a directory (os error 21)")
    with raises(OSError, prefix):
        write_csv(df, str(tmp_path / "a\0b"), **kwargs)
    assert not (tmp_path / "a").exists()


def test_write_refuses_arguments_before_touching_the_file(tmp_path):
    p = tmp_path / "keep.csv"
    p.write_bytes(b"precious\n")
    df = DataFrame({"a": [1]})
    with pytest.raises(OSError) as e:
        write_csv(df, str(p), delimiter="é")
    os_error(e, "format error: delimiter must be a single ASCII character, got the byte 0xC3")
    for kwargs, exc, name in [(dict(df={"a": [1]}), TypeError, "df"), (dict(path=b"x"), TypeError, "path"),
                              (dict(delimiter=1), TypeError, "delimiter"),
                              (dict(write_header=0), TypeError, "write_header")]:
        args = dict(df=df, path=str(p))
        args.update(kwargs)
        with raises(exc, f"argument '{name}': "):
            write_csv(**args)
    assert p.read_bytes() == b"precious\n"
    with pytest.raises(TypeError):
        write_csv(df)
