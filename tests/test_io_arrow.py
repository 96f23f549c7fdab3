"""read_parquet, write_parquet, read_arrow and write_arrow against pyarrow and pandas:
files each side writes read by the other, the column types both ways, the texts of
the other Arrow types, codecs and page layouts, batches and row groups, the writer's
settings, and the failures of the file and of hostile files."""
import datetime
import decimal
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from conftest import raises
from dizidoda import _native

io = _native.io
DataFrame = _native.DataFrame

INTS = {"I8": np.int8, "I16": np.int16, "I32": np.int32, "I64": np.int64,
        "U8": np.uint8, "U16": np.uint16, "U32": np.uint32, "U64": np.uint64}


def cell(dtype, text):
    if text == "null":
        return None
    if dtype in INTS:
        return int(text)
    if dtype == "F32":
        return float(np.float32(text))
    if dtype == "F64":
        return float(text)
    return text


def table(df):
    """Column name -> (dtype, values with None for nulls); test texts never hold 'null'."""
    return {n: (t, [cell(t, v) for v in df.column_str(n)]) for n, t in zip(df.column_names(), df.dtypes())}


def peer_write_parquet(t, path, **kwargs):
    pq.write_table(t, path, **kwargs)


def peer_write_arrow(t, path, max_chunksize=None, **options):
    with ipc.new_file(path, t.schema, options=ipc.IpcWriteOptions(**options)) as w:
        w.write_table(t, max_chunksize=max_chunksize)


def peer_read_arrow(path):
    with ipc.open_file(path) as r:
        return r.read_all()


FORMATS = {
    "parquet": (io.read_parquet, io.write_parquet, peer_write_parquet, pq.read_table),
    "arrow": (io.read_arrow, io.write_arrow, peer_write_arrow, peer_read_arrow),
}


@pytest.fixture(params=sorted(FORMATS))
def fmt(request, tmp_path):
    read, write, peer_write, peer_read = FORMATS[request.param]
    return request.param, read, write, peer_write, peer_read, str(tmp_path / f"data.{request.param}")


# ---- the column types, both ways ----

def typed_table():
    def ints(t):
        info = np.iinfo(t)
        return pa.array([info.min, None, 0, info.max, 7], type=pa.from_numpy_dtype(t))
    cols = {name.lower(): ints(t) for name, t in INTS.items()}
    cols["f32"] = pa.array([0.1, None, -0.0, float("inf"), 3.5e38], type=pa.float32())
    cols["f64"] = pa.array([1.5, None, 5e-324, -1e300, 2.0])
    cols["s"] = pa.array(["é€😀", None, "", "a,b", 'q"\\'])
    cols["full"] = pa.array([1, 2, 3, 4, 5], type=pa.int16())
    return pa.table(cols)


def test_typed_columns_round_trip_with_the_peer(fmt):
    kind, read, write, peer_write, peer_read, path = fmt
    source = typed_table()
    peer_write(source, path)
    got = read(path)
    assert got.dtypes() == list(INTS) + ["F32", "F64", "Str", "I16"]
    expected = {f.name: [None if v is None else float(np.float32(v)) if f.type == pa.float32() else v
                         for v in source.column(f.name).to_pylist()] for f in source.schema}
    assert {n: v for n, (_, v) in table(got).items()} == expected

    ours = path + ".ours"
    write(got, ours)
    back = peer_read(ours)
    for f in source.schema:
        column = back.column(f.name)
        # Format version 1 has no unsigned 32-bit type: the peer reads the
        # stored Int64 as it stands, we restore UInt32 from the kept schema.
        stored = pa.int64() if kind == "parquet" and f.type == pa.uint32() else f.type
        assert back.schema.field(f.name).type == stored
        assert back.schema.field(f.name).nullable == (column.null_count > 0)
        assert column.to_pylist() == source.column(f.name).to_pylist()
    assert table(read(ours)) == table(got)


# ---- every other Arrow type arrives as text ----

