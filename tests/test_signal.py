"""The signal submodule: windows, FIR design, linear filtering, convolution,
resampling, Haar wavelets and peaks, checked against scipy.signal, PyWavelets
and the fixed summation orders."""
import array
import math

import numpy as np
import pytest
import pywt
import scipy.signal as ss
from conftest import raises

from dizidoda import _native
from helpers import arr, invalid_debug

sig = _native.signal

# Haar filter tap: one step below the double nearest 1/sqrt(2).
C = 0.7071067811865475

# Every name of the submodule in its registration order.
REGISTRATION_ORDER = [
    "hann", "hamming", "blackman", "bartlett", "lfilter", "filtfilt", "firwin_lowpass", "firwin_highpass",
    "firwin_bandpass", "stft", "istft", "spectrogram", "periodogram", "welch", "dwt", "idwt", "hz_to_mel",
    "mel_to_hz", "mel_spectrogram", "mfcc", "chroma_stft", "pitch_yin", "find_peaks", "peak_prominences",
    "resample", "decimate", "convolve", "correlate", "AudioData", "read_wav", "write_wav", "onset_strength",
    "detect_onsets", "beat_track",
]

SIGNATURES = {
    "hann": "(n)", "hamming": "(n)", "blackman": "(n)", "bartlett": "(n)",
    "lfilter": "(b, a, x)", "filtfilt": "(b, a, x)",
    "firwin_lowpass": "(cutoff, num_taps)", "firwin_highpass": "(cutoff, num_taps)",
    "firwin_bandpass": "(low, high, num_taps)",
    "dwt": '(x, wavelet="haar")', "idwt": '(approx, detail, wavelet="haar")',
    "find_peaks": "(x, min_height=None, min_distance=None)", "peak_prominences": "(x, peaks)",
    "resample": "(x, num_samples)", "decimate": "(x, factor)",
    "convolve": '(a, b, mode="full")', "correlate": '(a, b, mode="full")',
}


def rng(seed):
    return np.random.default_rng(seed)


# ---- module, registration and argument conversion ----


def test_all_lists_the_registered_names_in_registration_order():
    registered = [name for name in REGISTRATION_ORDER if hasattr(sig, name)]
    assert sig.__all__ == registered
    assert set(SIGNATURES) <= set(registered)
    assert sig.__name__ == "signal" and sig.__doc__ is None
    assert "signal" in _native.__all__


def test_text_signatures():
    assert {name: getattr(sig, name).__text_signature__ for name in SIGNATURES} == SIGNATURES


@pytest.mark.parametrize("call, text", [
    (lambda: sig.hann(0), invalid_debug("n", "window length must be > 0")),
    (lambda: sig.bartlett(0), invalid_debug("n", "window length must be > 0")),
    (lambda: sig.firwin_lowpass(0.5, 0), invalid_debug("num_taps", "must be > 0")),
    (lambda: sig.firwin_lowpass(1.0, 11), invalid_debug("cutoff", "must be in (0, 1) where 1 = Nyquist")),
    (lambda: sig.firwin_lowpass(0.0, 11), invalid_debug("cutoff", "must be in (0, 1) where 1 = Nyquist")),
    # NaN lies in no interval (it would make every tap NaN).
    (lambda: sig.firwin_lowpass(math.nan, 11), invalid_debug("cutoff", "must be in (0, 1) where 1 = Nyquist")),
    (lambda: sig.firwin_highpass(math.nan, 11), invalid_debug("cutoff", "must be in (0, 1) where 1 = Nyquist")),
    (lambda: sig.firwin_bandpass(0.2, math.nan, 11), invalid_debug("cutoff", "must be in (0, 1) where 1 = Nyquist")),
    (lambda: sig.firwin_highpass(0.5, 4), invalid_debug("num_taps", "high-pass FIR requires odd num_taps")),
    (lambda: sig.firwin_bandpass(0.4, 0.2, 4), invalid_debug("low/high", "low must be less than high")),
    (lambda: sig.firwin_bandpass(0.2, 0.4, 4), invalid_debug("num_taps", "band-pass FIR requires odd num_taps")),
    (lambda: sig.lfilter([], [1], [1]), "EmptyInput"),
    (lambda: sig.filtfilt([1], [], [1]), "EmptyInput"),
    (lambda: sig.lfilter([1], [0], [1]), invalid_debug("a", "a[0] must be non-zero")),
    (lambda: sig.lfilter([1], [-0.0, 1], [1]), invalid_debug("a", "a[0] must be non-zero")),
    (lambda: sig.convolve([], [1]), "EmptyInput"),
    (lambda: sig.correlate([1], []), "EmptyInput"),
    (lambda: sig.decimate([1, 2], 0), invalid_debug("factor", "must be > 0")),
    (lambda: sig.decimate([], 2), "EmptyInput"),
    (lambda: sig.resample([1, 2], 0), invalid_debug("num_samples", "must be > 0")),
    (lambda: sig.resample([], 0), invalid_debug("num_samples", "must be > 0")),
    (lambda: sig.resample([], 3), "EmptyInput"),
    (lambda: sig.dwt([1.0]), invalid_debug("x", "signal must have at least 2 samples")),
    (lambda: sig.dwt([]), invalid_debug("x", "signal must have at least 2 samples")),
    (lambda: sig.idwt([1, 2, 3], [1, 2]), "DimensionMismatch { expected: 3, got: 2 }"),
    (lambda: sig.peak_prominences([0, 1, 0], [1, 3]), invalid_debug("peaks", "peak index out of bounds")),
])
def test_library_errors_raise_runtime_error_with_their_rendering(call, text):
    with raises(RuntimeError, text, whole=True):
        call()


