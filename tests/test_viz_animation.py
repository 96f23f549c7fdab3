"""Plotting: the Python Animation class."""
import io
import os
import pytest
from PIL import Image

import dizidoda as od
from conftest import raises

Animation = od.viz.Animation


def test_registration_order():
    assert od.viz.__all__ == ["Figure", "Chart", "Animation", "regplot", "residplot", "qqplot", "corrplot"]


def test_fresh_animation():
    a = Animation(100, 50)
    assert a.frame_count() == 0 and repr(a) == "Animation(frames=0)"
    for call in (a.to_gif, lambda: a.save_gif("unused.gif")):
        with raises(ValueError, "animation has no frames", whole=True):
            call()


def test_blank_frames_decode_as_white_with_delays_and_loop(tmp_path):
    a = Animation(100, 50)
    for ms in (105, 9, 0):
        assert a.add_frame(ms) is None
    assert a.set_loop_count(3) is None
    assert a.frame_count() == 3 and repr(a) == "Animation(frames=3)"
    gif = a.to_gif()
    assert isinstance(gif, bytes) and gif == a.to_gif()
    im = Image.open(io.BytesIO(gif))
    assert im.size == (100, 50) and im.n_frames == 3 and im.info["loop"] == 3
    for k, cs in enumerate((10, 0, 0)):
        im.seek(k)
        assert im.info["duration"] == 10 * cs
        assert im.convert("RGB").tobytes() == b"\xff" * (3 * 100 * 50)
    # one colour still fills the budget: zero-range boxes keep splitting
    assert gif[10] == 0xF7 and gif[13:13 + 768] == b"\xff" * 768
    path = tmp_path / "a.gif"
    assert a.save_gif(str(path)) is None
    assert path.read_bytes() == gif


@pytest.mark.parametrize("n, loop_bytes", [(0, b"\x00\x00"), (3, b"\x03\x00"), (65535, b"\xff\xff")])
def test_loop_count_bytes(n, loop_bytes):
    a = Animation(4, 4)
    a.add_frame(10)
    a.set_loop_count(n)
    gif = a.to_gif()
    at = gif.index(b"NETSCAPE2.0")
    assert gif[at + 11:at + 13] == b"\x03\x01" and gif[at + 13:at + 15] == loop_bytes


@pytest.mark.parametrize("w, h, name", [(0, 5, "width"), (65536, 5, "width"), (5, 0, "height"),
                                        (5, 2**32 - 1, "height")])
def test_sides_outside_the_file_format(tmp_path, w, h, name):
    a = Animation(w, h)
    a.add_frame(1)
    path = tmp_path / "a.gif"
    text = f"invalid parameter `{name}`: must be between 1 and 65535"
    for call in (a.to_gif, lambda: a.save_gif(str(path))):
        with raises(ValueError, text, whole=True):
            call()
    assert not path.exists()


@pytest.mark.skipif(bool(os.environ.get("DIZIDODA_SANITIZED")), reason="no address-space limit under the sanitizer")
@pytest.mark.parametrize("w, h", [(65535, 65535), (20000, 20000)])
def test_frames_beyond_memory_are_refused_before_drawing(w, h):
    from test_hardening import run_limited
    out = run_limited(f"a = n.viz.Animation({w}, {h}); a.add_frame(1)", "a.to_gif()")
    assert out["type"] == "MemoryError", out
    assert out["message"].startswith(f"a GIF frame of {w} x {h} pixels needs "), out
    assert out["seconds"] < 1, out


@pytest.mark.parametrize("call", [
    lambda: Animation(-1, 5), lambda: Animation(5, 2**32),
    lambda a: a.add_frame(65536), lambda a: a.add_frame(-1), lambda a: a.set_loop_count(65536),
])
def test_out_of_range_ints_are_refused(call):
    a = Animation(5, 5)
    with raises(OverflowError):
        call(a) if call.__code__.co_argcount else call()
    assert a.frame_count() == 0


def test_save_gif_reports_the_system_error(tmp_path):
    a = Animation(3, 3)
    a.add_frame(0)
    with raises(ValueError, "I/O error: "):
        a.save_gif(str(tmp_path / "missing" / "a.gif"))
