"""read_npy, write_npy, read_npz and write_npz: files of numpy.save, numpy.savez and
zipfile read back, our files read by numpy.load and zipfile, hand-made headers, hostile
files and every failure as its exact exception."""
import io
import os
import struct
import tokenize
import warnings
import zipfile

import numpy as np
import pytest

from conftest import raises
from dizidoda import _native
from helpers import f64_array, os_error, put, tensor

T = _native.Tensor
read_npy = _native.io.read_npy
write_npy = _native.io.write_npy
read_npz = _native.io.read_npz
write_npz = _native.io.write_npz

SHORT = "failed to fill whole buffer"
MISSING = "I/O error: No such file or directory (os error 2)"


def npy_bytes(header, data=b"", major=1, minor=0):
    """An NPY file with this header text taken as it stands (no padding)."""
    h = header.encode() if isinstance(header, str) else header
    size = struct.pack("<H", len(h)) if major == 1 else struct.pack("<I", len(h))
    return b"\x93NUMPY" + bytes([major, minor]) + size + h + data


def saved(tmp_path, array, name="a.npy", version=None):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array, version=version)
    return put(tmp_path, buf.getvalue(), name)


# ---- NPY: the writer ----

@pytest.mark.parametrize("shape", [(2, 3), (5,), (), (0,), (3, 0, 2), (2, 1, 3, 2)])
def test_written_files_load_in_numpy(tmp_path, shape):
    a = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) * 0.5 - 1.25
    path = str(tmp_path / "a.npy")
    assert write_npy(tensor(a), path) is None
    raw = open(path, "rb").read()
    header_len = struct.unpack("<H", raw[8:10])[0]
    assert raw[:8] == b"\x93NUMPY\x01\x00" and (10 + header_len) % 64 == 0 and raw[9 + header_len] == 0x0A
    assert len(raw) == 10 + header_len + 8 * a.size
    loaded = np.load(path)
    assert loaded.dtype == np.dtype("<f8") and loaded.shape == shape and np.array_equal(loaded, a)


def test_header_of_a_2x3_tensor(tmp_path):
    path = str(tmp_path / "a.npy")
    write_npy(tensor([[1, 2, 3], [4, 5, 6]]), path)
    raw = open(path, "rb").read()
    text = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }"
    assert raw[:128] == b"\x93NUMPY\x01\x00" + struct.pack("<H", 118) + text.encode() + b" " * (117 - len(text)) + b"\n"
    assert len(raw) == 128 + 48
    assert f64_array(read_npy(path)).tolist() == [[1, 2, 3], [4, 5, 6]]


def test_special_values_round_trip(tmp_path):
    a = np.array([np.nan, np.inf, -np.inf, -0.0, 5e-324, 1.7976931348623157e308])
    path = str(tmp_path / "a.npy")
    write_npy(tensor(a), path)
    assert np.load(path).tobytes() == a.tobytes()
    assert np.array(read_npy(path).tolist()).tobytes() == a.tobytes()


@pytest.mark.parametrize("dtype", ["i64", "i32", "f32"])
def test_write_npy_refuses_other_dtypes_before_creating_the_file(tmp_path, dtype):
    path = tmp_path / "a.npy"
    with raises(TypeError, f"expected dtype 'f64', got '{dtype}'", whole=True):
        write_npy(T([1, 2], dtype=dtype), str(path))
    assert not path.exists()


def test_header_over_65535_bytes_is_refused_and_the_file_kept(tmp_path):
    path = tmp_path / "a.npy"
    path.write_bytes(b"keep")
    with raises(OSError, "invalid header: an .npy version 1.0 header is at most 65535 bytes"):
        write_npy(T([1.0], shape=[1] * 22000), str(path))
    assert path.read_bytes() == b"keep"


# ---- NPY: the reader against numpy.save ----

@pytest.mark.parametrize("dtype", ["<f8", ">f8", "<f4", ">f4", "<i8", ">i8", "<i4", ">i4"])
@pytest.mark.parametrize("shape", [(7,), (3, 4), (2, 3, 4), (0, 3)])
def test_reads_numpy_files_of_every_element_type(tmp_path, dtype, shape):
    rng = np.random.default_rng(len(shape))
    if dtype[1] == "f":
        a = rng.standard_normal(shape).astype(dtype)
    else:
        native = np.dtype(dtype).newbyteorder("=")
        info = np.iinfo(native)
        a = rng.integers(info.min, info.max, size=shape, dtype=native, endpoint=True).astype(dtype)
    t = read_npy(saved(tmp_path, a))
    assert t.dtype == "f64" and t.shape() == list(shape)
    assert np.array_equal(f64_array(t), a.astype(np.float64))


