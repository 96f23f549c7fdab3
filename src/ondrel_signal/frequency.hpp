#pragma once
// Frequency-domain analyses of a 1-D signal: one-sided power spectra
// (periodogram, Welch), the short-time Fourier transform, its inverse and the
// spectrogram. Frequencies are in cycles per sample, 0 to 0.5.
//
// The windowed analyses transform each frame or segment of L samples,
// zero-padded at its end, at n_fft = transform_length(L) points (the smallest
// power of two ≥ L, 1 for L = 1), giving n_fft / 2 + 1 bins. Complex values
// are (re, im) pairs in a trailing axis of length 2.
#include <cstddef>
#include <optional>
#include <utility>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::frequency {

using voveve_zida::Tensor;

std::size_t transform_length(std::size_t len);

// (frequencies k / n, power |X_k|² / n), n / 2 + 1 bins of the n-point
// transform; bins other than the first and the last doubled.
std::pair<Tensor<double>, Tensor<double>> periodogram(Samples x);
std::pair<Tensor<double>, Tensor<double>> periodogram(const Tensor<double>& x);

// The mean over the Hann-windowed segments (start 0, step, 2·step, ... with
// step = segment_size − overlap, only whole segments) of |X_k|² / segment_size,
// bins 1 .. n_fft / 2 − 1 doubled; frequencies k / n_fft.
std::pair<Tensor<double>, Tensor<double>> welch(Samples x, std::size_t segment_size, std::size_t overlap);
std::pair<Tensor<double>, Tensor<double>> welch(const Tensor<double>& x, std::size_t segment_size,
                                                std::size_t overlap);

// [frames, bins, 2]: frame f holds samples f·hop_size onwards, windowed (Hann
// of window_size when no window is given) and transformed. Frames are taken
// while whole; a signal shorter than the window gives one zero-padded frame.
Tensor<double> stft(Samples x, std::size_t window_size, std::size_t hop_size,
                    std::optional<Samples> window = std::nullopt);
Tensor<double> stft(const Tensor<double>& x, std::size_t window_size, std::size_t hop_size,
                    const Tensor<double>* window = nullptr);

// [frames, bins]: the squared magnitudes of stft with the Hann window.
Tensor<double> spectrogram(Samples x, std::size_t window_size, std::size_t hop_size);
Tensor<double> spectrogram(const Tensor<double>& x, std::size_t window_size, std::size_t hop_size);

// Least-squares overlap-add of the inverse transforms of [frames, bins, 2]:
// window_size + hop_size·(frames − 1) samples, each the window-weighted sum of
// the frames covering it divided by the sum of the squared window values
// (positions whose weight is at most 1e-10 keep the plain sum).
Tensor<double> istft(const Tensor<double>& stft_result, std::size_t window_size, std::size_t hop_size,
                     std::optional<Samples> window = std::nullopt);

}  // namespace ondrel_signal::frequency
