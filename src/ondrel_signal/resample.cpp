#include "ondrel_signal/resample.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/internal/runs.hpp"
#include "ondrel_signal/internal/zeros.hpp"
#include "ondrel_signal/filter.hpp"
#include "voveve_zida/fft/fft.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::resample {

namespace {

// Anti-aliasing filters are at most this long; shorter signals get an odd
// length no longer than themselves, and never fewer than 3 taps.
constexpr std::size_t kMaxTaps = 31;
constexpr std::size_t kMinTaps = 3;

std::size_t decimation_taps(std::size_t n) {
  std::size_t t = n < 4 ? kMinTaps : std::min(n, kMaxTaps);
  if (t % 2 == 0) --t;
  return t;
}

// 2·n doubles for n complex values; a count whose size wraps is refused the
// way any other allocation too large to make is.
std::vector<double> complex_zeros(std::size_t n) {
  base::require_memory(base::bytes_for(n, 2 * sizeof(double)), "a complex buffer of " + std::to_string(n) + " values");
  return internal::zeros<double>(2 * n);
}

Tensor<double> copy_of(Samples x) {
  return Tensor<double>::from_vec_or_fault(
      voveve_zida::tensor::buffer::generated<double>(x.size(), [&](std::size_t i) { return x[i]; }), {x.size()});
}

}  // namespace

Tensor<double> decimate(Samples x, std::size_t factor) {
  if (factor == 0) throw SignalError::invalid_parameter("factor", "must be > 0");
  if (factor == 1) return copy_of(x);
  const std::size_t n = x.size();
  if (n == 0) throw SignalError::empty_input();
  const double cutoff = 1.0 / static_cast<double>(factor);
  const filter::FirFilter fir = filter::FirFilter::low_pass(decimation_taps(n), cutoff);
  const double one[] = {1.0};
  const Tensor<double> y = filter::lfilter(fir.coefficients.as_slice(), one, x);
  const std::size_t kept = (n - 1) / factor + 1;
  std::vector<double> out = internal::zeros<double>(kept);
  base::in_runs(kept, internal::kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) out[i] = y.data()[i * factor];
  });
  return Tensor<double>::from_vec_or_fault(std::move(out), {kept});
}

Tensor<double> resample(Samples x, std::size_t num_samples) {
  if (num_samples == 0) throw SignalError::invalid_parameter("num_samples", "must be > 0");
  const std::size_t n1 = x.size();
  if (n1 == 0) throw SignalError::empty_input();
  if (num_samples == n1) return copy_of(x);
  const std::size_t n2 = num_samples;
  // The complex spectrum of the new length and its inverse transform.
  base::require_memory(base::bytes_for(n2, 4 * sizeof(double)), "a resampled signal of " + std::to_string(n2) + " samples");
  // Both transforms' room, before the signal is laid out for the first: the
  // forward one beside its input, the inverse one beside the spectrum.
  voveve_zida::fft::require_memory(voveve_zida::fft::Kind::complex, n1, base::bytes_for(n1, 2));
  voveve_zida::fft::require_memory(voveve_zida::fft::Kind::complex, n2,
                                   base::bytes_plus(base::bytes_for(n1, 2), base::bytes_for(n2, 2)));

  std::vector<double> signal = complex_zeros(n1);
  base::in_runs(n1, internal::kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) signal[2 * i] = x[i];
  });
  const Tensor<double> spectrum = base::error::rewrap<SignalError>([&] {
    return voveve_zida::fft::fft(Tensor<double>::from_vec_or_fault(std::move(signal), {n1, 2}));
  });
  const double* X = spectrum.raw();

  // Frequencies strictly below half of the shorter length: bins 0 .. k − 1
  // and −1 .. −(k − 1). For an even shorter length the bin at one half would
  // belong to both signs at once; it is dropped.
  const std::size_t k = (std::min(n1, n2) + 1) / 2;
  std::vector<double> target = complex_zeros(n2);
  base::in_runs(k, internal::kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      target[2 * i] = X[2 * i];
      target[2 * i + 1] = X[2 * i + 1];
    }
  });
  base::in_runs(k - 1, internal::kRun, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      target[2 * (n2 - 1 - j)] = X[2 * (n1 - 1 - j)];
      target[2 * (n2 - 1 - j) + 1] = X[2 * (n1 - 1 - j) + 1];
    }
  });
  const Tensor<double> y = base::error::rewrap<SignalError>([&] {
    return voveve_zida::fft::ifft(Tensor<double>::from_vec_or_fault(std::move(target), {n2, 2}));
  });

  const double scale = static_cast<double>(n2) / static_cast<double>(n1);
  std::vector<double> out = internal::zeros<double>(n2);
  base::in_runs(n2, internal::kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) out[i] = y.raw()[2 * i] * scale;
  });
  return Tensor<double>::from_vec_or_fault(std::move(out), {n2});
}

Tensor<double> decimate(const Tensor<double>& x, std::size_t factor) {
  return decimate(one_axis(x, "x", "decimate expects a 1-D signal"), factor);
}

Tensor<double> resample(const Tensor<double>& x, std::size_t num_samples) {
  return resample(one_axis(x, "x", "resample expects a 1-D signal"), num_samples);
}

}  // namespace ondrel_signal::resample
