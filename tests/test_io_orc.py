"""read_orc and write_orc: our files read by pyarrow.orc, pyarrow's version-0.11 files
read here with the same values and nulls, its default files refused by encoding, the
PostScript's bytes, hostile files as one table, and the failures of the file itself."""
import struct
import zlib

import numpy as np
import pyarrow as pa
import pyarrow.orc as po
import pytest

from conftest import raises
from dizidoda import _native

read_orc = _native.io.read_orc
write_orc = _native.io.write_orc
read_csv = _native.io.read_csv
DataFrame = _native.DataFrame

CONVERT = {"I64": int, "I32": int, "U8": int, "F64": float, "F32": float, "Str": str}


def values(df, name):
    """The column's values with None at the null rows (test texts never hold 'null');
    floats exactly as stored, the others from their texts."""
    convert = CONVERT[df.dtypes()[df.column_names().index(name)]]
    exact = df[name] if convert is float else df.column_str(name)
    return [None if s == "null" else convert(v) for v, s in zip(exact, df.column_str(name))]


def table(df):
    return {n: values(df, n) for n in df.column_names()}


def csv_frame(tmp_path, rows):
    """A table with nulls: i (I64), f (F64), s (Str), b (U8), read from CSV text."""
    p = tmp_path / "in.csv"
    p.write_text("i,f,s,b\n" + "".join(f"{r}\n" for r in rows))
    return read_csv(str(p))


def mixed_rows(n):
    words = ["alpha", "", "é€😀", "beta"]
    return [",".join(["" if k % 7 == 3 else str(k * (-1) ** k * 1000003),
                      "" if k % 5 == 1 else repr(k / 3),
                      "NA" if k % 6 == 2 else words[k % 4] + str(k % 13),
                      "" if k % 11 == 4 else ("true" if k % 2 else "false")]) for k in range(n)]


# ---- our files, read by pyarrow and by us ----

@pytest.mark.parametrize("n, stripes", [(0, [0]), (5, [5]), (25000, [10000, 10000, 5000])])
def test_written_file_reads_in_pyarrow_with_nulls_and_stripes(tmp_path, n, stripes):
    df = csv_frame(tmp_path, mixed_rows(n)) if n else DataFrame({"f": [], "s": []})
    p = str(tmp_path / "out.orc")
    write_orc(df, p)
    f = po.ORCFile(p)
    assert [f.read_stripe(i).num_rows for i in range(f.nstripes)] == stripes
    got = f.read().to_pydict()
    assert got == table(df)
    if n:
        assert [str(t) for t in f.schema.types] == ["int64", "double", "string", "int32"]
    back = read_orc(p)
    assert back.dtypes() == (["I64", "F64", "Str", "I32"] if n else ["F64", "F64"])
    assert table(back) == table(df)


def test_table_without_columns_is_one_empty_stripe(tmp_path):
    p = str(tmp_path / "out.orc")
    write_orc(DataFrame({}), p)
    f = po.ORCFile(p)
    assert f.nstripes == 1 and f.nrows == 0 and f.schema.names == []
    assert read_orc(p).shape() == (0, 0)


def test_postscript_bytes_and_null_free_streams(tmp_path):
    p = tmp_path / "out.orc"
    write_orc(DataFrame({"a": [1.5, 2.5, -1.0], "b": ["x", "yy", ""]}), str(p))
    b = p.read_bytes()
    ps_len = b[-1]
    ps = b[-1 - ps_len:-1]
    # footer length field, then compression None, block size 262144, version 0.12, magic
    assert ps[0] == 0x08 and ps.endswith(bytes([0x10, 0x00, 0x18, 0x80, 0x80, 0x10, 0x20, 0x00, 0x20, 0x0C,
                                                0x3A, 0x03]) + b"ORC")
    # data of a (24 bytes), then b's bytes "xyy" and its lengths 1, 2, 0 as a literal
    assert b[3:27] == struct.pack("<3d", 1.5, 2.5, -1.0) and b[27:30] == b"xyy" and b[30:34] == b"\xfd\x01\x02\x00"


