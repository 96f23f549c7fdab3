"""read_hdf5_dataset, write_hdf5_dataset and list_hdf5_datasets: our files opened by
h5py, h5py's default files read here, files in the compact header layout built from
the structures' tables, hostile files as one table, and the failures of the calls."""
import struct

import h5py
import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import f64_array, os_error, put, tensor

T = _native.Tensor
read = _native.io.read_hdf5_dataset
write = _native.io.write_hdf5_dataset
listing = _native.io.list_hdf5_datasets

UNDEF = 2**64 - 1
SHORT = "I/O error: failed to fill whole buffer"


def refusal(text, path):
    """A read's refusal: the reason, then the dataset's path as the listing gives it."""
    return f"format error: {text} (dataset '{path}')"


# ---- our files, read by h5py and by us ----

@pytest.mark.parametrize("shape", [(2, 3), (7,), (), (0, 4), (2, 0), (2, 3, 4, 1)])
def test_written_file_opens_in_h5py_and_reads_back(tmp_path, shape):
    rng = np.random.default_rng(len(shape))
    a = rng.standard_normal(shape)
    if a.size >= 3:
        a.flat[:3] = [np.nan, -np.inf, -0.0]
    p = str(tmp_path / "a.h5")
    write(tensor(a), p, "x")
    with h5py.File(p, "r") as f:
        assert list(f.keys()) == ["x"]
        got = f["x"][()]
        assert got.dtype == np.float64 and got.shape == shape
        np.testing.assert_array_equal(got, a)
    assert listing(p) == ["x"]
    for name in ("x", "/x", "//x/"):
        back = read(p, name)
        assert back.dtype == "f64" and tuple(back.shape()) == shape
        np.testing.assert_array_equal(f64_array(back), a)
    np.testing.assert_array_equal(np.signbit(f64_array(read(p, "x"))), np.signbit(a))


def test_written_layout_is_the_published_one(tmp_path):
    p = tmp_path / "a.h5"
    write(tensor(np.arange(6.0).reshape(2, 3)), str(p), "x")
    b = p.read_bytes()
    # superblock 96, root header 40, dataset header 128, data 48, symbol table
    # node 328 (2 x 4 entries), B-tree node 544 (K 16), heap header 32, names 8
    assert len(b) == 1224 and struct.unpack_from("<Q", b, 40)[0] == 1224
    assert b[96 + 12:96 + 16] == bytes(4) and struct.unpack_from("<H", b, 96 + 16)[0] == 17
    header = 136
    assert struct.unpack_from("<HHI", b, header)[0::2] == (1, 1) and struct.unpack_from("<I", b, header + 8)[0] == 112
    datatype = header + 16 + 16 + 32
    assert struct.unpack_from("<HH", b, datatype) == (3, 24) and b[datatype + 8:datatype + 12] == b"\x11\x20\x3f\x00"
    assert np.frombuffer(b[264:312], "<f8").tolist() == list(range(6))
    assert (b[312:316], b[640:644], b[1184:1188]) == (b"SNOD", b"TREE", b"HEAP")
    assert struct.unpack_from("<QQQ", b, 1184 + 8) == (8, 1, 1216)
    assert b[1216:1224] == b"\x00x" + bytes(6)


def test_rewriting_replaces_the_whole_file(tmp_path):
    p = str(tmp_path / "a.h5")
    write(tensor(np.zeros((50, 50))), p, "big")
    write(tensor([1.0, 2.0]), p, "small")
    assert listing(p) == ["small"]
    with h5py.File(p, "r") as f:
        assert list(f.keys()) == ["small"]


# ---- h5py's files, read by us ----