def test_large_int64_values_take_the_nearest_double(tmp_path):
    a = np.array([2**53 + 1, -(2**63), 2**63 - 1, 123456789012345678], dtype=">i8")
    assert read_npy(saved(tmp_path, a)).tolist() == [float(v) for v in a.tolist()]


@pytest.mark.parametrize("shape", [(2, 3), (3, 1, 4), (2, 3, 4, 5), (1, 6)])
def test_fortran_order_is_read_in_row_major_order(tmp_path, shape):
    a = np.asfortranarray(np.arange(np.prod(shape), dtype=np.float64).reshape(shape))
    path = saved(tmp_path, a)
    assert np.load(path, mmap_mode="r").flags.f_contiguous or len(shape) < 2
    assert np.array_equal(f64_array(read_npy(path)), a)


def test_fortran_order_of_the_example(tmp_path):
    header = "{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }"
    t = read_npy(put(tmp_path, npy_bytes(header, np.arange(1.0, 7.0).tobytes()), "a.npy"))
    assert t.tolist() == [[1.0, 3.0, 5.0], [2.0, 4.0, 6.0]]


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_versions_and_zero_dimensional_arrays(tmp_path, version):
    for zero_d in (np.array(2.5), np.float64(2.5), np.array(2, dtype="<i4")):
        t = read_npy(saved(tmp_path, zero_d, version=version))
        assert t.shape() == [] and t.tolist() == float(zero_d)
    t = read_npy(saved(tmp_path, np.arange(6, dtype="<i4").reshape(2, 3), version=version))
    assert t.tolist() == [[0, 1, 2], [3, 4, 5]]


def test_bytes_after_the_data_are_ignored(tmp_path):
    path = saved(tmp_path, np.array([1.0, 2.0]))
    with open(path, "ab") as f:
        f.write(b"trailing bytes")
    assert read_npy(path).tolist() == [1.0, 2.0]


# ---- NPY: header texts ----

def f8(*values):
    return np.array(values, dtype="<f8").tobytes()


@pytest.mark.parametrize("header, data, shape, values", [
    ("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }", f8(*range(6)), [2, 3], list(range(6))),
    ("{'descr': '=f8', 'shape': (3,)}", f8(1, 2, 3), [3], [1, 2, 3]),
    ("  {'descr':'<f8',   'fortran_order':False,'shape':(2,) , 'extra': [1, 2]}  \n", f8(1, 2), [2], [1, 2]),
    ("{\"descr\": \"<f8\", \"shape\": (+2,)}", f8(1, 2), [2], [1, 2]),
    ("{'descr': '<f8', 'shape': ()}", f8(7), [], [7]),
    ("{'descr': '<f8', 'shape': (,)}", f8(7), [], [7]),
    ("{'descr': '<i8', 'shape': (1,), 'descr': '<f8'}", f8(3), [1], [3]),
    ("\u3000{'descr': '<f8', 'shape': (1,)}\u2029", f8(3), [1], [3]),
])
def test_header_texts(tmp_path, header, data, shape, values):
    t = read_npy(put(tmp_path, npy_bytes(header, data), "a.npy"))
    assert t.shape() == shape and f64_array(t).ravel().tolist() == values


@pytest.mark.parametrize("flag, order", [(None, "C"), ("False", "C"), ("True", "F")])
def test_fortran_flag_sets_the_order_and_its_absence_means_c_order(tmp_path, flag, order):
    entry = "" if flag is None else f"'fortran_order': {flag}, "
    header = "{'descr': '<f8', " + entry + "'shape': (2, 3)}"
    t = read_npy(put(tmp_path, npy_bytes(header, f8(*range(6))), "a.npy"))
    assert t.tolist() == np.arange(6.0).reshape((2, 3), order=order).tolist()


def padded(header, major=1, minor=0, data=f8(1, 2, 3)):
    """A header as numpy's writer lays it out (spaces and a line feed up to a
    multiple of 64 bytes), whatever the text says."""
    h = header.encode()
    prefix = 10 if major == 1 else 12
    h += b" " * ((-(prefix + len(h) + 1)) % 64) + b"\n"
    size = struct.pack("<H", len(h)) if major == 1 else struct.pack("<I", len(h))
    return b"\x93NUMPY" + bytes([major, minor]) + size + h + data