@pytest.mark.parametrize("call, name", [
    (lambda: sig.lfilter("abc", [1], [1]), "b"),
    (lambda: sig.convolve([1], 5), "b"),
    (lambda: sig.filtfilt([1], [1], [1, "x"]), "x"),
    (lambda: sig.find_peaks({1: 2}), "x"),
    (lambda: sig.hann(2.0), "n"),
    (lambda: sig.firwin_lowpass("0.5", 3), "cutoff"),
    (lambda: sig.convolve([1], [1], mode=None), "mode"),
    (lambda: sig.dwt([1, 2], wavelet=None), "wavelet"),
    (lambda: sig.find_peaks([1, 2, 1], min_distance=1.5), "min_distance"),
    (lambda: sig.peak_prominences([0, 1, 0], [1.0]), "peaks"),
])
def test_conversion_type_errors_name_the_argument(call, name):
    with raises(TypeError, f"argument '{name}': "):
        call()


def test_sequence_refusal_texts():
    with raises(TypeError, "argument 'b': 'int' object cannot be converted to 'Sequence'", whole=True):
        sig.convolve([1], 5)
    with raises(TypeError, "argument 'a': Can't extract `str` to `Vec`", whole=True):
        sig.lfilter([1], "1", [1])


@pytest.mark.parametrize("call", [
    lambda: sig.hann(-1),
    lambda: sig.decimate([1, 2], -2),
    lambda: sig.peak_prominences([0, 1, 0], [1, -1]),
    lambda: sig.find_peaks([0, 1, 0], min_distance=-1),
])
def test_negative_counts_raise_overflow_error_without_the_prefix(call):
    with raises(OverflowError) as info:
        call()
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("call, text", [
    (lambda: sig.convolve([1], [1], "middle"), "unknown mode: middle. Use 'full', 'same', or 'valid'"),
    (lambda: sig.correlate([1], [1], "Fulł"), "unknown mode: Fulł. Use 'full', 'same', or 'valid'"),
    (lambda: sig.convolve([1], [1], "fulL "), "unknown mode: fulL . Use 'full', 'same', or 'valid'"),
    (lambda: sig.dwt([1, 2], "db2"), "unsupported wavelet: db2. Use 'haar'"),
    (lambda: sig.idwt([1], [1], "HAAR2"), "unsupported wavelet: HAAR2. Use 'haar'"),
])
def test_unknown_names_raise_value_error_with_the_name_as_written(call, text):
    with raises(ValueError, text, whole=True):
        call()


@pytest.mark.parametrize("call", [
    lambda: sig.hann(2 ** 62),
    lambda: sig.firwin_lowpass(0.5, 2 ** 63 + 1),
    lambda: sig.resample([1.0, 2.0], 2 ** 63),
    lambda: sig.resample([1.0, 2.0], 2 ** 64 - 1),
])
def test_lengths_too_large_to_allocate_raise_memory_error(call):
    with raises(MemoryError):
        call()


