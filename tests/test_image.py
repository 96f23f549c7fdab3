"""The image submodule's Image class: construction, accessors, pixels, the
registration order, and reading and writing PNM and BMP files (checked both
ways against Pillow and OpenCV, and against hostile headers)."""
import struct

import numpy as np
import pytest
from conftest import raises
from image_helpers import as_array, from_array

from dizidoda import _native
from helpers import require

img = _native.image
Image = img.Image

REGISTRATION_ORDER = [
    "Image", "AugmentPipeline", "rgb_to_hsv", "hsv_to_rgb", "gaussian_blur", "box_blur", "sharpen", "sobel",
    "sobel_x", "sobel_y", "median_filter", "resize_lanczos", "harris_corners", "fast_corners", "orb_features",
    "match_features", "hough_lines", "hough_circles", "find_contours", "contour_area", "contour_perimeter",
    "lucas_kanade", "watershed",
]


def test_registered_names_follow_the_fixed_order():
    names = list(img.__all__)
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert {"Image", "rgb_to_hsv", "median_filter", "resize_lanczos"} <= set(names)


# ---- construction and accessors ----

@pytest.mark.parametrize("channels, fmt", [(1, "gray"), (2, "gray_alpha"), (3, "rgb"), (4, "rgba")])
def test_channels_name_the_format(channels, fmt):
    im = Image(list(range(4 * channels)), 2, 2, channels=channels)
    assert (im.width, im.height, im.channels, im.format) == (2, 2, channels, fmt)
    assert im.shape() == [2, 2, channels] and im.dimensions() == (2, 2)


