"""Spectral analysis, audio features and WAV files against scipy.signal,
librosa and soundfile, on 10 s of 44.1 kHz audio (window 2048, hop 512).

The peers run with their defaults where those change only framing, not cost
(scipy's stft pads the edges; librosa centres its frames), with librosa's
htk mel scale and the same sizes. pitch_yin computes each frame's difference
function directly (W² per frame), librosa.yin through FFTs; its ratio is
reported, not a target. The WAV cases time the file round trip of 10^7
samples, decoded samples kept in memory on both sides.
"""
import os
import tempfile

import numpy as np
import scipy.signal as ss

from harness import Case


def cases():
    from dizidoda import _native

    sig = _native.signal
    sr, n_fft, hop = 44100, 2048, 512
    rng = np.random.default_rng(0)
    t = np.arange(10 * sr) / sr
    x = np.sin(2 * np.pi * 440 * t) * 0.5 + 0.1 * rng.standard_normal(t.size)

    yield Case("stft 10 s 44.1 kHz, 2048/512", lambda: sig.stft(x, n_fft, hop),
               lambda: ss.stft(x, nperseg=n_fft, noverlap=n_fft - hop), peer_name="scipy", repeat=5, target=1.0)
    yield Case("spectrogram 10 s 44.1 kHz, 2048/512", lambda: sig.spectrogram(x, n_fft, hop),
               lambda: ss.spectrogram(x, nperseg=n_fft, noverlap=n_fft - hop), peer_name="scipy", repeat=5,
               target=1.0)
    yield Case("welch 10 s 44.1 kHz, 2048/1536", lambda: sig.welch(x, n_fft, n_fft - hop),
               lambda: ss.welch(x, nperseg=n_fft, noverlap=n_fft - hop), peer_name="scipy", repeat=5, target=1.0)

    import librosa

    librosa.feature.melspectrogram(y=x[:4096], sr=sr, n_fft=n_fft, hop_length=hop, htk=True)  # import-time work
    yield Case("mel_spectrogram 10 s, 128 mels", lambda: sig.mel_spectrogram(x, sr, n_fft, hop, 128),
               lambda: librosa.feature.melspectrogram(y=x, sr=sr, n_fft=n_fft, hop_length=hop, n_mels=128, htk=True),
               peer_name="librosa", repeat=5, target=1.0)
    yield Case("mfcc 10 s, 20 of 128 mels", lambda: sig.mfcc(x, sr, 20, 128, n_fft, hop),
               lambda: librosa.feature.mfcc(y=x, sr=sr, n_mfcc=20, n_fft=n_fft, hop_length=hop, n_mels=128,
                                            htk=True),
               peer_name="librosa", repeat=5, target=1.0)
    yield Case("pitch_yin 10 s, frame 2048 hop 512", lambda: sig.pitch_yin(x, sr, n_fft, hop),
               lambda: librosa.yin(x, fmin=50, fmax=2000, sr=sr, frame_length=n_fft, hop_length=hop),
               peer_name="librosa", repeat=3)

    import soundfile

    samples = rng.uniform(-1, 1, 10_000_000)
    tmp = tempfile.mkdtemp()
    ours_path, peer_path = os.path.join(tmp, "ours.wav"), os.path.join(tmp, "peer.wav")
    yield Case("write_wav 1e7 samples, 16-bit", lambda: sig.write_wav(ours_path, samples),
               lambda: soundfile.write(peer_path, samples, 44100, subtype="PCM_16"), peer_name="soundfile",
               repeat=5, target=1.0)
    yield Case("read_wav 1e7 samples, 16-bit", lambda: sig.read_wav(ours_path),
               lambda: soundfile.read(peer_path), peer_name="soundfile", repeat=5, target=1.0)
