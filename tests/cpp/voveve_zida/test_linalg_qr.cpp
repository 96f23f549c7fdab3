#include <cmath>
#include <cstring>
#include <limits>

#include "linalg_test_util.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"

namespace {

using namespace linalg_test;
using voveve_zida::linalg::decomp::qr::lstsq;
using voveve_zida::linalg::decomp::qr::QrDecomposition;
using Shape = voveve_zida::tensor::Shape;
namespace width = voveve_zida::linalg::decomp::width;

// Runs f once with each vector width forced (a width the processor lacks
// runs the widest it has), then restores the automatic choice.
template <class F>
void on_every_width(F&& f) {
  for (auto p : {width::Path::Base, width::Path::Avx2, width::Path::Avx512}) {
    width::force_path(p);
    f();
  }
  width::force_path(width::Path::Auto);
}

TEST(Qr, ThreeFourExample) {
  auto qr = QrDecomposition<double>::decompose(mat<double>(2, 1, {3, 4}));
  EXPECT_EQ(qr.rdiag(), (std::vector<double>{-5}));
  EXPECT_LT(max_abs_diff(qr.q().data(), std::vector<double>{-0.6, -0.8, -0.8, 0.6}), 1e-15);
  EXPECT_EQ(qr.r().data(), (std::vector<double>{-5, 0}));
  EXPECT_LT(max_abs_diff(qr.solve(vec<double>({3, 4})).data(), std::vector<double>{1}), 1e-15);
  // A zero leading entry takes α = +norm.
  auto z = QrDecomposition<double>::decompose(mat<double>(2, 1, {0, 2}));
  EXPECT_EQ(z.rdiag()[0], 2.0);
}

// Plain Householder steps, one column at a time: the
// bit-exact reference for the panelled factorisations.
template <class T>
void reference_qr(std::vector<T>& qr, std::vector<T>& rdiag, std::size_t m, std::size_t n) {
  rdiag.assign(n, T(0));
  for (std::size_t k = 0; k < n; ++k) {
    T sum = 0;
    for (std::size_t i = k; i < m; ++i) sum = sum + qr[i * n + k] * qr[i * n + k];
    const T norm = std::sqrt(sum);
    if (norm < 1000 * std::numeric_limits<T>::epsilon()) continue;
    const T alpha = qr[k * n + k] > 0 ? -norm : norm;
    for (std::size_t i = k; i < m; ++i) qr[i * n + k] = qr[i * n + k] / -alpha;
    qr[k * n + k] = qr[k * n + k] + 1;
    for (std::size_t j = k + 1; j < n; ++j) {
      T s = 0;
      for (std::size_t i = k; i < m; ++i) s = s + qr[i * n + k] * qr[i * n + j];
      const T f = -s / qr[k * n + k];
      for (std::size_t i = k; i < m; ++i) qr[i * n + j] = qr[i * n + j] + f * qr[i * n + k];
    }
    rdiag[k] = alpha;
  }
}

// Qᵀb by the plain reflections, then back substitution.
template <class T>
std::vector<T> reference_solve(const std::vector<T>& qr, const std::vector<T>& rdiag, std::vector<T> y,
                               std::size_t m, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    T s = 0;
    for (std::size_t i = k; i < m; ++i) s = s + qr[i * n + k] * y[i];
    s = -s / qr[k * n + k];
    for (std::size_t i = k; i < m; ++i) y[i] = y[i] + s * qr[i * n + k];
  }
  for (std::size_t k = n; k-- > 0;) {
    T sum = 0;
    for (std::size_t j = k + 1; j < n; ++j) sum = sum + y[j] * qr[k * n + j];
    y[k] = (y[k] - sum) / rdiag[k];
  }
  y.resize(n);
  return y;
}

TEST(Qr, PanelledFactorisationEqualsStepByStepBitForBit) {
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{150, 100}, {97, 97}, {300, 40}}) {
    auto a = random_matrix<double>(m, n, m + n);
    std::vector<double> d(a.data());
    for (std::size_t i = 0; i < m; ++i) d[i * n + n / 2] = 0.0;  // a zero column mid-panel
    std::vector<double> want(d), rdiag;
    reference_qr(want, rdiag, m, n);
    auto qr = QrDecomposition<double>::decompose(mat<double>(m, n, d));
    EXPECT_TRUE(bitwise_equal(qr.qr(), want)) << m << "x" << n;
    EXPECT_TRUE(bitwise_equal(qr.rdiag(), rdiag));
  }
}