def h5py_file(path, **kwargs):
    rng = np.random.default_rng(1)
    with h5py.File(path, "w", **kwargs) as f:
        f["matrix"] = rng.standard_normal((4, 5))
        f["scalar"] = np.float64(2.5)
        f["empty"] = np.zeros((0, 3))
        f["big_endian"] = np.arange(5.0).astype(">f8")
        g = f.create_group("g")
        g["v"] = rng.standard_normal(7)
        g.create_group("h").create_group("i")["deep"] = rng.standard_normal((2, 2, 2))
        g["h"].attrs["note"] = "attributes share the header"
        many = f.create_group("many")
        for i in range(300):  # several symbol table nodes under an inner B-tree level
            many[f"d{i:03}"] = np.full(2, float(i))
        f["ints"] = np.arange(3, dtype=np.int64)
        f["singles"] = np.arange(3, dtype=np.float32)


def test_lists_h5py_datasets_depth_first_in_name_order(tmp_path):
    p = str(tmp_path / "p.h5")
    h5py_file(p)
    expected = []
    with h5py.File(p, "r") as f:
        f.visititems(lambda name, obj: expected.append(name) if isinstance(obj, h5py.Dataset) else None)
    got = listing(p)
    assert got == expected and len(got) == 308 and got[:4] == ["big_endian", "empty", "g/h/i/deep", "g/v"]


def test_reads_h5py_datasets_of_every_shape(tmp_path):
    p = str(tmp_path / "p.h5")
    h5py_file(p)
    with h5py.File(p, "r") as f:
        for name in ["matrix", "scalar", "empty", "big_endian", "g/v", "/g/h/i/deep", "many/d000", "many/d299"]:
            expected = f[name][()]
            got = read(p, name)
            assert tuple(got.shape()) == expected.shape, name
            np.testing.assert_array_equal(f64_array(got), expected.astype("<f8"))


@pytest.mark.parametrize("name, text", [
    ("ints", "datatype class mismatch: file has class 0, expected 1"),
    ("singles", "datatype size mismatch: file has 4 bytes, expected 8"),
    ("g", "datatype class mismatch: file has class 0, expected 1"),
    ("matrix/x", "path component 'x' is not a group"),
    ("g/nothing", "dataset or group 'nothing' not found"),
    ("//", "empty dataset path"),
])
def test_h5py_file_refusals(tmp_path, name, text):
    p = str(tmp_path / "p.h5")
    h5py_file(p)
    normal = "/".join(part for part in name.split("/") if part)
    with raises(OSError, refusal(text, normal) if normal else "format error: " + text, whole=True):
        read(p, name)


def test_soft_links_are_not_listed_and_not_followed(tmp_path):
    p = str(tmp_path / "soft.h5")
    with h5py.File(p, "w", libver="earliest") as f:
        f["x"] = np.arange(3.0)
        f["g/v"] = np.ones(2)
        f["s"] = h5py.SoftLink("/x")
        f["g/dangling"] = h5py.SoftLink("/nowhere")
    assert listing(p) == ["g/v", "x"]
    assert read(p, "g/v").tolist() == [1.0, 1.0]
    for name in ["s", "g/dangling"]:
        with raises(OSError, refusal(f"'{name}' is a soft link, which this reader does not follow", name), whole=True):
            read(p, name)


def test_groups_held_as_link_messages_are_refused(tmp_path):
    # A group that holds an external link keeps its links as link messages.
    p = str(tmp_path / "ext.h5")
    with h5py.File(p, "w", libver="earliest") as f:
        f["x"] = np.arange(3.0)
        f["e/w"] = np.zeros(1)
        f["e/out"] = h5py.ExternalLink("other.h5", "/y")
    text = "group 'e' stores its links as link messages, a group storage this reader does not support"
    with raises(OSError, "format error: " + text, whole=True):
        listing(p)
    for name in ["e/w", "e/out", "e"]:
        with raises(OSError, refusal(text, name), whole=True):
            read(p, name)
    assert read(p, "x").tolist() == [0.0, 1.0, 2.0]


# ---- files in the compact layout: messages right after the 12-byte prefix ----

