#include <cmath>
#include <limits>

#include "linalg_test_util.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/linalg/decomp/eig.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace {

using namespace linalg_test;
using voveve_zida::linalg::decomp::eig::EigDecomposition;
using voveve_zida::linalg::decomp::svd::SvdDecomposition;
using Shape = voveve_zida::tensor::Shape;
namespace width = voveve_zida::linalg::decomp::width;

// Every width this processor can run, the base one first.
std::vector<width::Path> runnable_paths() {
  std::vector<width::Path> paths = {width::Path::Base};
  if (base::cpu::has_avx2()) paths.push_back(width::Path::Avx2);
  if (base::cpu::has_avx512f()) paths.push_back(width::Path::Avx512);
  return paths;
}

// U·diag(s)·Vᵀ with s padded to m×n.
std::vector<double> reconstruct(const SvdDecomposition<double>& d) {
  const std::size_t m = d.m(), n = d.n();
  auto u = d.u().data(), s = d.s().data(), vt = d.vt().data();
  std::vector<double> us(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = 0; k < s.size(); ++k) us[i * n + k] = u[i * m + k] * s[k];
  return product(us, vt, m, n, n);
}

// Plain one-sided Jacobi on a row-major copy, recomputing
// every sum for every pair: the bit-exact reference for the column-major
// implementation that reuses unchanged sums.
void reference_jacobi_svd(std::vector<double> w, std::size_t m, std::size_t n, std::vector<double>& sigma,
                          std::vector<double>& v) {
  const double tau = 100 * std::numeric_limits<double>::epsilon();
  v.assign(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) v[j * n + j] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        double a = 0, b = 0, g = 0;
        for (std::size_t i = 0; i < m; ++i) {
          a = a + w[i * n + p] * w[i * n + p];
          b = b + w[i * n + q] * w[i * n + q];
          g = g + w[i * n + p] * w[i * n + q];
        }
        if (tau * std::sqrt(a * b) >= std::abs(g)) continue;
        const double z = (b - a) / (2 * g);
        const double t = z >= 0 ? 1 / (z + std::sqrt(1 + z * z)) : -1 / (std::sqrt(1 + z * z) - z);
        const double c = 1 / std::sqrt(1 + t * t), sn = c * t;
        for (std::size_t i = 0; i < m; ++i) {
          const double x = w[i * n + p], y = w[i * n + q];
          w[i * n + p] = c * x - sn * y;
          w[i * n + q] = sn * x + c * y;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const double x = v[i * n + p], y = v[i * n + q];
          v[i * n + p] = c * x - sn * y;
          v[i * n + q] = sn * x + c * y;
        }
        rotated = true;
      }
    if (!rotated) break;
  }
  sigma.assign(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double s2 = 0;
    for (std::size_t i = 0; i < m; ++i) s2 = s2 + w[i * n + j] * w[i * n + j];
    sigma[j] = std::sqrt(s2);
  }
}

// Random matrices (rotations in most pairs of the first sweeps) and a nearly
// diagonal one (long runs of pairs left alone, whose sums are formed ahead),
// at every vector width.
TEST(Svd, EqualsPlainRotationsBitForBit) {
  std::vector<Tensor<double>> inputs = {random_matrix<double>(40, 25, 77), random_matrix<double>(90, 61, 78)};
  std::vector<double> near(50 * 37);
  for (std::size_t i = 0; i < 50; ++i)
    for (std::size_t j = 0; j < 37; ++j) near[i * 37 + j] = i == j ? double(j + 1) : 1e-9 * double((i * 7 + j) % 13);
  inputs.push_back(mat<double>(50, 37, near));
  inputs.push_back(random_matrix<double>(30, 9, 79));  // fewer columns than the level sweeps take
  // So many rows that the columns are swept in several blocks (U not formed).
  inputs.push_back(random_matrix<double>(4100, 40, 80));
  for (const auto& a : inputs) {
    const std::size_t m = a.shape()[0], n = a.shape()[1];
    std::vector<double> sigma, v;
    reference_jacobi_svd(a.data(), m, n, sigma, v);
    for (auto path : runnable_paths()) {
      width::force_path(path);
      auto d = SvdDecomposition<double>::right_factors(a);
      width::force_path(width::Path::Auto);
      const auto& s = d.s;
      const auto& vt = d.vt;
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t src = n;
        for (std::size_t j = 0; j < n; ++j)
          if (std::memcmp(&sigma[j], &s[k], sizeof(double)) == 0) src = j;
        ASSERT_LT(src, n) << m << "x" << n << " width " << int(path) << ": singular value " << k
                          << " not bit-identical";
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(vt[k * n + i], v[i * n + src]) << m << "x" << n;
      }
    }
  }
}