def test_default_is_rgb_and_repr():
    im = Image([0] * 12, 2, 2)
    assert repr(im) == "Image(width=2, height=2, channels=3, format='rgb')"
    assert repr(Image(bytes(24), 4, 2)) == "Image(width=4, height=2, channels=3, format='rgb')"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Image([0] * 20, 2, 2, channels=5), ValueError, "unsupported channel count: 5"),
    (lambda: Image([], 1, 1, channels=0), ValueError, "unsupported channel count: 0"),
    (lambda: Image([0] * 11, 2, 2), ValueError, "data length mismatch: expected 12, got 11"),
    (lambda: Image([], 0, 2), ValueError, "invalid dimensions: 0x2"),
    # A product beyond 64 bits is refused, never wrapped into a small length.
    (lambda: Image([0] * 3, 2**32, 2**32), ValueError, "invalid dimensions: 4294967296x4294967296"),
    (lambda: Image([0] * 3, 2**63, 2, 1), ValueError, "invalid dimensions: 9223372036854775808x2"),
    (lambda: Image("abc", 1, 1), TypeError, "argument 'data': Can't extract `str` to `Vec`"),
    (lambda: Image([256], 1, 1, 1), OverflowError, None),
    (lambda: Image([-1], 1, 1, 1), OverflowError, None),
    (lambda: Image(np.array([300]), 1, 1, 1), OverflowError, None),
    (lambda: Image(np.zeros((2, 2), np.uint8), 2, 2, 1), TypeError, "argument 'data': "),
    (lambda: Image(5, 1, 1, 1), TypeError, "argument 'data': "),
    (lambda: Image([0], -1, 1, 1), OverflowError, None),
])
def test_constructor_errors(call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call()


@pytest.mark.parametrize("data", [[1, 2, 3, 4], (1, 2, 3, 4), bytes([1, 2, 3, 4]), bytearray([1, 2, 3, 4]),
                                  memoryview(bytes([1, 2, 3, 4])), np.array([1, 2, 3, 4], np.uint8),
                                  np.array([1, 2, 3, 4], np.int64), np.array([1, 1, 2, 2, 3, 3, 4, 4], np.uint8)[::2]])
def test_any_sequence_of_samples(data):
    assert Image(data, 2, 2, 1).to_list() == bytes([1, 2, 3, 4])


@pytest.mark.parametrize("args, text", [
    ((3, 2, 2), "unsupported channel count: 2"),
    ((0, 2, 2), "unsupported channel count: 2"),  # the channel check comes first
    ((0, 2), "invalid dimensions: 0x2"),
    ((2**40, 2**40), "invalid dimensions: 1099511627776x1099511627776"),
])
def test_zeros_errors(args, text):
    with raises(ValueError, text, whole=True):
        Image.zeros(*args)


@pytest.mark.parametrize("channels, fmt", [(1, "gray"), (3, "rgb"), (4, "rgba")])
def test_zeros(channels, fmt):
    im = Image.zeros(3, 2, channels)
    assert im.format == fmt and im.to_list() == bytes(6 * channels)


def test_zeros_beyond_memory_is_memory_error():
    # 3 · 2^62 bytes: fits in 64 bits, but no allocation can be that large.
    with raises(MemoryError):
        Image.zeros(2**31, 2**31, 3)


def test_pixels_and_tensor():
    im = Image([0, 255, 51], 1, 1)
    assert im.get_pixel(0, 0) == bytes([0, 255, 51])
    t = im.to_tensor()
    assert t.dtype == "f64" and t.shape() == [1, 1, 3]
    assert t.tolist() == [[[0.0, 1.0, 0.2]]]


def test_set_pixel_changes_only_that_pixel():
    im = Image([0] * 12, 2, 2)
    assert im.set_pixel(1, 1, [9, 8, 7]) is None
    assert im.to_list() == bytes(9) + bytes([9, 8, 7])


@pytest.mark.parametrize("call, text", [
    (lambda im: im.get_pixel(2, 0), "core error: index [2, 0, 0] out of bounds for shape [2, 2, 3]"),
    (lambda im: im.get_pixel(0, 5), "core error: index [0, 5, 0] out of bounds for shape [2, 2, 3]"),
    (lambda im: im.set_pixel(0, 0, [1, 2]), "data length mismatch: expected 3, got 2"),
    (lambda im: im.set_pixel(2, 1, [1, 2, 3]), "core error: index [2, 1, 0] out of bounds for shape [2, 2, 3]"),
])
def test_pixel_errors_write_nothing(call, text):
    im = Image(list(range(12)), 2, 2)
    with raises(ValueError, text, whole=True):
        call(im)
    assert im.to_list() == bytes(range(12))


# ---- files ----

@pytest.mark.parametrize("name, text", [
    ("image.JPEG", "unsupported image format: JPEG support requires the `jpeg` feature"),
    ("a.jpg", "unsupported image format: JPEG support requires the `jpeg` feature"),
    ("a.png", "unsupported image format: PNG support requires the `png` feature"),
    ("image", "unsupported image format: unknown (no extension)"),
    (".ppm", "unsupported image format: unknown (no extension)"),
    ("image.tiff", "unsupported image format: tiff"),
    ("photo.GIF", "unsupported image format: gif"),
    ("name.", "unsupported image format: "),
    ("dir.ppm/..", "unsupported image format: unknown (no extension)"),
])
def test_format_from_extension(tmp_path, name, text):
    # PNG and JPEG files are refused once opened; other names before that.
    if "feature" in text:
        (tmp_path / name).write_bytes(b"\x89PNG")
    with raises(ValueError, text, whole=True):
        Image.open(str(tmp_path / name))
    if "feature" in text:
        (tmp_path / name).unlink()
    with raises(ValueError, text, whole=True):
        Image.zeros(1, 1).save(str(tmp_path / name))
    assert not (tmp_path / name).exists() or name.endswith("..")


def test_open_missing_file_is_value_error(tmp_path):
    with raises(ValueError, "I/O error: No such file or directory (os error 2)", whole=True):
        Image.open(str(tmp_path / "missing.ppm"))


def test_upper_case_extension_is_pnm(tmp_path):
    p = tmp_path / "image.PPM"
    p.write_bytes(b"P6\n1 1\n255\n\x01\x02\x03")
    assert Image.open(str(p)).to_list() == b"\x01\x02\x03"


def random_image(rng, w, h, c):
    return rng.integers(0, 256, size=(h, w, c), dtype=np.uint8) if c > 1 else rng.integers(
        0, 256, size=(h, w), dtype=np.uint8)


@pytest.mark.parametrize("ext, w, h, c", [("ppm", 5, 3, 3), ("pgm", 7, 2, 1), ("bmp", 5, 3, 3), ("bmp", 4, 4, 3),
                                          ("bmp", 1, 1, 3)])
def test_pillow_reads_what_we_write_and_back(tmp_path, ext, w, h, c):
    PIL = require("PIL.Image")
    a = random_image(np.random.default_rng(w * h), w, h, c)
    ours = tmp_path / f"ours.{ext}"
    from_array(a).save(str(ours))
    np.testing.assert_array_equal(np.asarray(PIL.open(ours)), a)
    theirs = tmp_path / f"theirs.{ext}"
    PIL.fromarray(a).save(theirs)
    np.testing.assert_array_equal(as_array(Image.open(str(theirs))).reshape(a.shape), a)


@pytest.mark.parametrize("ext, c", [("ppm", 3), ("pgm", 1), ("bmp", 3)])
def test_opencv_reads_what_we_write_and_back(tmp_path, ext, c):
    cv2 = require("cv2")
    a = random_image(np.random.default_rng(7), 6, 5, c)
    ours = tmp_path / f"ours.{ext}"
    from_array(a).save(str(ours))
    flag = cv2.IMREAD_COLOR if c == 3 else cv2.IMREAD_GRAYSCALE
    back = cv2.imread(str(ours), flag)
    np.testing.assert_array_equal(back[..., ::-1] if c == 3 else back, a)
    theirs = tmp_path / f"theirs.{ext}"
    assert cv2.imwrite(str(theirs), a[..., ::-1] if c == 3 else a)
    np.testing.assert_array_equal(as_array(Image.open(str(theirs))).reshape(a.shape), a)


def test_pnm_written_bytes(tmp_path):
    p = tmp_path / "a.pgm"
    Image([7, 9], 2, 1, 1).save(str(p))
    assert p.read_bytes() == b"P5\n2 1\n255\n\x07\x09"


def test_bmp_layout(tmp_path):
    p = tmp_path / "a.bmp"
    Image([10, 20, 30], 1, 1).save(str(p))
    data = p.read_bytes()
    assert len(data) == 58
    assert struct.unpack_from("<I", data, 2)[0] == 58 and struct.unpack_from("<I", data, 34)[0] == 4
    assert data[54:58] == bytes([30, 20, 10, 0])
    Image(list(range(18)), 3, 2).save(str(p))
    data = p.read_bytes()
    assert len(data) == 54 + 2 * 12  # rows of 9 bytes padded to 12
    assert Image.open(str(p)).to_list() == bytes(range(18))


def bmp(width, height, pixels, *, bits=24, compression=0, info_size=40, offset=None, signature=b"BM"):
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression, len(pixels), 0, 0, 0, 0)
    info += bytes(max(0, min(info_size, 1024) - 40))  # a larger header is left short
    offset = min(14 + info_size, 1024) if offset is None else offset
    head = signature + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    gap = bytes(max(0, offset - 14 - len(info)))
    return head + info + gap + pixels


