#pragma once
// FIR design by the Hamming-windowed sinc, and linear filtering of a signal by
// a rational transfer function b(z)/a(z). Frequencies are normalised so that
// 1 is the Nyquist frequency.
#include <cstddef>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::filter {

using voveve_zida::Tensor;

// A designed FIR filter: tap k multiplies the input sample k steps in the past.
struct FirFilter {
  Tensor<double> coefficients;  // shape [num_taps]

  // Taps normalised to unit gain at frequency 0 (unless they sum to ~0).
  // InvalidParameter for num_taps = 0 and for a cutoff outside (0, 1).
  static FirFilter low_pass(std::size_t num_taps, double cutoff);
  // Spectral inversion of the low-pass; num_taps must be odd.
  static FirFilter high_pass(std::size_t num_taps, double cutoff);
  // Low-pass at `high` minus low-pass at `low`; low < high and num_taps odd.
  static FirFilter band_pass(std::size_t num_taps, double low, double high);
};

// y[k] = (b0 x[k] + b1 x[k-1] + ... - a1 y[k-1] - ...) / a0, computed in
// direct form II transposed from rest. EmptyInput for an empty b or a; an
// empty x gives an empty result before a0 is looked at; a0 = 0 is refused.
Tensor<double> lfilter(Samples b, Samples a, Samples x);
// InvalidParameter {"input", "lfilter expects 1-D tensors"} for more axes.
Tensor<double> lfilter(const Tensor<double>& b, const Tensor<double>& a, const Tensor<double>& x);
// The same filter forwards, then backwards over the result (zero phase); both
// passes start from rest and the edges are not extended.
Tensor<double> filtfilt(Samples b, Samples a, Samples x);
Tensor<double> filtfilt(const Tensor<double>& b, const Tensor<double>& a, const Tensor<double>& x);

}  // namespace ondrel_signal::filter