OTHER_TYPES = [
    ("boolean", pa.array([True, None, False]), ["true", None, "false"]),
    ("timestamp", pa.array([datetime.datetime(2020, 1, 2, 3, 4, 5), None, datetime.datetime(1970, 1, 1)],
                           type=pa.timestamp("us")),
     ["2020-01-02 03:04:05.000000", None, "1970-01-01 00:00:00.000000"]),
    ("date", pa.array([datetime.date(2020, 1, 31), None, datetime.date(1969, 12, 31)]),
     ["2020-01-31", None, "1969-12-31"]),
    ("dictionary", pa.array(["b", None, "a"]).dictionary_encode(), ["b", None, "a"]),
    ("decimal", pa.array([decimal.Decimal("1.25"), None, decimal.Decimal("-3.00")], type=pa.decimal128(5, 2)),
     ["1.25", None, "-3.00"]),
    # Parquet names a list's values "element", Arrow "item".
    ("list", pa.array([[1, 2], None, []]), ["list<ITEM: int64>[1, 2]", None, "list<ITEM: int64>[]"]),
    ("struct", pa.array([{"x": 1}, None, {"x": 2}]), ["{x:int64 = 1}", None, "{x:int64 = 2}"]),
    ("binary", pa.array([b"ab", None, b"\xff\xfeA"]), ["ab", None, "\ufffd\ufffdA"]),
    ("large_text", pa.array(["x", None, "yz"], type=pa.large_string()), ["x", None, "yz"]),
]


def test_other_arrow_types_become_text_columns(fmt):
    kind, read, _, peer_write, _, path = fmt
    peer_write(pa.table({name: array for name, array, _ in OTHER_TYPES}), path)
    got = read(path)
    assert got.dtypes() == ["Str"] * len(OTHER_TYPES)
    item = "element" if kind == "parquet" else "item"
    assert {n: v for n, (_, v) in table(got).items()} == {
        name: [t and t.replace("ITEM", item) for t in texts] for name, _, texts in OTHER_TYPES}


def test_null_columns_and_null_dictionary_values_are_null_rows(tmp_path):
    path = str(tmp_path / "n.arrow")
    keys = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 0], pa.int8()), ["b", None])
    peer_write_arrow(pa.table({"n": pa.nulls(4), "d": keys}), path)
    assert table(io.read_arrow(path)) == {"n": ("Str", [None] * 4), "d": ("Str", ["b", None, None, "b"])}


# ---- batches, row groups, codecs, pages ----

def long_table(rows=20000):
    rng = np.random.default_rng(5)
    mask = rng.random(rows) < 0.1
    return pa.table({"i": pa.array(np.arange(rows), mask=mask),
                     "x": pa.array(rng.standard_normal(rows), mask=np.roll(mask, 3)),
                     "s": pa.array([f"w{i % 97}" for i in range(rows)], mask=np.roll(mask, 7))})


@pytest.mark.parametrize("kind, kwargs", [
    ("parquet", {}), ("parquet", {"row_group_size": 3000}), ("arrow", {}), ("arrow", {"max_chunksize": 3001}),
    # The dictionary outgrows its page and the text falls back to plain pages.
    ("parquet", {"dictionary_pagesize_limit": 64, "row_group_size": 7000}),
])
def test_batches_and_row_groups_join_in_file_order(tmp_path, kind, kwargs):
    read, _, peer_write, _ = FORMATS[kind]
    source = long_table()
    path = str(tmp_path / f"long.{kind}")
    peer_write(source, path, **kwargs)
    got = table(read(path))
    assert got == {"i": ("I64", source.column("i").to_pylist()), "x": ("F64", source.column("x").to_pylist()),
                   "s": ("Str", source.column("s").to_pylist())}


@pytest.mark.parametrize("page_version", ["1.0", "2.0"])
@pytest.mark.parametrize("dictionary", [True, False])
@pytest.mark.parametrize("codec", ["none", "snappy", "lz4", "zstd", "gzip", "brotli"])
def test_parquet_codecs_and_page_layouts(tmp_path, codec, dictionary, page_version):
    source = long_table(3000)
    path = str(tmp_path / "c.parquet")
    pq.write_table(source, path, compression=codec, use_dictionary=dictionary, data_page_version=page_version,
                   data_page_size=4096)
    if codec in ("gzip", "brotli"):
        with raises(OSError, f"Arrow/Parquet error: NotImplemented: column chunks compressed with {codec} "
                             "are not supported", whole=True):
            io.read_parquet(path)
        return
    assert table(io.read_parquet(path))["s"] == ("Str", source.column("s").to_pylist())