def test_bmp_row_order_follows_the_height_sign(tmp_path):
    rows = bytes([1, 2, 3, 0]) + bytes([4, 5, 6, 0])
    p = tmp_path / "a.bmp"
    p.write_bytes(bmp(1, -2, rows))
    assert Image.open(str(p)).to_list() == bytes([3, 2, 1, 6, 5, 4])
    p.write_bytes(bmp(1, 2, rows))
    assert Image.open(str(p)).to_list() == bytes([6, 5, 4, 3, 2, 1])


def test_bmp_larger_header_and_pixel_gap_are_skipped(tmp_path):
    p = tmp_path / "a.bmp"
    p.write_bytes(bmp(1, 1, bytes([1, 2, 3, 0]), info_size=124, offset=200))
    assert Image.open(str(p)).to_list() == bytes([3, 2, 1])


def pnm(text):
    return text.encode("latin-1") if isinstance(text, str) else text


@pytest.mark.parametrize("content, expected", [
    ("P2 2 1 255 0 255", (2, 1, 1, [0, 255])),
    ("P2 2 1 255 +7 0", (2, 1, 1, [7, 0])),
    ("P2\n# a comment\n2 1\n255\n3 4\n", (2, 1, 1, [3, 4])),
    (b"P2 #" + "\u20ac".encode() * 5000 + b"\n2 1 255 3 4", (2, 1, 1, [3, 4])),
    ("P3 1 1 255 1 2 3 99", (1, 1, 3, [1, 2, 3])),
    (b"P5 2 1 255\n\x00\xff", (2, 1, 1, [0, 255])),
    (b"P6 1 1 100\n\x01\x02\x03", (1, 1, 3, [1, 2, 3])),
])
def test_pnm_reading(tmp_path, content, expected):
    p = tmp_path / "x.ppm"
    p.write_bytes(pnm(content))
    im = Image.open(str(p))
    assert (im.width, im.height, im.channels, list(im.to_list())) == expected


