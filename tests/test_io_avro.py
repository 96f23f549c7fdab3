"""read_avro and write_avro: our files read by fastavro and fastavro's files read by
us, the writer's exact bytes and sync markers, the schema scanner through schema
texts, hostile files as one table, and the failures of the file itself."""
import io
import json
import os
import struct
import subprocess

import pytest

from conftest import raises
from dizidoda import _native
from helpers import avro_bytes, os_error, put, require, zz

fastavro = require("fastavro")

read_avro = _native.io.read_avro
write_avro = _native.io.write_avro
DataFrame = _native.DataFrame

CONVERT = {"I64": int, "U8": int, "F64": float, "Str": str}
MARKER = bytes(range(16))


def container(schema, blocks=(), codec=None, marker=MARKER, meta=None):
    """A container file: the schema (a dict or a raw text), then each block
    (row count, encoded rows) with its marker. `meta` replaces the whole
    metadata encoding when given."""
    text = schema if isinstance(schema, (str, bytes)) else json.dumps(schema)
    text = text.encode() if isinstance(text, str) else text
    if meta is None:
        entries = [(b"avro.schema", text)] + ([(b"avro.codec", codec.encode())] if codec else [])
        meta = zz(len(entries)) + b"".join(avro_bytes(k) + avro_bytes(v) for k, v in entries) + zz(0)
    out = b"Obj\x01" + meta + marker
    for count, rows in blocks:
        out += zz(count) + zz(len(rows)) + rows + marker
    return out


def record(*fields):
    return {"type": "record", "name": "r", "fields": [{"name": n, "type": t} for n, t in fields]}


def table(df):
    """Column name -> (dtype, values with None for nulls); test texts never hold 'null'."""
    return {n: (t, [None if v == "null" else CONVERT[t](v) for v in df.column_str(n)])
            for n, t in zip(df.column_names(), df.dtypes())}


def fastavro_file(tmp_path, schema, records, **kwargs):
    buf = io.BytesIO()
    fastavro.writer(buf, fastavro.parse_schema(schema), records, **kwargs)
    return put(tmp_path, buf.getvalue(), "data.avro")


def records_of(path):
    with open(path, "rb") as f:
        return list(fastavro.reader(f))


# ---- fastavro writes, we read ----

EVERY_PRIMITIVE = record(("n", "null"), ("b", "boolean"), ("i", "int"), ("l", "long"), ("f", "float"),
                         ("d", "double"), ("s", "string"), ("y", "bytes"))


def every_primitive_rows(k):
    return [{"n": None, "b": i % 3 == 0, "i": -2**31 + i * 997, "l": (-1)**i * 2**62 // (i + 1), "f": 0.1 * i,
             "d": 1e300 / (i + 1) - 1e-300, "s": "é€😀"[: i % 4] + str(i), "y": bytes([i % 256, 65])} for i in range(k)]


@pytest.mark.parametrize("sync_interval", [16, 64000])
def test_reads_every_primitive_over_one_block_or_several(tmp_path, sync_interval):
    rows = every_primitive_rows(300)
    path = fastavro_file(tmp_path, EVERY_PRIMITIVE, rows, sync_interval=sync_interval)
    got = read_avro(path)
    assert got.dtypes() == ["I64", "U8", "I64", "I64", "F64", "F64", "Str", "Str"]
    t = table(got)
    expected = records_of(path)
    assert t["n"][1] == [None] * len(rows)
    assert t["b"][1] == [int(r["b"]) for r in expected]
    for name in "ild":
        assert t[name][1] == [r[name] for r in expected]
    # Singles widen exactly: fastavro gives the same widened double.
    assert t["f"][1] == [r["f"] for r in expected]
    assert t["s"][1] == [r["s"] for r in expected]
    assert t["y"][1] == [r["y"].decode("utf-8", "replace") for r in expected]


@pytest.mark.parametrize("null_first", [True, False])
def test_reads_unions_with_null_in_either_branch_order(tmp_path, null_first):
    def u(t):
        return ["null", t] if null_first else [t, "null"]
    schema = record(("l", u("long")), ("d", u("double")), ("s", u("string")), ("b", u("boolean")))
    rows = [{"l": None if i % 3 == 0 else i * 7, "d": None if i % 4 == 1 else i / 8,
             "s": None if i % 5 == 2 else f"s{i}", "b": None if i % 2 else i % 4 == 0} for i in range(50)]
    got = table(read_avro(fastavro_file(tmp_path, schema, rows, sync_interval=40)))
    assert got["l"] == ("I64", [r["l"] for r in rows])
    assert got["d"] == ("F64", [r["d"] for r in rows])
    assert got["s"] == ("Str", [r["s"] for r in rows])
    assert got["b"] == ("U8", [None if r["b"] is None else int(r["b"]) for r in rows])