@pytest.mark.parametrize("codec", ["lz4", "zstd"])
def test_compressed_ipc_bodies_are_read(tmp_path, codec):
    source = long_table(3000)
    path = str(tmp_path / "c.arrow")
    peer_write_arrow(source, path, compression=codec)
    assert table(io.read_arrow(path))["i"] == ("I64", source.column("i").to_pylist())


# ---- pandas both ways ----

def test_pandas_reads_our_parquet_and_we_read_pandas(tmp_path):
    frame = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, None, 2.5], "s": ["x", None, "z"]})
    theirs = str(tmp_path / "pandas.parquet")
    frame.to_parquet(theirs)
    got = io.read_parquet(theirs)
    assert table(got) == {"a": ("I64", [1, 2, 3]), "b": ("F64", [0.5, None, 2.5]), "s": ("Str", ["x", None, "z"])}
    ours = str(tmp_path / "ours.parquet")
    io.write_parquet(got, ours)
    pd.testing.assert_frame_equal(pd.read_parquet(ours), frame)


# ---- zero rows and no columns ----

def test_columns_without_rows_keep_their_names_and_types(fmt):
    _, read, write, peer_write, _, path = fmt
    df = DataFrame({"a": [1.5], "s": ["x"]})
    df.add_int_column("i", [1])
    write(df.head(0), path)
    got = read(path)
    assert (got.column_names(), got.dtypes(), got.nrows()) == (["a", "s", "i"], ["F64", "Str", "I64"], 0)
    peer_write(typed_table().slice(0, 0), path)
    assert read(path).dtypes() == list(INTS) + ["F32", "F64", "Str", "I16"]


def test_a_table_without_columns_leaves_the_file_alone(fmt):
    _, _, write, _, _, path = fmt
    text = "Arrow/Parquet error: Invalid argument error: must either specify a row count or at least one column"
    with raises(OSError, text, whole=True):
        write(DataFrame(), path)
    assert not os.path.exists(path)
    with open(path, "wb") as f:
        f.write(b"keep")
    with raises(OSError, text, whole=True):
        write(DataFrame(), path)
    assert open(path, "rb").read() == b"keep"


def test_writing_replaces_an_existing_file(fmt):
    _, read, write, _, _, path = fmt
    write(DataFrame({"a": [float(i) for i in range(1000)]}), path)
    write(DataFrame({"b": ["only"]}), path)
    assert table(read(path)) == {"b": ("Str", ["only"])}


def test_repeated_column_names_fail_with_the_frame_error(fmt):
    _, read, _, peer_write, _, path = fmt
    peer_write(pa.Table.from_arrays([pa.array([1]), pa.array(["x"])], names=["x", "x"]), path)
    with raises(OSError, 'frame error: duplicate column name: "x"', whole=True):
        read(path)


# ---- the writers' settings ----

def test_parquet_writer_settings(tmp_path):
    path = str(tmp_path / "s.parquet")
    df = DataFrame({"x": [0.5, 1.5, 0.5], "s": ["a", "b", "a"]})
    io.write_parquet(df, path)
    file = pq.ParquetFile(path)
    meta = file.metadata
    assert meta.format_version == "1.0" and meta.created_by.startswith("parquet-cpp-arrow")
    assert str(file.schema).splitlines()[1] == "required group field_id=-1 arrow_schema {"
    # The Arrow schema is stored as the library's own writer stores it.
    peer = str(tmp_path / "peer.parquet")
    pq.write_table(pq.read_table(path), peer)
    assert meta.metadata == pq.ParquetFile(peer).metadata.metadata and list(meta.metadata) == [b"ARROW:schema"]
    for c in range(meta.num_columns):
        chunk = meta.row_group(0).column(c)
        assert chunk.compression == "SNAPPY" and chunk.has_dictionary_page and chunk.is_stats_set
        assert chunk.has_column_index and chunk.has_offset_index


def test_parquet_row_groups_hold_at_most_2_pow_20_rows(tmp_path):
    path = str(tmp_path / "big.parquet")
    df = DataFrame()
    df.add_int_column("i", list(range(2_000_000)))
    io.write_parquet(df, path)
    meta = pq.ParquetFile(path).metadata
    assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [1048576, 951424]
    assert io.read_parquet(path)["i"] == list(range(2_000_000))


