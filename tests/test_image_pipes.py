"""Images read from a pipe, whose length is unknown until its end: the raster
grows as the bytes arrive, so a header that promises more than comes fails at
the end of the data without first taking the memory it names, and a whole
file reads as it does from disk (rows turned over, wide rows in pieces,
buffers past one growth step)."""
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest
from image_helpers import as_array

from dizidoda import _native
from sweep_harness import SANITIZED

Image = _native.image.Image


def bmp(width, height, pixels):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) + info + pixels


def bmp_rows(a, bottom_up):
    """The BMP pixel bytes of an RGB array: blue, green, red, rows padded to four bytes."""
    h, w, _ = a.shape
    rows = a[::-1] if bottom_up else a
    pad = (-w * 3) % 4
    return b"".join(r[:, ::-1].tobytes() + bytes(pad) for r in rows)


def feed(tmp_path, content, name):
    """A pipe named `name` that another process fills with `content` (the read
    holds the interpreter lock); returns its path and the feeding process."""
    src = tmp_path / "src.bin"
    src.write_bytes(content)
    fifo = str(tmp_path / name)
    os.mkfifo(fifo)
    return fifo, subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', str(src), fifo])


# The child reads the image and prints the error it got and how far its
# resident memory rose above what it held before the read (VmHWM, the peak).
CHILD = r"""
import json, sys
from dizidoda import _native
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))
before = status("VmRSS")
try:
    _native.image.Image.open(sys.argv[1])
    error = None
except BaseException as e:
    error = type(e).__name__ + ": " + str(e)
print(json.dumps({"error": error, "rise": status("VmHWM") - before}))
"""

HUGE_HEADERS = {
    "bmp": bmp(20000, 20000, b""),
    "bmp, top-down": bmp(20000, -20000, b""),
    "ppm": b"P6\n20000 20000\n255\n",
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory blurs the resident size")
@pytest.mark.parametrize("kind", list(HUGE_HEADERS))
def test_a_header_promising_more_than_the_pipe_brings_fails_without_its_memory(tmp_path, kind):
    # 1.2 GB promised, 64 bytes sent.
    fifo, feeder = feed(tmp_path, HUGE_HEADERS[kind] + bytes(range(64)), "image." + kind[:3])
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, fifo], capture_output=True, text=True, timeout=120)
    finally:
        feeder.wait()
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert got["error"] == "ValueError: I/O error: failed to fill whole buffer"
    # Only what came is touched (and a read batch of 1 MiB): nothing near the 1.2 GB named.
    assert got["rise"] < 32 << 20, got


def read_both(tmp_path, content, ext):
    """The image read from a file and from a pipe of the same bytes."""
    path = tmp_path / f"disk.{ext}"
    path.write_bytes(content)
    disk = as_array(Image.open(str(path)))
    fifo, feeder = feed(tmp_path, content, f"pipe.{ext}")
    try:
        piped = as_array(Image.open(fifo))
    finally:
        feeder.wait()
    return disk, piped


@pytest.mark.parametrize("bottom_up", [True, False], ids=["bottom-up", "top-down"])
@pytest.mark.parametrize("width, height", [
    (5, 7),
    (400_000, 3),  # rows wider than a read batch
    (4096, 5462),  # past the first growth step of 64 MiB
])
def test_a_bmp_reads_the_same_from_a_pipe(tmp_path, width, height, bottom_up):
    a = np.random.default_rng(width).integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    disk, piped = read_both(tmp_path, bmp(width, height if bottom_up else -height, bmp_rows(a, bottom_up)), "bmp")
    np.testing.assert_array_equal(disk, a)
    np.testing.assert_array_equal(piped, a)


def test_a_ppm_reads_the_same_from_a_pipe(tmp_path):
    a = np.random.default_rng(5).integers(0, 256, size=(5462, 4096, 3), dtype=np.uint8)
    disk, piped = read_both(tmp_path, b"P6\n4096 5462\n255\n" + a.tobytes(), "ppm")
    np.testing.assert_array_equal(disk, a)
    np.testing.assert_array_equal(piped, a)
