"""Signal processing against scipy.signal, numpy.convolve and PyWavelets.

Both sides get the same float64 numpy arrays (our functions take any sequence
and copy a float64 buffer whole). find_peaks is run on a noisy signal (a third
of the samples are peaks, so building the list of Python ints dominates) and on
a smooth one (few peaks, the scan dominates).
"""
import numpy as np
import scipy.signal as ss

from harness import Case


def cases():
    from dizidoda import _native

    sig = _native.signal
    rng = np.random.default_rng(0)
    n = 1_000_000
    x = rng.standard_normal(n)

    b, a = ss.butter(8, 0.2)
    yield Case("lfilter order 8, 1e6", lambda: sig.lfilter(b, a, x), lambda: ss.lfilter(b, a, x),
               peer_name="scipy", target=1.0)
    for name in ("hann", "hamming", "blackman", "bartlett"):
        yield Case(f"{name} 1e6", lambda f=getattr(sig, name): f(n),
                   lambda name=name: ss.get_window(name, n, fftbins=False), peer_name="scipy", target=1.0)

    long_, short = rng.standard_normal(100_000), rng.standard_normal(1_000)
    yield Case("convolve 1e5 x 1e3", lambda: sig.convolve(long_, short), lambda: np.convolve(long_, short),
               repeat=5, target=1.0)
    yield Case("convolve 1e5 x 1e3 (fft peer)", lambda: sig.convolve(long_, short),
               lambda: ss.fftconvolve(long_, short), peer_name="scipy", repeat=5)

    import pywt

    approx, detail = pywt.dwt(x, "haar")
    yield Case("dwt haar 1e6", lambda: sig.dwt(x), lambda: pywt.dwt(x, "haar"), peer_name="pywt", target=1.0)
    yield Case("idwt haar 1e6", lambda: sig.idwt(approx, detail), lambda: pywt.idwt(approx, detail, "haar"),
               peer_name="pywt", target=1.0)

    t = np.arange(n) / n
    smooth = np.sin(2 * np.pi * 50 * t) + 0.3 * np.sin(2 * np.pi * 170 * t)
    yield Case("find_peaks noisy 1e6", lambda: sig.find_peaks(x), lambda: ss.find_peaks(x), peer_name="scipy",
               target=1.0)
    yield Case("find_peaks smooth 1e6", lambda: sig.find_peaks(smooth), lambda: ss.find_peaks(smooth),
               peer_name="scipy", target=1.0)