def test_ipc_writer_settings(tmp_path):
    path = str(tmp_path / "s.arrow")
    io.write_arrow(DataFrame({"x": [0.5, 1.5, 2.5], "s": ["a", "bb", "ccc"]}), path)
    data = open(path, "rb").read()
    assert data[:6] == b"ARROW1" and data[-6:] == b"ARROW1"
    with ipc.open_file(path) as r:
        assert r.num_record_batches == 1
    stream = pa.BufferReader(data)
    stream.seek(8)
    schema = ipc.read_message(stream)
    batch = ipc.read_message(stream)
    assert (schema.type, batch.type) == ("schema", "record batch")
    assert schema.metadata_version == batch.metadata_version == ipc.MetadataVersion.V5
    # The metadata of each message is padded to 64 bytes; the body holds the
    # buffers uncompressed, each padded to 8: three doubles, four offsets, six bytes.
    assert (schema.metadata.size + 8) % 64 == 0 and (batch.metadata.size + 8) % 64 == 0
    assert batch.body.size == 24 + 16 + 8


# ---- failures ----

@pytest.mark.parametrize("call", [
    lambda p: io.read_parquet(p), lambda p: io.read_arrow(p),
    lambda p: io.write_parquet(DataFrame({"a": [1.0]}), p), lambda p: io.write_arrow(DataFrame({"a": [1.0]}), p),
])
def test_a_missing_file_or_folder_is_an_io_error(tmp_path, call):
    with raises(OSError, "I/O error: No such file or directory (os error 2)", whole=True) as e:
        call(str(tmp_path / "missing" / "f"))
    assert e.value.errno is None and e.value.filename is None


@pytest.mark.parametrize("read", [io.read_parquet, io.read_arrow])
def test_a_folder_is_not_a_file(tmp_path, read):
    with raises(OSError, "I/O error: Is a directory (os error 21)", whole=True):
        read(str(tmp_path))


def hostile_files(tmp_path):
    df = DataFrame({"a": [1.0, 2.0], "s": ["x", "y"]})
    good_pq, good_ipc, stream = (str(tmp_path / n) for n in ("g.parquet", "g.arrow", "g.stream"))
    io.write_parquet(df, good_pq)
    io.write_arrow(df, good_ipc)
    t = pa.table({"a": [1.0]})
    with ipc.new_stream(stream, t.schema) as w:
        w.write_table(t)
    pq_bytes, ipc_bytes = open(good_pq, "rb").read(), open(good_ipc, "rb").read()
    return {"empty": b"", "noise": bytes(range(256)) * 4, "stream": open(stream, "rb").read(),
            "parquet": pq_bytes, "arrow": ipc_bytes, "parquet cut": pq_bytes[: len(pq_bytes) // 2],
            "arrow cut": ipc_bytes[: len(ipc_bytes) // 2], "parquet tail cut": pq_bytes[:-9],
            "arrow footer cut": ipc_bytes[:-12] + ipc_bytes[-6:]}


@pytest.mark.parametrize("read, bad", [
    (io.read_parquet, ["empty", "noise", "stream", "arrow", "parquet cut", "parquet tail cut"]),
    (io.read_arrow, ["empty", "noise", "stream", "parquet", "arrow cut", "arrow footer cut"]),
])
def test_wrong_format_truncated_and_noise_files(tmp_path, read, bad):
    files = hostile_files(tmp_path)
    for name in bad:
        path = str(tmp_path / "bad")
        with open(path, "wb") as f:
            f.write(files[name])
        with raises(OSError, "Arrow/Parquet error: "):
            read(path)


# 57 bytes: no rows, one row group declaring -1 rows, on which the decoder
# threw a standard exception instead of reporting the file as invalid.
MINUS_ONE_ROW_GROUP = bytes.fromhex(
    "1504191c35001806736368656d611500001600191c190c160016012600164e376c69644f722e31190c00"
    "450000005041523100000050415231")


def test_a_row_group_of_negative_rows_is_refused(tmp_path):
    path = str(tmp_path / "minus.parquet")
    with open(path, "wb") as f:
        f.write(MINUS_ONE_ROW_GROUP)
    with raises(OSError, "Arrow/Parquet error: Invalid: row group 0 declares -1 rows", whole=True):
        io.read_parquet(path)


def utf8_array(payload, offsets):
    return pa.Array.from_buffers(pa.string(), len(offsets) - 1,
                                 [None, pa.py_buffer(np.array(offsets, dtype=np.int32).tobytes()),
                                  pa.py_buffer(payload)])


@pytest.mark.parametrize("array, text", [
    (utf8_array(b"ok\xff", [0, 2, 3]), "Arrow/Parquet error: Invalid: column 's' holds invalid UTF-8"),
    # Valid as one run, but each row cuts the character in two.
    (utf8_array("é".encode(), [0, 1, 2]), "Arrow/Parquet error: Invalid: column 's' holds invalid UTF-8"),
    (utf8_array(b"abc", [0, 2, 1]), "Arrow/Parquet error: Invalid"),
])
def test_ipc_text_that_is_not_utf8_or_out_of_order_is_refused(tmp_path, array, text):
    path = str(tmp_path / "t.arrow")
    peer_write_arrow(pa.table({"s": array}), path)
    with raises(OSError, text):
        io.read_arrow(path)


def test_ipc_dictionary_keys_outside_the_dictionary_are_refused(tmp_path):
    path = str(tmp_path / "d.arrow")
    keys = pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int32()), ["a", "b"], safe=False)
    peer_write_arrow(pa.table({"d": keys}), path)
    with raises(OSError, "Arrow/Parquet error: Invalid"):
        io.read_arrow(path)