TEST(Svd, RandomTallWideAndSquareMatricesReconstruct) {
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{5, 5}, {9, 4}, {4, 9}, {60, 45}, {1, 6}}) {
    auto a = random_matrix<double>(m, n, 7 * m + n);
    auto d = SvdDecomposition<double>::decompose(a);
    EXPECT_EQ(d.u().shape(), (Shape{m, m}));
    EXPECT_EQ(d.vt().shape(), (Shape{n, n}));
    EXPECT_EQ(d.s().shape(), (Shape{std::min(m, n)}));
    EXPECT_LT(max_abs_diff(reconstruct(d), a.data()), 1e-13) << m << "x" << n;
    // Columns are orthogonal to the rotation tolerance (1e-14) times the size.
    EXPECT_LT(orthogonality_error(d.u().data(), m), 1e-12);
    EXPECT_LT(orthogonality_error(d.vt().data(), n), 1e-12);
    auto s = d.s().data();
    for (std::size_t k = 1; k < s.size(); ++k) EXPECT_GE(s[k - 1], s[k]);
  }
  // numpy.linalg.svd singular values.
  auto d = SvdDecomposition<double>::decompose(mat<double>(3, 3, {2, -1, 0.5, 4, 3, -2, 0.25, 7, 1}));
  EXPECT_LT(max_abs_diff(d.s().data(), std::vector<double>{7.893189341655185, 4.450671171278051, 1.4837749633739847}),
            1e-13);
}

TEST(Svd, EmptyDiagonalAndRankDeficientCases) {
  auto e = SvdDecomposition<double>::decompose(Tensor<double>::zeros({0, 0}));
  EXPECT_EQ(e.s().shape(), (Shape{0}));
  EXPECT_EQ(e.u().shape(), (Shape{0, 0}));
  EXPECT_EQ(e.vt().shape(), (Shape{0, 0}));
  auto tall = SvdDecomposition<double>::decompose(Tensor<double>::zeros({3, 0}));
  EXPECT_EQ(tall.u().data(), Tensor<double>::eye(3).data());
  EXPECT_EQ(tall.vt().shape(), (Shape{0, 0}));
  auto wide = SvdDecomposition<double>::decompose(Tensor<double>::zeros({0, 2}));
  EXPECT_EQ(wide.u().shape(), (Shape{0, 0}));
  EXPECT_EQ(wide.vt().data(), Tensor<double>::eye(2).data());

  auto diag = SvdDecomposition<double>::decompose(mat<double>(2, 2, {1, 0, 0, 3}));
  EXPECT_EQ(diag.s().data(), (std::vector<double>{3, 1}));
  EXPECT_EQ(diag.u().data(), (std::vector<double>{0, 1, 1, 0}));
  EXPECT_EQ(diag.vt().data(), (std::vector<double>{0, 1, 1, 0}));
  // Equal singular values keep ascending column order.
  auto same = SvdDecomposition<double>::decompose(mat<double>(2, 2, {2, 0, 0, 2}));
  EXPECT_EQ(same.u().data(), (std::vector<double>{1, 0, 0, 1}));

  auto rank1 = SvdDecomposition<double>::decompose(mat<double>(2, 2, {1, 1, 1, 1}));
  EXPECT_NEAR(rank1.s().data()[0], 2.0, 1e-15);
  EXPECT_NEAR(rank1.s().data()[1], 0.0, 1e-15);
  // The column of the zero singular value is completed, not left zero.
  EXPECT_LT(orthogonality_error(rank1.u().data(), 2), 1e-15);
  EXPECT_LT(max_abs_diff(reconstruct(rank1), std::vector<double>{1, 1, 1, 1}), 1e-15);

  EXPECT_EQ(core_error_text([] { SvdDecomposition<double>::decompose(vec<double>({1, 2})); }),
            "invalid argument: SVD requires a 2-D tensor (matrix)");
}