# Type forms other writers use for the primitive types: the object form (Java
# writers add "avro.java.string" to their strings), and logical types this
# reader does not know, which Avro readers read as their underlying type.
@pytest.mark.parametrize("field_type, values, dtype", [
    ({"type": "long"}, [1, -2**63, 2**63 - 1], "I64"),
    ({"type": "string", "avro.java.string": "String"}, ["a", "", "é€"], "Str"),
    ({"type": "long", "logicalType": "no-such"}, [5, -7, 0], "I64"),
    ({"type": "double", "doc": "a, b", "logicalType": "x-unit"}, [0.1, -2.5e300, 5e-324], "F64"),
    ({"type": "boolean", "aliases": ["flag"]}, [True, False, True], "U8"),
    # A logical type on a type it is not defined for is none (fastavro reads the string).
    ({"type": "string", "logicalType": "timestamp-millis"}, ["2020", "x", ""], "Str"),
    (["null", {"type": "int", "logicalType": "no-such"}], [None, 3, -4], "I64"),
    ([{"type": "string", "avro.java.string": "String"}, "null"], ["x", None, "y"], "Str"),
])
def test_primitive_types_in_object_form_and_unknown_logical_types(tmp_path, field_type, values, dtype):
    schema = record(("a", field_type))
    rows = io.BytesIO()
    for v in values:
        fastavro.schemaless_writer(rows, fastavro.parse_schema(schema), {"a": v})
    # The schema text stands in the file exactly as given; fastavro reads it back too.
    path = put(tmp_path, container(schema, [(len(values), rows.getvalue())]), "data.avro")
    with open(path, "rb") as f:
        assert json.loads(fastavro.reader(f).metadata["avro.schema"]) == schema
    assert [r["a"] for r in records_of(path)] == values
    assert table(read_avro(path)) == {"a": (dtype, [None if v is None else CONVERT[dtype](v) for v in values])}