class Builder:
    """An HDF5 file of superblock 0, built object by object; `compact` puts the
    messages of every header right after its 12-byte prefix, unpadded."""

    def __init__(self, compact=True):
        self.b = bytearray(96)
        self.compact = compact
        self.links = {}  # (group, name) -> file position of the entry's header address

    def put(self, data):
        addr = len(self.b)
        self.b += data
        return addr

    def header(self, messages):
        body = b""
        for kind, m in messages:
            if not self.compact:
                m += bytes(-len(m) % 8)
            body += struct.pack("<HH4x", kind, len(m)) + m
        prefix = struct.pack("<BBHII", 1, 0, len(messages), 1, len(body)) + (b"" if self.compact else bytes(4))
        return self.put(prefix + body)

    def dataset(self, values, shape=None, cls=1, size=8, layout=None, extra=()):
        a = np.asarray(values, dtype="<f8")
        shape = a.shape if shape is None else shape
        data = a.tobytes()
        addr = self.put(data) if data else len(self.b)
        space = struct.pack("<BBB5x", 1, len(shape), 0) + b"".join(struct.pack("<Q", d) for d in shape)
        dtype = struct.pack("<BBBBI", 0x10 | cls, 0x20, 0x3F, 0, size) + struct.pack("<HHBBBBI", 0, 64, 52, 11, 0, 52, 1023)
        layout = layout if layout is not None else struct.pack("<BBQQ", 3, 1, addr, len(data))
        return self.header([(1, space), (3, dtype)] + list(extra) + [(8, layout)])

    def group(self, children, inner=False, name_offsets=None, pad=0):
        names = sorted(children)
        segment, offsets = bytearray(b"\0"), {}
        for n in names:
            offsets[n] = len(segment)
            segment += n.encode() + b"\0"
        segment += bytes(-len(segment) % 8 + pad)
        offsets.update(name_offsets or {})
        seg = self.put(bytes(segment))
        heap = self.put(b"HEAP" + bytes(4) + struct.pack("<QQQ", len(segment), UNDEF if self.compact else 1, seg))
        snod = self.put(b"SNOD\x01\x00" + struct.pack("<H", len(names)))
        for n in names:
            self.links[n] = len(self.b) + 8
            self.put(struct.pack("<QQ", offsets[n], children[n]) + bytes(24))
        if not self.compact:  # nodes at their full capacity for K 4 and 16
            self.put(bytes(40 * (8 - len(names))))
        last = offsets[names[-1]] if names and not self.compact else 0
        tree = self.node(0, snod, last)
        if inner:
            tree = self.node(1, tree, last)
        self.last_tree = tree
        return self.header([(17, struct.pack("<QQ", tree, heap))])

    def node(self, level, child, last):
        node = b"TREE\x00" + bytes([level]) + b"\x01\x00" + struct.pack("<QQQQQ", UNDEF, UNDEF, 0, child, last)
        return self.put(node + (b"" if self.compact else bytes(544 - len(node))))

    def patch(self, pos, value):
        struct.pack_into("<Q", self.b, pos, value)

    def finish(self, root, version=0):
        sb = b"\x89HDF\r\n\x1a\n" + bytes([version, 0, 0, 0, 0, 8, 8, 0]) + struct.pack("<HHI", 4, 16, 0)
        sb += struct.pack("<QQQQ", 0, UNDEF, len(self.b), UNDEF) + struct.pack("<QQII", 0, root, 0, 0) + bytes(16)
        self.b[:96] = sb
        return bytes(self.b)


@pytest.mark.parametrize("compact", [True, False])
def test_reads_files_built_from_the_tables_in_either_layout(tmp_path, compact):
    b = Builder(compact)
    x = b.dataset(np.arange(6.0).reshape(2, 3))
    s = b.dataset([4.5], shape=())
    e = b.dataset([], shape=(3, 0))
    sub = b.group({"s": s, "e": e}, inner=True)
    p = put(tmp_path, b.finish(b.group({"x": x, "sub": sub})), "c.h5")
    assert listing(p) == ["sub/e", "sub/s", "x"]
    assert read(p, "x").tolist() == [[0, 1, 2], [3, 4, 5]]
    assert read(p, "sub/s").shape() == [] and read(p, "sub/s").tolist() == 4.5
    assert read(p, "/sub/e").shape() == [3, 0]
    if not compact:
        with h5py.File(p, "r") as f:
            assert f["sub/s"][()] == 4.5