// Column blocks of the panel kernel ending inside, at and just past the
// column count, one panel or several, a zero column (no reflector) and signed
// zeros in a column whose reflector shares a block with later columns: the
// factors must be the reference bits, and solve the reference least-squares
// bits.
template <class T>
void expect_factors_match_reference(std::size_t m, std::size_t n, std::uint64_t seed) {
  auto a = random_matrix<T>(m, n, seed);
  std::vector<T> d(a.data());
  if (n > 2) {
    for (std::size_t i = 0; i < m; ++i) d[i * n + n - 2] = T(0);
    for (std::size_t i = 1; i < m; i += 3) d[i * n] = T(-0.0);
  }
  std::vector<T> want(d), rdiag;
  reference_qr(want, rdiag, m, n);
  auto b = random_matrix<T>(m, 1, seed + 1);
  const auto input = mat<T>(m, n, d);
  for (const auto& factors : {QrDecomposition<T>::decompose(input), QrDecomposition<T>::decompose(mat<T>(m, n, d))}) {
    EXPECT_TRUE(bitwise_equal(factors.qr(), want)) << m << "x" << n;
    EXPECT_TRUE(bitwise_equal(factors.rdiag(), rdiag)) << m << "x" << n;
  }
  if (n > 2) d[n - 2] = T(1);  // full rank, so that solve runs
  want = d;
  reference_qr(want, rdiag, m, n);
  auto f = QrDecomposition<T>::decompose(mat<T>(m, n, d));
  const std::vector<T> solution = reference_solve(want, rdiag, b.data(), m, n);
  EXPECT_TRUE(bitwise_equal(f.solve(vec<T>(b.data())).data(), solution)) << m << "x" << n;
  // lstsq of a narrow matrix carries b through the factorisation as one
  // more column.
  EXPECT_TRUE(bitwise_equal(lstsq(mat<T>(m, n, d), vec<T>(b.data())).data(), solution)) << m << "x" << n;
}

// Several panels, the last one narrow, and trailing blocks that meet odd
// and even numbers of reflectors (the zero column drops one) cover the
// paired trailing update; last blocks of 17 and 24 columns end a 256-bit
// column group one and two vectors into it.
TEST(Qr, PanelKernelEqualsStepByStepBitForBit) {
  on_every_width([] {
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{300, 21}, {1000, 7}, {257, 31}, {400, 1}, {30, 8},
                        {300, 9}, {256, 16}, {60, 32}, {200, 33}, {130, 75}, {70, 70}, {290, 161}, {400, 130},
                        {120, 57}, {90, 49}, {100, 56}})
      expect_factors_match_reference<double>(m, n, m + n);
    // Blocks too tall to stay in cache, swept whole at 256 bits: last
    // blocks of one to seven vectors.
    for (std::size_t n : {33, 38, 43, 45, 51, 54, 57})
      expect_factors_match_reference<double>(2100, n, n);
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{500, 13}, {300, 31}, {40, 16}, {90, 50}, {200, 99}})
      expect_factors_match_reference<float>(m, n, m * n);
  });
}

// Q by the plain reflections: the identity's columns one at a time, every
// reflector from the last to the first, each sum over ascending rows.
template <class T>
std::vector<T> reference_q(const std::vector<T>& qr, const std::vector<T>& rdiag, std::size_t m, std::size_t n) {
  std::vector<T> q(m * m, T(0));
  for (std::size_t i = 0; i < m; ++i) q[i * m + i] = T(1);
  for (std::size_t k = n; k-- > 0;) {
    if (rdiag[k] == T(0) || std::abs(qr[k * n + k]) < std::numeric_limits<T>::epsilon()) continue;
    for (std::size_t j = 0; j < m; ++j) {
      T s = 0;
      for (std::size_t i = k; i < m; ++i) s = s + qr[i * n + k] * q[i * m + j];
      const T f = -s / qr[k * n + k];
      for (std::size_t i = k; i < m; ++i) q[i * m + j] = q[i * m + j] + f * qr[i * n + k];
    }
  }
  return q;
}

template <class T>
bool same_bits_or_both_nan(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return false;
  return true;
}

// Q from blocks of the identity is the plain product bit for bit: Q's width
// not a multiple of the block, reflectors skipped for rank (odd and even
// counts per block), and a NaN input, whose reflectors must still reach
// every column.
TEST(Qr, FormedQEqualsPlainReflectionsBitForBit) {
  on_every_width([] {
    for (auto [m, n] : {std::pair<std::size_t, std::size_t>{150, 100}, {97, 97}, {70, 33}, {40, 7}, {65, 64}}) {
      auto a = random_matrix<double>(m, n, 3 * m + n);
      std::vector<double> d(a.data());
      for (std::size_t i = 0; i < m; ++i) d[i * n + n / 3] = 0.0;
      for (bool with_nan : {false, true}) {
        if (with_nan) d[(m / 2) * n + n / 2] = std::numeric_limits<double>::quiet_NaN();
        auto f = QrDecomposition<double>::decompose(mat<double>(m, n, d));
        const auto want = reference_q(f.qr(), f.rdiag(), m, n);
        const auto got = f.q().data();
        if (with_nan)
          EXPECT_TRUE(same_bits_or_both_nan(got, want)) << m << "x" << n << " with NaN";
        else
          EXPECT_TRUE(bitwise_equal(got, want)) << m << "x" << n;
      }
    }
    auto f = QrDecomposition<float>::decompose(random_matrix<float>(90, 50, 7));
    EXPECT_TRUE(bitwise_equal(f.q().data(), reference_q(f.qr(), f.rdiag(), 90, 50)));
  });
}