def test_round_trip_of_pyarrow_types_through_our_writer(tmp_path):
    src = pa.table({"i8": pa.array([1, -128, None], pa.int8()), "i32": pa.array([2**31 - 1, None, -5], pa.int32()),
                    "f32": pa.array([0.1, None, -2.5], pa.float32()), "flag": pa.array([True, None, False])})
    p1, p2 = str(tmp_path / "a.orc"), str(tmp_path / "b.orc")
    po.write_table(src, p1, file_version="0.11")
    ours = read_orc(p1)
    assert ours.dtypes() == ["I32", "I32", "F32", "U8"]
    write_orc(ours, p2)
    got = po.read_table(p2)
    assert [str(t) for t in got.schema.types] == ["int32", "int32", "float", "int32"]
    assert got.column("f32").to_pylist() == src.column("f32").to_pylist()
    assert got.column("flag").to_pylist() == [1, None, 0]
    assert got.column("i8").to_pylist() == [1, -128, None]


# ---- pyarrow's files, read by us ----

def pyarrow_table(n):
    rng = np.random.default_rng(n)
    def nulls(a, every):
        return [None if k % every == 0 else v for k, v in enumerate(a)]
    return pa.table({
        "b": pa.array(nulls((rng.random(n) < 0.5).tolist(), 9), pa.bool_()),
        "i8": pa.array(nulls(rng.integers(-128, 128, n).tolist(), 4), pa.int8()),
        "i16": pa.array(rng.integers(-2**15, 2**15, n).tolist(), pa.int16()),
        "i32": pa.array(nulls(rng.integers(-2**31, 2**31, n).tolist(), 5), pa.int32()),
        "i64": pa.array(nulls((np.arange(n) * 3 - 7).tolist(), 10), pa.int64()),
        "big": pa.array(rng.integers(-2**63, 2**63 - 1, n, dtype=np.int64).tolist(), pa.int64()),
        "f32": pa.array(nulls(rng.standard_normal(n).astype(np.float32).tolist(), 6), pa.float32()),
        "f64": pa.array(nulls(rng.standard_normal(n).tolist(), 7), pa.float64()),
        "dict": pa.array(nulls([["red", "green", "blü"][k % 3] for k in range(n)], 8), pa.string()),
        "text": pa.array(nulls([f"row {k} {'x' * (k % 17)}" for k in range(n)], 3), pa.string()),
    })


@pytest.mark.parametrize("compression", ["uncompressed", "zlib"])
@pytest.mark.parametrize("n", [1, 20000])
def test_reads_pyarrow_version_0_11_files(tmp_path, compression, n):
    src = pyarrow_table(n)
    p = str(tmp_path / "p.orc")
    po.write_table(src, p, file_version="0.11", compression=compression, dictionary_key_size_threshold=1,
                   stripe_size=64 * 1024, compression_block_size=64 * 1024)
    f = po.ORCFile(p)
    assert n == 1 or f.nstripes > 1
    df = read_orc(p)
    assert df.dtypes() == ["U8", "I32", "I32", "I32", "I64", "I64", "F32", "F64", "Str", "Str"]
    got = table(df)
    expected = src.to_pydict()
    expected["b"] = [None if v is None else int(v) for v in expected["b"]]
    # singles shown at their own precision compare as singles
    got["f32"], expected["f32"] = ([None if v is None else np.float32(v) for v in c] for c in (got["f32"], expected["f32"]))
    for name in src.column_names:
        assert got[name] == expected[name], name


@pytest.mark.parametrize("column, kind", [(pa.array([1, 2], pa.int64()), "DIRECT_V2"),
                                          (pa.array(["a", "a", "a"]), "DICTIONARY_V2")])
def test_default_pyarrow_files_name_their_integer_encoding(tmp_path, column, kind):
    p = str(tmp_path / "p.orc")
    po.write_table(pa.table({"c": column}), p, dictionary_key_size_threshold=1)
    with raises(OSError, "format error: error decoding column 0 (type_id=1): format error: "
                         f"unsupported ORC column encoding: {kind}", whole=True):
        read_orc(p)


# ---- files built from the messages ----

def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(number, value):
    """A varint field for an int, a length-delimited one for bytes."""
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    return varint(number << 3 | 2) + varint(len(value)) + value


def message(*fields):
    return b"".join(field(n, v) for n, v in fields)


INT, LONG, DOUBLE, STRING, TIMESTAMP, LIST, STRUCT = 3, 4, 6, 7, 9, 10, 12
PRESENT, DATA, LENGTH, DICT_DATA, SECONDARY = 0, 1, 2, 3, 5