// The minimum-norm solve of a rank-deficient system scaled by powers of two
// gives the solution scaled by their quotient exactly, out to the ends of
// the double range; a solution beyond it is refused.
TEST(Svd, MinimumNormSolveScalesExactly) {
  namespace svd = voveve_zida::linalg::decomp::svd;
  // Rank 2 of 5x3: the third column is the sum of the first two.
  std::vector<double> a = {1, 2, 3, 0.5, -1, -0.5, 2, 0.25, 2.25, -3, 1, -2, 0.75, 4, 4.75};
  const std::vector<double> b = {1, -2, 0.5, 3, 1.5};
  const std::vector<double> plain = svd::min_norm_lstsq(mat<double>(5, 3, a), vec<double>(b)).data();
  for (const auto [i, j] : {std::pair{600, -300}, std::pair{-1000, 0}, std::pair{1000, 1000}, std::pair{-500, 500}}) {
    std::vector<double> as = a, bs = b;
    for (double& x : as) x = std::ldexp(x, i);
    for (double& x : bs) x = std::ldexp(x, j);
    const std::vector<double> got = svd::min_norm_lstsq(mat<double>(5, 3, as), vec<double>(bs)).data();
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(got[c], std::ldexp(plain[c], j - i)) << i << " " << j;
  }
  std::vector<double> tiny = a;
  for (double& x : tiny) x = std::ldexp(x, -1000);
  std::vector<double> big = b;
  for (double& x : big) x = std::ldexp(x, 1000);
  EXPECT_EQ(core_error_text([&] { svd::min_norm_lstsq(mat<double>(5, 3, tiny), vec<double>(big)); }),
            "least squares: a coefficient lies beyond the double range");
}

// The completion columns of U must be orthogonal to the earlier ones even
// when the next unit vector lies in their span.
TEST(Svd, CompletionKeepsUOrthogonal) {
  auto d = SvdDecomposition<double>::decompose(mat<double>(2, 1, {0, 1}));
  EXPECT_LT(orthogonality_error(d.u().data(), 2), 1e-15);
  EXPECT_LT(max_abs_diff(reconstruct(d), std::vector<double>{0, 1}), 1e-15);
  // Columns spanning e_2 and e_3 of R⁴: completion must find e_0 and e_1.
  auto wide_span = SvdDecomposition<double>::decompose(mat<double>(4, 2, {0, 0, 0, 0, 3, 0, 0, 1}));
  EXPECT_LT(orthogonality_error(wide_span.u().data(), 4), 1e-15);
  auto wide = SvdDecomposition<double>::decompose(mat<double>(1, 2, {0, 1}));
  EXPECT_LT(orthogonality_error(wide.vt().data(), 2), 1e-15);
  auto tall = random_matrix<double>(30, 3, 99);
  auto t = SvdDecomposition<double>::decompose(tall);
  EXPECT_LT(orthogonality_error(t.u().data(), 30), 1e-13);
}

// When the columns of A span the last unit vectors, every completion column
// must look past them; unit vectors found in the span are not tried again,
// so this stays quick.
TEST(Svd, CompletionPastManyUnitVectorsInTheSpan) {
  const std::size_t m = 400, n = 200;
  std::vector<double> a(m * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) a[(m - n + j) * n + j] = double(j + 1);
  auto d = SvdDecomposition<double>::decompose(mat<double>(m, n, a));
  EXPECT_LT(orthogonality_error(d.u().data(), m), 1e-14);
  EXPECT_LT(max_abs_diff(reconstruct(d), a), 1e-12);
}

// Completing U a group of columns at a time gives the bits of completing it
// column by column, at every vector width: random tall matrices (group
// boundaries inside and at the end, several groups), and columns that put
// later unit vectors in the span, so that trials fail and the search moves
// past the group.
TEST(Svd, GroupedCompletionEqualsColumnByColumnBitForBit) {
  namespace svd = voveve_zida::linalg::decomp::svd;
  std::vector<Tensor<double>> inputs = {random_matrix<double>(40, 2, 1), random_matrix<double>(70, 3, 2),
                                        random_matrix<double>(17, 1, 3), random_matrix<double>(50, 34, 4)};
  std::vector<double> spanning(60 * 4, 0.0);
  for (std::size_t j = 0; j < 4; ++j) spanning[(20 + 3 * j) * 4 + j] = double(j + 2);  // e_20, e_23, ...
  spanning[5 * 4 + 1] = 0.5;
  inputs.push_back(mat<double>(60, 4, spanning));
  inputs.push_back(mat<double>(36, 3, std::vector<double>(36 * 3, 0.0)));
  inputs.push_back(random_matrix<double>(150, 2, 5));
  for (const auto& a : inputs) {
    svd::use_grouped_completion(false);
    const auto one_by_one = SvdDecomposition<double>::decompose(a);
    svd::use_grouped_completion(true);
    for (auto path : runnable_paths()) {
      width::force_path(path);
      const auto grouped = SvdDecomposition<double>::decompose(a);
      EXPECT_TRUE(bitwise_equal(grouped.u().data(), one_by_one.u().data()))
          << a.shape()[0] << "x" << a.shape()[1] << " width " << int(path);
    }
    width::force_path(width::Path::Auto);
  }
}