def test_unknown_mode_is_found_after_both_signals_are_converted():
    with raises(TypeError, "argument 'b': "):
        sig.convolve([1], "x", "middle")
    with raises(ValueError, "unknown mode"):
        sig.convolve([], [], "middle")


def test_sequences_of_every_kind_give_the_same_signal():
    x = rng(1).standard_normal(9)
    expected = arr(sig.lfilter([0.5, 0.25], [1, -0.3], x.tolist()))
    wide = np.zeros(18)
    wide[::2] = x
    swapped = x.astype(">f8")
    for same in (tuple(x), x, wide[::2], x[::-1][::-1], memoryview(x), array.array("d", x), swapped, x.astype("<f8")):
        np.testing.assert_array_equal(arr(sig.lfilter([0.5, 0.25], [1, -0.3], same)), expected)
    np.testing.assert_array_equal(arr(sig.lfilter([1], [1], x[::-1])), x[::-1])
    narrow = x.astype(np.float32)
    np.testing.assert_array_equal(arr(sig.lfilter([1], [1], narrow)), [float(v) for v in narrow])
    assert arr(sig.lfilter([1], [1], _native.Tensor([1, 2, 3]))).tolist() == [1.0, 2.0, 3.0]
    with raises(TypeError, "argument 'x': 'Tensor' object cannot be converted to 'Sequence'", whole=True):
        sig.lfilter([1], [1], _native.Tensor([[1.0, 2.0]]))
    ints = np.arange(5, dtype=np.int64)
    np.testing.assert_array_equal(arr(sig.convolve(ints, (1, True))), arr(sig.convolve([0, 1, 2, 3, 4], [1.0, 1.0])))
    assert arr(sig.lfilter([1], [1], [])).shape == (0,)


# ---- windows ----

WINDOWS = ["hann", "hamming", "blackman", "bartlett"]


@pytest.mark.parametrize("name", WINDOWS)
@pytest.mark.parametrize("n", [2, 3, 4, 5, 16, 101, 1000])
def test_windows_match_scipy_symmetric_windows(name, n):
    ours = arr(getattr(sig, name)(n))
    np.testing.assert_allclose(ours, getattr(ss.windows, name)(n, sym=True), rtol=0, atol=1e-15)
    assert ours[0] == ours[-1]


@pytest.mark.parametrize("name", WINDOWS)
def test_window_of_one_sample_is_one(name):
    assert getattr(sig, name)(1).tolist() == [1.0]


def test_window_values_follow_their_operation_order():
    assert sig.hann(2).tolist() == [0.0, 0.0] and sig.bartlett(2).tolist() == [0.0, 0.0]
    assert sig.hann(3).tolist() == [0.0, 1.0, 0.0] and sig.bartlett(3).tolist() == [0.0, 1.0, 0.0]
    assert sig.hamming(2).tolist() == [0.08000000000000002, 0.08000000000000002]
    assert sig.bartlett(5).tolist() == [0.0, 0.5, 1.0, 0.5, 0.0]
    n = 7
    i = np.arange(n, dtype=float)
    theta = i * 6.283185307179586 / (n - 1)
    expected = (np.cos(theta) * -0.5 + 0.42) + np.cos(i * 12.566370614359172 / (n - 1)) * 0.08
    np.testing.assert_allclose(arr(sig.blackman(n)), expected, rtol=0, atol=2e-16)
    assert -1.5e-17 < sig.blackman(n).tolist()[0] < 0.0


# ---- FIR design ----


@pytest.mark.parametrize("num_taps, cutoff", [(1, 0.5), (2, 0.3), (11, 0.5), (31, 0.25), (64, 0.1), (101, 0.9)])
def test_firwin_lowpass_matches_scipy(num_taps, cutoff):
    taps = arr(sig.firwin_lowpass(cutoff, num_taps))
    np.testing.assert_allclose(taps, ss.firwin(num_taps, cutoff), rtol=0, atol=1e-15)
    assert math.isclose(taps.sum(), 1.0, rel_tol=1e-14)
    np.testing.assert_allclose(taps, taps[::-1], rtol=1e-15, atol=1e-17)