GOOD = "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }"


# Headers and versions numpy refuses (ValueError on np.load; a tokenizer error
# for some cut dictionaries), as its own format tests build them: each is
# refused here too, by what is wrong with it.
@pytest.mark.parametrize("data, message", [
    (padded("{'descr': '<f8', 'fortran_order': 1, 'shape': (3,), }"),
     "fortran_order in .npy header is not True or False: 1"),
    (padded("{'descr': '<f8', 'fortran_order': 'True', 'shape': (3,), }"),
     "fortran_order in .npy header is not True or False: 'True'"),
    (padded("{'descr': '<f8', 'fortran_order': true, 'shape': (3,), }"),
     "fortran_order in .npy header is not True or False: true"),
    (padded("{'descr': '<f8', 'fortran_order': False, }"), "missing 'shape' in .npy header"),
    (padded("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), "), "unterminated dictionary in .npy header"),
    (padded("{'descr': '<f8', 'fortran_order': False, 'shape': (3,"), "unterminated dictionary in .npy header"),
    (padded("{'descr': '<f8', 'fortran_order': False, 'shape': (3,}"), "unbalanced parentheses in .npy header"),
    (padded("{'descr': '<f8', 'fortran_order': False, 'shape': [3], }"), "invalid shape in .npy header: [3]"),
    (padded("'descr': '<f8', 'fortran_order': False, 'shape': (3,), }"), "no dictionary in .npy header"),
    (padded(GOOD, 1, 1), "unsupported .npy version 1.1"),
    (padded(GOOD, 2, 2), "unsupported .npy version 2.2"),
    (padded(GOOD, 3, 1), "unsupported .npy version 3.1"),
    (padded(GOOD, 0, 0), "unsupported .npy version 0.0"),
    (padded(GOOD, 4, 0), "unsupported .npy version 4.0"),
    (padded(GOOD, 255, 255), "unsupported .npy version 255.255"),
])
def test_headers_numpy_refuses_are_refused(tmp_path, data, message):
    path = put(tmp_path, data, "a.npy")
    with pytest.raises((ValueError, tokenize.TokenError)):
        np.load(path)
    with raises(OSError) as info:
        read_npy(path)
    os_error(info, "invalid header: " + message)


@pytest.mark.parametrize("major", [1, 2, 3])
def test_the_same_header_reads_in_every_version_numpy_reads(tmp_path, major):
    path = put(tmp_path, padded(GOOD, major), "a.npy")
    assert np.load(path).tolist() == read_npy(path).tolist() == [1.0, 2.0, 3.0]


# Arrays under odd names and other files beside them: a member holds an array
# when its bytes start with the NPY magic, whatever its name. Stored arrays are
# read, and numpy's np.load is the oracle for which names come back (it strips
# one trailing ".npy") and their values; it hands the other members over as
# bytes, which are left out here, deflated or not. A deflated array is refused
# by name, the first one in the archive's order.
NPZ_ARRAYS = {"a.npy": np.arange(4.0), "weights": np.eye(2), "b.NPY": np.array([[1, -2]], "<i4"),
              ".npy": np.float64(7.5), "x.npy.npy": np.zeros((0, 3), "<f4"),
              "fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)), "big": np.arange(3, dtype=">i8"),
              # more than the input's buffers hold
              "long": np.random.default_rng(5).standard_normal(100_000)}
NPZ_OTHERS = {"readme.txt": b"notes on the data", "empty": b"", "short.bin": b"\x93NU"}


def npz_archive(path, writer):
    if writer in ("savez", "savez_compressed"):
        getattr(np, writer)(path, **{"a": NPZ_ARRAYS["a.npy"], "weights": NPZ_ARRAYS["weights"]})
        return
    with zipfile.ZipFile(path, "w") as z:
        for i, (name, content) in enumerate({**NPZ_ARRAYS, **NPZ_OTHERS}.items()):
            is_array = isinstance(content, np.ndarray | np.generic)
            if is_array:
                buf = io.BytesIO()
                np.lib.format.write_array(buf, np.asanyarray(content))
                content = buf.getvalue()
            deflated = {"stored": False, "deflated": True, "mixed": i % 2 == 1, "others deflated": not is_array}[writer]
            z.writestr(name, content, compress_type=zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED)


@pytest.mark.parametrize("writer, refused", [
    ("savez", None), ("stored", None), ("others deflated", None),
    ("savez_compressed", "a.npy"), ("deflated", "a.npy"), ("mixed", "weights")])