TEST(Svd, RightFactorsEqualTheFullDecompositionBitForBit) {
  for (const auto& a : {random_matrix<double>(40, 5, 5), random_matrix<double>(6, 6, 6),
                        random_matrix<double>(4, 9, 7), random_matrix<double>(3, 0, 8)}) {
    const auto full = SvdDecomposition<double>::decompose(a);
    const auto right = SvdDecomposition<double>::right_factors(a);
    EXPECT_TRUE(bitwise_equal(right.s, full.s().data())) << a.shape()[0] << "x" << a.shape()[1];
    EXPECT_TRUE(bitwise_equal(right.vt, full.vt().data())) << a.shape()[0] << "x" << a.shape()[1];
  }
}

TEST(Svd, NanInputDoesNotBreakTheOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto d = SvdDecomposition<double>::decompose(mat<double>(3, 3, {1, 0, 0, 0, nan, 0, 0, 0, 2}));
  EXPECT_EQ(d.s().shape(), (Shape{3}));
  auto s = d.s().data();
  bool seen_nan = false;
  for (double v : s) {
    if (std::isnan(v)) seen_nan = true;
    else EXPECT_FALSE(seen_nan) << "a number after NaN";
  }
}

// ------------------------------------------------------------------ eig --

// The plain rotation loop, reading columns, as the bit-exact
// reference of the row-wise symmetric path.
std::pair<std::vector<double>, std::vector<double>> reference_jacobi(std::vector<double> a, std::size_t n) {
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1;
  // The rotations run on the matrix scaled into [1, 2) by a power of two.
  double big = 0;
  for (const double x : a) big = std::max(big, std::abs(x));
  int e = 0;
  while (big != 0 && std::ldexp(big, -e) >= 2) ++e;
  while (big != 0 && std::ldexp(big, -e) < 1) --e;
  for (double& x : a) x = std::ldexp(x, -e);
  const double eps = std::numeric_limits<double>::epsilon();
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0 || std::abs(apq) <= eps * std::sqrt(std::abs(a[p * n + p])) * std::sqrt(std::abs(a[q * n + q])))
          continue;
        rotated = true;
        const double th = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const double t = th >= 0 ? 1 / (th + std::sqrt(th * th + 1)) : -1 / (std::sqrt(th * th + 1) - th);
        a[p * n + p] = a[p * n + p] - t * apq;
        a[q * n + q] = a[q * n + q] + t * apq;
        a[p * n + q] = a[q * n + p] = 0;
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (std::size_t l = 0; l < n; ++l) {
          if (l == p || l == q) continue;
          const double r = a[l * n + p], u = a[l * n + q];
          a[l * n + p] = a[p * n + l] = c * r - s * u;
          a[l * n + q] = a[q * n + l] = c * u + s * r;
        }
        for (std::size_t m = 0; m < n; ++m) {
          const double r = v[m * n + p], u = v[m * n + q];
          v[m * n + p] = c * r - s * u;
          v[m * n + q] = c * u + s * r;
        }
      }
    if (!rotated) break;
  }
  std::vector<double> diag(n);
  for (std::size_t i = 0; i < n; ++i) diag[i] = std::ldexp(a[i * n + i], e);
  return {diag, v};
}

// Random matrices rotate nearly every pair in the first sweeps; a nearly
// diagonal one skips most pairs, so the rotated columns of one row are sparse.
// Orders that are and are not a multiple of the eight-column window; from
// 256 on, the eigenvector rotations are recorded and applied in blocks of
// rows, with entries left past the last block.
TEST(Eig, MatchesReferenceRotationsBitForBit) {
  struct Case {
    std::size_t n;
    bool symmetric;
    bool near_diagonal;
  };
  for (const Case& k : {Case{23, true, false}, Case{23, false, false}, Case{70, true, false}, Case{48, true, false},
                       Case{41, true, true}, Case{260, true, false}}) {
    const std::size_t n = k.n;
    const bool symmetric = k.symmetric;
    auto r = random_matrix<double>(n, n, symmetric ? 3 : 4);
    std::vector<double> a(r.data());
    if (k.near_diagonal)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          a[i * n + j] = i == j ? double(i + 1) : ((i * 5 + j * 3) % 7 == 0 ? 1e-3 * a[i * n + j] : 0.0);
    if (symmetric)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
    auto [diag, v] = reference_jacobi(a, n);
    for (auto path : runnable_paths()) {
      width::force_path(path);
      auto d = EigDecomposition<double>::decompose_symmetric(mat<double>(n, n, a));
      width::force_path(width::Path::Auto);
      auto vecs = d.eigenvectors();
      // Compare as multisets of (eigenvalue, eigenvector column) through the order.
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t src = n;
        for (std::size_t i = 0; i < n; ++i)
          if (std::memcmp(&diag[i], &d.eigenvalues[k], sizeof(double)) == 0) src = i;
        ASSERT_LT(src, n) << "width " << int(path);
        for (std::size_t m = 0; m < n; ++m) ASSERT_EQ(vecs.get({m, k}), v[m * n + src]) << "width " << int(path);
      }
    }
  }
}

