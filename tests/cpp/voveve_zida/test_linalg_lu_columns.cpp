#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"

namespace {

namespace lu = voveve_zida::linalg::decomp::lu;
namespace triangular = voveve_zida::linalg::decomp::triangular;

// The inverse of the n×n a through its partially pivoted factors.
template <class T>
std::vector<T> inverse(std::vector<T> a, std::size_t n) {
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  T sign = T(1);
  lu::factor_columns(a.data(), n, perm.data(), sign);
  std::vector<T> x(n * n);
  triangular::lu_inverse(a.data(), n, perm.data(), x.data());
  return x;
}

// Column j's backward error as an answer of M·x = e_j, in long double, each
// row's denominator raised by Σ_k |M_ik| times the smallest normal number.
template <class T>
long double backward_error(const std::vector<T>& m, const std::vector<T>& x, std::size_t n, std::size_t j) {
  long double worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    long double res = i == j ? 1.0L : 0.0L, den = i == j ? 1.0L : 0.0L, size = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const long double p = static_cast<long double>(m[i * n + k]) * x[k * n + j];
      res -= p;
      den += std::abs(p);
      size += std::abs(static_cast<long double>(m[i * n + k]));
    }
    den += size * static_cast<long double>(std::numeric_limits<T>::min());
    worst = std::max(worst, den > 0 ? std::abs(res) / den : (res == 0 ? 0.0L : 1.0L));
  }
  return worst;
}

template <class T>
std::vector<unsigned char> within(const std::vector<T>& m, const std::vector<T>& x, std::size_t n, double limit,
                                  std::vector<std::size_t> cols = {}) {
  if (cols.empty())
    for (std::size_t j = 0; j < n; ++j) cols.push_back(j);
  std::vector<unsigned char> ok(n, 0);
  lu::columns_within(m.data(), n, x.data(), nullptr, limit, cols, ok);
  return ok;
}

// A Gaussian matrix (with a heavy diagonal, or without, where a few terms
// of |M|·|X| bound little) and its inverse, half of whose columns are then
// pushed to about the limit or past it in one entry each. Every column the
// bound certifies is within the limit, every column within nine tenths of
// it is certified (those pushed included: their residuals are taken exactly
// where P's rounding hides them), and rows and columns scaled by powers of
// two (the inverse scaled back) change no decision.
template <class T>
void certified_columns_are_within_the_limit(std::size_t n, unsigned seed, bool heavy) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<T> m(n * n);
  const double diagonal = heavy ? 2.0 * std::sqrt(n) : 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) m[i * n + k] = static_cast<T>(g(rng) + (i == k ? diagonal : 0.0));
  std::vector<T> x = inverse(m, n);
  const double limit = std::max(8.0, static_cast<double>(n)) * static_cast<double>(std::numeric_limits<T>::epsilon());
  std::uniform_real_distribution<double> push(0.0, 4.0);
  std::vector<double> pushed(n, 0.0);
  for (std::size_t j = 1; j < n; j += 2) {
    pushed[j] = push(rng) * limit;
    T& v = x[((j * 7) % n) * n + j];
    v = static_cast<T>(v * (1.0 + pushed[j]));
  }
  const std::vector<unsigned char> ok = within(m, x, n, limit);
  for (std::size_t j = 0; j < n; ++j) {
    const long double error = backward_error(m, x, n, j);
    if (ok[j]) {
      EXPECT_LE(error, limit * (1.0 + 0x1p-8)) << "column " << j << " of " << n;
    }
    if (error <= 0.9 * limit) {
      EXPECT_TRUE(ok[j]) << "column " << j << " of " << n << ", within " << error / limit << " of the limit";
    }
  }
  const int span = sizeof(T) == 8 ? 300 : 40;
  std::uniform_int_distribution<int> e(-span, span);
  std::vector<int> r(n), c(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = e(rng), c[i] = e(rng);
  std::vector<T> ms(n * n), xs(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      ms[i * n + k] = lu::times_pow2(m[i * n + k], r[i] + c[k]);
      xs[i * n + k] = lu::times_pow2(x[i * n + k], -c[i] - r[k]);
    }
  EXPECT_EQ(within(ms, xs, n, limit), ok) << "order " << n;
  // A subset answers for its own columns alone.
  const std::vector<unsigned char> part = within(m, x, n, limit, {0, n / 2, n - 1});
  for (std::size_t j = 0; j < n; ++j)
    EXPECT_EQ(part[j], (j == 0 || j == n / 2 || j == n - 1) ? ok[j] : 0) << "column " << j;
}

TEST(LuInverseColumns, CertifiedColumnsAreWithinTheLimitAndScalesChangeNoDecision) {
  for (std::size_t n : {2, 9, 40, 130})
    for (unsigned seed : {1u, 2u})
      for (bool heavy : {true, false}) {
        certified_columns_are_within_the_limit<double>(n, seed, heavy);
        certified_columns_are_within_the_limit<float>(n, seed, heavy);
      }
}

// Asked to give up past a number of columns left open, the bound says so
// (and sets none) where more are, and answers as a whole where fewer are.
TEST(LuInverseColumns, GivesUpOnlyPastTheColumnsItMayLeave) {
  const std::size_t n = 160;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g;
  std::vector<double> m(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) m[i * n + k] = g(rng) + (i == k ? 30.0 : 0.0);
  const std::vector<double> good = inverse(m, n);
  const double limit = static_cast<double>(n) * 0x1p-52;
  std::vector<std::size_t> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[j] = j;
  for (std::size_t every : {2, 40}) {
    // Every `every`-th column pushed far past the limit.
    std::vector<double> x = good;
    for (std::size_t j = 0; j < n; j += every) x[((j * 7) % n) * n + j] *= 1.0 + 1e6 * limit;
    const std::size_t bad = (n + every - 1) / every;
    std::vector<unsigned char> ok(n, 0);
    const bool whole = lu::columns_within(m.data(), n, x.data(), nullptr, limit, cols, ok, n / 8);
    EXPECT_EQ(whole, bad <= n / 8) << "every " << every;
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(ok[j], whole && j % every != 0) << "every " << every << ", column " << j;
  }
}

TEST(LuInverseColumns, ANonFiniteColumnIsNotCertified) {
  const std::size_t n = 12;
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 2.0;
  std::vector<double> x = inverse(m, n);
  x[3 * n + 5] = std::numeric_limits<double>::quiet_NaN();
  x[4 * n + 6] = std::numeric_limits<double>::infinity();
  std::vector<std::size_t> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[j] = j;
  std::vector<unsigned char> ok(n, 0);
  lu::columns_within(m.data(), n, x.data(), nullptr, 12 * 0x1p-52, cols, ok);
  for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(ok[j], j != 5 && j != 6) << "column " << j;
}

}  // namespace