def test_entry_with_an_empty_name_is_neither_listed_nor_found(tmp_path):
    b = Builder()
    x = b.dataset([1.0])
    p = put(tmp_path, b.finish(b.group({"x": x, "y": x}, name_offsets={"y": 0})), "c.h5")
    assert listing(p) == ["x"]
    with raises(OSError, refusal("dataset or group 'y' not found", "y"), whole=True):
        read(p, "y")


@pytest.mark.parametrize("layout, text", [
    (struct.pack("<BBQ", 3, 2, 0), "unsupported data layout class: 2"),
    (struct.pack("<BBBB5xQ", 1, 2, 2, 0, 0), "dataset has no contiguous data address"),
    (struct.pack("<BBQ", 3, 1, 0) + struct.pack("<Q", 8), "dataset has no contiguous data address"),
    (struct.pack("<BBQQ", 3, 1, UNDEF, 8), "dataset's data were never written and it has no fill value"),
])
def test_layouts_without_contiguous_data(tmp_path, layout, text):
    b = Builder()
    x = b.dataset([1.0], layout=layout)
    p = put(tmp_path, b.finish(b.group({"x": x})), "c.h5")
    with raises(OSError, refusal(text, "x"), whole=True):
        read(p, "x")


# ---- files as h5py writes them beyond the plain contiguous dataset ----

def test_datasets_never_written_read_their_fill_value(tmp_path):
    # h5py allocates contiguous storage late: until data are written the
    # address is undefined and the data are the fill value.
    p = str(tmp_path / "fill.h5")
    with h5py.File(p, "w") as f:
        f.create_dataset("seven", shape=(3,), dtype="f8", fillvalue=7.0)
        f.create_dataset("zeros", shape=(2, 2), dtype="f8")
        f.create_dataset("nan", shape=(2,), dtype="f8", fillvalue=np.nan)
        f.create_dataset("big_endian", shape=(2,), dtype=">f8", fillvalue=-1.5)
        f.create_dataset("scalar", shape=(), dtype="f8", fillvalue=2.0**-1074)
        f.create_dataset("empty", shape=(0, 4), dtype="f8", fillvalue=1.0)
        f.create_dataset("written", shape=(2,), dtype="f8", fillvalue=3.0)[0] = 5.0
    assert listing(p) == ["big_endian", "empty", "nan", "scalar", "seven", "written", "zeros"]
    with h5py.File(p, "r") as f:
        assert f["seven"].id.get_offset() is None and f["written"].id.get_offset() is not None
        for name in listing(p):
            expected = f[name][()]
            got = read(p, name)
            assert got.shape() == list(expected.shape), name
            assert f64_array(got).astype("<f8").tobytes() == expected.astype("<f8").tobytes(), name


FILL_BITS = struct.pack("<d", -0.25)


@pytest.mark.parametrize("messages, value", [
    ([(5, struct.pack("<BBBBI", 1, 2, 2, 1, 8) + FILL_BITS)], -0.25),
    ([(5, struct.pack("<BBBBI", 2, 2, 2, 1, 0))], 0.0),  # defined as the default, as h5py writes it
    ([(5, struct.pack("<BBI", 3, 0x22, 8) + FILL_BITS)], -0.25),
    ([(5, struct.pack("<BB", 3, 0x02))], 0.0),  # version 3, the default
    ([(4, struct.pack("<I", 8) + FILL_BITS)], -0.25),  # the older message alone
    ([(4, struct.pack("<I", 8) + struct.pack("<d", 9.0)), (5, struct.pack("<BBBBI", 2, 2, 2, 1, 8) + FILL_BITS)],
     -0.25),
])
def test_fill_value_messages_of_each_version_read_as_h5py_reads_them(tmp_path, messages, value):
    b = Builder(compact=False)
    x = b.dataset([], shape=(2, 3), layout=struct.pack("<BBQQ", 3, 1, UNDEF, 48), extra=messages)
    p = put(tmp_path, b.finish(b.group({"x": x})), "f.h5")
    assert read(p, "x").tolist() == [[value] * 3] * 2
    with h5py.File(p, "r") as f:
        assert f["x"][()].tolist() == [[value] * 3] * 2


