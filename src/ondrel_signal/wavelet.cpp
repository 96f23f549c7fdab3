/*
 * Splits a signal into scaled pairwise sums and differences, one level deep, and puts such a pair
 * of sequences back together. The tensor overloads check the number of axes and pass borrowed
 * samples to the span overloads, which do the arithmetic. Pair i depends only on samples 2i and 2i
 * + 1, so both directions work through the pairs in blocks, with a cancellation check before each
 * block. Results are built in fresh vectors that are then moved into the returned tensors.
 */
#include "ondrel_signal/wavelet.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/cancel.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/internal/zeros.hpp"

namespace ondrel_signal::wavelet {

namespace {

constexpr double h0 = kHaar, h1 = kHaar;
constexpr double g0 = kHaar, g1 = -kHaar;

// Pairs of samples between two cancellation checks.
constexpr std::size_t kCancelStride = std::size_t{1} << 16;

// Each coefficient is its two weighted samples added in turn to a zero
// accumulator, the order of a general two-tap filter bank.
inline double analysis(double s0, double s1, double f0, double f1) { return 0.0 + s0 * f0 + s1 * f1; }

}  // namespace

std::pair<Tensor<double>, Tensor<double>> dwt(Samples x) {
  const std::size_t n = x.size();
  if (n < 2) throw SignalError::invalid_parameter("x", "signal must have at least 2 samples");
  // Rounded up so that a lone last sample gets its own slot, while pairs is rounded down: n = 5
  // gives half = 3 and pairs = 2.
  const std::size_t half = (n + 1) / 2;
  const std::size_t pairs = n / 2;
  const double* in = x.data();
  std::vector<double> approx = internal::zeros<double>(half);
  std::vector<double> detail = internal::zeros<double>(half);
  double* a = approx.data();
  double* d = detail.data();
  for (std::size_t i0 = 0; i0 < pairs; i0 += kCancelStride) {
    base::check_cancel();
    const std::size_t i1 = std::min(pairs, i0 + kCancelStride);
    for (std::size_t i = i0; i < i1; ++i) {
      const double s0 = in[2 * i], s1 = in[2 * i + 1];
      a[i] = analysis(s0, s1, h0, h1);
      d[i] = analysis(s0, s1, g0, g1);
    }
  }
  // Reached only for odd n. A last sample of 4 gives about 2.83 in both outputs, since its partner
  // is zero.
  if (half > pairs) {
    a[pairs] = analysis(in[n - 1], 0.0, h0, h1);
    d[pairs] = analysis(in[n - 1], 0.0, g0, g1);
  }
  return {Tensor<double>::from_vec_or_fault(std::move(approx), {half}),
          Tensor<double>::from_vec_or_fault(std::move(detail), {half})};
}

Tensor<double> idwt(Samples approx, Samples detail) {
  const std::size_t k = approx.size();
  if (detail.size() != k) throw SignalError::dimension_mismatch(k, detail.size());
  const double* a = approx.data();
  const double* d = detail.data();
  std::vector<double> out = internal::zeros<double>(2 * k);
  double* o = out.data();
  for (std::size_t i0 = 0; i0 < k; i0 += kCancelStride) {
    base::check_cancel();
    const std::size_t i1 = std::min(k, i0 + kCancelStride);
    for (std::size_t i = i0; i < i1; ++i) {
      // Samples 3 and 1 were analysed to a = 4c and d = 2c; here they come back as 6c² and 2c²,
      // about 3 and 1.
      o[2 * i] = 0.0 + (d[i] * g0 + a[i] * h0);
      o[2 * i + 1] = 0.0 + (d[i] * g1 + a[i] * h1);
    }
  }
  return Tensor<double>::from_vec_or_fault(std::move(out), {2 * k});
}

std::pair<Tensor<double>, Tensor<double>> dwt(const Tensor<double>& x) {
  return dwt(one_axis(x, "x", "dwt expects a 1-D tensor"));
}

Tensor<double> idwt(const Tensor<double>& approx, const Tensor<double>& detail) {
  if (approx.ndim() != 1 || detail.ndim() != 1)
    throw SignalError::invalid_parameter("input", "idwt expects 1-D tensors");
  return idwt(approx.as_slice(), detail.as_slice());
}

bool is_haar_name(std::string_view name) noexcept {
  return base::ascii::equals_nocase(name, "haar") || base::ascii::equals_nocase(name, "db1");
}

}  // namespace ondrel_signal::wavelet