def test_npz_arrays_are_told_by_their_content_as_numpy_tells_them(tmp_path, writer, refused):
    path = str(tmp_path / "a.npz")
    npz_archive(path, writer)
    if refused is not None:
        with raises(OSError) as info:
            read_npz(path)
        os_error(info, f"invalid header: compressed .npz entries not supported (entry: {refused})")
        return
    with np.load(path) as peer:
        arrays = {k: peer[k] for k in peer.files if isinstance(peer[k], np.ndarray)}
        assert len(arrays) == (2 if writer.startswith("savez") else len(NPZ_ARRAYS))
    got = read_npz(path)
    assert sorted(got) == sorted(arrays)
    for key, expected in arrays.items():
        assert got[key].shape() == list(expected.shape)
        assert f64_array(got[key]).tobytes() == expected.astype("<f8").tobytes()


def test_npz_members_named_as_arrays_must_be_arrays(tmp_path):
    for compression in [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]:
        for content in [b"notes", b""]:
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", compression=compression) as z:
                z.writestr("a.npy", npy_of([1.0]), compress_type=zipfile.ZIP_STORED)
                z.writestr("b.npy", content)
            with raises(OSError) as info:
                read_npz(put(tmp_path, buf.getvalue(), "bad.npz"))
            os_error(info, "invalid header: entry b.npy is not a .npy file (bad magic bytes)")


@pytest.mark.parametrize("header, message", [
    ("{'descr': '<f8'}", "missing 'shape' in .npy header"),
    ("{'descr': '<f8', 'shape': (3L,)}", "invalid shape dimension: 3L"),
    ("{'descr': '<f8', 'shape': (-1,)}", "invalid shape dimension: -1"),
    ("{'descr': '<f8', 'shape': (18446744073709551616,)}", "invalid shape dimension: 18446744073709551616"),
    ("{'shape': (1,)}", "missing 'descr' in .npy header"),
    ("{'descr': '', 'shape': (1,)}", "missing 'descr' in .npy header"),
    ("{'descr': '<u4', 'shape': (1,)}", "unsupported dtype: <u4"),
    ("{'descr': '|b1', 'shape': (1,)}", "unsupported dtype: |b1"),
    ("{'descr': '<f2', 'shape': (1,)}", "unsupported dtype: <f2"),
    ("{'descr': '<c16', 'shape': (1,)}", "unsupported dtype: <c16"),
    ("{'descr': '|u1', 'shape': (1,)}", "unsupported dtype: |u1"),
    (b"{'descr': '<f\xff', 'shape': (1,)}", "unsupported dtype: <f\ufffd"),
])
def test_refused_headers(tmp_path, header, message):
    with raises(OSError) as info:
        read_npy(put(tmp_path, npy_bytes(header, f8(1)), "a.npy"))
    os_error(info, "invalid header: " + message)


# ---- hostile files ----

def good_npy():
    buf = io.BytesIO()
    np.save(buf, np.arange(4.0))
    return buf.getvalue()


