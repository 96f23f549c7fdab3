#pragma once
// Rate changes of a 1-D signal: integer decimation after an anti-aliasing
// low-pass, and spectral (band-limited) resampling to any length.
#include <cstddef>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::resample {

using voveve_zida::Tensor;

// Every factor-th sample of the signal filtered causally by a Hamming-windowed
// low-pass at 1/factor of Nyquist (3 to 31 taps, odd): ceil(n / factor)
// samples. factor 1 returns the signal unchanged, even when empty.
Tensor<double> decimate(Samples x, std::size_t factor);
Tensor<double> decimate(const Tensor<double>& x, std::size_t factor);

// num_samples samples of the band-limited interpolation of the signal: its
// n-point spectrum keeps every frequency below half the smaller of n and
// num_samples (for an even smaller length the bin at exactly one half is
// dropped), is placed into a num_samples-point spectrum and transformed back,
// scaled by num_samples / n so that amplitudes are kept. To one sample this
// is the mean.
Tensor<double> resample(Samples x, std::size_t num_samples);
Tensor<double> resample(const Tensor<double>& x, std::size_t num_samples);

}  // namespace ondrel_signal::resample
