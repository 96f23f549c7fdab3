#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../counting_host.hpp"
#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"

namespace {

namespace lu = voveve_zida::linalg::decomp::lu;
namespace triangular = voveve_zida::linalg::decomp::triangular;

template <class T>
struct Factors {
  bool ok = false;
  std::vector<T> lu;
  std::vector<std::size_t> perm;
  std::vector<int> row_exp, col_exp;
  T sign = T(0);
};

template <class T>
Factors<T> factor(const std::vector<T>& a, std::size_t n) {
  Factors<T> f;
  f.ok = lu::matched_factor(a.data(), n, f.lu, f.perm, f.row_exp, f.col_exp, f.sign);
  return f;
}

// (R·A·C)[i][j] as the scales define it: one exact power of two per entry.
template <class T>
T scaled(const std::vector<T>& a, std::size_t n, const Factors<T>& f, std::size_t i, std::size_t j) {
  return lu::times_pow2(a[i * n + j], f.row_exp[i] + f.col_exp[j]);
}

// The packed factors give back R·A·C in the rows' order perm to working
// precision: |L·U − B| ≤ 2·n·eps·(|L|·|U|) entry by entry, in long double.
// Every scaled entry is 4 or below in magnitude, perm is a permutation and sign
// is its sign.
template <class T>
void expect_factors_reproduce(const std::vector<T>& a, std::size_t n, const Factors<T>& f) {
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(f.lu.size(), n * n);
  ASSERT_EQ(f.row_exp.size(), n);
  ASSERT_EQ(f.col_exp.size(), n);
  std::vector<std::size_t> sorted = f.perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_EQ(f.sign, lu::permutation_sign<T>(f.perm.data(), n));
  const long double eps = std::numeric_limits<T>::epsilon();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const T b = scaled(a, n, f, f.perm[i], j);
      ASSERT_LE(std::abs(b), T(4)) << i << "," << j;
      long double s = 0, m = 0;
      for (std::size_t k = 0; k <= std::min(i, j); ++k) {
        const long double l = k == i ? 1.0L : f.lu[i * n + k];
        const long double p = l * f.lu[k * n + j];
        s += p;
        m += std::abs(p);
      }
      ASSERT_LE(std::abs(s - b), 2 * n * eps * m + std::numeric_limits<T>::denorm_min()) << i << "," << j;
    }
}

// T = tridiag(−1, 3, 1) with row i × 2^r_i and column j × 2^c_j (r, c in
// [−K, K]), its rows in the order p: the largest diagonal product is T's
// own, whatever the units.
template <class T>
std::vector<T> scaled_band(std::size_t n, int K, bool permuted, std::uint64_t seed, std::vector<std::size_t>& p,
                           std::vector<int>& c) {
  std::mt19937_64 g(seed);
  std::uniform_int_distribution<int> e(-K, K);
  std::vector<int> r(n);
  c.resize(n);
  for (auto& x : r) x = e(g);
  for (auto& x : c) x = e(g);
  p.resize(n);
  std::iota(p.begin(), p.end(), std::size_t{0});
  if (permuted) std::shuffle(p.begin(), p.end(), g);
  std::vector<T> a(n * n, T(0));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = p[k];  // row k of A is row i of the scaled T
    T* row = a.data() + k * n;
    row[i] = std::ldexp(T(3), r[i] + c[i]);
    if (i + 1 < n) row[i + 1] = std::ldexp(T(1), r[i] + c[i + 1]);
    if (i > 0) row[i - 1] = std::ldexp(T(-1), r[i] + c[i - 1]);
  }
  return a;
}

struct BandCase {
  std::size_t n;
  int K;
  bool permuted;
  std::uint64_t seed;
};

template <class T>
void check_bands(const std::vector<BandCase>& cases) {
  for (const BandCase& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " K=" + std::to_string(c.K) + " permuted=" + std::to_string(c.permuted));
    std::vector<std::size_t> p;
    std::vector<int> units;
    const std::vector<T> a = scaled_band<T>(c.n, c.K, c.permuted, c.seed, p, units);
    const Factors<T> f = factor(a, c.n);
    expect_factors_reproduce(a, c.n, f);
    // T's diagonal, found and kept: place k holds the row of A carrying T's
    // row k, and its scaled diagonal entry lies in [1, 2).
    std::vector<std::size_t> row_of_t(c.n);
    for (std::size_t k = 0; k < c.n; ++k) row_of_t[p[k]] = k;
    for (std::size_t k = 0; k < c.n; ++k) {
      ASSERT_EQ(f.perm[k], row_of_t[k]) << k;
      const T d = std::abs(scaled(a, c.n, f, f.perm[k], k));
      ASSERT_TRUE(d >= T(1) && d < T(2)) << k << ": " << d;
    }
    // Solved through the factors as the solver does (b in place order and
    // row units, the substitutions, back to column units), unrefined: with
    // x_j = (j + 1) in the units of column j and b = A·x exact (each row's
    // products are integers in its own unit), every x_j comes back to its own
    // relative precision: the factors have no growth and T's condition is
    // about 2, so each entry's error stays within a few eps (1 on these).
    const std::size_t n = c.n;
    std::vector<T> x(n), b(n, T(0)), y(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = std::ldexp(T(j + 1), -units[j]);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) b[i] += a[i * n + j] * x[j];
    for (std::size_t k = 0; k < n; ++k) y[k] = lu::times_pow2(b[f.perm[k]], f.row_exp[f.perm[k]]);
    triangular::forward_unit_lower(f.lu.data(), n, y.data());
    triangular::backward_upper(f.lu.data(), n, y.data());
    double worst = 0;
    for (std::size_t j = 0; j < n; ++j)
      worst = std::max(worst, std::abs(double(lu::times_pow2(y[j], f.col_exp[j])) / double(x[j]) - 1));
    EXPECT_LE(worst, 8.0 * std::numeric_limits<T>::epsilon());
  }
}

