"""The signal submodule's WAV files and AudioData, spectral analyses, audio
features, onsets and beats, checked against `wave`, soundfile, scipy.signal,
librosa's htk mel scale and scipy's DCT, and on click tracks."""
import math
import struct
import wave

import numpy as np
import pytest
import scipy.fft
import scipy.signal as ss
from conftest import raises

import dizidoda as od
from dizidoda import _native
from helpers import arr, invalid_debug

sig = _native.signal

SIGNATURES = {
    "stft": "(x, window_size, hop_size, window=None)",
    "istft": "(stft_result, window_size, hop_size, window=None)",
    "spectrogram": "(x, window_size, hop_size)", "periodogram": "(x)", "welch": "(x, segment_size, overlap)",
    "hz_to_mel": "(hz)", "mel_to_hz": "(mel)",
    "mel_spectrogram": "(x, sample_rate, n_fft, hop_size, n_mels)",
    "mfcc": "(x, sample_rate, n_mfcc, n_mels, n_fft, hop_size)",
    "chroma_stft": "(x, sample_rate, n_fft, hop_size, n_chroma=12)",
    "pitch_yin": "(x, sample_rate, frame_size, hop_size, threshold=0.15)",
    "read_wav": "(path)", "write_wav": "(path, samples, channels=1, sample_rate=44100)",
    "onset_strength": "(signal, sample_rate, frame_size, hop_size)",
    "detect_onsets": "(signal, sample_rate, frame_size, hop_size)",
    "beat_track": "(signal, sample_rate, frame_size, hop_size)",
}


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


def transform_length(n):
    return 1 if n <= 1 else 1 << (n - 1).bit_length()


def test_text_signatures_and_audio_data_has_no_constructor():
    assert {name: getattr(sig, name).__text_signature__ for name in SIGNATURES} == SIGNATURES
    with raises(TypeError):
        sig.AudioData()


# ---- WAV files ----


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def fmt_body(code=1, channels=1, rate=8000, bits=16):
    block = channels * bits // 8
    return struct.pack("<HHIIHH", code, channels, rate, rate * block, block, bits)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write_bytes(tmp_path, data):
    path = tmp_path / "f.wav"
    path.write_bytes(data)
    return str(path)


def test_write_wav_is_read_back_by_wave_and_soundfile(tmp_path):
    import soundfile
    x = np.array([0.0, 1.0, -1.0, 2.0, -2.0, 0.99999, -0.5, 0.25, float("nan"), 1e-9])
    path = str(tmp_path / "w.wav")
    sig.write_wav(path, x, channels=2, sample_rate=22050)
    expected = [0, 32767, -32767, 32767, -32768, 32766, -16383, 8191, 0, 0]
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes()) == (2, 22050, 2, 5)
        assert list(struct.unpack("<10h", w.readframes(5))) == expected
    data, rate = soundfile.read(path, dtype="int16")
    assert rate == 22050 and data.ravel().tolist() == expected


@pytest.mark.parametrize("subtype, divisor, dtype", [
    ("PCM_U8", 128.0, None), ("PCM_16", 32768.0, "int16"), ("PCM_32", 2147483648.0, "int32"), ("FLOAT", None, None),
])
def test_read_wav_decodes_what_soundfile_writes(tmp_path, subtype, divisor, dtype):
    import soundfile
    x = np.random.default_rng(1).uniform(-1, 1, (50, 2))
    path = str(tmp_path / "r.wav")
    soundfile.write(path, x, 16000, subtype=subtype)
    a = sig.read_wav(path)
    assert (a.channels, a.sample_rate, a.num_frames()) == (2, 16000, 50)
    if subtype == "FLOAT":
        expected = x.astype(np.float32).astype(float).ravel()
    elif dtype is None:  # 8-bit data is unsigned; read the raw bytes
        with wave.open(path) as w:
            expected = (np.frombuffer(w.readframes(50), dtype=np.uint8).astype(float) - 128.0) / 128.0
    else:
        expected = soundfile.read(path, dtype=dtype)[0].astype(float).ravel() / divisor
    assert a.samples == expected.tolist()
    assert a.bits_per_sample == {"PCM_U8": 8, "PCM_16": 16, "PCM_32": 32, "FLOAT": 32}[subtype]


