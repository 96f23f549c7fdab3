#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include "base/cpu.hpp"
#include "linalg_test_util.hpp"
#include "voveve_zida/linalg/decomp/cholesky.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"

namespace {

using namespace linalg_test;
namespace la = voveve_zida::linalg;
using la::decomp::cholesky::CholeskyDecomposition;
using la::decomp::lu::LuDecomposition;
namespace width = la::decomp::width;

// Every width this processor can run, the base one first.
std::vector<width::Path> runnable_paths() {
  std::vector<width::Path> paths = {width::Path::Base};
  if (base::cpu::has_avx2()) paths.push_back(width::Path::Avx2);
  if (base::cpu::has_avx512f()) paths.push_back(width::Path::Avx512);
  return paths;
}

// Columns of the inverse equal single solves for the unit vectors, compared
// by their bits so that NaNs compare too. The decomposition is made for the
// inverse (without A), so that each solve is the substitutions alone, not
// refined.
template <class T>
void expect_inverse_columns_equal_solves(const LuDecomposition<T>& lu, std::size_t step) {
  const std::size_t n = lu.n();
  auto inv = lu.inverse();
  for (std::size_t j = 0; j < n; j += step) {
    std::vector<T> e(n, T(0));
    e[j] = T(1);
    auto x = lu.solve(vec<T>(e));
    for (std::size_t i = 0; i < n; ++i) {
      const T a = inv.get({i, j}), b = x.get({i});
      ASSERT_EQ(std::memcmp(&a, &b, sizeof(T)), 0) << i << "," << j << ": " << a << " vs " << b;
    }
  }
}

// The plain column-by-column elimination, as the bit-exact
// reference for the panelled factorisation.
template <class T>
bool reference_lu(std::vector<T>& a, std::vector<std::size_t>& perm, T& sign, std::size_t n) {
  perm.resize(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  sign = T(1);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    T best = std::abs(a[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(a[i * n + k]) > best) best = std::abs(a[i * n + k]), p = i;
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
      std::swap(perm[k], perm[p]);
      sign = -sign;
    }
    if (std::abs(a[k * n + k]) < T(1000) * std::numeric_limits<T>::epsilon()) return false;
    for (std::size_t i = k + 1; i < n; ++i) {
      const T f = a[i * n + k] / a[k * n + k];
      a[i * n + k] = f;
      for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] = a[i * n + j] - a[k * n + j] * f;
    }
  }
  return true;
}

template <class T>
void check_lu_bit_exact(std::size_t n, std::uint64_t seed) {
  auto a = random_matrix<T>(n, n, seed);
  // A random matrix of a few hundred rows lies within 1000 eps of a singular
  // one in single precision (its componentwise condition passes 8.4e3), and
  // is refused: a diagonal of n keeps it clear.
  if constexpr (std::is_same_v<T, float>)
    for (std::size_t i = 0; i < n; ++i) a.set({i, i}, a.get({i, i}) + static_cast<T>(n));
  std::vector<T> ref(a.data());
  std::vector<std::size_t> perm;
  T sign;
  ASSERT_TRUE(reference_lu(ref, perm, sign, n));
  auto lu = LuDecomposition<T>::decompose(a, false);
  EXPECT_TRUE(bitwise_equal(lu.lu(), ref)) << n;
  EXPECT_EQ(lu.perm(), perm);
  EXPECT_EQ(lu.sign(), sign);
  // Every column of the inverse equals the single solve for its unit vector.
  expect_inverse_columns_equal_solves(lu, 7);
}

TEST(Lu, PanelledFactorisationEqualsColumnByColumnBitForBit) {
  for (width::Path path : runnable_paths()) {
    width::force_path(path);
    for (std::size_t n : {1, 5, 31, 32, 33, 49, 130, 200, 301}) {
      check_lu_bit_exact<double>(n, 100 + n);
      check_lu_bit_exact<float>(n, 200 + n);
    }
  }
  width::force_path(width::Path::Auto);
}

// Entries from {−2, …, 2} give columns whose largest magnitude appears many
// times, ±, in every vector lane; the pivot is the first of them. A NaN in a
// column is never chosen unless it sits in the pivot row already.
TEST(Lu, PivotTiesAndNaNsMatchColumnByColumnBitForBit) {
  for (width::Path path : runnable_paths()) {
    width::force_path(path);
    for (std::size_t n : {49, 77}) {
      std::mt19937_64 g(n);
      std::vector<double> d(n * n);
      for (auto& x : d) x = double(int(g() % 5) - 2);
      d[(n - 2) * n] = std::numeric_limits<double>::quiet_NaN();
      d[(n - 3) * n + n - 1] = std::numeric_limits<double>::quiet_NaN();
      std::vector<double> ref = d;
      std::vector<std::size_t> perm;
      double sign;
      ASSERT_TRUE(reference_lu(ref, perm, sign, n));
      auto lu = LuDecomposition<double>::decompose(mat<double>(n, n, d));
      EXPECT_TRUE(bitwise_equal(lu.lu(), ref)) << n;
      EXPECT_EQ(lu.perm(), perm);
      EXPECT_EQ(lu.sign(), sign);
    }
  }
  width::force_path(width::Path::Auto);
}

