#pragma once
// Euclidean lengths that set the scale of the decompositions' thresholds.
// A plain sum of squares is exact enough wherever it stays well inside the
// normal range; a sum outside it (entries beyond about 1e146 or below about
// 1e-146) is formed again from the entries divided by their largest
// magnitude, so that the length neither overflows nor underflows. Scaling the
// input by a power of two scales every length by it exactly.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "base/cancel.hpp"

namespace voveve_zida::linalg::decomp::scale {

// A sum of squares from 2^(digits) above the smallest normal number up to
// as far below the largest (2^-968 … 2^968 for f64) lost no term that
// matters to the underflow and leaves room for the product of two lengths.
template <class T>
inline bool plain_sum_is_safe(T sum) {
  using L = std::numeric_limits<T>;
  return sum >= std::ldexp(T(1), L::min_exponent + L::digits) &&
         sum <= std::ldexp(T(1), L::max_exponent - L::digits - 3);
}

// The length of x[0], x[stride], … (count entries) with the rescaled sum;
// NaN when an entry is NaN or infinite, 0 for a zero vector.
template <class T>
T rescaled_length(const T* x, std::size_t count, std::size_t stride) {
  T big = T(0);
  for (std::size_t i = 0; i < count; ++i) {
    const T v = std::abs(x[i * stride]);
    if (!std::isfinite(v)) return std::numeric_limits<T>::quiet_NaN();
    big = std::max(big, v);
  }
  if (big == T(0)) return T(0);
  T sum = T(0);
  for (std::size_t i = 0; i < count; ++i) {
    const T v = x[i * stride] / big;
    sum = sum + v * v;
  }
  return big * std::sqrt(sum);
}

// The length of every column of the m×n row-major matrix a. The plain sums
// run a row at a time, which vectorises across the columns.
template <class T>
std::vector<T> column_lengths(const T* a, std::size_t m, std::size_t n) {
  std::vector<T> out(n, T(0));
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n + 1);
    const T* row = a + i * n;
    for (std::size_t j = 0; j < n; ++j) out[j] = out[j] + row[j] * row[j];
  }
  for (std::size_t j = 0; j < n; ++j)
    out[j] = plain_sum_is_safe(out[j]) ? std::sqrt(out[j]) : rescaled_length(a + j, m, n);
  return out;
}

// The largest power of two at or below a finite x > 0 (x itself otherwise).
// Thresholds are this fraction of a length rather than of the length
// itself: scaling a matrix by a power of two still scales each one by it
// exactly, and a matrix whose lengths lie in [1, 2) keeps the thresholds,
// and so the results, it had when they were absolute.
template <class T>
T power_of_two_below(T x) {
  if (!(x > T(0)) || !std::isfinite(x)) return x;
  return std::ldexp(T(1), std::ilogb(x));
}

// The exponent e with the largest magnitude of x[0 … count) in [2^e, 2^(e+1)):
// the power of two that brings the matrix's largest entry into [1, 2).
// Nothing when an entry is NaN or infinite or every entry is zero.
template <class T>
std::optional<int> largest_exponent(const T* x, std::size_t count) {
  T big = T(0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < count; ++i) {
    cancel.add();
    const T v = std::abs(x[i]);
    if (!std::isfinite(v)) return std::nullopt;
    big = std::max(big, v);
  }
  if (big == T(0)) return std::nullopt;
  return std::ilogb(big);
}

// x[i] · 2^e for every i: exact wherever the result is a normal number. The
// factor itself is not representable past the ends of the exponent range,
// where each entry is scaled on its own.
template <class T>
void times_power_of_two(T* x, std::size_t count, int e) {
  using L = std::numeric_limits<T>;
  if (e == 0) return;
  const bool one_factor = e > L::min_exponent - 1 && e < L::max_exponent;
  const T f = one_factor ? std::ldexp(T(1), e) : T(1);
  base::in_runs(count, std::size_t{1} << 20, [&](std::size_t i0, std::size_t i1) {
    if (one_factor)
      for (std::size_t i = i0; i < i1; ++i) x[i] = x[i] * f;
    else
      for (std::size_t i = i0; i < i1; ++i) x[i] = std::ldexp(x[i], e);
  });
}

}  // namespace voveve_zida::linalg::decomp::scale