def test_eight_bit_extremes_and_sixteen_bit_minimum(tmp_path):
    a = sig.read_wav(write_bytes(tmp_path, riff(chunk(b"fmt ", fmt_body(bits=8)), chunk(b"data", bytes([0, 128, 255])))))
    assert a.samples == [-1.0, 0.0, 0.9921875]
    b = sig.read_wav(write_bytes(tmp_path, riff(chunk(b"fmt ", fmt_body()), chunk(b"data", struct.pack("<h", -32768)))))
    assert b.samples == [-1.0]


FMT = chunk(b"fmt ", fmt_body())


@pytest.mark.parametrize("data, reason", [
    (riff(FMT, chunk(b"data", b""))[:43], "WAV file too small"),
    (b"RIFX" + riff(FMT, chunk(b"data", b""))[4:], "not a valid WAV file"),
    (riff(chunk(b"data", b"\0" * 8), FMT), "no data chunk found in WAV file"),
    (riff(chunk(b"fmt ", fmt_body()[:14]), chunk(b"data", b"\0" * 16)), "invalid fmt chunk"),
    (riff(b"fmt " + struct.pack("<I", 1000) + fmt_body(), chunk(b"data", b"\0" * 8)), "invalid fmt chunk"),
    (riff(FMT, chunk(b"LIST", b"\0" * 4)), "no data chunk found in WAV file"),
    (riff(FMT, b"junk" + struct.pack("<I", 0xFFFFFFFF), chunk(b"data", b"\0" * 8)), "no data chunk found in WAV file"),
    (riff(FMT, chunk(b"data", b"\0" * 3)), "16-bit data not aligned"),
    (riff(chunk(b"fmt ", fmt_body(bits=32)), chunk(b"data", b"\0" * 6)), "32-bit data not aligned"),
    (riff(chunk(b"fmt ", fmt_body(code=3, bits=32)), chunk(b"data", b"\0" * 6)), "float data not aligned"),
    (riff(chunk(b"fmt ", fmt_body(channels=0)), chunk(b"data", b"\0" * 8)), "WAV header holds 0 channels"),
    # Every sample time divides by the rate.
    (riff(chunk(b"fmt ", fmt_body(rate=0)), chunk(b"data", b"\0" * 8)), "WAV header holds a sample rate of 0"),
])
def test_malformed_files_are_refused(tmp_path, data, reason):
    with raises(RuntimeError, invalid_debug("data", reason), whole=True):
        sig.read_wav(write_bytes(tmp_path, data))


@pytest.mark.parametrize("code, bits", [(1, 24), (3, 64), (2, 16)])
def test_unsupported_formats(tmp_path, code, bits):
    data = riff(chunk(b"fmt ", fmt_body(code=code, bits=bits)), chunk(b"data", b"\0" * 24))
    text = invalid_debug("format", "unsupported WAV format (only PCM 8/16/32 and IEEE float 32 supported)")
    with raises(RuntimeError, text, whole=True):
        sig.read_wav(write_bytes(tmp_path, data))


def test_chunk_walk_edge_cases(tmp_path):
    # The smallest file: a header and an empty data chunk.
    empty = riff(FMT, chunk(b"data", b""))
    assert len(empty) == 44 and sig.read_wav(write_bytes(tmp_path, empty)).samples == []
    # An odd-sized chunk is skipped with its pad byte; a later fmt replaces the first.
    odd = riff(chunk(b"LIST", b"abc"), chunk(b"fmt ", fmt_body(rate=1)), FMT, chunk(b"data", struct.pack("<h", 16384)))
    a = sig.read_wav(write_bytes(tmp_path, odd))
    assert (a.samples, a.sample_rate) == ([0.5], 8000)
    # A data chunk that claims more than the file holds is read to the end of the file.
    long_claim = riff(FMT) + b"data" + struct.pack("<I", 1_000_000) + struct.pack("<2h", 8192, -8192)
    assert sig.read_wav(write_bytes(tmp_path, long_claim)).samples == [0.25, -0.25]


