#pragma once
// Per-frame audio descriptors: the mel spectrogram, mel-frequency cepstral
// coefficients, the chromagram and YIN pitch. The first three fold the power
// spectrogram (frequency::spectrogram with window n_fft); spectrogram bin k lies
// at k · sample_rate / P Hz, P being the transform length actually used
// (frequency::transform_length(n_fft)). The sample rate is not validated.
#include <cstddef>
#include <vector>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::features {

using voveve_zida::Tensor;

// 2595 · log10(1 + hz / 700) and its inverse.
double hz_to_mel(double hz);
double mel_to_hz(double mel);

// [frames, n_mels]: the power spectrogram through n_mels triangular filters
// evenly spaced on the mel scale from 0 Hz to sample_rate / 2, each scaled by
// 2 / (its width in bins + 1).
Tensor<double> mel_spectrogram(Samples x, double sample_rate, std::size_t n_fft, std::size_t hop_size,
                               std::size_t n_mels);
Tensor<double> mel_spectrogram(const Tensor<double>& x, double sample_rate, std::size_t n_fft,
                               std::size_t hop_size, std::size_t n_mels);

// [frames, n_mfcc]: the unscaled type-II cosine transform of ln(max(M, 1e-10)).
Tensor<double> mfcc(Samples x, double sample_rate, std::size_t n_mfcc, std::size_t n_mels, std::size_t n_fft,
                    std::size_t hop_size);
Tensor<double> mfcc(const Tensor<double>& x, double sample_rate, std::size_t n_mfcc, std::size_t n_mels,
                    std::size_t n_fft, std::size_t hop_size);

// [frames, n_chroma]: spectral power summed by pitch class, class 0 starting
// at C4 (261.6255653005986 Hz), the semitone distance folded modulo n_chroma.
Tensor<double> chroma_stft(Samples x, double sample_rate, std::size_t n_fft, std::size_t hop_size,
                           std::size_t n_chroma);
Tensor<double> chroma_stft(const Tensor<double>& x, double sample_rate, std::size_t n_fft, std::size_t hop_size,
                           std::size_t n_chroma);

// One fundamental frequency per whole frame by YIN (0.0 where no lag's
// normalised difference falls below threshold); empty when the signal is
// shorter than a frame. A non-finite sample or threshold is refused
// (InvalidParameter `signal` or `threshold`).
std::vector<double> pitch_yin(Samples x, double sample_rate, std::size_t frame_size, std::size_t hop_size,
                              double threshold);
std::vector<double> pitch_yin(const Tensor<double>& x, double sample_rate, std::size_t frame_size,
                              std::size_t hop_size, double threshold);

}  // namespace ondrel_signal::features