def orc_file(kinds, rows, streams, encodings=None, compression=0, block=262144, chunk=lambda b: b,
             stripe=None, footer_length=None, magic=b"ORC", names=None, repeat=1, root=STRUCT, extra=None,
             tail=b""):
    """One stripe of `rows` rows holding `streams` (kind, column, bytes[, declared length])
    for columns of `kinds` under a root of kind `root`, listed `repeat` times in the footer.
    `magic` goes in field 7 of the PostScript (None: not there); `extra` maps "stripe",
    "stripe footer", "footer" and "postscript" to further fields of those messages;
    `tail` comes between the stripe and the footer."""
    extra = extra or {}
    names = [f"c{i}" for i in range(len(kinds))] if names is None else names
    types = [message((1, root), *[(2, i + 1) for i in range(len(kinds))], *[(3, n.encode()) for n in names])]
    types += [message((1, k)) for k in kinds]
    data = b"".join(s[2] for s in streams)
    encodings = encodings or [(0, 0)] * (len(kinds) + 1)
    sf = chunk(message(*[(1, message((1, s[0]), (2, s[1]), (3, s[3] if len(s) > 3 else len(s[2]))))
                         for s in streams],
                       *[(2, message((1, k), (2, d))) for k, d in encodings], *extra.get("stripe footer", ())))
    body = b"ORC" + data + sf + tail
    info = stripe or dict(offset=3, data=len(data), footer=len(sf), rows=rows)
    entry = message((1, info["offset"]), (3, info["data"]), (4, info["footer"]), (5, info["rows"]),
                    *extra.get("stripe", ()))
    footer = chunk(message((1, 3), *[(3, entry)] * repeat, *[(4, t) for t in types], (6, rows * repeat),
                           *extra.get("footer", ())))
    ps = message((1, footer_length if footer_length is not None else len(footer)), (2, compression), (3, block),
                 *([(7, magic)] if magic is not None else []), *extra.get("postscript", ()))
    return body + footer + ps + bytes([len(ps)])


def stored_chunk(b):
    return struct.pack("<I", len(b) * 2 + 1)[:3] + b


def deflated_chunk(b):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    d = c.compress(b) + c.flush()
    return struct.pack("<I", len(d) * 2)[:3] + d


def doubles(*v):
    return struct.pack(f"<{len(v)}d", *v)


def test_built_file_reads_with_dictionary_strings_and_zlib_chunks(tmp_path):
    kinds = [DOUBLE, STRING]
    streams = [(DATA, 1, deflated_chunk(doubles(1.0, 2.0, 3.0))),
               (DICT_DATA, 2, stored_chunk(b"abxyz")), (LENGTH, 2, deflated_chunk(b"\xfe\x02\x03")),
               (DATA, 2, stored_chunk(b"\xfd\x00\x01\x00"))]
    p = tmp_path / "b.orc"
    p.write_bytes(orc_file(kinds, 3, streams, [(0, 0), (0, 0), (1, 2)], compression=1, chunk=stored_chunk))
    df = read_orc(str(p))
    assert table(df) == {"c0": [1.0, 2.0, 3.0], "c1": ["ab", "xyz", "ab"]}
    assert po.read_table(str(p)).to_pydict() == table(df)


def test_children_without_field_names_are_numbered_and_streams_may_be_missing(tmp_path):
    p = tmp_path / "b.orc"
    p.write_bytes(orc_file([DOUBLE, DOUBLE, STRING], 0, [], names=["x"]))
    df = read_orc(str(p))
    assert df.column_names() == ["x", "col_1", "col_2"] and df.dtypes() == ["F64", "F64", "Str"] and df.nrows() == 0


# Twelve values 0, 1, ..., 11 as one integer run.
TWELVE = b"\x09\x01\x00"


@pytest.mark.parametrize("root, kinds, streams, name", [
    (TIMESTAMP, [], [(DATA, 0, TWELVE), (SECONDARY, 0, b"\x09\x00\x00")], "Timestamp"),
    (INT, [], [(DATA, 0, TWELVE)], "Int"),
    (STRING, [], [(DATA, 0, b"ab" * 12), (LENGTH, 0, b"\x09\x00\x02")], "String"),
    (LIST, [LONG], [(LENGTH, 0, b"\x09\x00\x01"), (DATA, 1, TWELVE)], "List"),
])
def test_root_that_is_not_a_struct_is_refused_by_kind(tmp_path, root, kinds, streams, name):
    p = tmp_path / "r.orc"
    p.write_bytes(orc_file(kinds, 12, streams, root=root, names=[]))
    with raises(OSError, f"format error: unsupported ORC root type: {name} (only a struct root is read as a table)",
                whole=True):
        read_orc(str(p))


