"""Plotting: the median-cut quantiser, the GIF LZW coder and the GIF container."""
import io
import random
import struct

import numpy as np
import pytest
from PIL import Image

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
CLEAR = (0, 0, 0, 0)


def raster(pixels):
    return bytes(c for p in pixels for c in p)


def minimal_gif(code_size, stream, n):
    """A one-image n x 1 GIF around a raw code stream, with a grey ramp table."""
    entries = 1 << code_size
    table = bytes(c for i in range(entries) for c in (i, i, i))
    out = b"GIF89a" + struct.pack("<HHBBB", n, 1, 0x80 | (code_size - 1), 0, 0) + table
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, n, 1, 0) + bytes([code_size])
    for at in range(0, len(stream), 255):
        chunk = stream[at:at + 255]
        out += bytes([len(chunk)]) + chunk
    return out + b"\x00\x3b"


def blocks(gif):
    """The file cut into (kind, fields) after the header and global table."""
    assert gif[:6] == b"GIF89a"
    packed = gif[10]
    at = 13 + 3 * (2 << (packed & 7))
    out = [("screen", gif[6:13], gif[13:at])]
    while True:
        kind = gif[at]
        if kind == 0x3B:
            assert at == len(gif) - 1
            out.append(("trailer",))
            return out
        if kind == 0x21:
            label, size = gif[at + 1], gif[at + 2]
            fields = gif[at + 3:at + 3 + size]
            at += 3 + size
            subs = []
            while gif[at]:
                subs.append(gif[at + 1:at + 1 + gif[at]])
                at += 1 + gif[at]
            out.append(("ext", label, fields, subs))
            at += 1
        else:
            assert kind == 0x2C
            desc = gif[at + 1:at + 10]
            at += 10
            entries = 2 << (desc[8] & 7)
            table = gif[at:at + 3 * entries]
            at += 3 * entries
            code_size = gif[at]
            at += 1
            sizes, data = [], b""
            while gif[at]:
                sizes.append(gif[at])
                data += gif[at + 1:at + 1 + gif[at]]
                at += 1 + gif[at]
            at += 1
            out.append(("image", desc, table, code_size, sizes, data))


# ---- LZW ----

@pytest.mark.parametrize("code_size, indices, expected", [
    (2, [], b"\x2c"),                 # clear 4 and end 5 in 3 bits
    (2, [0, 0, 0, 0], b"\x84\x51"),   # 4, 0, 6, 0, 5
])
def test_lzw_code_stream(viz, code_size, indices, expected):
    assert viz.lzw_encode(code_size, bytes(indices)) == expected


@pytest.mark.parametrize("code_size", range(2, 9))
@pytest.mark.parametrize("kind", ["random", "run", "few"])
def test_lzw_stream_decodes(viz, code_size, kind):
    rng = random.Random(code_size)
    n = 20000  # past the 4096-code clear for every kind but the run
    top = (1 << code_size) - 1
    if kind == "random":
        idx = [rng.randint(0, top) for _ in range(n)]
    elif kind == "run":
        idx = [top] * n
    else:
        idx = [rng.choice((0, top)) for _ in range(n)]
    stream = viz.lzw_encode(code_size, bytes(idx))
    im = Image.open(io.BytesIO(minimal_gif(code_size, stream, n)))
    assert im.tobytes() == bytes(idx)


# ---- median cut ----