@pytest.mark.parametrize("num_taps", [1, 5, 31])
def test_highpass_and_bandpass_are_built_from_lowpass_designs(num_taps):
    low = arr(sig.firwin_lowpass(0.3, num_taps))
    high = arr(sig.firwin_highpass(0.3, num_taps))
    delta = np.zeros(num_taps)
    delta[num_taps // 2] = 1.0
    np.testing.assert_array_equal(high, -low + delta)
    band = arr(sig.firwin_bandpass(0.2, 0.4, num_taps))
    np.testing.assert_array_equal(band, arr(sig.firwin_lowpass(0.4, num_taps)) - arr(sig.firwin_lowpass(0.2, num_taps)))
    assert abs(high.sum()) < 1e-15 and abs(band.sum()) < 1e-15


def test_single_tap_designs():
    assert sig.firwin_lowpass(0.5, 1).tolist() == [1.0]
    assert sig.firwin_highpass(0.5, 1).tolist() == [0.0]
    assert sig.firwin_bandpass(0.2, 0.4, 1).tolist() == [0.0]


# ---- linear filtering ----


@pytest.mark.parametrize("b, a, x, expected", [
    ([2], [4], [1, 2], [0.5, 1.0]),
    ([0.5, 0.5], [1], [1, 1, 1], [0.5, 1.0, 1.0]),
    ([1], [1, -0.5], [1, 0, 0], [1.0, 0.5, 0.25]),
    ([1], [0], [], []),
])
def test_lfilter_examples(b, a, x, expected):
    assert sig.lfilter(b, a, x).tolist() == expected


@pytest.mark.parametrize("b, a, x, expected", [
    ([1], [1, -0.5], [1, 0, 0], [1.3125, 0.625, 0.25]),
    ([0.5, 0.5], [1], [1, 2, 3], [1.0, 2.0, 1.25]),
])
def test_filtfilt_examples(b, a, x, expected):
    assert sig.filtfilt(b, a, x).tolist() == expected


FILTERS = [
    ss.butter(8, 0.2),
    ss.butter(4, [0.1, 0.4], btype="band"),
    ([0.2, 0.3, 0.1, 0.05, 0.02], [2.0, -0.4]),        # b longer than a, a0 != 1
    ([1.5], [1.0, -0.9, 0.2, 0.05]),                    # a longer than b
    ([0.7], [1.3]),                                      # order 0
    (list(rng(7).standard_normal(20) * 0.1), [1.0] + list(rng(8).standard_normal(19) * 0.01)),  # past the register forms
]


@pytest.mark.parametrize("b, a", FILTERS)
def test_lfilter_and_filtfilt_match_scipy_from_rest(b, a):
    x = rng(3).standard_normal(500)
    np.testing.assert_allclose(arr(sig.lfilter(b, a, x)), ss.lfilter(b, a, x), rtol=1e-10, atol=1e-12)
    both = ss.lfilter(b, a, ss.lfilter(b, a, x)[::-1])[::-1]
    np.testing.assert_allclose(arr(sig.filtfilt(b, a, x)), both, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("b, a, finite_from", [
    ([1, 1], [1], 3),          # FIR: the NaN leaves with the last tap
    ([1, 1, 0.5], [2], 4),
    ([0.5], [1], 2),
    ([1, 1], [1, -0.5], 6),    # feedback keeps it
    ([1], [1, 0.0], 6),        # an explicit zero coefficient still multiplies
])
def test_a_non_finite_sample_reaches_only_the_outputs_the_filter_reaches(b, a, finite_from):
    x = [1.0, math.nan, 1.0, 1.0, 2.0, 1.0]
    y = arr(sig.lfilter(b, a, x))
    np.testing.assert_array_equal(y, ss.lfilter(b, a, x))
    assert np.isnan(y[1:finite_from]).all() and np.isfinite(y[finite_from:]).all()


# ---- convolution and correlation ----


def ordered_full(a, b):
    """Full convolution with each output summed in increasing order of a's index."""
    full = np.zeros(len(a) + len(b) - 1)
    for i, ai in enumerate(a):
        full[i:i + len(b)] += ai * b
    return full


def select(full, n, m, mode):
    if mode == "full":
        return full
    if mode == "same":
        return full[(m - 1) // 2:(m - 1) // 2 + n]
    return full[min(n, m) - 1:max(n, m)]


@pytest.mark.parametrize("mode, expected", [
    ("full", [0, 1, 2.5, 4, 1.5]), ("same", [1, 2.5, 4]), ("valid", [2.5]), ("VALID", [2.5]), ("Same", [1, 2.5, 4]),
])
def test_convolve_examples(mode, expected):
    assert sig.convolve([1, 2, 3], [0, 1, 0.5], mode).tolist() == expected


def test_convolve_with_the_longer_second_signal_and_correlate_example():
    assert sig.convolve([1, 2], [1, 1, 1, 1]).tolist() == [1, 3, 3, 3, 2]
    assert sig.convolve([1, 2], [1, 1, 1, 1], "same").tolist() == [3, 3]
    assert sig.convolve([1, 2], [1, 1, 1, 1], "valid").tolist() == [3, 3, 3]
    assert sig.correlate([1, 2, 3], [0, 1, 0.5]).tolist() == [0.5, 2, 3.5, 3, 0]


@pytest.mark.parametrize("n, m", [(1, 1), (7, 3), (300, 70), (257, 64), (70, 300), (64, 200), (1000, 999), (130, 130)])
@pytest.mark.parametrize("mode", ["full", "same", "valid"])
def test_convolve_and_correlate_sum_in_order(n, m, mode):
    a, b = rng(n).standard_normal(n), rng(m + 1).standard_normal(m)
    conv = arr(sig.convolve(a, b, mode))
    np.testing.assert_array_equal(conv, select(ordered_full(a, b), n, m, mode))
    np.testing.assert_allclose(conv, ss.convolve(a, b, mode, method="direct"), rtol=1e-12, atol=1e-12)
    corr = arr(sig.correlate(a, b, mode))
    np.testing.assert_array_equal(corr, select(ordered_full(a, b[::-1]), n, m, mode))
    np.testing.assert_allclose(corr, ss.correlate(a, b, mode, method="direct"), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("m", [3, 150])
def test_convolve_keeps_non_finite_values_where_they_reach(m):
    long_ = [1.0, -2.0, math.inf] + [0.5] * 200
    out = arr(sig.convolve(long_, [1.0] * m))
    assert np.isinf(out[2:2 + m]).all() and np.isfinite(np.delete(out, range(2, 2 + m))).all()
    # A non-finite value in the shorter signal reaches every output it is multiplied into.
    short = [1.0] * (m - 1) + [math.nan]
    a = rng(m).standard_normal(203)
    for x, y in ((a, short), (short, a)):
        out = arr(sig.convolve(x, y))
        np.testing.assert_array_equal(out, ordered_full(np.array(x), np.array(y)))
        assert np.isnan(out[m - 1:m - 1 + 203]).all() and np.isfinite(out[:m - 1]).all()


# ---- decimation and resampling ----


@pytest.mark.parametrize("n, factor, taps", [(10, 2, 9), (7, 3, 7), (100, 4, 31), (4, 2, 3), (2, 2, 3), (1, 5, 3)])
def test_decimate_filters_causally_and_keeps_every_factor_th_sample(n, factor, taps):
    x = rng(n).standard_normal(n)
    out = arr(sig.decimate(x, factor))
    assert len(out) == -(-n // factor)
    expected = ss.lfilter(ss.firwin(taps, 1 / factor), [1.0], x)[::factor]
    np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-14)


def test_decimate_by_one_returns_the_signal():
    assert sig.decimate([1.5, -2.0, 3.0], 1).tolist() == [1.5, -2.0, 3.0]
    assert sig.decimate([], 1).tolist() == []


def test_resample_examples_of_power_of_two_lengths():
    r2 = math.sqrt(2)
    np.testing.assert_allclose(arr(sig.resample([1, 2, 3, 4], 8)),
                               [1.5, 2.5 - r2, 1.5, 2.5, 3.5, 2.5 + r2, 3.5, 2.5], rtol=0, atol=1e-14)
    np.testing.assert_allclose(arr(sig.resample(list(range(1, 9)), 4)), [3.5, 3.5 - r2, 5.5, 5.5 + r2],
                               rtol=0, atol=1e-14)
    np.testing.assert_allclose(arr(sig.resample([1.0] * 8, 16)), np.ones(16), rtol=0, atol=1e-15)
    assert sig.resample([3.0, 1.0, 2.0], 3).tolist() == [3.0, 1.0, 2.0]


@pytest.mark.parametrize("n, num", [(5, 3), (7, 15), (9, 9 * 3), (15, 5), (11, 17), (33, 7)])
def test_resample_of_odd_lengths_matches_scipy(n, num):
    x = rng(n).standard_normal(n)
    np.testing.assert_allclose(arr(sig.resample(x, num)), ss.resample(x, num), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("n, num", [(6, 10), (10, 6), (12, 7), (100, 30), (3, 8)])
def test_resample_of_any_length_keeps_a_band_limited_signal(n, num):
    # Content below half of the shorter length passes unchanged: the result
    # samples the same sinusoid on the new grid.
    low = (min(n, num) - 1) // 2
    t = np.arange(n) / n
    x = 0.5 + sum(np.cos(2 * np.pi * k * t + k) for k in range(1, low + 1))
    u = np.arange(num) / num
    expected = 0.5 + sum(np.cos(2 * np.pi * k * u + k) for k in range(1, low + 1))
    np.testing.assert_allclose(arr(sig.resample(x, num)), expected, rtol=0, atol=1e-12)


def test_resample_to_one_sample_is_the_mean_and_one_sample_stays_constant():
    np.testing.assert_allclose(sig.resample([1, 2, 3, 6], 1).tolist(), [3.0], rtol=1e-15)
    np.testing.assert_allclose(sig.resample([1, 2, 4], 1).tolist(), [7 / 3], rtol=1e-15)
    np.testing.assert_allclose(arr(sig.resample([2.5], 4)), [2.5] * 4, rtol=1e-15)


# ---- Haar wavelet ----


def test_dwt_examples():
    approx, detail = sig.dwt([1, 2, 3, 4])
    assert approx.tolist() == [3 * C, 7 * C] == [2.1213203435596424, 4.949747468305832]
    assert detail.tolist() == [-C, -C]
    approx, detail = sig.dwt((1, 2, 3))
    assert approx.tolist() == [3 * C, 3 * C] and detail.tolist() == [-C, 3 * C]
    np.testing.assert_allclose(arr(sig.idwt(approx, detail)), [1, 2, 3, 0], rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("n", [2, 6, 64, 1000])
def test_dwt_and_idwt_match_pywavelets_within_the_constant(n):
    x = rng(n).standard_normal(n)
    approx, detail = (arr(t) for t in sig.dwt(x))
    ref_a, ref_d = pywt.dwt(x, "haar")
    # Each pair is weighted before it is summed, so cancelling pairs differ
    # from the summed-then-weighted reference by an ulp of the larger sample.
    np.testing.assert_allclose(approx, ref_a, rtol=4e-16, atol=5e-16)
    np.testing.assert_allclose(detail, ref_d, rtol=4e-16, atol=5e-16)
    np.testing.assert_array_equal(approx, (0.0 + x[0::2] * C) + x[1::2] * C)
    np.testing.assert_array_equal(detail, (0.0 + x[0::2] * C) + x[1::2] * -C)
    back = arr(sig.idwt(approx, detail))
    np.testing.assert_allclose(back, pywt.idwt(ref_a, ref_d, "haar"), rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(back, x * (2 * C * C), rtol=1e-15, atol=1e-15)
    np.testing.assert_array_equal(arr(sig.idwt(*sig.dwt(x))), back)


@pytest.mark.parametrize("name", ["haar", "HAAR", "Haar", "db1", "DB1", "dB1"])
def test_wavelet_names_select_the_same_filters(name):
    x = [0.5, -1.0, 2.0, 4.0, 1.0]
    got = sig.dwt(x, name)
    reference = sig.dwt(x)
    assert [t.tolist() for t in got] == [t.tolist() for t in reference]
    assert sig.idwt([1, 2], [3, 4], wavelet=name).tolist() == sig.idwt([1, 2], [3, 4]).tolist()


def test_idwt_of_empty_coefficients_is_empty():
    assert sig.idwt([], []).tolist() == []


# ---- peaks ----


@pytest.mark.parametrize("x, kwargs, expected", [
    ([0, 1, 0], {}, [1]),
    ([0, 1, 1, 0], {}, []),
    ([1, 0, 1], {}, []),
    ([], {}, []), ([1], {}, []), ([1, 2], {}, []),
    ([0, 2, 0, 1, 0], {"min_height": 1}, [1, 3]),
    ([0, 2, 0, 1, 0], {"min_height": 1.5}, [1]),
    ([0, 3, 0, 5, 0, 4, 0], {}, [1, 3, 5]),
    ([0, 3, 0, 5, 0, 4, 0], {"min_distance": 2}, [1, 3, 5]),
    ([0, 3, 0, 5, 0, 4, 0], {"min_distance": 3}, [1, 5]),
    ([0, 3, 0, 5, 0, 4, 0], {"min_distance": 0}, [1, 3, 5]),
    ([0, 3, 0, 5, 0, 4, 0], {"min_height": None, "min_distance": None}, [1, 3, 5]),
])
def test_find_peaks_examples(x, kwargs, expected):
    assert sig.find_peaks(x, **kwargs) == expected


@pytest.mark.parametrize("n", [3, 64, 65, 66, 130, 5000])
def test_find_peaks_matches_scipy_without_plateaus(n):
    x = rng(n).standard_normal(n)
    assert sig.find_peaks(x) == ss.find_peaks(x)[0].tolist()
    assert sig.find_peaks(x, min_height=0.5) == ss.find_peaks(x, height=0.5)[0].tolist()
    peaks = sig.find_peaks(x, min_distance=4)
    assert all(q - p >= 4 for p, q in zip(peaks, peaks[1:]))
    assert set(peaks) <= set(sig.find_peaks(x))


def test_find_peaks_refuses_a_nan_height():
    # a NaN height compared false with every sample and dropped the filter
    for x in ([0.0, 2.0, 0.0], []):
        with raises(RuntimeError, 'InvalidParameter { name: "min_height", reason: "must not be NaN" }', whole=True):
            sig.find_peaks(x, min_height=math.nan)


@pytest.mark.parametrize("height", [math.inf, -math.inf])
def test_find_peaks_with_an_infinite_height_keeps_all_peaks_or_none(height):
    x = [0.0, 1.0, 0.0, 2.0, 0.0, -3.0, -4.0, 5.0, 0.0, math.inf, 0.0]
    expected = ss.find_peaks(np.array(x), height=height)[0].tolist()
    assert expected == ([9] if height > 0 else [1, 3, 7, 9])
    assert sig.find_peaks(x, min_height=height) == expected


def test_peak_prominences_examples():
    assert sig.peak_prominences([0, 2, 1, 3, 0], [1, 3]) == [1.0, 3.0]
    assert sig.peak_prominences([3, 1, 2], [1]) == [0.0]
    assert sig.peak_prominences([], []) == []
    # Samples as high as the peak do not end a walk.
    assert sig.peak_prominences([1, 5, 1, 5, 0], (1, 3, 1)) == [4.0, 4.0, 4.0]


def walked_prominence(x, p):
    top, left, right = x[p], x[p], x[p]
    for v in x[p - 1::-1] if p > 0 else []:
        if v > top:
            break
        left = np.fmin(left, v)
    for v in x[p + 1:]:
        if v > top:
            break
        right = np.fmin(right, v)
    return top - np.fmax(left, right)


@pytest.mark.parametrize("count", [5, 100])  # measured peak by peak, and from one pass over the signal
def test_peak_prominences_of_any_indices_with_ties_and_nan(count):
    x = rng(count).integers(0, 6, 300).astype(float)
    x[[17, 90, 91, 200]] = math.nan
    x[150:250] = np.arange(100.0)  # a long rise: every index on it walks to its start
    indices = np.concatenate([rng(count + 1).integers(0, 300, count), np.arange(250, 150, -1)[:count]])
    got = sig.peak_prominences(x, indices.tolist())
    np.testing.assert_array_equal(got, [walked_prominence(x, p) for p in indices])


def test_peak_prominences_match_scipy():
    x = rng(5).standard_normal(2000)
    peaks = ss.find_peaks(x)[0]
    np.testing.assert_array_equal(sig.peak_prominences(x, peaks), ss.peak_prominences(x, peaks)[0])