NO_FILL = "dataset's data were never written and it has no fill value"
NEVER = "dataset's data were never written and its fill time is \"never\": they are undefined"


@pytest.mark.parametrize("messages, text", [
    # Nothing to read: h5py refuses these too ("no data can be read").
    ([], NO_FILL),
    ([(5, struct.pack("<BBBB", 2, 2, 2, 0))], NO_FILL),  # version 2, no value defined
    ([(5, struct.pack("<BB", 3, 0x12))], NO_FILL),  # version 3, undefined
    ([(5, struct.pack("<BBBBI", 2, 2, 2, 1, 4) + b"\0" * 4)], "fill value of 4 bytes for elements of 8 bytes"),
    ([(5, struct.pack("<BBBBI", 2, 2, 2, 1, 64) + FILL_BITS)], "fill value runs past its message"),
    ([(5, struct.pack("<BB", 9, 0))], "unsupported fill value message version: 9"),
    # A value defined but never written: the data are undefined (h5py hands back its buffer).
    ([(5, struct.pack("<BBBBI", 2, 2, 1, 1, 8) + FILL_BITS)], NEVER),
    ([(5, struct.pack("<BBI", 3, 0x26, 8) + FILL_BITS)], NEVER),
    ([(5, struct.pack("<BBI", 3, 0x2E, 8) + FILL_BITS)], "unsupported fill time: 3"),
])
def test_fill_values_that_cannot_be_read(tmp_path, messages, text):
    b = Builder(compact=False)
    x = b.dataset([], shape=(2,), layout=struct.pack("<BBQQ", 3, 1, UNDEF, 16), extra=messages)
    p = put(tmp_path, b.finish(b.group({"x": x})), "f.h5")
    with raises(OSError, refusal(text, "x"), whole=True):
        read(p, "x")
    if text == NO_FILL:
        with h5py.File(p, "r") as f, pytest.raises(OSError, match="no data can be read"):
            f["x"][()]


def h5py_unusual(path):
    """Datasets h5py writes whose values are not stored in the file as a plain
    contiguous block: the reader gives h5py's values or refuses them by name."""
    with h5py.File(path, "w") as f:
        # The data live in ext.bin beside the file; no address in the file.
        f.create_dataset("external", shape=(4, 6), dtype="f8", external=[("ext.bin", 0, h5py.h5f.UNLIMITED)])
        f["external"][...] = np.arange(24.0).reshape(4, 6) / 3
        f["empty"] = h5py.Empty("f8")  # a null dataspace: no data, not even a scalar
        for name, time in [("never", h5py.h5d.FILL_TIME_NEVER), ("alloc", h5py.h5d.FILL_TIME_ALLOC),
                           ("ifset", h5py.h5d.FILL_TIME_IFSET)]:
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_fill_time(time)
            dcpl.set_fill_value(np.array(2.5))
            h5py.h5d.create(f.id, name.encode(), h5py.h5t.IEEE_F64LE, h5py.h5s.create_simple((3,)), dcpl)
        f.create_dataset("scalar_fill", shape=(), dtype="f8", fillvalue=-3.0)