def reference_cut(pixels, limit):
    """Median cut of opaque RGB triples without ties in any channel."""
    boxes = [list(pixels)]
    while len(boxes) < limit:
        best, chosen = -1, None
        for i, b in enumerate(boxes):
            if len(b) < 2:
                continue
            w = max(max(p[c] for p in b) - min(p[c] for p in b) for c in range(3))
            if w >= best:
                best, chosen = w, i
        if chosen is None:
            break
        box = boxes.pop(chosen)
        r = [max(p[c] for p in box) - min(p[c] for p in box) for c in range(3)]
        ch = 0 if r[0] >= r[1] and r[0] >= r[2] else (2 if r[1] < r[2] else 1)
        box.sort(key=lambda p: p[ch])
        boxes += [box[:len(box) // 2], box[len(box) // 2:]]
    return [tuple(sum(p[c] for p in b) // len(b) for c in range(3)) for b in boxes]


def nearest(palette, pixels):
    pal = np.array(palette, dtype=np.int64)
    px = np.array(pixels, dtype=np.int64).reshape(-1, 3)
    d = ((px[:, None, :] - pal[None, :, :]) ** 2).sum(axis=2)
    return d.argmin(axis=1).tolist()  # argmin takes the lowest index on ties


@pytest.mark.parametrize("limit", [1, 2, 7, 64, 256])
def test_median_cut_matches_reference(viz, limit):
    rng = np.random.default_rng(limit)
    pixels = [tuple(int(v) for v in t) for t in zip(*(rng.permutation(256)[:200] for _ in range(3)))]
    palette, indices, transparent = viz.median_cut(raster(p + (255,) for p in pixels), limit)
    assert transparent is None
    assert [tuple(c) for c in palette] == reference_cut(pixels, limit)
    assert list(indices) == nearest(palette, pixels)


@pytest.mark.parametrize("pixels, limit, palette, indices, transparent", [
    ([], 256, [(0, 0, 0)], [], None),
    ([CLEAR, (9, 9, 9, 127)], 256, [(0, 0, 0)] * 2, [1, 1], 1),
    ([RED, BLUE], 256, [(0, 0, 255), (255, 0, 0)], [1, 0], None),   # red wins the channel tie
    ([RED, CLEAR, BLUE], 1, [(0, 0, 0)] * 2, [0, 1, 0], 1),
    ([RED, CLEAR, BLUE], 0, [(0, 0, 0)] * 2, [0, 1, 0], 1),
    ([RED, (0, 0, 255, 128)], 256, [(0, 0, 255), (255, 0, 0)], [1, 0], None),
])
def test_median_cut_cases(viz, pixels, limit, palette, indices, transparent):
    got = viz.median_cut(raster(pixels) + b"\x01\x02", limit)  # a partial pixel is ignored
    assert [tuple(c) for c in got[0]] == palette
    assert list(got[1]) == indices
    assert got[2] == transparent


def test_median_cut_one_colour_fills_the_budget(viz):
    palette, indices, _ = viz.median_cut(raster([(10, 20, 30, 255)] * 1000), 256)
    assert [tuple(c) for c in palette] == [(10, 20, 30)] * 256
    assert set(indices) == {0}


def test_median_cut_budget_and_transparent_entry(viz):
    rng = np.random.default_rng(3)
    px = rng.integers(0, 256, size=(5000, 4), dtype=np.uint8)
    px[:, 3] = 255
    px[17, 3] = 0
    palette, indices, transparent = viz.median_cut(px.tobytes(), 1000)
    assert len(palette) == 256 and transparent == 255 and tuple(palette[-1]) == (0, 0, 0)
    assert indices[17] == 255
    rest = np.delete(np.arange(5000), 17)
    assert [indices[i] for i in rest] == nearest(palette[:-1], px[rest, :3].tolist())
    assert viz.median_cut(px.tobytes(), 256) == (palette, indices, transparent)


# ---- container ----

def frame_of(w, h, colours, rng):
    return bytes(c for _ in range(w * h) for c in rng.choice(colours))


def test_zero_frames(viz):
    gif = viz.gif_encode(10, 20, [], 0)
    assert gif == (b"GIF89a" + struct.pack("<HH", 10, 20) + b"\x80\x00\x00" + b"\x00" * 6
                   + b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00\x3b")


@pytest.mark.parametrize("colours, packed, code_size", [
    (1, 0x80, 2), (2, 0x80, 2), (3, 0x91, 2), (5, 0xA2, 3), (129, 0xF7, 8), (256, 0xF7, 8),
])
def test_table_size_rule(viz, colours, packed, code_size):
    pixels = [(i, 255 - i, (7 * i) % 256, 255) for i in range(colours)]
    w = len(pixels)
    gif = viz.gif_encode(w, 1, [(raster(pixels), 3)], 0)
    parts = blocks(gif)
    screen, image = parts[0], parts[3]
    assert screen[1][4] == packed
    assert image[1][8] == 0x80 | (packed & 7)
    assert image[3] == code_size
    palette, indices, _ = viz.median_cut(raster(pixels), 256)
    entries = 2 << (packed & 7)
    expected = bytes(c for p in palette for c in p) + b"\x00" * 3 * (entries - len(palette))
    assert image[2] == expected and screen[2] == expected
    assert image[5] == viz.lzw_encode(code_size, indices)


@pytest.mark.parametrize("loop", [0, 3, 65535])
def test_pillow_reads_frames_delays_and_loop(viz, loop):
    rng = random.Random(loop)
    w, h = 23, 11
    colours = [(255, 255, 255, 255), (200, 30, 40, 255), (10, 200, 40, 255), (0, 0, 0, 255)]
    frames = [(frame_of(w, h, colours, rng), d) for d in (10, 0, 7)]
    frames.append((bytes(rng.randrange(256) if i % 4 != 3 else 255 for i in range(4 * w * h)), 65535))
    gif = viz.gif_encode(w, h, frames, loop)
    im = Image.open(io.BytesIO(gif))
    assert im.n_frames == len(frames)
    assert im.info["loop"] == loop
    for k, (rgba, delay) in enumerate(frames):
        im.seek(k)
        assert im.info["duration"] == 10 * delay
        palette, indices, _ = viz.median_cut(rgba, 256)
        assert im.convert("RGB").tobytes() == bytes(c for i in indices for c in palette[i])
        if k < 3:  # four equally likely colours keep their exact values
            assert im.convert("RGB").tobytes() == bytes(c for i in range(0, len(rgba), 4) for c in rgba[i:i + 3])


@pytest.mark.parametrize("transparent", [False, True])
def test_graphic_control_extension(viz, transparent):
    pixels = [RED, BLUE, CLEAR if transparent else RED]
    parts = blocks(viz.gif_encode(3, 1, [(raster(pixels), 258)], 1))
    loop, control = parts[1], parts[2]
    assert loop[1] == 0xFF and loop[2] == b"NETSCAPE2.0" and loop[3] == [b"\x01\x01\x00"]
    index = viz.median_cut(raster(pixels), 256)[2]
    assert control[1] == 0xF9
    assert control[2] == bytes([0x09 if transparent else 0x08, 2, 1, index if transparent else 0])


@pytest.mark.parametrize("target", [255, 300, 511])
def test_sub_blocks(viz, target):
    rng = random.Random(target)
    colours = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (9, 9, 9, 255)]
    seq = [rng.choice(colours) for _ in range(2000)]
    # the raster width whose code stream is exactly `target` bytes long
    for n in range(1, len(seq)):
        palette, indices, _ = viz.median_cut(raster(seq[:n]), 256)
        code_size = max(2, (len(palette) - 1).bit_length())
        if len(viz.lzw_encode(code_size, indices)) == target:
            break
    else:
        pytest.fail("no raster gives a stream of that length")
    image = blocks(viz.gif_encode(n, 1, [(raster(seq[:n]), 0)], 0))[3]
    assert image[4] == [255] * (target // 255) + ([target % 255] if target % 255 else [])


def test_short_raster_keeps_the_image_whole(viz):
    gif = viz.gif_encode(4, 3, [(raster([RED] * 5), 0)], 0)
    im = Image.open(io.BytesIO(gif))
    assert im.size == (4, 3)
    assert im.convert("RGB").tobytes()[:15] == bytes((255, 0, 0)) * 5