def one_entry_npz(method=zipfile.ZIP_STORED, npy=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        z.writestr("a.npy", good_npy() if npy is None else npy)
    return buf.getvalue()


HOSTILE = [
    ("bad magic", "npy", b"\x93NUMPX\x01\x00" + good_npy()[8:], "invalid header: not a valid .npy file (bad magic bytes)"),
    ("version 4", "npy", b"\x93NUMPY\x04\x00" + good_npy()[8:], "invalid header: unsupported .npy version 4.0"),
    ("empty file", "npy", b"", f"I/O error: {SHORT}"),
    ("cut inside the header length", "npy", good_npy()[:9], f"I/O error: {SHORT}"),
    ("data cut short", "npy", good_npy()[:-1], f"I/O error: {SHORT}"),
    ("header length past the end", "npy", npy_bytes(b"", major=2)[:8] + struct.pack("<I", 2**32 - 1) + b"{}",
     f"I/O error: {SHORT}"),
    ("huge shape", "npy", npy_bytes("{'descr': '<f8', 'shape': (1000000000000,)}", f8(1)), f"I/O error: {SHORT}"),
    ("count times width past 64 bits", "npy", npy_bytes("{'descr': '<f8', 'shape': (2305843009213693952,)}"),
     f"I/O error: {SHORT}"),
    # 2**32 * (2**32 + 1) wraps to 2**32 in 64 bits: the file must not be taken at that word.
    ("wrapping shape product", "npy", npy_bytes("{'descr': '<i4', 'shape': (4294967296, 4294967297)}", b"\0" * 64),
     f"I/O error: {SHORT}"),
    # 2**63 * 2 wraps to 0: taken at that word, an empty file would pass for 2**64 elements.
    ("shape product wrapping to zero", "npy", npy_bytes("{'descr': '<f8', 'shape': (9223372036854775808, 2)}"),
     f"I/O error: {SHORT}"),
    ("no EOCD", "npz", good_npy(), "invalid header: not a valid .npz file (no ZIP EOCD found)"),
    ("empty archive file", "npz", b"", "invalid header: not a valid .npz file (no ZIP EOCD found)"),
    ("truncated EOCD", "npz", b"PK\x05\x06" + b"\0" * 10, "invalid header: truncated ZIP EOCD"),
    # What cannot be inflated is refused wherever it stands, before any array is decoded.
    ("other compression", "npz", None, "invalid header: compressed .npz entries not supported (entry: z.txt)"),
    ("encrypted entry", "npz", None, "invalid header: encrypted .npz entries not supported (entry: a.npy)"),
    ("deflated entry damaged", "npz", None, "invalid header: deflated .npz entry a.npy is damaged (invalid block type)"),
    ("deflated entry cut short", "npz", None, f"I/O error: {SHORT} (entry: a.npy)"),
    ("deflated entry's array cut short", "npz", None, "invalid header: compressed .npz entries not supported (entry: a.npy)"),
    # No deflate stream inflates beyond 1032 times its length.
    ("deflated entry claiming more than its bytes code", "npz", None, f"I/O error: {SHORT} (entry: a.npy)"),
    ("directory offset past the end", "npz", b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, 46, 2**31, 0),
     f"I/O error: {SHORT}"),
    ("bad central signature", "npz", b"PK\x09\x09" + b"\0" * 60 + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, 46, 0, 0),
     "invalid header: invalid ZIP central directory entry"),
    ("entry cut short", "npz", None, f"I/O error: {SHORT} (entry: a.npy)"),
    ("entry size past the data", "npz", None, f"I/O error: {SHORT} (entry: a.npy)"),
    ("local header past the end", "npz", None, f"I/O error: {SHORT} (entry: a.npy)"),
    ("bad local signature", "npz", None, "invalid header: invalid ZIP local file header"),
    # Names whose bytes are not UTF-8 and read alike: neither array is taken over the other.
    ("two names read alike", "npz", None, "invalid header: two .npz entries are read under one key (entry: \ufffda.npy)"),
]


def patched(raw, find, replace):
    assert raw.count(find) == 1
    return raw.replace(find, replace)


def hostile_bytes(name):
    raw, entry = one_entry_npz(), len(good_npy())
    if name == "entry cut short":
        # The member's NPY content claims more elements than the member holds.
        return patched(raw, b"'shape': (4,)", b"'shape': (5,)")
    if name == "entry size past the data":
        raw = bytearray(raw)
        struct.pack_into("<I", raw, raw.index(b"PK\x01\x02") + 24, entry + 10**6)
        return bytes(raw)
    if name == "bad local signature":
        return b"XX" + raw[2:]
    if name == "local header past the end":
        raw = bytearray(raw)
        struct.pack_into("<I", raw, raw.index(b"PK\x01\x02") + 42, len(raw) - 10)
        return bytes(raw)
    if name == "two names read alike":
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("Xa.npy", good_npy())
            z.writestr("Ya.npy", good_npy())
        return buf.getvalue().replace(b"Xa.npy", b"\xffa.npy").replace(b"Ya.npy", b"\xfea.npy")
    if name == "other compression":
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("a.npy", good_npy())
            z.writestr("z.txt", b"notes", compress_type=zipfile.ZIP_BZIP2)
        return buf.getvalue()
    deflated = bytearray(one_entry_npz(zipfile.ZIP_DEFLATED))
    central = deflated.index(b"PK\x01\x02")
    compressed = struct.unpack_from("<I", deflated, central + 20)[0]
    if name == "encrypted entry":
        raw = bytearray(raw)
        raw[raw.index(b"PK\x01\x02") + 8] |= 1
        return bytes(raw)
    if name == "deflated entry damaged":
        deflated[30 + len("a.npy")] = 0xFF  # a final block of the reserved type
    elif name == "deflated entry cut short":
        struct.pack_into("<I", deflated, central + 20, 2)  # too few bytes for the magic
    elif name == "deflated entry's array cut short":
        return one_entry_npz(zipfile.ZIP_DEFLATED, patched(good_npy(), b"'shape': (4,)", b"'shape': (5,)"))
    elif name == "deflated entry claiming more than its bytes code":
        struct.pack_into("<I", deflated, central + 24, 1032 * compressed + 1)
    else:
        raise KeyError(name)
    return bytes(deflated)