def test_audio_data_views(tmp_path):
    # A file may end inside a frame; the writer refuses to, so this one is built.
    data = riff(chunk(b"fmt ", fmt_body(channels=2)), chunk(b"data", struct.pack("<5h", 100, 300, 200, 400, 500)))
    a = sig.read_wav(write_bytes(tmp_path, data))
    s = a.samples
    assert a.channel(0) == [s[0], s[2], s[4]] and a.channel(1) == [s[1], s[3]]
    assert a.to_mono() == [(s[0] + s[1]) / 2, (s[2] + s[3]) / 2]
    assert repr(a) == "AudioData(channels=2, sample_rate=8000, frames=2, bits=16)"
    with raises(RuntimeError, invalid_debug("channel", "channel index out of range"), whole=True):
        a.channel(2)
    with raises(OverflowError):
        a.channel(-1)


@pytest.mark.parametrize("kwargs, text", [
    (dict(channels=0), invalid_debug("channels", "must be > 0")),
    (dict(channels=40000), invalid_debug("block_align", "channels × bytes per sample exceeds 16 bits")),
    (dict(sample_rate=4_000_000_000),
     invalid_debug("byte_rate", "sample_rate × channels × bytes per sample exceeds 32 bits")),
])
def test_writer_refuses_headers_its_fields_cannot_hold(tmp_path, kwargs, text):
    path = tmp_path / "bad.wav"
    with raises(RuntimeError, text, whole=True):
        sig.write_wav(str(path), [0.0, 0.5], **kwargs)
    assert not path.exists()


@pytest.mark.parametrize("count, channels", [(1, 2), (3, 2), (5, 3)])
def test_writer_refuses_a_partial_last_frame(tmp_path, count, channels):
    path = tmp_path / "partial.wav"
    with raises(RuntimeError, invalid_debug("samples", "count must be a multiple of channels"), whole=True):
        sig.write_wav(str(path), [0.25] * count, channels=channels)
    assert not path.exists()


def test_write_and_read_failures(tmp_path):
    path = tmp_path / "empty.wav"
    with raises(RuntimeError, "EmptyInput", whole=True):
        sig.write_wav(str(path), [])
    assert not path.exists()
    missing = str(tmp_path / "missing.wav")
    with raises(OSError, f"cannot read {missing}: "):
        sig.read_wav(missing)
    with raises(OSError, f"cannot write {tmp_path}: "):
        sig.write_wav(str(tmp_path), [0.1])
    with raises(OverflowError):
        sig.write_wav(str(path), [0.1], channels=65536)
    with raises(OverflowError):
        sig.write_wav(str(path), [0.1], sample_rate=-1)
    with raises(TypeError, "argument 'path'"):
        sig.read_wav(3)


# ---- spectral analysis ----


@pytest.mark.parametrize("n", [6, 7, 64, 100])
def test_periodogram_matches_scipy(n):
    x = noise(n, n)
    f, p = sig.periodogram(x)
    fs, ps = ss.periodogram(x, fs=1.0, window="boxcar", detrend=False)
    if n % 2:  # the last bin lies below one half and is never doubled here
        ps[-1] /= 2
    assert np.allclose(arr(f), fs, rtol=0, atol=1e-15)
    assert np.allclose(arr(p), ps, rtol=1e-12, atol=1e-15)


def test_periodogram_examples():
    f, p = sig.periodogram([1, 0, -1, 0])
    assert arr(f).tolist() == [0, 0.25, 0.5] and np.allclose(arr(p), [0, 2, 0], atol=1e-15)
    assert [t.tolist() for t in sig.periodogram([1.0])] == [[0.0], [1.0]]


@pytest.mark.parametrize("n, seg, overlap", [(12, 6, 0), (100, 16, 8), (257, 20, 13), (50, 1, 0)])
def test_welch_matches_scipy_rescaled(n, seg, overlap):
    x = noise(n, seg)
    w = ss.windows.hann(seg, sym=True) if seg > 1 else np.ones(1)
    nfft = transform_length(seg)
    fs, ps = ss.welch(x, fs=1.0, window=w, nperseg=seg, noverlap=overlap, nfft=nfft, detrend=False)
    f, p = sig.welch(x, seg, overlap)
    assert np.allclose(arr(f), fs, rtol=0, atol=1e-15)
    # scipy divides by the window's energy, this welch by the segment length.
    assert np.allclose(arr(p), ps * np.sum(w**2) / seg, rtol=1e-11, atol=1e-15)


