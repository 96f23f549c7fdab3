"""The matrix product on thin shapes (matrix-vector products, a row times a
matrix, few columns, few rows, long inner dimensions) and small odd ones
equals the plain loop nest bit for bit: each element's terms added in
ascending p, every NaN written as the quiet NaN with the sign bit set, and
the same under every instruction-set cap."""
import pytest

from helpers import capped_child

CHILD = r'''
import numpy as np
from dizidoda import _native

T = _native.Tensor
NPT = {"f64": np.float64, "f32": np.float32, "i64": np.int64, "i32": np.int32}
SHAPES = [(1, 1, 1), (1, 9, 1), (9, 1, 1), (1, 1, 9), (3, 5, 7), (37, 13, 7), (37, 13, 9), (21, 19, 17),
          (300, 16, 1), (19, 700, 1), (16, 3000, 1), (1, 300, 250), (1000, 8, 8), (2001, 4, 3), (200, 50, 50),
          (8, 2000, 8), (11, 1500, 6), (100, 300, 7), (60, 400, 8), (5, 600, 33), (64, 64, 64),
          (97, 5, 20), (70, 9, 13)]
rng = np.random.default_rng(135)


def operand(shape, dt, kind):
    t = NPT[dt]
    if dt[0] == "i":
        big = 2**62 if dt == "i64" else 2**30
        return rng.integers(-big, big, shape).astype(t)
    x = rng.standard_normal(shape).astype(t)
    if kind == "specials":  # NaNs of both signs and with payloads, infinities, zeros of both signs
        at = rng.random(shape) < 0.04
        x[at] = rng.choice(np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0], t), int(at.sum()))
        bits = x.view(np.uint64 if t == np.float64 else np.uint32)
        bits[rng.random(shape) < 0.005] |= np.uint64(0x7FF0000000000123) if t == np.float64 else np.uint32(0x7F800123)
    elif kind == "zeros":  # sums of zeros of both signs, infinities that meet
        x = rng.choice(np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf], t), shape, p=[0.4, 0.4, 0.08, 0.08, 0.02, 0.02])
    return x


def loop_nest(a, b):
    c = np.zeros((a.shape[0], b.shape[1]), a.dtype)
    with np.errstate(all="ignore"):
        for p in range(a.shape[1]):
            c = c + b[p][None, :] * a[:, p][:, None]
    if c.dtype.kind == "f":
        c[np.isnan(c)] = -np.array(np.nan, c.dtype)
    return c


bad = []
for m, k, n in SHAPES:
    for dt in NPT:
        for kind in (("plain", "specials", "zeros") if dt[0] == "f" else ("plain",)):
            a, b = operand((m, k), dt, kind), operand((k, n), dt, kind)
            got = (T(a.ravel().tolist(), shape=[m, k], dtype=dt) @ T(b.ravel().tolist(), shape=[k, n], dtype=dt))
            got = np.array(got.tolist(), NPT[dt]).reshape(m, n)
            if got.tobytes() != loop_nest(a, b).tobytes():
                bad.append(f"{m}x{k}@{k}x{n}/{dt}/{kind}")
print(repr(bad))
'''


@pytest.mark.parametrize("cap", [None, "avx2", "sse4.1", "sse2"])
def test_thin_products_equal_the_loop_nest(cap):
    assert capped_child(CHILD, cap) == []