// NaNs of two payloads in the matrix leave NaNs in L; the inverse's forward
// substitution must then run every term, as the single solves do (with a
// finite L it skips the terms that meet the unit vectors' leading zeros),
// or a column can end with the other payload.
TEST(Lu, InverseWithNonFiniteFactorEqualsSingleSolves) {
  double nans[2];
  const std::uint64_t payloads[2] = {0xFFF8000000000001ull, 0x7FF8000000000002ull};
  std::memcpy(&nans[0], &payloads[0], sizeof(double));
  std::memcpy(&nans[1], &payloads[1], sizeof(double));
  for (width::Path path : runnable_paths()) {
    width::force_path(path);
    for (std::size_t seed = 0; seed < 12; ++seed) {
      const std::size_t n = 34 + 3 * seed;
      std::vector<double> d = random_matrix<double>(n, n, 300 + seed).data();
      std::mt19937_64 g(seed);
      for (double nan : nans) d[g() % (n * n)] = nan;
      std::optional<LuDecomposition<double>> lu;
      try {
        lu.emplace(LuDecomposition<double>::decompose(mat<double>(n, n, d), false));
      } catch (const CoreError&) {
        continue;  // a singular pivot before the NaNs reach one
      }
      expect_inverse_columns_equal_solves(*lu, 1);
    }
  }
  width::force_path(width::Path::Auto);
}

TEST(Lu, ReconstructsAndSolvesRandomAndStructuredMatrices) {
  for (std::size_t n : {3, 64, 150}) {
    auto a = random_matrix<double>(n, n, n);
    auto lu = LuDecomposition<double>::decompose(a);
    auto l = lu.l(), u = lu.u(), p = lu.p();
    auto pa = product(p.data(), a.data(), n, n, n);
    auto lu_prod = product(l.data(), u.data(), n, n, n);
    EXPECT_LT(max_abs_diff(pa, lu_prod), 1e-12 * n);
    auto b = random_vector<double>(n, 7);
    auto x = la::solve(a, b);
    auto ax = product(a.data(), x.data(), n, n, 1);
    EXPECT_LT(max_abs_diff(ax, b.data()), 1e-10);
    auto inv = la::inv(a);
    auto eye = product(a.data(), inv.data(), n, n, n);
    for (std::size_t i = 0; i < n; ++i) eye[i * n + i] -= 1.0;
    EXPECT_LT(max_abs_diff(eye, std::vector<double>(n * n, 0.0)), 1e-9);
  }
  // Ill-conditioned: Hilbert matrix of order 8 (condition ≈ 1.5e10); numpy.linalg.det
  // gives 2.7370500086739613e-33. Its pivots stay above the threshold.
  std::vector<double> h(64);
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j) h[i * 8 + j] = 1.0 / double(i + j + 1);
  EXPECT_NEAR(la::det(mat<double>(8, 8, h)) / 2.7370500086739613e-33, 1.0, 1e-6);
  // Numerically singular: one rounding from [[1, 1], [1, 1]] (ρ·eps about 4).
  EXPECT_EQ(core_error_text([] { la::det(mat<double>(2, 2, {1, 1, 1, 1 + 0x1p-52})); }), "singular matrix");
  // Order 4: numpy.linalg.det gives 1.6534391534390412e-07.
  std::vector<double> h4(16);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) h4[i * 4 + j] = 1.0 / double(i + j + 1);
  EXPECT_NEAR(la::det(mat<double>(4, 4, h4)), 1.6534391534390412e-07, 1e-18);
}