HUGE = 2**64 - 1


@pytest.mark.parametrize("data, text", [
    (b"ORC", "ORC file too small"),
    (b"ORX\x00\x01", "invalid ORC magic bytes (expected 'ORC')"),
    (b"ORC\x00\x00", "ORC file too small for PostScript"),
    (orc_file([DOUBLE], 1, [(DATA, 1, doubles(1.0))], magic=b"ORK"), "PostScript magic mismatch: expected 'ORC', got 'ORK'"),
    (orc_file([DOUBLE], 1, [(DATA, 1, doubles(1.0))], footer_length=10**6), "footer exceeds file bounds"),
    (orc_file([DOUBLE], 1, [(DATA, 1, doubles(1.0))], stripe=dict(offset=HUGE - 4, data=8, footer=4, rows=1)),
     "stripe extends beyond file bounds"),
    (orc_file([DOUBLE], 2, [(DATA, 1, doubles(1.0))]),
     "error decoding column 0 (type_id=1): format error: double data truncated"),
    (orc_file([DOUBLE], 2**62, [(DATA, 1, doubles(1.0))]),
     "error decoding column 0 (type_id=1): format error: double data truncated"),
    (orc_file([STRING], 10, [(DATA, 1, b"abc"), (LENGTH, 1, b"\x00\x01\x01")]),
     "error decoding column 0 (type_id=1): format error: column has 3 values, expected 10"),
    (orc_file([DOUBLE], 4, [(PRESENT, 1, b"\xff\xf0"), (DATA, 1, doubles(1.0))]),
     "error decoding column 0 (type_id=1): format error: double data truncated"),
    (orc_file([STRING], 3, [(PRESENT, 1, b"\xff\xe0"), (DATA, 1, b"a"), (LENGTH, 1, b"\xff\x01")]),
     "error decoding column 0 (type_id=1): format error: column has 1 values, expected 3"),
    (orc_file([STRING], 9, [(PRESENT, 1, b"\xff\xe0"), (DATA, 1, b"a"), (LENGTH, 1, b"\xff\x01")]),
     "error decoding column 0 (type_id=1): format error: column has 8 values, expected 9"),
    (orc_file([STRING], 1, [(DICT_DATA, 1, b"a"), (LENGTH, 1, b"\xff\x01"), (DATA, 1, b"\xff\x01")],
              [(0, 0), (1, 1)]),
     "error decoding column 0 (type_id=1): format error: dictionary index 1 out of range (dict size 1)"),
    (orc_file([STRING], 1, [(DATA, 1, b"a"), (LENGTH, 1, b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")]),
     "error decoding column 0 (type_id=1): format error: string dictionary: unexpected end of data"),
    (orc_file([DOUBLE], 1, [(LENGTH, 1, b"x" * 8, HUGE), (DATA, 1, doubles(1.0))]),
     "error decoding column 0 (type_id=1): format error: stream (1, Data) exceeds stripe data bounds"),
    (orc_file([DOUBLE], 1, [(DATA, 1, deflated_chunk(bytes(10**6)))], compression=1, block=65536,
              chunk=stored_chunk),
     "error decoding column 0 (type_id=1): format error: zlib decompression failed: chunk inflates beyond the "
     "compression block size of 65536 bytes"),
    (orc_file([DOUBLE], 1, [(DATA, 1, b"\x10\x00\x00" + b"x" * 3)], compression=1, chunk=stored_chunk),
     "error decoding column 0 (type_id=1): format error: zlib: block exceeds available data"),
    (orc_file([DOUBLE], 1, [(DATA, 1, doubles(1.0))], compression=2), "unsupported compression: Snappy"),
    (orc_file([DOUBLE], 1, [(DATA, 1, doubles(1.0))], repeat=2), "stripe overlaps the previous stripe"),
    (orc_file([TIMESTAMP], 1, [(DATA, 1, b"\x00")]),
     "error decoding column 0 (type_id=1): format error: unsupported ORC type kind: Timestamp"),
])
def test_hostile_files_fail_cleanly(tmp_path, data, text):
    p = tmp_path / "h.orc"
    p.write_bytes(data)
    with raises(OSError, "format error: " + text, whole=True):
        read_orc(str(p))


# ---- the PostScript of the published layout, and encrypted columns ----

ENCRYPTED_DATA, STRIPE_STATISTICS = 10, 100
# What writers of the published layout put in a PostScript: the version 0.12, the
# writer version (9: column encryption known), the length of the statistics of
# encrypted columns in field 7 and the magic in field 8000.
def postscript(statistics_length, magic=b"ORC"):
    return [(4, 0), (4, 12), (6, 9), (7, statistics_length), (8000, magic)]


@pytest.mark.parametrize("magic, error", [(b"ORC", None), (b"ORK", "PostScript magic mismatch: expected 'ORC', got 'ORK'")])
def test_the_magic_is_field_8000_and_field_7_a_number(tmp_path, magic, error):
    p = tmp_path / "ps.orc"
    p.write_bytes(orc_file([DOUBLE], 2, [(DATA, 1, doubles(1.0, 2.0))], magic=None,
                           extra={"postscript": postscript(0, magic)}))
    if error is None:
        assert table(read_orc(str(p))) == {"c0": [1.0, 2.0]} == po.read_table(str(p)).to_pydict()
    else:
        with raises(OSError, "format error: " + error, whole=True):
            read_orc(str(p))


# Column c1 encrypted under the key "pii": its masked stand-in (nulls) among the
# unencrypted streams; its own data, encrypted, after them, the space it takes named
# by a virtual stream and its streams listed in the stripe footer's variant; the
# stripe's key; the file's statistics of c1, encrypted, before the footer, and the
# footer's description of the key and the variant.
SECRET, SECRET_STATISTICS = bytes(range(16)), bytes(range(200))
ENCRYPTED_STREAMS = [(DATA, 1, doubles(1.0, 2.0)), (PRESENT, 2, b"\xff\x00"), (ENCRYPTED_DATA, 2, SECRET)]
ENCRYPTION = {
    "stripe footer": [(4, message((1, message((1, DATA), (2, 2), (3, len(SECRET)))), (2, message((1, 0)))))],
    "stripe": [(6, 1), (7, bytes(32))],
    "footer": [(10, message((2, message((1, b"pii"), (2, 0), (3, 1))),
                            (3, message((1, 2), (2, 0), (3, bytes(32)),
                                        (4, message((1, STRIPE_STATISTICS), (2, 2), (3, len(SECRET_STATISTICS)))),
                                        (5, bytes(8)))),
                            (4, 1)))],
}


@pytest.mark.parametrize("where, compression", [
    ("postscript and footer", 0),
    ("postscript and footer", 1),
    ("footer", 0),  # no statistics of encrypted columns
    ("postscript", 2),  # a footer compressed as it cannot be read here
])
def test_encrypted_files_are_refused_as_such(tmp_path, where, compression):
    extra = dict(ENCRYPTION) if "footer" in where else {k: v for k, v in ENCRYPTION.items() if k != "footer"}
    extra["postscript"] = postscript(len(SECRET_STATISTICS) if "postscript" in where else 0)
    p = tmp_path / "encrypted.orc"
    p.write_bytes(orc_file([DOUBLE, DOUBLE], 2, ENCRYPTED_STREAMS, compression=compression, magic=None, extra=extra,
                           chunk=stored_chunk if compression == 1 else lambda b: b,
                           tail=SECRET_STATISTICS if "postscript" in where else b""))
    with raises(OSError, "format error: encrypted ORC files are not supported", whole=True):
        read_orc(str(p))


# ---- the calls themselves ----

def test_missing_file_and_directory_carry_the_io_prefix(tmp_path):
    with raises(OSError, "I/O error: No such file or directory (os error 2)", whole=True):
        read_orc(str(tmp_path / "missing.orc"))
    with raises(OSError, "I/O error: No such file or directory (os error 2)", whole=True):
        write_orc(DataFrame({"a": [1.0]}), str(tmp_path / "no" / "out.orc"))


@pytest.mark.parametrize("call, args", [(read_orc, (b"a.orc",)), (write_orc, ({"a": [1.0]}, "a.orc")),
                                        (write_orc, (DataFrame({"a": [1.0]}), 5))])
def test_argument_types(call, args):
    with raises(TypeError, "argument '"):
        call(*args)