RASTER = bytes(range(0, 234, 13))  # 3 x 2 pixels, 3 samples each


@pytest.mark.parametrize("content", [
    # A comment line holding a byte that is not UTF-8, as image libraries' test files have.
    b"P6\n# Created by \xa8 an editor\n3 2\n255\n" + RASTER,
    b"P6 # \xff\xfe right after the magic\n3 2 255\n" + RASTER,
    b"P6 #a\xe9\n3 #\x80\x81\n2\n#\xc3\n255\n" + RASTER,
    # A comment ends at a carriage return too.
    b"P6\r# old line ends\r3 2\r255\r" + RASTER,
    b"P6\n#" + bytes(range(128, 256)) * 100 + b"\n3 2\n255\n" + RASTER,
    # A comment inside a number joins its two halves; one may end the file.
    b"P3 3 2 2#\xa8\n55 " + b" ".join(b"%d" % v for v in RASTER) + b" # last \xa8",
], ids=["latin-1", "after magic", "between numbers", "cr", "longer than the buffer", "in a number and at the end"])
def test_pnm_comments_hold_any_bytes_as_pillow_reads_them(tmp_path, content):
    PIL = require("PIL.Image")
    p = tmp_path / "x.ppm"
    p.write_bytes(content)
    np.testing.assert_array_equal(as_array(Image.open(str(p))), np.asarray(PIL.open(p)))
    assert as_array(Image.open(str(p))).tobytes() == RASTER


def test_sixteen_bit_samples_are_refused_though_pillow_reads_them(tmp_path):
    PIL = require("PIL.Image")
    p = tmp_path / "x.pgm"
    p.write_bytes(b"P5 2 1 65535\n\x01\x02\x03\x04")
    assert np.asarray(PIL.open(p)).tolist() == [[0x0102, 0x0304]]
    with raises(ValueError, "unsupported image format: 16-bit PNM samples are not supported", whole=True):
        Image.open(str(p))


def test_magic_not_extension_decides_grey_or_colour(tmp_path):
    p = tmp_path / "x.pgm"
    p.write_bytes(b"P6 1 1 255\n\x01\x02\x03")
    assert Image.open(str(p)).channels == 3