TEST(Lu, SmallCasesFromTheDefinition) {
  auto empty = LuDecomposition<double>::decompose(Tensor<double>::zeros({0, 0}));
  EXPECT_EQ(empty.det(), 1.0);
  EXPECT_EQ(la::inv(Tensor<double>::zeros({0, 0})).shape(), (voveve_zida::tensor::Shape{0, 0}));
  EXPECT_EQ(la::solve(Tensor<double>::zeros({0, 0}), vec<double>({})).shape(), (voveve_zida::tensor::Shape{0}));
  EXPECT_EQ(la::det(mat<double>(1, 1, {-2.5})), -2.5);
  EXPECT_EQ(core_error_text([] { la::det(mat<double>(1, 1, {0.0})); }), "singular matrix");
  // Tiny entries are no reason to refuse: a pivot that lost no digits to cancellation is kept.
  EXPECT_EQ(la::det(mat<double>(1, 1, {1e-14})), 1e-14);
  EXPECT_EQ(la::det(mat<double>(2, 2, {0x1p-60, 0, 0, 0x1p-60})), 0x1p-120);
  EXPECT_EQ(la::det(mat<float>(1, 1, {1e-4f})), 1e-4f);
  EXPECT_EQ(core_error_text([] { la::det(mat<double>(2, 2, {1e-14, 1e-14, 1e-14, 1e-14})); }), "singular matrix");

  auto tie = LuDecomposition<double>::decompose(mat<double>(2, 2, {1, 2, -1, 3}));
  EXPECT_EQ(tie.sign(), 1.0);
  auto swap = LuDecomposition<double>::decompose(mat<double>(2, 2, {1, 2, -2, 3}));
  EXPECT_EQ(swap.perm(), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(swap.sign(), -1.0);
  EXPECT_EQ(la::det(mat<double>(2, 2, {0, 1, 1, 0})), -1.0);
  auto inv = la::inv(mat<double>(2, 2, {4, 7, 2, 6}));
  EXPECT_LT(max_abs_diff(inv.data(), std::vector<double>{0.6, -0.7, -0.2, 0.4}), 1e-15);
  auto inv32 = la::inv(mat<float>(2, 2, {4, 7, 2, 6}));
  EXPECT_LT(max_abs_diff(inv32.data(), std::vector<double>{0.6, -0.7, -0.2, 0.4}), 1e-6);
  EXPECT_EQ(core_error_text([] { la::det(mat<double>(2, 2, {1, 2, 2, 4})); }), "singular matrix");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(la::det(mat<double>(2, 2, {nan, 1, 1, 1}))));
}

TEST(Lu, ErrorsInOrder) {
  EXPECT_EQ(core_error_text([] { la::det(vec<double>({1, 2})); }),
            "invalid argument: LU decomposition requires a 2-D tensor (matrix)");
  EXPECT_EQ(core_error_text([] { la::solve(Tensor<double>::zeros({2, 3}), Tensor<double>::zeros({2, 2})); }),
            "invalid argument: LU decomposition requires a square matrix");
  auto a = Tensor<double>::eye(2);
  EXPECT_EQ(core_error_text([&] { la::solve(a, Tensor<double>::zeros({2, 1})); }),
            "invalid argument: solve: `b` must be a 1-D tensor");
  EXPECT_EQ(core_error_text([&] { la::solve(a, vec<double>({1, 2, 3})); }), "dimension mismatch: expected [2], got [3]");
}

// ------------------------------------------------------------ Cholesky --

// The plain column-by-column factorisation.
std::vector<double> reference_cholesky(const std::vector<double>& a, std::size_t n) {
  std::vector<double> l(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double s = 0;
    for (std::size_t k = 0; k < j; ++k) s = s + l[j * n + k] * l[j * n + k];
    const double d = a[j * n + j] - s;
    l[j * n + j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double t = 0;
      for (std::size_t k = 0; k < j; ++k) t = t + l[i * n + k] * l[j * n + k];
      l[i * n + j] = (a[i * n + j] - t) / l[j * n + j];
    }
  }
  return l;
}

Tensor<double> random_spd(std::size_t n, std::uint64_t seed) {
  auto b = random_matrix<double>(n, n, seed);
  auto g = product(b.data(), b.data(), n, n, n);  // not symmetric: b·b; build b·bᵀ instead
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += b.data()[i * n + k] * b.data()[j * n + k];
      g[i * n + j] = s + (i == j ? double(n) : 0.0);
    }
  return mat<double>(n, n, g);
}

TEST(Cholesky, BlockedFactorEqualsColumnByColumnBitForBit) {
  for (std::size_t n : {1, 63, 64, 65, 170}) {
    auto a = random_spd(n, n);
    for (width::Path path : runnable_paths()) {
      width::force_path(path);
      EXPECT_TRUE(bitwise_equal(CholeskyDecomposition<double>::decompose(a).l_data(),
                                reference_cholesky(a.data(), n)))
          << n << " at width " << int(path);
    }
    width::force_path(width::Path::Auto);
    auto ch = CholeskyDecomposition<double>::decompose(a);
    auto ll = product(ch.l_data(), [&] {
      std::vector<double> t(n * n);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t[j * n + i] = ch.l_data()[i * n + j];
      return t;
    }(), n, n, n);
    EXPECT_LT(max_abs_diff(ll, a.data()), 1e-12 * n * n);
    auto inv = ch.inverse();
    for (std::size_t j = 0; j < n; j += 9) {
      std::vector<double> e(n, 0.0);
      e[j] = 1;
      auto x = ch.solve(vec<double>(e));
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(inv.get({i, j}), x.get({i}));
    }
  }
}