TEST(Qr, FactorsOfRandomTallAndSquareMatrices) {
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{6, 6}, {40, 7}, {300, 120}}) {
    auto a = random_matrix<double>(m, n, m * 31 + n);
    auto qr = QrDecomposition<double>::decompose(a);
    auto q = qr.q(), r = qr.r();
    EXPECT_LT(orthogonality_error(q.data(), m), 1e-13);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < std::min(i, n); ++j) EXPECT_EQ(r.get({i, j}), 0.0);
    EXPECT_LT(max_abs_diff(product(q.data(), r.data(), m, m, n), a.data()), 1e-13);
    EXPECT_TRUE(qr.is_full_rank());
  }
}

TEST(Qr, LeastSquares) {
  auto exact = lstsq(mat<double>(3, 2, {1, 0, 0, 1, 1, 1}), vec<double>({1, 2, 3}));
  EXPECT_LT(max_abs_diff(exact.data(), std::vector<double>{1, 2}), 1e-15);
  // numpy.linalg.lstsq: [3.5, 1.4]
  auto fit = lstsq(mat<double>(4, 2, {1, 1, 1, 2, 1, 3, 1, 4}), vec<double>({6, 5, 7, 10}));
  EXPECT_LT(max_abs_diff(fit.data(), std::vector<double>{3.5, 1.4}), 1e-14);
  auto fit32 = lstsq(mat<float>(4, 2, {1, 1, 1, 2, 1, 3, 1, 4}), vec<float>({6, 5, 7, 10}));
  EXPECT_LT(max_abs_diff(fit32.data(), std::vector<double>{3.5, 1.4}), 1e-5);
  auto none = QrDecomposition<double>::decompose(Tensor<double>::zeros({3, 0}));
  EXPECT_TRUE(none.is_full_rank());
  EXPECT_EQ(none.solve(vec<double>({1, 2, 3})).shape(), (Shape{0}));
  EXPECT_EQ(none.q().data(), Tensor<double>::eye(3).data());
}

// Columns whose remaining norm is rounding against their own length get no
// reflector, so Q stays orthogonal even when such a column's diagonal entry
// is above the reflector threshold (here 1e-14, against a column of length
// 1000).
TEST(Qr, RankDeficientColumnsKeepQOrthogonal) {
  auto zero_col = QrDecomposition<double>::decompose(mat<double>(3, 2, {1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(zero_col.rdiag()[1], 0.0);
  EXPECT_FALSE(zero_col.is_full_rank());
  EXPECT_LT(orthogonality_error(zero_col.q().data(), 3), 1e-15);
  auto q = QrDecomposition<double>::decompose(mat<double>(3, 2, {1, 1000, 0, 1e-14, 0, 0}));
  EXPECT_EQ(q.rdiag()[1], 0.0);
  EXPECT_LT(orthogonality_error(q.q().data(), 3), 1e-15);
  EXPECT_EQ(core_error_text([&] { q.solve(vec<double>({1, 2, 3})); }),
            "invalid argument: QR solve: matrix does not have full column rank");
  EXPECT_EQ(core_error_text([] { lstsq(mat<double>(3, 2, {1, 0, 2, 0, 3, 0}), vec<double>({1, 2, 3})); }),
            "invalid argument: QR solve: matrix does not have full column rank");
  // The rank test comes before the checks on b.
  EXPECT_EQ(core_error_text([] { lstsq(mat<double>(2, 2, {1, 2, 2, 4}), Tensor<double>::zeros({5, 5})); }),
            "invalid argument: QR solve: matrix does not have full column rank");
}

TEST(Qr, Errors) {
  EXPECT_EQ(core_error_text([] { QrDecomposition<double>::decompose(Tensor<double>::zeros({2, 3})); }),
            "invalid argument: QR decomposition requires m >= n (tall or square matrix)");
  EXPECT_EQ(core_error_text([] { QrDecomposition<double>::decompose(vec<double>({1, 2})); }),
            "invalid argument: QR decomposition requires a 2-D tensor (matrix)");
  auto qr = QrDecomposition<double>::decompose(Tensor<double>::eye(2));
  EXPECT_EQ(core_error_text([&] { qr.solve(Tensor<double>::zeros({2, 1})); }),
            "invalid argument: QR solve: `b` must be a 1-D tensor");
  EXPECT_EQ(core_error_text([&] { qr.solve(vec<double>({1, 2, 3})); }), "dimension mismatch: expected [2], got [3]");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(QrDecomposition<double>::decompose(mat<double>(2, 1, {nan, 1})).is_full_rank());
}

}  // namespace