@pytest.mark.parametrize("name, text", [
    ("external", "external data files not supported: the dataset's data live in other files"),
    ("empty", "dataset has a null dataspace: it holds no data, not even a scalar"),
    ("never", NEVER),
    ("alloc", None),
    ("ifset", None),
    ("scalar_fill", None),
])
def test_data_outside_the_file_or_undefined_are_refused_by_name(tmp_path, monkeypatch, name, text):
    monkeypatch.chdir(tmp_path)  # where the external file goes
    p = str(tmp_path / "unusual.h5")
    h5py_unusual(p)
    assert listing(p) == ["alloc", "empty", "external", "ifset", "never", "scalar_fill"]
    if text is not None:
        with raises(OSError, refusal(text, name), whole=True):
            read(p, name)
        return
    with h5py.File(p, "r") as f:
        expected = f[name][()]
        assert f[name].id.get_offset() is None  # never written: the fill value
    got = read(p, name)
    assert got.shape() == list(expected.shape)
    assert f64_array(got).tobytes() == np.asarray(expected, "<f8").tobytes()


@pytest.mark.parametrize("space, text", [
    (struct.pack("<BBBBQ", 2, 1, 0, 1, 2), None),  # version 2, simple
    (struct.pack("<BBBB", 2, 0, 0, 2), "dataset has a null dataspace: it holds no data, not even a scalar"),
    (struct.pack("<BBBBQ", 2, 1, 0, 3, 2), "unsupported dataspace type: 3"),
    (struct.pack("<BBBBQ", 3, 1, 0, 1, 2), "unsupported dataspace message version: 3"),
    (struct.pack("<BBB5x", 1, 1, 0), "dataspace dimensions run past their message"),
    (struct.pack("<BBBB", 2, 255, 0, 1) + bytes(16), "dataspace dimensions run past their message"),
])
def test_dataspace_messages(tmp_path, space, text):
    # The second dataspace message replaces the first; the listing names the
    # dataset whatever its dataspace, the read refuses what it cannot take.
    b = Builder()
    x = b.dataset([1.0, 2.0], extra=[(1, space)])
    p = put(tmp_path, b.finish(b.group({"x": x})), "s.h5")
    assert listing(p) == ["x"]
    if text is None:
        assert read(p, "x").tolist() == [1.0, 2.0]
    else:
        with raises(OSError, refusal(text, "x"), whole=True):
            read(p, "x")


def test_a_fill_value_of_more_elements_than_memory_holds_is_refused(tmp_path):
    b = Builder(compact=False)
    x = b.dataset([], shape=(2**61,), layout=struct.pack("<BBQQ", 3, 1, UNDEF, 2**64 - 8),
                  extra=[(5, struct.pack("<BBBBI", 2, 2, 2, 1, 0))])
    p = put(tmp_path, b.finish(b.group({"x": x})), "f.h5")
    with pytest.raises(MemoryError, match=r" \(dataset 'x'\)$"):
        read(p, "x")


