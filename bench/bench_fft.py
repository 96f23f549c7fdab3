"""Fourier transforms against numpy.fft: powers of two, a 7-smooth length and a prime length."""
import numpy as np

from harness import Case


def cases():
    from dizidoda import _native

    T, fft = _native.Tensor, _native.fft
    rng = np.random.default_rng(0)
    lengths = [2 ** k for k in range(10, 21)] + [2 * 3 ** 4 * 5 ** 2 * 7 ** 2, 100_003]
    for n in lengths:
        z = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        tz = T(np.stack([z.real, z.imag], axis=1).ravel().tolist(), shape=[n, 2])
        x = rng.standard_normal(n)
        tx = T(x.tolist())
        target = 0.7 if n & (n - 1) == 0 else None
        repeat = 7 if n <= 2 ** 16 else 3
        yield Case(f"fft {n}", lambda tz=tz: fft.fft_1d(tz), lambda z=z: np.fft.fft(z), repeat=repeat, target=target)
        yield Case(f"ifft {n}", lambda tz=tz: fft.ifft_1d(tz), lambda z=z: np.fft.ifft(z), repeat=repeat,
                   target=target)
        yield Case(f"rfft {n}", lambda tx=tx: fft.rfft(tx), lambda x=x: np.fft.rfft(x), repeat=repeat, target=target)