@pytest.mark.parametrize("name, kind, data, message", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_files(tmp_path, name, kind, data, message):
    path = put(tmp_path, hostile_bytes(name) if data is None else data, "f." + kind)
    with raises(OSError) as info:
        (read_npy if kind == "npy" else read_npz)(path)
    os_error(info, message)


def test_overlapping_members_cannot_claim_more_than_the_file(tmp_path):
    # Two directory records name the same member bytes; a third would only
    # repeat the allocation, so the file's size bounds the whole read.
    buf = io.BytesIO()
    np.save(buf, np.arange(1000.0))
    raw = one_entry_npz_of(buf.getvalue())
    end = raw.rindex(b"PK\x05\x06")
    central = raw.index(b"PK\x01\x02")
    record = raw[central:end]
    twin = record.replace(b"a.npy", b"b.npy")
    eocd = bytearray(raw[end:])
    struct.pack_into("<HHI", eocd, 8, 2, 2, 2 * len(record))
    data = raw[:end] + twin + bytes(eocd)
    with raises(OSError) as info:
        read_npz(put(tmp_path, data, "f.npz"))
    os_error(info, f"I/O error: {SHORT} (entry: b.npy)")


def one_entry_npz_of(npy):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("a.npy", npy)
    return buf.getvalue()


@pytest.mark.parametrize("function", [read_npy, read_npz])
def test_missing_file(tmp_path, function):
    with raises(OSError) as info:
        function(str(tmp_path / "missing"))
    os_error(info, MISSING)


# ---- NPZ ----

def test_written_archives_load_in_numpy_and_zipfile(tmp_path):
    a, b = np.arange(6.0).reshape(2, 3), np.array(7.5)
    path = str(tmp_path / "a.npz")
    assert write_npz({"b": tensor(b), "a": tensor(a)}, path) is None
    with zipfile.ZipFile(path) as z:
        assert z.namelist() == ["a.npy", "b.npy"] and z.testzip() is None
        for info in z.infolist():
            assert (info.compress_type, info.create_version, info.extract_version, info.flag_bits) == (0, 20, 20, 0)
            assert info.compress_size == info.file_size
    with np.load(path) as loaded:
        assert sorted(loaded.files) == ["a", "b"]
        assert np.array_equal(loaded["a"], a) and loaded["b"].shape == () and loaded["b"] == 7.5
    back = read_npz(path)
    assert sorted(back) == ["a", "b"] and back["a"].tolist() == a.tolist() and back["b"].shape() == [] and back["b"].tolist() == 7.5


def test_directory_offsets_point_at_the_records_written(tmp_path):
    path = str(tmp_path / "a.npz")
    write_npz({"x": tensor(np.ones(3)), "y": tensor(np.zeros((2, 2))), "z": tensor(np.zeros((0, 4)))}, path)
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
    assert read_npz(path)["z"].shape() == [0, 4]
    raw = open(path, "rb").read()
    end = raw.rindex(b"PK\x05\x06")
    _, _, _, here, total, size, offset, comment = struct.unpack("<IHHHHIIH", raw[end:end + 22])
    assert (here, total, comment, offset + size, end + 22) == (3, 3, 0, end, len(raw))
    pos = offset
    for _ in range(total):
        central = struct.unpack("<IHHHHHHIIIHHHHHII", raw[pos:pos + 46])
        name_len, local = central[10], central[16]
        local_fields = struct.unpack("<IHHHHHIIIHH", raw[local:local + 30])
        assert local_fields[0] == 0x04034B50 and local_fields[1:9] == central[2:10] and local_fields[9] == name_len
        assert raw[local + 30:local + 30 + name_len] == raw[pos + 46:pos + 46 + name_len]
        pos += 46 + name_len


def test_empty_dict_writes_only_the_end_record(tmp_path):
    path = str(tmp_path / "a.npz")
    write_npz({}, path)
    assert open(path, "rb").read() == b"PK\x05\x06" + b"\0" * 18
    assert read_npz(path) == {}
    with zipfile.ZipFile(path) as z:
        assert z.namelist() == []


def test_other_dtypes_are_converted_when_archived(tmp_path):
    path = str(tmp_path / "a.npz")
    write_npz({"i": T([[1, -2], [3, 2**40]], dtype="i64"), "f": T([0.1, 2.5], dtype="f32"),
               "j": T([-7], dtype="i32")}, path)
    back = read_npz(path)
    assert {k: v.dtype for k, v in back.items()} == {"i": "f64", "f": "f64", "j": "f64"}
    assert back["i"].tolist() == [[1.0, -2.0], [3.0, 2.0**40]]
    assert back["f"].tolist() == [float(np.float32(0.1)), 2.5] and back["j"].tolist() == [-7.0]


def test_non_ascii_names_are_marked_utf8(tmp_path):
    path = str(tmp_path / "a.npz")
    names = ["température", "数据", "plain"]
    write_npz({n: tensor([1.0]) for n in names}, path)
    with zipfile.ZipFile(path) as z:
        flags = {i.filename: i.flag_bits for i in z.infolist()}
    assert flags == {"plain.npy": 0, "température.npy": 0x800, "数据.npy": 0x800}
    with np.load(path) as loaded:
        assert sorted(loaded.files) == sorted(names)
    assert sorted(read_npz(path)) == sorted(names)


def test_reads_numpy_savez(tmp_path):
    path = str(tmp_path / "a.npz")
    arrays = {"x": np.arange(5, dtype="<i4"), "y": np.asfortranarray(np.arange(6.0).reshape(2, 3)), "z": np.float64(3)}
    np.savez(path, *[np.ones(2)], **arrays)
    back = read_npz(path)
    assert sorted(back) == ["arr_0", "x", "y", "z"]
    for k, v in arrays.items():
        assert back[k].shape() == list(np.shape(v))
        assert np.array_equal(f64_array(back[k]), np.asarray(v, dtype=np.float64))


def test_member_names_duplicates_and_comments(tmp_path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("x", npy_of([1.0]))
        z.writestr(".npy", npy_of([2.0]))
        z.writestr("d.npy", npy_of([3.0]))
        z.writestr("d", npy_of([4.0]))
        z.comment = b"c" * 65535
    path = put(tmp_path, buf.getvalue(), "a.npz")
    back = read_npz(path)
    assert {k: v.tolist() for k, v in back.items()} == {"x": [1.0], "": [2.0], "d.npy": [3.0], "d": [4.0]}
    # A comment longer than the field allows puts the end record out of reach.
    with open(path, "ab") as f:
        f.write(b"c")
    with raises(OSError) as info:
        read_npz(path)
    os_error(info, "invalid header: not a valid .npz file (no ZIP EOCD found)")


def npy_of(values):
    buf = io.BytesIO()
    np.save(buf, np.array(values))
    return buf.getvalue()


# Keys are names less ".npy", except that a member named exactly a key takes
# it, as np.load opens that member for the key, and the member it shadows
# keeps its whole name. numpy is the oracle for every key of an archive that
# zipfile wrote; savez's keywords are for savez's archives, whose "a.npy"
# np.load opens as the member of "a". An int stands for a member holding the
# array [int]. An array cut short inside its member is refused by name.
NPZ_KEYS = [
    ("savez", {"a": 1, "b": 2}, {"a": 1, "b": 2}),
    ("savez of a and a.npy", {"a": 1, "a.npy": 2}, {"a": 1, "a.npy": 2}),
    ("a before a.npy", [("a", 1), ("a.npy", 2)], {"a": 1, "a.npy": 2}),
    ("a.npy before a", [("a.npy", 2), ("a", 1)], {"a": 1, "a.npy": 2}),
    ("a not an array", [("a", b"notes"), ("a.npy", 2)], {"a.npy": 2}),
    ("three deep", [("a.npy.npy", 3), ("a", 1), ("a.npy", 2)], {"a": 1, "a.npy": 2, "a.npy.npy": 3}),
    ("a.npy written again", [("a.npy", 1), ("b.npy", 2), ("a.npy", 3)], {"a": 3, "b": 2}),
    ("data cut short", [("a.npy", 1), ("w.npy", npy_of([1.0, 2.0])[:-3]), ("z.npy", 3)], "w.npy"),
    ("header cut short", [("a.npy", 1), ("w", npy_of([1.0])[:20])], "w"),
]


@pytest.mark.parametrize("name, members, expected", NPZ_KEYS, ids=[c[0] for c in NPZ_KEYS])
def test_npz_keys_are_the_ones_numpy_finds(tmp_path, name, members, expected):
    path = str(tmp_path / "m.npz")
    if isinstance(members, dict):
        np.savez(path, **{k: np.array([float(v)]) for k, v in members.items()})
    else:
        with zipfile.ZipFile(path, "w") as z, warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a name written twice
            for member, content in members:
                z.writestr(member, npy_of([float(content)]) if isinstance(content, int) else content)
    if isinstance(expected, str):
        with raises(OSError) as info:
            read_npz(path)
        os_error(info, f"I/O error: {SHORT} (entry: {expected})")
        return
    got = {k: v.tolist() for k, v in read_npz(path).items()}
    assert got == {k: [float(v)] for k, v in expected.items()}
    if not isinstance(members, dict):
        with np.load(path) as peer:
            assert {k: peer[k].tolist() for k in got} == got


def test_crc_and_compressed_size_are_not_checked(tmp_path):
    raw = bytearray(one_entry_npz())
    central = raw.index(b"PK\x01\x02")
    struct.pack_into("<II", raw, central + 16, 0xDEADBEEF, 1)
    assert read_npz(put(tmp_path, bytes(raw), "a.npz"))["a"].tolist() == [0.0, 1.0, 2.0, 3.0]


# ---- write_npz arguments ----

@pytest.mark.parametrize("tensors, message", [
    ({1: T([1.0])}, "'int' object cannot be converted to 'str'"),
    ({"a": [1.0]}, "'list' object cannot be converted to 'Tensor'"),
    ({"a": T([1.0]), "b": np.ones(2)}, "'numpy.ndarray' object cannot be converted to 'Tensor'"),
])
def test_write_npz_refuses_keys_and_values_before_creating_the_file(tmp_path, tensors, message):
    path = tmp_path / "a.npz"
    with raises(TypeError, message, whole=True):
        write_npz(tensors, str(path))
    assert not path.exists()


def test_write_npz_needs_a_dict(tmp_path):
    path = tmp_path / "a.npz"
    with raises(TypeError, "argument 'tensors': "):
        write_npz([("a", T([1.0]))], str(path))

    class D(dict):
        pass

    write_npz(D(a=T([1.0])), str(path))
    assert read_npz(str(path))["a"].tolist() == [1.0]


def test_too_many_entries_are_refused_and_the_file_kept(tmp_path):
    path = tmp_path / "a.npz"
    path.write_bytes(b"keep")
    one = T([1.0])
    with raises(OSError) as info:
        write_npz({f"n{i}": one for i in range(65536)}, str(path))
    os_error(info, "invalid header: an .npz archive holds at most 65535 entries, got 65536")
    assert path.read_bytes() == b"keep"


def test_unwritable_path(tmp_path):
    with raises(OSError) as info:
        write_npy(T([1.0]), str(tmp_path / "missing" / "a.npy"))
    os_error(info, MISSING)
    with raises(OSError) as info:
        write_npz({}, str(tmp_path / "missing" / "a.npz"))
    os_error(info, MISSING)


# ---- pipes: no size to check lengths against, no position to patch ----

def through_pipe(data, read):
    r, w = os.pipe()
    try:
        os.write(w, data)
        os.close(w)
        w = None
        return read(f"/proc/self/fd/{r}")
    finally:
        os.close(r)
        if w is not None:
            os.close(w)


def test_reads_from_a_pipe(tmp_path):
    assert through_pipe(good_npy(), read_npy).tolist() == [0.0, 1.0, 2.0, 3.0]
    # A shape the data never back fails once the pipe runs dry, without
    # setting memory aside for the claim first.
    with raises(OSError) as info:
        through_pipe(npy_bytes("{'descr': '<f8', 'shape': (1000000000000,)}", f8(1, 2)), read_npy)
    os_error(info, f"I/O error: {SHORT}")


def test_writes_an_archive_into_a_pipe():
    r, w = os.pipe()
    try:
        write_npz({"b": tensor([1.0, 2.0]), "a": tensor([[3.0]])}, f"/proc/self/fd/{w}")
        os.close(w)
        w = None
        data = b""
        while chunk := os.read(r, 65536):
            data += chunk
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.namelist() == ["a.npy", "b.npy"] and z.testzip() is None
        assert np.load(io.BytesIO(z.read("b.npy"))).tolist() == [1.0, 2.0]