@pytest.mark.parametrize("field_type", [
    {"type": "long", "logicalType": "timestamp-millis"},
    {"type": "int", "logicalType": "date"},
    {"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 2},
    {"type": "string", "logicalType": "uuid"},
    {"type": "record", "name": "inner", "fields": []},
    {"type": "MyEnum"},
    {"logicalType": "no-such"},
])
def test_logical_types_and_other_objects_stay_refused(tmp_path, field_type):
    text = json.dumps(record(("a", field_type)), separators=(",", ":"))
    with raises(OSError) as e:
        read_avro(put(tmp_path, container(text), "data.avro"))
    os_error(e, "format error: unsupported Avro type expression: " + json.dumps(field_type, separators=(",", ":")))


def test_deflate_files_give_the_codec_error(tmp_path):
    path = fastavro_file(tmp_path, record(("a", "long")), [{"a": 1}], codec="deflate")
    with raises(OSError) as e:
        read_avro(path)
    os_error(e, "format error: unsupported Avro codec: deflate (only 'null' is supported)")


# ---- we write, fastavro reads ----

def test_fastavro_reads_our_files(tmp_path):
    df = DataFrame({"s": ["a", "", "é€😀", 'q"\\']})
    df.add_int_column("i", [0, -1, 2**63 - 1, -2**63])
    df.add_column("f", [0.5, -0.0, float("inf"), 1e-310])
    path = str(tmp_path / "ours.avro")
    write_avro(df, path)
    assert records_of(path) == [{"s": s, "i": i, "f": f} for s, i, f in
                                zip(["a", "", "é€😀", 'q"\\'], [0, -1, 2**63 - 1, -2**63],
                                    [0.5, -0.0, float("inf"), 1e-310])]
    assert table(read_avro(path)) == table(df)


def test_nulls_survive_writing_as_unions_with_null_first(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("i,f,s,b\n1,2.5,x,true\nNA,,NA,\n3,NaN,z,false\n")
    df = _native.io.read_csv(str(src))
    assert df.dtypes() == ["I64", "F64", "Str", "U8"]
    path = str(tmp_path / "nulls.avro")
    write_avro(df, path)
    with open(path, "rb") as f:
        r = fastavro.reader(f)
        assert [fl["type"] for fl in r.writer_schema["fields"]] == [["null", t] for t in
                                                                   ("long", "double", "string", "boolean")]
        rows = list(r)
    assert [list(x.values()) for x in rows] == [[1, 2.5, "x", True], [None] * 4, [3, None, "z", False]]
    assert table(read_avro(path)) == table(df)


def test_the_one_column_file_byte_for_byte(tmp_path):
    df = DataFrame({})
    df.add_int_column("x", [1, -1])
    path = str(tmp_path / "x.avro")
    write_avro(df, path)
    schema = b'{"type":"record","name":"DataFrame","fields":[{"name":"x","type":"long"}]}'
    marker = bytes.fromhex("81DD65F0D2796470895175D156C5D8E0")
    assert len(schema) == 74
    assert open(path, "rb").read() == (b"Obj\x01\x04\x16avro.schema\x94\x01" + schema + b"\x14avro.codec\x08null\x00"
                                       + marker + b"\x04\x04\x02\x01" + marker)


@pytest.mark.parametrize("ncols, nrows, marker", [
    (0, 0, "00" * 16),
    (1, 1, "32DA2F1257943ED0C2430238E30485A0"),
    (2, 3, "B3B795032A0DA3404B94770A3ACA5E81"),
])
def test_the_sync_marker_follows_the_table_shape(tmp_path, ncols, nrows, marker):
    df = DataFrame({f"c{k}": [float(r) for r in range(nrows)] for k in range(ncols)})
    path = str(tmp_path / "m.avro")
    write_avro(df, path)
    data = open(path, "rb").read()
    schema_end = data.index(b"\x14avro.codec\x08null\x00") + len(b"\x14avro.codec\x08null\x00")
    assert data[schema_end:schema_end + 16] == bytes.fromhex(marker)
    # A table without rows ends at the header's marker: no block, not even an empty one.
    assert (len(data) == schema_end + 16) == (nrows == 0)


def test_tables_without_columns_or_rows(tmp_path):
    path = str(tmp_path / "e.avro")
    write_avro(DataFrame({}), path)
    assert b'{"type":"record","name":"DataFrame","fields":[]}' in open(path, "rb").read()
    assert read_avro(path).shape() == (0, 0)
    write_avro(DataFrame({"a": [1.5], "b": ["x"]}).head(0), path)
    back = read_avro(path)
    assert back.shape() == (0, 2) and back.column_names() == ["a", "b"] and records_of(path) == []


def test_names_with_quotes_and_backslashes_round_trip(tmp_path):
    names = ['a"b', "c\\d", "tab\there"]
    df = DataFrame({n: [1.0] for n in names})
    path = str(tmp_path / "n.avro")
    write_avro(df, path)
    assert read_avro(path).column_names() == names
    assert list(records_of(path)[0]) == names


# ---- values and the schema scanner, through hand-made files ----

@pytest.mark.parametrize("field_type, rows, dtype, values", [
    # An int keeps the low 32 bits of a wider varint.
    ("int", zz(2**32 + 5) + zz(-2**31 - 1), "I64", [5, 2**31 - 1]),
    # Any boolean byte but 0 is true.
    ("boolean", b"\x02\x00", "U8", [1, 0]),
    ("float", struct.pack("<f", 0.1) * 2, "F64", [0.100000001490116119384765625] * 2),
    ("bytes", avro_bytes(b"a\xffb") + avro_bytes(b"\xe6\x95"), "Str", ["a\ufffdb", "\ufffd"]),
    (["long", "null"], zz(0) + zz(7) + zz(1), "I64", [7, None]),
    (["null", "long"], zz(0) + zz(1) + zz(7), "I64", [None, 7]),
    (["null", "null"], zz(0) + zz(1), "I64", [None, None]),
])
def test_decodes_values(tmp_path, field_type, rows, dtype, values):
    path = put(tmp_path, container(record(("a", field_type)), [(2, rows)]), "data.avro")
    assert table(read_avro(path))["a"] == (dtype, values)


def test_the_data_ends_at_a_zero_count_and_ignores_block_sizes(tmp_path):
    data = container(record(("a", "long")), [(1, zz(5))])
    # A wrong byte size is not used; a zero count ends the data whatever follows.
    data += zz(1) + zz(999) + zz(6) + MARKER + zz(0) + b"garbage"
    assert table(read_avro(put(tmp_path, data, "data.avro")))["a"] == ("I64", [5, 6])


def test_metadata_in_a_negative_count_block(tmp_path):
    text = json.dumps(record(("a", "string"))).encode()
    entry = avro_bytes(b"avro.schema") + avro_bytes(text)
    meta = zz(-1) + zz(len(entry)) + entry + zz(1) + avro_bytes(b"other") + avro_bytes(b"\xff") + zz(0)
    path = put(tmp_path, container(None, [(1, avro_bytes(b"hi"))], meta=meta), "data.avro")
    assert table(read_avro(path)) == {"a": ("Str", ["hi"])}


@pytest.mark.parametrize("schema, names", [
    ('{"type":"record","fields":[]}', []),
    ('{"type":record, "name": "n", "fields": [{"name":"a","type":"long","doc":"x,y"},]}', ["a"]),
    ('{"type":"""record""","fields":[{"name":"a","type":"long"}]}', ["a"]),
    ('{"type":"record","fields":[{"name":"a\\"b","type":"long"},{"name":"a\\u0042","type":"long"}]}',
     ['a"b', "a\\u0042"]),
    ('\u3000{"type":"record","fields":[{"name":"a","type": [ "null" , "long" ]}]}\u00a0', ["a"]),
])
def test_schema_texts_accepted(tmp_path, schema, names):
    assert read_avro(put(tmp_path, container(schema), "data.avro")).column_names() == names


UNION = 'only ["null", T] unions are supported'


@pytest.mark.parametrize("schema, message", [
    ('{"type":"Record","fields":[]}', "expected top-level type 'record', got '\"Record\"'"),
    ('{"fields":[]}', "schema missing 'type'"),
    ('{"type":"record"}', "schema missing 'fields'"),
    ('{"type":"record","fields":{}}', "expected JSON array for fields"),
    ('["record"]', "expected JSON object"),
    ('{"type":"record","fields":[{"type":"long"}]}', "field missing 'name'"),
    ('{"type":"record","fields":[{"name":"a"}]}', "field missing 'type'"),
    ('{"type":"record","fields":[{"name":a,"type":"long"}]}', "expected quoted JSON string, got: a"),
    ('{"type":"record","fields":["a"]}', "expected JSON object"),
    ('{"type":"record","fields":[{"name"}]}', "no colon found in JSON pair"),
    ('{"type":"record","fields":[{"name":"a","type":["null","int","string"]}]}', UNION),
    ('{"type":"record","fields":[{"name":"a","type":["int","long"]}]}', UNION),
    ('{"type":"record","fields":[{"name":"a","type":[]}]}', UNION),
    ('{"type":"record","fields":[{"name":"a","type":"MyEnum"}]}', "unsupported Avro type: MyEnum"),
    ('{"type":"record","fields":[{"name":"a","type":{"type":"array","items":"int"}}]}',
     'unsupported Avro type expression: {"type":"array","items":"int"}'),
    # A union inside a union is refused as the schema is read, at any depth.
    ('{"type":"record","fields":[{"name":"a","type":["null",["null","long"]]}]}', "nested unions not supported"),
    ('{"type":"record","fields":[{"name":"a","type":' + '["null",' * 100000 + '"long"' + "]" * 100000 + "}]}",
     "nested unions not supported"),
])
def test_schema_texts_refused(tmp_path, schema, message):
    # The schema is checked before the codec.
    with raises(OSError) as e:
        read_avro(put(tmp_path, container(schema, codec="deflate"), "data.avro"))
    os_error(e, "format error: " + message)


# ---- hostile files ----

LONG = record(("a", "long"))
STR = record(("a", "string"))
EOF = "failed to fill whole buffer"


def good_header(schema=LONG):
    return container(schema)


def cut(schema, count, rows):
    """A file whose only block ends inside its rows."""
    return good_header(schema) + zz(count) + zz(len(rows)) + rows


@pytest.mark.parametrize("data, message", [
    (b"Obj", f"unexpected EOF reading 4 bytes: {EOF}"),
    (b"Obj\x02" + good_header()[4:], "invalid Avro magic bytes (expected Obj\\x01)"),
    (good_header()[:-3], f"unexpected EOF reading 16 bytes: {EOF}"),
    (container(None, meta=zz(0)), "missing avro.schema in metadata"),
    (container(b'{"type":"record","fields":[]}\xff'),
     "avro.schema is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 29"),
    (container(None, meta=zz(1) + avro_bytes(b"k\xe6") + avro_bytes(b"") + zz(0)),
     "invalid UTF-8 in Avro string: incomplete utf-8 byte sequence from index 1"),
    # A block cut short inside its rows, and inside its marker.
    (good_header() + zz(2) + zz(2) + zz(1), f"failed to read varint byte: {EOF}"),
    (good_header() + zz(1) + zz(1) + zz(1) + MARKER[:5], f"unexpected EOF reading 16 bytes: {EOF}"),
    # A row count cut inside its varint is an error, not the end of the data.
    (good_header() + b"\x80", f"failed to read varint byte: {EOF}"),
    (good_header() + b"\xff" * 9 + b"\x80", "varint too long"),
    (good_header() + zz(-3) + zz(0), "negative row count"),
    (container(LONG, [(1, zz(1))], marker=MARKER) + zz(1) + zz(1) + zz(2) + bytes(16), "sync marker mismatch"),
    (container(STR, [(1, zz(-1))]), "negative string length"),
    (container(None, meta=zz(1) + avro_bytes(b"avro.schema") + zz(-4) + zz(0)), "negative bytes length"),
    # A length beyond the input is a short read before anything is allocated.
    (container(STR, [(1, zz(2**62))]), f"unexpected EOF reading {2**62} bytes: {EOF}"),
    (container(None, meta=zz(1) + avro_bytes(b"avro.schema") + zz(2**62)),
     f"unexpected EOF reading {2**62} bytes: {EOF}"),
    (container(STR, [(1, avro_bytes(b"\xc3("))]), "invalid UTF-8 in Avro string: invalid utf-8 sequence of 1 bytes from index 0"),
    (container(record(("a", ["null", "long"])), [(1, zz(2))]), "unexpected union index: 2"),
    (container(record(("a", ["long", "null"])), [(1, zz(-1))]), "unexpected union index: -1"),
    (cut(record(("a", "boolean")), 2, b"\x01"), f"failed to read boolean: {EOF}"),
    (cut(record(("a", "float")), 1, b"\x00\x00"), f"failed to read f32: {EOF}"),
    (cut(record(("a", "double")), 1, b"\x00" * 7), f"failed to read f64: {EOF}"),
    # Rows of only null fields take no bytes: a huge count is refused, not looped over.
    (good_header(record(("a", "null"))) + zz(2**62) + zz(0) + MARKER,
     f"row count {2**62} too large for rows of only null fields"),
    (container(record(("a", "long"), ("a", "string"))), 'frame error: duplicate column name: "a"'),
])
def test_hostile_files(tmp_path, data, message):
    with raises(OSError) as e:
        read_avro(put(tmp_path, data, "data.avro"))
    expected = message if message.startswith("frame error") else "format error: " + message
    os_error(e, expected)


def test_the_most_negative_metadata_count_ends_in_a_short_read(tmp_path):
    with raises(OSError, f"format error: failed to read varint byte: {EOF}", whole=True):
        read_avro(put(tmp_path, b"Obj\x01" + zz(-2**63) + zz(0), "data.avro"))


def test_rows_of_only_null_fields_up_to_the_limit(tmp_path):
    got = read_avro(put(tmp_path, good_header(record(("a", "null"))) + zz(3) + zz(0) + MARKER, "data.avro"))
    assert table(got) == {"a": ("I64", [None] * 3)}
    # Without fields the rows take no bytes and need no memory: any count reads.
    assert read_avro(put(tmp_path, container('{"type":"record","fields":[]}', [(2**62, b"")]), "data.avro")).shape() == (0, 0)


# ---- the files themselves ----

def test_missing_files_report_the_system_text_alone(tmp_path):
    missing = str(tmp_path / "no" / "such.avro")
    for call in (lambda: read_avro(missing), lambda: write_avro(DataFrame({}), missing)):
        with raises(OSError) as e:
            call()
        os_error(e, "No such file or directory (os error 2)")


@pytest.mark.parametrize("rows, expected", [
    (avro_bytes(b"x" * 20000) + avro_bytes(b"y"), {"a": ("Str", ["x" * 20000, "y"])}),
    # Without a known size, memory follows the bytes that arrive, not the length.
    (zz(2**62) + b"xy", f"format error: unexpected EOF reading {2**62} bytes: {EOF}"),
])
def test_reads_from_a_pipe(tmp_path, rows, expected):
    # Another process feeds the pipe: the read holds the interpreter lock.
    src = put(tmp_path, container(STR, [(2, rows)]), "src.avro")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    feeder = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', src, fifo])
    try:
        if isinstance(expected, str):
            with raises(OSError, expected, whole=True):
                read_avro(fifo)
        else:
            assert table(read_avro(fifo)) == expected
    finally:
        feeder.wait()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("rows, text", [
    # Everything fits the 8 KiB buffer: the binding's flush fails, with the system's text alone.
    (10, "No space left on device (os error 28)"),
    # The block is larger than the buffer and fails inside the writer.
    (5000, "I/O error: No space left on device (os error 28)"),
])
def test_write_failures_of_the_device(rows, text):
    with raises(OSError) as e:
        write_avro(DataFrame({"a": [float(i) for i in range(rows)]}), "/dev/full")
    os_error(e, text)