TEST(Eig, SymmetricMatricesSatisfyTheEigenEquation) {
  for (std::size_t n : {4, 30, 80}) {
    auto r = random_matrix<double>(n, n, n);
    std::vector<double> a(r.data());
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
    auto d = EigDecomposition<double>::decompose_symmetric(mat<double>(n, n, a));
    auto v = d.eigenvectors().data();
    auto av = product(a, v, n, n, n);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(av[i * n + k], d.eigenvalues[k] * v[i * n + k], 1e-12);
    EXPECT_LT(orthogonality_error(v, n), 1e-13);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GE(std::abs(d.eigenvalues[k - 1]), std::abs(d.eigenvalues[k]));
  }
  // numpy.linalg.eigvalsh, ordered by descending magnitude.
  auto d = EigDecomposition<double>::decompose_symmetric(
      mat<double>(4, 4, {4, 1, -2, 0.5, 1, 3, 0, 1, -2, 0, 5, -1, 0.5, 1, -1, 2}));
  EXPECT_LT(max_abs_diff(d.eigenvalues, std::vector<double>{6.9893415317566046, 3.602574400339762,
                                                            2.3609454269745447, 1.0471386409290866}),
            1e-13);
}

TEST(Eig, SmallCasesFromTheDefinition) {
  auto e = EigDecomposition<double>::decompose_symmetric(Tensor<double>::zeros({0, 0}));
  EXPECT_TRUE(e.eigenvalues.empty());
  EXPECT_EQ(e.eigenvectors().shape(), (Shape{0, 0}));
  auto one = EigDecomposition<double>::decompose_symmetric(mat<double>(1, 1, {-4}));
  EXPECT_EQ(one.eigenvalues, (std::vector<double>{-4}));
  EXPECT_EQ(one.eigenvectors().data(), (std::vector<double>{1}));
  auto diag = EigDecomposition<double>::decompose_symmetric(mat<double>(2, 2, {1, 0, 0, -3}));
  EXPECT_EQ(diag.eigenvalues, (std::vector<double>{-3, 1}));
  EXPECT_EQ(diag.eigenvectors().data(), (std::vector<double>{0, 1, 1, 0}));
  const double h = 1 / std::sqrt(2.0);
  auto two = EigDecomposition<double>::decompose_symmetric(mat<double>(2, 2, {2, 1, 1, 2}));
  EXPECT_LT(max_abs_diff(two.eigenvalues, std::vector<double>{3, 1}), 1e-15);
  EXPECT_LT(max_abs_diff(two.eigenvectors().data(), std::vector<double>{h, h, h, -h}), 1e-15);
  auto tie = EigDecomposition<double>::decompose_symmetric(mat<double>(2, 2, {0, 2, 2, 0}));
  EXPECT_LT(max_abs_diff(tie.eigenvalues, std::vector<double>{-2, 2}), 1e-15);
  EXPECT_LT(max_abs_diff(tie.eigenvectors().data(), std::vector<double>{h, h, -h, h}), 1e-15);
  EXPECT_EQ(core_error_text([] { EigDecomposition<double>::decompose_symmetric(Tensor<double>::zeros({2, 3})); }),
            "invalid argument: Eigendecomposition requires a square matrix");
  EXPECT_EQ(core_error_text([] { EigDecomposition<double>::decompose_symmetric(vec<double>({1})); }),
            "invalid argument: Eigendecomposition requires a 2-D tensor (matrix)");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto bad = EigDecomposition<double>::decompose_symmetric(mat<double>(2, 2, {nan, 1, 1, 2}));
  EXPECT_EQ(bad.eigenvalues.size(), 2u);
}

}  // namespace
