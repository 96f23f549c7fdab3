/*
 * Builds seeded or literal tensors, measures how far a result is from what it should be, and turns
 * a thrown CoreError into text. A typical check makes an input here, runs the library on it,
 * multiplies the factors back together with product and passes the outcome to max_abs_diff or
 * orthogonality_error. The measuring helpers take row-major storage and work in double, so their
 * own rounding stays small next to that of a float result. The helpers keep no shared state.
 */
#pragma once
// Shared helpers of the linear-algebra and transform tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "voveve_zida/error/error.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace linalg_test {

using voveve_zida::CoreError;
using voveve_zida::tensor::Tensor;

// Draws are made in double and then converted, so float and double matrices of one seed and range
// hold the same numbers up to rounding. An integer T would truncate the default range to almost
// nothing but zeros.
template <class T>
Tensor<T> random_matrix(std::size_t m, std::size_t n, std::uint64_t seed, double lo = -1.0,
                        double hi = 1.0) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<T> d(m * n);
  for (auto& x : d) x = static_cast<T>(u(g));
  return Tensor<T>::from_vec(std::move(d), {m, n});
}

template <class T>
Tensor<T> random_vector(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> d(n);
  for (auto& x : d) x = static_cast<T>(u(g));
  return Tensor<T>::from_vec(std::move(d), {n});
}

template <class T>
Tensor<T> mat(std::size_t m, std::size_t n, std::vector<T> d) {
  return Tensor<T>::from_vec(std::move(d), {m, n});
}
template <class T>
Tensor<T> vec(std::vector<T> d) {
  // The size has to be read before the move, which leaves d without its elements.
  const std::size_t n = d.size();
  return Tensor<T>::from_vec(std::move(d), {n});
}

// Plain row-major product in double, for reconstruction checks.
template <class T>
std::vector<double> product(const std::vector<T>& a, const std::vector<T>& b, std::size_t m,
                            std::size_t k, std::size_t n) {
  std::vector<double> c(m * n, 0.0);
  // a is m x k and b is k x n. With p in the middle loop the innermost one runs along rows of b
  // and c.
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t p = 0; p < k; ++p)
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] += double(a[i * k + p]) * double(b[p * n + j]);
  return c;
}

template <class A, class B>
double max_abs_diff(const A& a, const B& b) {
  // A length mismatch is recorded as a test failure, and the loop then stays within the shorter
  // input.
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    d = std::max(d, std::abs(double(a[i]) - double(b[i])));
  return d;
}

// ‖QᵀQ − I‖_max for a row-major m×m matrix.
template <class T>
double orthogonality_error(const std::vector<T>& q, std::size_t m) {
  double worst = 0;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) {
      double s = 0;
      // Sums down the rows for columns a and b, which gives entry (a, b) of the product: 1 on the
      // diagonal and 0 elsewhere if the columns are orthonormal.
      for (std::size_t r = 0; r < m; ++r) s += double(q[r * m + a]) * double(q[r * m + b]);
      worst = std::max(worst, std::abs(s - (a == b ? 1.0 : 0.0)));
    }
  return worst;
}

template <class T>
bool bitwise_equal(const std::vector<T>& a, const std::vector<T>& b) {
  // data() may be null for an empty vector, so memcmp is skipped then. Comparing bytes tells 0.0
  // from -0.0 and accepts NaNs with equal bits.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Runs f and returns the display text of the CoreError it throws.
template <class F>
std::string core_error_text(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace linalg_test