@pytest.mark.parametrize("n, ws, hop", [(64, 16, 4), (100, 5, 2), (57, 8, 3)])
def test_stft_matches_scipy_rescaled(n, ws, hop):
    x = noise(n, ws)
    w = ss.windows.hann(ws, sym=True)
    nfft = transform_length(ws)
    _, _, z = ss.stft(x, window=w, nperseg=ws, noverlap=ws - hop, nfft=nfft, boundary=None, padded=False,
                      detrend=False)
    s = arr(sig.stft(x, ws, hop))
    expected = z.T * w.sum()  # scipy scales by 1 / Σw
    frames = (n - ws) // hop + 1
    assert s.shape == (frames, nfft // 2 + 1, 2)
    assert np.allclose(s[..., 0] + 1j * s[..., 1], expected[:frames], rtol=1e-11, atol=1e-12)


def test_stft_frames_are_the_core_real_transform_bit_for_bit():
    x = noise(40, 3)
    w = np.array([0.5, 1.0, 0.25, 2.0, 1.5])
    s = arr(sig.stft(x, 5, 7, window=w))
    for f in range(s.shape[0]):
        frame = np.zeros(8)
        frame[:5] = x[7 * f:7 * f + 5] * w
        assert s[f].tolist() == od.fft.rfft(od.Tensor(frame.tolist())).tolist()


@pytest.mark.parametrize("n, ws, hop, shape", [
    (10, 4, 2, [4, 3, 2]), (10, 5, 2, [3, 5, 2]), (3, 8, 1, [1, 5, 2]), (10, 1, 3, [4, 1, 2]),
])
def test_stft_shapes(n, ws, hop, shape):
    assert sig.stft(list(range(n)), ws, hop).shape() == shape


def test_spectrogram_is_the_squared_stft_magnitude():
    x = noise(300, 4)
    s = arr(sig.stft(x, 32, 8))
    assert arr(sig.spectrogram(x, 32, 8)).tolist() == (s[..., 0] * s[..., 0] + s[..., 1] * s[..., 1]).tolist()


@pytest.mark.parametrize("n, ws, hop, length", [(32, 8, 2, 32), (32, 5, 2, 31), (30, 16, 4, 28)])
def test_istft_inverts_stft(n, ws, hop, length):
    x = noise(n, 7)
    y = arr(sig.istft(sig.stft(x, ws, hop), ws, hop))
    assert y.shape == (length,)
    # Only the window's zero value covers the first and the last sample.
    assert y[0] == 0.0 and y[-1] == 0.0
    assert np.allclose(y[1:-1], x[1:length - 1], rtol=0, atol=1e-12)


@pytest.mark.parametrize("call, text", [
    (lambda: sig.periodogram([]), "EmptyInput"),
    (lambda: sig.welch([], 4, 4), invalid_debug("overlap", "overlap must be less than segment_size")),
    (lambda: sig.welch([1, 2], 0, 0), invalid_debug("segment_size", "must be > 0")),
    (lambda: sig.welch([], 4, 0), "EmptyInput"),
    (lambda: sig.welch([1, 2], 4, 0), invalid_debug("segment_size", "signal is shorter than segment_size")),
    (lambda: sig.stft([1, 2], 0, 1), invalid_debug("window_size/hop_size", "must be > 0")),
    (lambda: sig.stft([], 4, 1), "EmptyInput"),
    (lambda: sig.stft(list(range(10)), 4, 2, window=[1, 1, 1]), "DimensionMismatch { expected: 4, got: 3 }"),
    (lambda: sig.spectrogram([1, 2], 4, 0), invalid_debug("window_size/hop_size", "must be > 0")),
    (lambda: sig.istft(od.Tensor([[1.0] * 5] * 3), 8, 2),
     invalid_debug("stft_result", "expected shape [num_frames, freq_bins, 2]")),
    (lambda: sig.istft(od.Tensor.zeros([0, 5, 2]), 8, 2),
     invalid_debug("stft_result", "needs at least one frame and two frequency bins")),
    (lambda: sig.istft(od.Tensor.zeros([3, 1, 2]), 8, 2),
     invalid_debug("stft_result", "needs at least one frame and two frequency bins")),
    (lambda: sig.istft(od.Tensor.zeros([3, 5, 2]), 0, 2), invalid_debug("n", "window length must be > 0")),
    (lambda: sig.istft(sig.stft(noise(16, 8), 8, 4), 8, 0), invalid_debug("window_size/hop_size", "must be > 0")),
    (lambda: sig.istft(od.Tensor.zeros([3, 5, 2]), 8, 2, window=[1.0] * 7), "DimensionMismatch { expected: 8, got: 7 }"),
])
def test_spectral_errors(call, text):
    with raises(RuntimeError, text, whole=True):
        call()


def test_istft_argument_types():
    with raises(TypeError, "expected dtype 'f64', got 'i64'", whole=True):
        sig.istft(od.Tensor([[[1, 2]] * 3] * 2, dtype="i64"), 4, 2)
    with raises(TypeError, "argument 'stft_result'"):
        sig.istft([[[1.0, 0.0]]], 4, 2)
    with raises(TypeError, "argument 'window'"):  # the window is converted before the element type is checked
        sig.istft(od.Tensor([[[1, 2]] * 3] * 2, dtype="i64"), 4, 2, window="abc")


# ---- audio features ----


def test_mel_scale_matches_librosa_htk():
    import librosa
    hz = [0.0, 100.0, 700.0, 1000.0, 8000.0, 22050.0]
    mels = [sig.hz_to_mel(h) for h in hz]
    assert np.allclose(mels, librosa.hz_to_mel(np.array(hz), htk=True), rtol=1e-14, atol=0)
    assert np.allclose([sig.mel_to_hz(m) for m in mels], hz, rtol=1e-13, atol=1e-12)
    assert math.isnan(sig.hz_to_mel(-800.0))


def mel_bank(sr, n_fft, n_mels):
    """librosa's unnormalised htk triangles at the bins of the transform
    length used, scaled by 2 / (width in bins + 1)."""
    import librosa
    p = transform_length(n_fft)
    w = librosa.filters.mel(sr=sr, n_fft=p, n_mels=n_mels, fmin=0.0, fmax=sr / 2, htk=True, norm=None,
                            dtype=np.float64)
    edges = librosa.mel_frequencies(n_mels + 2, fmin=0.0, fmax=sr / 2, htk=True) * p / sr
    return w * (2.0 / (edges[2:] - edges[:-2] + 1.0))[:, None]


@pytest.mark.parametrize("sr, n_fft, hop, n_mels", [(8000.0, 8, 4, 1), (16000.0, 256, 128, 20), (22050.0, 200, 64, 12)])
def test_mel_spectrogram_is_the_spectrogram_through_the_filter_bank(sr, n_fft, hop, n_mels):
    x = noise(2000, n_mels)
    spectrum = arr(sig.spectrogram(x, n_fft, hop))
    m = arr(sig.mel_spectrogram(x, sr, n_fft, hop, n_mels))
    assert np.allclose(m, spectrum @ mel_bank(sr, n_fft, n_mels).T, rtol=1e-9, atol=1e-12)


def test_single_filter_weights_example():
    # Recovered from the outputs: the mel values are linear in the spectrogram's bins.
    x = noise(400, 1)
    spectrum = arr(sig.spectrogram(x, 8, 4))
    m = arr(sig.mel_spectrogram(x, 8000.0, 8, 4, 1))[:, 0]
    weights = np.linalg.lstsq(spectrum, m, rcond=None)[0]
    assert np.allclose(weights, [0, 0.3591, 0.2772, 0.1386, 0], atol=1e-4)


@pytest.mark.parametrize("n_mfcc, n_mels", [(13, 20), (5, 5)])
def test_mfcc_is_the_unscaled_dct_of_the_log_mel_spectrogram(n_mfcc, n_mels):
    x = noise(3000, 2)
    m = arr(sig.mel_spectrogram(x, 16000.0, 256, 100, n_mels))
    c = arr(sig.mfcc(x, 16000.0, n_mfcc, n_mels, 256, 100))
    expected = scipy.fft.dct(np.log(np.maximum(m, 1e-10)), type=2, axis=1)[:, :n_mfcc] / 2
    assert np.allclose(c, expected, rtol=1e-10, atol=1e-9)


def test_mfcc_of_silence():
    c = arr(sig.mfcc([0.0] * 500, 8000.0, 4, 10, 64, 32))
    assert np.allclose(c[:, 0], 10 * math.log(1e-10)) and np.allclose(c[:, 1:], 0, atol=1e-9)


@pytest.mark.parametrize("n_fft, n_chroma", [(256, 12), (200, 12), (256, 24), (256, 6)])
def test_chroma_sums_bin_power_by_pitch_class(n_fft, n_chroma):
    sr = 11025.0
    x = noise(3000, 5)
    spectrum = arr(sig.spectrogram(x, n_fft, 128))
    freq = np.arange(spectrum.shape[1]) * sr / transform_length(n_fft)
    semis = 12 * np.log(freq[1:] / 261.6255653005986) / 0.6931471805599453
    classes = np.floor(np.fmod(np.fmod(semis, n_chroma) + n_chroma, n_chroma)).astype(int) % n_chroma
    expected = np.zeros((spectrum.shape[0], n_chroma))
    for k, q in enumerate(classes, start=1):
        expected[:, q] += spectrum[:, k]
    assert np.allclose(arr(sig.chroma_stft(x, sr, n_fft, 128, n_chroma)), expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("freq, cls", [(450.0, 9), (435.0, 8), (265.0, 0), (258.0, 11)])
def test_chroma_of_a_tone_peaks_at_its_class_rounded_down(freq, cls):
    sr = 8192.0  # bins every 2 Hz
    tone = np.sin(2 * np.pi * freq * np.arange(8192) / sr)
    h = arr(sig.chroma_stft(tone, sr, 4096, 2048))
    assert (h.argmax(axis=1) == cls).all()


@pytest.mark.parametrize("freq", [110.0, 220.0, 441.0])
def test_pitch_yin_finds_a_sine_frequency(freq):
    sr = 8000.0
    x = np.sin(2 * np.pi * freq * np.arange(4000) / sr)
    pitches = sig.pitch_yin(x, sr, 400, 200)
    assert len(pitches) == (4000 - 400) // 200 + 1
    assert np.allclose(pitches, freq, rtol=2e-3)


def test_pitch_yin_edge_cases():
    x = noise(100, 9).tolist()
    assert sig.pitch_yin(x[:10], 8000.0, 40, 10) == []
    assert len(sig.pitch_yin(x, 8000.0, 40, 30)) == 3
    assert sig.pitch_yin(x, 8000.0, 4, 10) == [0.0] * 10 and sig.pitch_yin(x, 8000.0, 5, 10) == [0.0] * 10
    assert sig.pitch_yin(x, 8000.0, 40, 30, threshold=0.0) == [0.0] * 3


@pytest.mark.parametrize("call, text", [
    (lambda: sig.mel_spectrogram([1.0] * 10, 8000.0, 8, 4, 0), invalid_debug("n_mels", "must be > 0")),
    (lambda: sig.mel_spectrogram([1.0] * 10, 8000.0, 0, 4, 4), invalid_debug("window_size/hop_size", "must be > 0")),
    (lambda: sig.mel_spectrogram([], 8000.0, 8, 4, 4), "EmptyInput"),
    (lambda: sig.mfcc([1.0] * 10, 8000.0, 0, 4, 8, 4), invalid_debug("n_mfcc", "must be > 0")),
    (lambda: sig.mfcc([], 8000.0, 13, 12, 8, 4), invalid_debug("n_mfcc", "must be <= n_mels")),
    (lambda: sig.mfcc([], 8000.0, 12, 12, 8, 4), "EmptyInput"),
    (lambda: sig.chroma_stft([], 8000.0, 8, 4, 0), invalid_debug("n_chroma", "must be > 0")),
    (lambda: sig.chroma_stft([], 8000.0, 8, 4), "EmptyInput"),
    (lambda: sig.pitch_yin([1.0] * 10, 8000.0, 0, 4), invalid_debug("frame_size/hop_size", "must be > 0")),
    (lambda: sig.pitch_yin([1.0] * 10, 8000.0, 1, 4), invalid_debug("frame_size", "must be at least 2")),
    (lambda: sig.pitch_yin([], 8000.0, 8, 4), "EmptyInput"),
    (lambda: sig.mel_spectrogram([1.0] * 10, 0.0, 8, 4, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.mfcc([1.0] * 10, 0.0, 4, 4, 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.chroma_stft([1.0] * 10, 0.0, 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.pitch_yin([1.0] * 10, 0.0, 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.mel_spectrogram([1.0] * 10, -8000.0, 8, 4, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.chroma_stft([1.0] * 10, float("nan"), 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.pitch_yin([1.0] * 10, float("nan"), 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    # An infinite rate puts every bin at an infinite frequency.
    (lambda: sig.chroma_stft([1.0] * 10, math.inf, 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.mel_spectrogram([1.0] * 10, math.inf, 8, 4, 4),
     invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.mfcc([1.0] * 10, math.inf, 4, 4, 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    (lambda: sig.pitch_yin([1.0] * 10, math.inf, 8, 4), invalid_debug("sample_rate", "must be positive and finite")),
    # A NaN sample or threshold would read as "no pitch"; the frame holding it is refused, and any other
    (lambda: sig.pitch_yin([0.5] * 100 + [math.nan], 8000.0, 40, 10), invalid_debug("signal", "must be finite")),
    (lambda: sig.pitch_yin([0.5, -math.inf] + [0.5] * 98, 8000.0, 40, 10), invalid_debug("signal", "must be finite")),
    (lambda: sig.pitch_yin([0.5] * 10 + [math.nan], 8000.0, 40, 10), invalid_debug("signal", "must be finite")),
    (lambda: sig.pitch_yin([0.5] * 100, 8000.0, 40, 10, math.nan), invalid_debug("threshold", "must be finite")),
    (lambda: sig.pitch_yin([0.5] * 100, 8000.0, 40, 10, math.inf), invalid_debug("threshold", "must be finite")),
])
def test_feature_errors(call, text):
    with raises(RuntimeError, text, whole=True):
        call()


@pytest.mark.parametrize("fn, args", [
    (sig.mel_spectrogram, (8, 4, 2)), (sig.chroma_stft, (8, 4)),
])
def test_short_signal_gives_one_frame(fn, args):
    assert fn([0.5, 0.1, -0.3], 8000.0, *args).shape()[0] == 1


# ---- onsets and beats ----

SR, HOP, FRAME = 22050.0, 512, 1024


def click_track(seconds, period, sr=SR):
    x = np.zeros(int(seconds * sr))
    clicks = np.arange(0.25, seconds - 0.1, period)
    for t in clicks:
        i = int(t * sr)
        x[i:i + 64] = np.hanning(64)
    return x, clicks


def test_onset_strength_is_the_rectified_flux_of_the_stft_magnitudes():
    x = noise(20000, 11) * np.repeat([0.1, 1.0, 0.2, 0.8], 5000)
    r = sig.onset_strength(x, SR, FRAME, HOP)
    assert list(r) == ["onset_envelope", "onset_frames", "onset_times"]
    w = ss.windows.hann(FRAME, sym=True)
    _, _, z = ss.stft(x, window=w, nperseg=FRAME, noverlap=FRAME - HOP, boundary=None, padded=False, detrend=False)
    mag = np.abs(z.T * w.sum())
    expected = np.concatenate([[0.0], np.maximum(0.0, np.diff(mag, axis=0)).sum(axis=1)])
    assert np.allclose(r["onset_envelope"], expected, rtol=1e-9, atol=1e-9)
    assert r["onset_frames"] == ss.find_peaks(r["onset_envelope"])[0].tolist()
    assert r["onset_times"] == [f * HOP / SR for f in r["onset_frames"]]


def test_detect_onsets_finds_the_clicks():
    x, clicks = click_track(4.0, 0.5)
    r = sig.detect_onsets(x, SR, FRAME, HOP)
    assert r["onset_envelope"] == sig.onset_strength(x, SR, FRAME, HOP)["onset_envelope"]
    assert len(r["onset_times"]) == len(clicks)
    assert np.allclose(r["onset_times"], clicks, atol=2 * FRAME / SR)
    assert r["onset_times"] == [f * HOP / SR for f in r["onset_frames"]]


@pytest.mark.parametrize("period", [0.5, 0.4])
def test_beat_track_recovers_the_tempo_of_a_click_track(period):
    x, _ = click_track(8.0, period)
    r = sig.beat_track(x, SR, FRAME, HOP)
    assert list(r) == ["tempo", "beat_frames", "beat_times"]
    fpm = SR / HOP * 60
    lag = round(fpm / r["tempo"])
    assert abs(r["tempo"] - 60 / period) < 60 / period * 0.05 and r["tempo"] == fpm / lag
    gaps = np.diff(r["beat_frames"])
    assert (gaps > 0).all() and abs(gaps.mean() - period * SR / HOP) < 1.0
    assert r["beat_times"] == [f * HOP / SR for f in r["beat_frames"]]


def test_one_frame_beat_period_ends_with_increasing_beats():
    r = sig.beat_track([0.5] * 40, 1.0, 4, 1)  # 37 silent frames, lags 1 and 2: period 1
    assert r["tempo"] == 60.0
    assert r["beat_frames"] == list(range(37))


def test_short_and_constant_signals():
    short = sig.onset_strength([0.1, 0.2], SR, FRAME, HOP)
    assert short == {"onset_envelope": [0.0], "onset_frames": [], "onset_times": []}
    assert sig.beat_track([0.1, 0.2], SR, FRAME, HOP) == {"tempo": 0.0, "beat_frames": [], "beat_times": []}
    flat = sig.detect_onsets([0.3] * 5000, SR, FRAME, HOP)
    assert set(flat["onset_envelope"]) == {0.0} and flat["onset_frames"] == []


@pytest.mark.parametrize("fn", [sig.onset_strength, sig.detect_onsets, sig.beat_track])
@pytest.mark.parametrize("args, text", [
    (([], SR, 0, HOP), "EmptyInput"),
    (([1.0] * 10, SR, 0, HOP), invalid_debug("frame_size/hop_size", "must be > 0")),
    (([1.0] * 10, 0.0, FRAME, HOP), invalid_debug("sample_rate", "must be positive and finite")),
    (([1.0] * 10, -1.0, FRAME, HOP), invalid_debug("sample_rate", "must be positive and finite")),
    (([1.0] * 10, float("nan"), FRAME, HOP), invalid_debug("sample_rate", "must be positive and finite")),
    (([1.0] * 10, float("inf"), FRAME, HOP), invalid_debug("sample_rate", "must be positive and finite")),
    (([1.0, float("nan")] * 5, SR, FRAME, HOP), invalid_debug("signal", "must be finite")),
    (([1.0, float("inf")] * 5, SR, FRAME, HOP), invalid_debug("signal", "must be finite")),
])
def test_rhythm_errors(fn, args, text):
    with raises(RuntimeError, text, whole=True):
        fn(*args)


def test_beat_track_needs_a_lag_in_the_tempo_range():
    # 4 to 9 frames at 22050 / 512: the shortest lag is 9.
    x = noise(FRAME + 5 * HOP, 3)
    with raises(RuntimeError, invalid_debug("onset_envelope", "signal too short for tempo estimation in 30-300 BPM range"),
                whole=True):
        sig.beat_track(x, SR, FRAME, HOP)
    ten = sig.beat_track(noise(FRAME + 9 * HOP, 3), SR, FRAME, HOP)
    assert ten["tempo"] == SR / HOP * 60 / 9


@pytest.mark.parametrize("call", [
    lambda: sig.chroma_stft([0.1] * 100, 8000.0, 8, 4, 2**62),
    lambda: sig.mel_spectrogram([0.1] * 100, 8000.0, 8, 4, 2**64 - 1),
    lambda: sig.istft(od.Tensor.zeros([3, 5, 2]), 8, 2**63),
])
def test_sizes_that_wrap_are_refused_as_too_large(call):
    with raises(MemoryError):
        call()


@pytest.mark.parametrize("call, text", [
    (lambda: sig.istft(od.Tensor.zeros([3, 5, 2]), 8, 10**12),
     "an inverse short-time transform of 3 frames with hop_size = 1000000000000 and window_size = 8 needs"),
    (lambda: sig.istft(od.Tensor.zeros([3, 5, 2]), 2**63 - 1, 4),
     "an inverse short-time transform of 3 frames with hop_size = 4 and window_size = 9223372036854775807 needs"),
    (lambda: sig.chroma_stft([0.1] * 100, 8000.0, 8, 4, 2**63 - 1), "a feature matrix of 24 x 9223372036854775807 needs"),
    (lambda: sig.mel_spectrogram([0.1] * 100, 8000.0, 2**63 + 1, 4, 4), "a transform of 9223372036854775809 points"),
])
def test_sizes_beyond_memory_name_what_was_asked_for(call, text):
    with raises(MemoryError, text):
        call()