TEST(LuMatching, ScaledBandsFactorOnTheirOwnDiagonal) {
  check_bands<double>({{100, 200, false, 1}, {100, 200, true, 2}, {40, 400, true, 3}});
  check_bands<float>({{100, 40, false, 4}, {100, 40, true, 5}});
}

// A Gaussian matrix with one row in the smallest subnormal unit: that row's
// scale is 2^1074 or near it, and its entries come back exactly.
TEST(LuMatching, RowInTheSmallestSubnormalUnitScaledExactly) {
  const std::size_t n = 30, tiny = 11;
  std::mt19937_64 g(7);
  std::normal_distribution<double> z;
  std::vector<double> a(n * n);
  for (auto& x : a) x = z(g);
  for (std::size_t j = 0; j < n; ++j) a[tiny * n + j] = std::round(4 * a[tiny * n + j]) * std::ldexp(1.0, -1074);
  const Factors<double> f = factor(a, n);
  expect_factors_reproduce(a, n, f);
  EXPECT_GE(f.row_exp[tiny], 1060);
  for (std::size_t j = 0; j < n; ++j) {
    const double s = scaled(a, n, f, tiny, j);
    EXPECT_EQ(std::ldexp(s, -(f.row_exp[tiny] + f.col_exp[j])), a[tiny * n + j]) << j;
    if (a[tiny * n + j] != 0.0) {
      EXPECT_GE(std::abs(s), std::numeric_limits<double>::min()) << j;
    }
  }
}

// Ordinary matrices keep |L| within the threshold's bound of 10.
TEST(LuMatching, GaussianMatricesReproducedWithBoundedMultipliers) {
  for (std::size_t n : {1, 7, 64, 150}) {
    std::mt19937_64 g(100 + n);
    std::normal_distribution<double> z;
    std::vector<double> a(n * n);
    for (auto& x : a) x = z(g);
    std::vector<float> af(a.begin(), a.end());
    const Factors<double> f = factor(a, n);
    expect_factors_reproduce(a, n, f);
    const Factors<float> ff = factor(af, n);
    expect_factors_reproduce(af, n, ff);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) {
        ASSERT_LE(std::abs(f.lu[i * n + j]), 10.0);
        ASSERT_LE(std::abs(ff.lu[i * n + j]), 10.0f);
      }
  }
}

// No factors: no matching avoids the zeros (two rows with one column between
// them; a zero column), a pivot exactly 0, or a NaN or an infinity.
TEST(LuMatching, StructurallySingularAndNonFiniteRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> cases = {
      {1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 0, 2, 3, 0, 4, 5, 0, 6},
      {1, 2, 2, 4},
      {1, 2, nan, 4},
      {1, 2, 3, inf},
  };
  for (const auto& a : cases) {
    const std::size_t n = static_cast<std::size_t>(std::lround(std::sqrt(double(a.size()))));
    EXPECT_FALSE(factor(a, n).ok) << n;
    const std::vector<float> af(a.begin(), a.end());
    EXPECT_FALSE(factor(af, n).ok) << n;
  }
}

// The matching's search, cubic on dense input at worst, asks the host as it
// runs, gives the same factors whether or not a host is asking, and stops
// when told.
TEST(LuMatching, AsksTheHostAndStopsWhenTold) {
  const std::size_t n = 300;
  std::mt19937_64 g(5);
  std::normal_distribution<double> z;
  std::vector<double> a(n * n);
  for (auto& x : a) x = z(g);
  const Factors<double> alone = factor(a, n);
  ASSERT_TRUE(alone.ok);
  {
    counting_host::Host host(0);
    const Factors<double> watched = factor(a, n);
    EXPECT_GT(counting_host::asked, 1);
    EXPECT_EQ(watched.lu, alone.lu);
    EXPECT_EQ(watched.perm, alone.perm);
    EXPECT_EQ(watched.row_exp, alone.row_exp);
    EXPECT_EQ(watched.col_exp, alone.col_exp);
  }
  counting_host::Host host(2);
  EXPECT_THROW(factor(a, n), base::Cancelled);
}

}  // namespace