def test_ipc_text_offsets_past_the_bytes_are_refused(tmp_path):
    path = str(tmp_path / "t.arrow")
    peer_write_arrow(pa.table({"s": utf8_array(b"abc", [0, 2, 3])}), path)
    data = open(path, "rb").read()
    offsets = np.array([0, 2, 3], dtype=np.int32).tobytes()
    assert data.count(offsets) == 1
    with open(path, "wb") as f:
        f.write(data.replace(offsets, np.array([0, 2, 90], dtype=np.int32).tobytes()))
    with raises(OSError, "Arrow/Parquet error: Invalid"):
        io.read_arrow(path)


@pytest.mark.parametrize("call, name", [
    (lambda: io.write_parquet({"a": [1.0]}, "x.parquet"), "df"),
    (lambda: io.write_arrow(None, "x.arrow"), "df"),
    (lambda: io.read_parquet(b"x.parquet"), "path"),
    (lambda: io.write_arrow(DataFrame({"a": [1.0]}), 3), "path"),
])
def test_argument_errors_come_before_the_file(call, name):
    with raises(TypeError, f"argument '{name}': "):
        call()


def empty_structs(n):
    return pa.StructArray.from_buffers(pa.struct([]), n, [None])


def test_columns_without_buffers_cannot_declare_unbounded_rows(tmp_path):
    # Nulls and empty structs cost the file nothing per row: 2e9 of them fail
    # at once, before any row is built.
    for name, column in [("n", pa.nulls(2_000_000_000)), ("s", empty_structs(2_000_000_000))]:
        path = str(tmp_path / f"{name}.arrow")
        peer_write_arrow(pa.table({name: column}), path)
        assert os.path.getsize(path) < 1000
        with raises(MemoryError, "a text column of 2000000000 rows needs "):
            io.read_arrow(path)


def test_a_dictionary_longer_than_its_rows_renders_the_selected_values(tmp_path):
    keys = pa.array([0, None, 2, 1_999_999_999], pa.int32())
    got = {}
    for n in (2_000_000_000, 2_000_000_001):
        path = str(tmp_path / f"d{n}.arrow")
        peer_write_arrow(pa.table({"d": pa.DictionaryArray.from_arrays(keys, empty_structs(n))}), path)
        got[n] = table(io.read_arrow(path))
    short = str(tmp_path / "short.arrow")
    peer_write_arrow(pa.table({"d": pa.DictionaryArray.from_arrays(pa.array([0, None, 1, 2], pa.int32()),
                                                                   empty_structs(3))}), short)
    assert got[2_000_000_000] == got[2_000_000_001] == table(io.read_arrow(short))
    assert got[2_000_000_000]["d"][1][1] is None