# Files that must fail cleanly: the text, and no allocation sized by a header
# that the file cannot back.
HOSTILE = {
    "empty": (b"", "unsupported image format: unexpected end of file"),
    "magic P4": (b"P4 1 1\n", "unsupported image format: PPM magic: P4"),
    "magic P7": (b"P7\n", "unsupported image format: PPM magic: P7"),
    "latin-1 magic": (b"P\xe9 1 1", "unsupported image format: PPM magic: P\u00e9"),
    "sample 256": (b"P2 2 1 255 0 256", "unsupported image format: invalid PPM pixel value"),
    "sample -7": (b"P2 2 1 255 -7 0", "unsupported image format: invalid PPM pixel value"),
    "bad width": (b"P5 x 1 255\n", "unsupported image format: invalid PPM width"),
    "bad height": (b"P5 1 +\n255\n", "unsupported image format: invalid PPM height"),
    "width overflow": (b"P5 99999999999999999999 1 255\n", "unsupported image format: invalid PPM width"),
    "maxval 0": (b"P5 1 1 0\n\x00", "unsupported image format: invalid PPM maxval"),
    "maxval 65536": (b"P5 1 1 65536\n\x00\x00", "unsupported image format: invalid PPM maxval"),
    "maxval 256": (b"P5 1 1 256\n\x00\x00", "unsupported image format: 16-bit PNM samples are not supported"),
    "maxval 65535": (b"P6 1 1 65535\n" + bytes(6), "unsupported image format: 16-bit PNM samples are not supported"),
    "comment splits token": (b"P2 2#comment\n1 255 1 2", "unsupported image format: unexpected end of file"),
    # A byte outside ASCII in a number is named with its offset, also where a
    # comment splits the number or the byte is a sample's.
    "latin-1 width": (b"P6\n1\xe9 1 255\n\x00\x00\x00",
                      "unsupported image format: invalid PPM width: non-ASCII byte 0xE9 at byte offset 4"),
    "utf-8 height": (b"P5 1 \xc2\xb2 255\n\x00",
                     "unsupported image format: invalid PPM height: non-ASCII byte 0xC2 at byte offset 5"),
    "maxval across a comment": (b"P5 1 1 2# \xa8\n5\xa8\n\x00",
                                "unsupported image format: invalid PPM maxval: non-ASCII byte 0xA8 at byte offset 13"),
    "text sample": (b"P2 2 1 255 7 \xff", "unsupported image format: invalid PPM pixel value: non-ASCII byte 0xFF at "
                                          "byte offset 13"),
    "endless token": (b"P5" + b"0" * (3 << 20), "unsupported image format: PPM magic: P5" + "0" * ((1 << 20) - 2)),
    "short raster": (b"P6 2 2 255\n\x00\x00\x00", "I/O error: failed to fill whole buffer"),
    "zero width": (b"P6 0 3 255\n", "invalid dimensions: 0x3"),
    "huge raster": (b"P5 1000000000 1000000000 255\n\x00", "I/O error: failed to fill whole buffer"),
    "raster beyond 64 bits": (b"P6 4294967296 4294967296 255\n", "invalid dimensions: 4294967296x4294967296"),
    "huge text raster": (b"P2 1000000000 1000000000 255 1 2 3", "unsupported image format: unexpected end of file"),
}
HOSTILE_BMP = {
    "signature": (bmp(1, 1, bytes(4), signature=b"XX"), "unsupported image format: not a BMP file"),
    "short header": (b"BM\x00\x00", "I/O error: failed to fill whole buffer"),
    "small info header": (bmp(1, 1, bytes(4), info_size=12), "unsupported image format: unsupported BMP DIB header size"),
    "32-bit": (bmp(1, 1, bytes(4), bits=32), "unsupported image format: 32-bit BMP not supported, only 24-bit"),
    "compressed": (bmp(1, 1, bytes(4), compression=1), "unsupported image format: compressed BMP not supported"),
    "negative width": (bmp(-1, 1, bytes(4)), "unsupported image format: invalid BMP width"),
    "most negative height": (bmp(1, -(2**31), bytes(4)), "I/O error: failed to fill whole buffer"),
    "huge both": (bmp(2**31 - 1, 2**31 - 1, bytes(4)), "I/O error: failed to fill whole buffer"),
    "huge info header": (bmp(1, 1, bytes(4), info_size=2**32 - 1), "I/O error: failed to fill whole buffer"),
    "short rows": (bmp(2, 2, bytes(10)), "I/O error: failed to fill whole buffer"),
    "zero height": (bmp(3, 0, b""), "invalid dimensions: 3x0"),
    "zero width": (bmp(0, 2, b""), "invalid dimensions: 0x2"),
}


@pytest.mark.parametrize("ext, content, text", [("ppm", *v) for v in HOSTILE.values()] +
                         [("bmp", *v) for v in HOSTILE_BMP.values()],
                         ids=[f"pnm {k}" for k in HOSTILE] + [f"bmp {k}" for k in HOSTILE_BMP])
def test_hostile_files(tmp_path, ext, content, text):
    p = tmp_path / f"x.{ext}"
    p.write_bytes(content)
    with raises(ValueError, text, whole=True):
        Image.open(str(p))


@pytest.mark.parametrize("name, channels, text", [
    ("a.ppm", 1, "unsupported channel count: 1"),
    ("a.bmp", 1, "unsupported channel count: 1"),
    ("a.pgm", 4, "unsupported channel count: 4"),
    ("a.ppm", 4, "unsupported channel count: 4"),
])
def test_refused_save_keeps_the_old_file(tmp_path, name, channels, text):
    p = tmp_path / name
    p.write_bytes(b"old")
    with raises(ValueError, text, whole=True):
        Image.zeros(2, 2, channels).save(str(p))
    assert p.read_bytes() == b"old"


def test_save_into_a_directory_is_an_io_error(tmp_path):
    (tmp_path / "d.ppm").mkdir()
    with raises(ValueError, "I/O error: Is a directory (os error 21)", whole=True):
        Image.zeros(1, 1).save(str(tmp_path / "d.ppm"))


def test_write_failure_is_reported(tmp_path):
    import os
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with raises(ValueError, "I/O error: No space left on device (os error 28)", whole=True):
        # /dev/full takes the name of a PNM file only through a link
        link = tmp_path / "full.ppm"
        link.symlink_to("/dev/full")
        Image.zeros(4, 4).save(str(link))