TEST(Cholesky, SmallCasesFromTheDefinition) {
  auto e = CholeskyDecomposition<double>::decompose(Tensor<double>::zeros({0, 0}));
  EXPECT_EQ(e.l().shape(), (voveve_zida::tensor::Shape{0, 0}));
  EXPECT_EQ(e.log_det(), 0.0);
  EXPECT_EQ(e.solve(vec<double>({})).shape(), (voveve_zida::tensor::Shape{0}));
  auto four = CholeskyDecomposition<double>::decompose(mat<double>(1, 1, {4}));
  EXPECT_EQ(four.l().data(), (std::vector<double>{2}));
  EXPECT_EQ(four.log_det(), 2 * std::log(2.0));
  auto c = CholeskyDecomposition<double>::decompose(mat<double>(2, 2, {4, 2, 2, 3}));
  EXPECT_LT(max_abs_diff(c.l().data(), std::vector<double>{2, 0, 1, std::sqrt(2.0)}), 1e-15);
  EXPECT_LT(max_abs_diff(c.solve(vec<double>({2, 1})).data(), std::vector<double>{0.5, 0}), 1e-15);
  EXPECT_LT(max_abs_diff(c.inverse().data(), std::vector<double>{0.375, -0.25, -0.25, 0.5}), 1e-15);
  auto upper_ignored = CholeskyDecomposition<double>::decompose(mat<double>(2, 2, {4, 99, 2, 3}));
  EXPECT_EQ(upper_ignored.l_data(), c.l_data());
  for (auto bad : {mat<double>(1, 1, {0}), mat<double>(1, 1, {-1}), mat<double>(2, 2, {1, 2, 2, 1})})
    EXPECT_EQ(core_error_text([&] { CholeskyDecomposition<double>::decompose(bad); }),
              "invalid argument: Cholesky: matrix is not positive definite");
  EXPECT_EQ(core_error_text([] { CholeskyDecomposition<double>::decompose(Tensor<double>::zeros({2, 3})); }),
            "invalid argument: Cholesky decomposition requires a square matrix");
  EXPECT_EQ(core_error_text([] { CholeskyDecomposition<double>::decompose(vec<double>({1})); }),
            "invalid argument: Cholesky decomposition requires a 2-D tensor (matrix)");
  EXPECT_EQ(core_error_text([&] { c.solve(Tensor<double>::zeros({2, 1})); }),
            "invalid argument: Cholesky solve: `b` must be a 1-D tensor");
  EXPECT_EQ(core_error_text([&] { c.solve(vec<double>({1, 2, 3})); }), "dimension mismatch: expected [2], got [3]");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto n = CholeskyDecomposition<double>::decompose(mat<double>(1, 1, {nan}));
  EXPECT_TRUE(std::isnan(n.l_data()[0]));
}

// ---- triangular substitutions with many right-hand sides ----

template <class T>
void expect_many_equals_single_columns(std::size_t n, std::size_t w) {
  namespace tri = voveve_zida::linalg::decomp::triangular;
  std::vector<T> a = random_matrix<T>(n, n, 7 * n + w).data();
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = a[i * n + i] + T(n);  // no tiny pivots
  const std::vector<T> y = random_matrix<T>(n, w, n + w).data();
  for (bool forward : {true, false}) {
    std::vector<T> many = y;
    if (forward) tri::forward_unit_lower_many(a.data(), n, many.data(), w);
    else tri::backward_upper_many(a.data(), n, many.data(), w);
    std::vector<T> column(n);
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t i = 0; i < n; ++i) column[i] = y[i * w + c];
      if (forward) tri::forward_unit_lower(a.data(), n, column.data());
      else tri::backward_upper(a.data(), n, column.data());
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::memcmp(&column[i], &many[i * w + c], sizeof(T)), 0)
            << (forward ? "forward" : "backward") << " n=" << n << " column " << c << " row " << i;
    }
  }
}

TEST(Triangular, ManyRightHandSidesEqualSingleColumnSolvesBitForBit) {
  // Sizes that leave partial row groups and columns past the last full panel.
  // Rows past one block of the forward substitution take the matrix-product kernel.
  for (width::Path path : runnable_paths()) {
    width::force_path(path);
    for (auto [n, w] : {std::pair<std::size_t, std::size_t>{1, 40}, {6, 64}, {37, 70}, {130, 33}, {200, 96}}) {
      expect_many_equals_single_columns<double>(n, w);
      expect_many_equals_single_columns<float>(n, w);
    }
  }
  width::force_path(width::Path::Auto);
}

}  // namespace