def test_a_loop_over_the_listing_tells_which_dataset_each_refusal_is_about(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where the external file goes
    p = str(tmp_path / "unusual.h5")
    h5py_unusual(p)
    with h5py.File(p, "a") as f:
        f["g/ints"] = np.arange(3)
        f.create_dataset("g/h/chunked", data=np.ones((4, 4)), chunks=(2, 2))
    failed = {}
    for name in listing(p):
        try:
            read(p, name)
        except OSError as e:
            failed[name] = str(e)
    assert sorted(failed) == ["empty", "external", "g/h/chunked", "g/ints", "never"]
    for name, text in failed.items():
        assert text.startswith("format error: ") and text.endswith(f" (dataset '{name}')"), text


@pytest.mark.parametrize("userblock", [512, 1024, 4096])
def test_files_with_a_user_block(tmp_path, userblock):
    p = str(tmp_path / "ub.h5")
    h5py_file(p, userblock_size=userblock)
    with open(p, "r+b") as f:  # what a user block holds is the user's
        f.write(b"\x89HDF user text" + bytes(range(200)))
    expected = []
    with h5py.File(p, "r") as f:
        assert f.userblock_size == userblock
        f.visititems(lambda name, obj: expected.append(name) if isinstance(obj, h5py.Dataset) else None)
        assert listing(p) == expected
        for name in ["matrix", "scalar", "big_endian", "g/h/i/deep", "many/d299"]:
            np.testing.assert_array_equal(f64_array(read(p, name)), f[name][()].astype("<f8"))


def test_a_file_whose_signature_is_nowhere_it_may_be(tmp_path):
    b = Builder()
    data = b.finish(b.group({"x": b.dataset([1.0])}))
    for shifted in [bytes(256) + data, bytes(768) + data]:  # not at 0 or a power of two from 512
        p = put(tmp_path, shifted, "s.h5")
        with raises(OSError, "format error: not a valid HDF5 file (bad signature)", whole=True):
            listing(p)
    p = put(tmp_path, bytes(512) + data, "s.h5")  # at 512, with every address counted from there
    assert listing(p) == ["x"] and read(p, "x").tolist() == [1.0]


def compact_dataset(f, name, values):
    values = np.asarray(values, dtype="<f8")
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_layout(h5py.h5d.COMPACT)
    space = h5py.h5s.create_simple(values.shape) if values.shape else h5py.h5s.create(h5py.h5s.SCALAR)
    h5py.h5d.create(f.id, name.encode(), h5py.h5t.IEEE_F64LE, space, dcpl=dcpl).write(
        h5py.h5s.ALL, h5py.h5s.ALL, values)


def test_compact_datasets_are_listed_and_read(tmp_path):
    p = str(tmp_path / "compact.h5")
    with h5py.File(p, "w") as f:
        f["a"] = np.arange(3.0)
        compact_dataset(f, "c", [[1.5, -2.5], [np.inf, 1e-300]])
        compact_dataset(f, "s", 4.25)
        f.create_group("g")
        compact_dataset(f["g"], "v", np.linspace(0, 1, 7))
        f.create_dataset("chunked", data=np.ones((4, 4)), chunks=(2, 2))
    with h5py.File(p, "r") as f:
        assert f["c"].id.get_create_plist().get_layout() == h5py.h5d.COMPACT
        assert listing(p) == ["a", "c", "chunked", "g/v", "s"]
        for name in ["a", "c", "s", "g/v"]:
            got = read(p, name)
            assert got.shape() == list(f[name].shape)
            assert f64_array(got).tobytes() == f[name][()].astype("<f8").tobytes()
    # A chunked dataset is listed, and refused when read.
    with raises(OSError, refusal("unsupported data layout class: 2", "chunked"), whole=True):
        read(p, "chunked")


@pytest.mark.parametrize("layout, text", [
    (struct.pack("<BBH", 3, 0, 8) + struct.pack("<d", 1.0), "compact dataset holds 8 bytes, fewer than its 2 elements take"),
    (struct.pack("<BBH", 3, 0, 800) + struct.pack("<d", 1.0), "compact dataset's data run past its layout message"),
])
def test_compact_data_that_does_not_fit(tmp_path, layout, text):
    b = Builder(compact=False)
    x = b.dataset([], shape=(2,), layout=layout)
    p = put(tmp_path, b.finish(b.group({"x": x})), "c.h5")
    assert listing(p) == ["x"]
    with raises(OSError, refusal(text, "x"), whole=True):
        read(p, "x")


def test_version_2_object_headers_are_named(tmp_path):
    # A group that tracks creation order gets a version 2 ("OHDR") header.
    p = str(tmp_path / "ohdr.h5")
    with h5py.File(p, "w") as f:
        f["x"] = np.arange(3.0)
        f.create_group("t", track_order=True)["y"] = np.ones(2)
    text = 'unsupported object header version: 2 (an "OHDR" header)'
    with raises(OSError, "format error: " + text, whole=True):
        listing(p)
    with raises(OSError, refusal(text, "t/y"), whole=True):
        read(p, "t/y")
    assert read(p, "x").tolist() == [0.0, 1.0, 2.0]


# ---- hostile files ----

def hostile(case):
    b = Builder()
    x = b.dataset([1.0, 2.0])
    if case == "huge dimensions":
        x = b.dataset([1.0], shape=(2**40, 2**40))
    elif case == "data past the end":
        x = b.dataset([1.0], shape=(2**60,))
    root = b.group({"x": x, "g": x})
    if case == "cyclic B-tree":
        b.patch(b.last_tree + 32, b.last_tree)  # the leaf's child is the node itself
        b.b[b.last_tree + 5] = 1
    elif case == "group linking to its parent":
        sub = b.group({"up": x})
        root = b.group({"x": x, "g": sub})
        b.patch(b.links["up"], root)
    elif case == "heap offset past the segment":
        root = b.group({"x": x}, name_offsets={"x": 4000})
    elif case == "one big group behind many links":
        big = b.group({"x": x}, pad=2**16)
        root = b.group({f"l{i:03}": big for i in range(200)})
    elif case == "truncated":
        return b.finish(root)[:-40]
    data = b.finish(root)
    if case == "bad signature":
        data = b"\x89HDX" + data[4:]
    elif case == "superblock version 2":
        data = b.finish(root, version=2)
    return data


@pytest.mark.parametrize("case, call, text", [
    ("bad signature", listing, "format error: not a valid HDF5 file (bad signature)"),
    ("superblock version 2", listing, "format error: unsupported superblock version: 2 (only v0 supported)"),
    ("cyclic B-tree", listing, "format error: group B-tree revisits the node at address"),
    ("group linking to its parent", listing, "format error: group 'g/up' links back to a group that contains it"),
    ("huge dimensions", read, refusal("dataset dimensions multiply beyond 64 bits", "x")),
    ("data past the end", read, SHORT + " (dataset 'x')"),
    ("heap offset past the segment", listing, "format error: link name offset 4000 is past the local heap's data"),
    ("truncated", listing, SHORT),
    ("one big group behind many links", listing,
     "format error: group structure takes more reading than the file's size allows"),
])
def test_hostile_files_fail_cleanly(tmp_path, case, call, text):
    p = put(tmp_path, hostile(case), "c.h5")
    with raises(OSError, text, whole=call is read):
        call(p) if call is listing else call(p, "x")


# ---- the calls themselves ----

def test_missing_file_gives_the_system_text_alone(tmp_path):
    p = str(tmp_path / "missing.h5")
    for call in (lambda: read(p, "x"), lambda: listing(p),
                 lambda: write(tensor([1.0]), str(tmp_path / "no" / "dir.h5"), "x")):
        with raises(OSError) as e:
            call()
        os_error(e, "No such file or directory (os error 2)")


@pytest.mark.parametrize("name, text", [
    ("/group/dataset", "format error: nested dataset paths (with '/') are not supported for writing"),
    ("", "format error: empty dataset name cannot be written"),
    ("a\0b", "format error: dataset name with a NUL byte cannot be written"),
])
def test_refused_names_leave_an_existing_file_untouched(tmp_path, name, text):
    p = tmp_path / "keep.h5"
    p.write_bytes(b"precious")
    with raises(OSError, text, whole=True):
        write(tensor([1.0]), str(p), name)
    assert p.read_bytes() == b"precious"


def test_refused_tensors_leave_an_existing_file_untouched(tmp_path):
    p = tmp_path / "keep.h5"
    p.write_bytes(b"precious")
    with raises(TypeError, "expected dtype 'f64', got 'i64'", whole=True):
        write(T([1, 2], dtype="i64"), str(p), "x")
    with raises(OSError, "format error: tensor of 256 axes cannot be written (at most 255)", whole=True):
        write(tensor([1.0]).reshape([1] * 256), str(p), "x")
    assert p.read_bytes() == b"precious"
    write(tensor([1.0]).reshape([1] * 255), str(p), "x")
    assert read(str(p), "x").shape() == [1] * 255


@pytest.mark.parametrize("call, args", [
    (read, (b"a.h5", "x")),
    (read, ("a.h5", 3)),
    (listing, (None,)),
    (write, ([1.0], "a.h5", "x")),
])
def test_argument_types(call, args):
    with raises(TypeError, "argument '"):
        call(*args)
