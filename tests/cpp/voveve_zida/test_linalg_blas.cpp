#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>

#include "linalg_test_util.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"
#include "../case_names.hpp"

namespace {

using namespace linalg_test;
namespace blas = voveve_zida::linalg::blas;
using blas::detail::GemmIsa;

// The plain loop nest: i, then p ascending, then j; c += b·(a·alpha).
template <class T>
void reference_gemm(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, const T* b, T* c) {
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t p = 0; p < k; ++p) {
      const T s = a[i * k + p] * alpha;
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] = c[i * n + j] + b[p * n + j] * s;
    }
}

using Shape3 = std::tuple<std::size_t, std::size_t, std::size_t>;

class GemmBitExact : public ::testing::TestWithParam<std::tuple<Shape3, GemmIsa>> {};

// Every variant, on shapes that cut tiles, panels and cache blocks at odd
// places, equals the reference loop bit for bit, starting from a non-zero C.
template <class T>
void check_bit_exact(std::size_t m, std::size_t n, std::size_t k, GemmIsa isa) {
  auto a = random_matrix<T>(m, k, 11 + m);
  auto b = random_matrix<T>(k, n, 23 + n);
  auto c0 = random_matrix<T>(m, n, 37 + k);
  std::vector<T> want(c0.data()), got(c0.data());
  const T alpha = T(0.7310585786300049);
  reference_gemm<T>(m, n, k, alpha, a.raw(), b.raw(), want.data());
  blas::detail::gemm_accumulate<T>(m, n, k, alpha, a.raw(), b.raw(), got.data(), isa);
  EXPECT_TRUE(bitwise_equal(want, got)) << m << "x" << k << "x" << n;
}

TEST_P(GemmBitExact, F64AndF32MatchReferenceLoop) {
  const auto [shape, isa] = GetParam();
  if (!blas::detail::gemm_isa_supported(isa)) GTEST_SKIP() << "instruction set not available";
  const auto [m, n, k] = shape;
  check_bit_exact<double>(m, n, k, isa);
  check_bit_exact<float>(m, n, k, isa);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GemmBitExact,
    ::testing::Combine(::testing::Values(Shape3{1, 1, 1}, Shape3{5, 7, 3}, Shape3{6, 8, 256},
                                         Shape3{13, 17, 300}, Shape3{97, 130, 257},
                                         Shape3{150, 70, 600}, Shape3{7, 4200, 9}, Shape3{32, 10, 700},
                                         Shape3{27, 16, 260}, Shape3{100, 33, 40}),
                       ::testing::Values(GemmIsa::automatic, GemmIsa::baseline, GemmIsa::avx2,
                                         GemmIsa::avx512, GemmIsa::avx512_shape, GemmIsa::avx512_narrow,
                                         GemmIsa::avx512_narrow_shape)),
    ([](const auto& info) {
      const auto& [shape, isa] = info.param;
      const auto& [m, n, k] = shape;
      static constexpr const char* kIsa[] = {"automatic", "baseline", "avx2", "avx512", "avx512_shape",
                                             "avx512_narrow", "avx512_narrow_shape"};
      return case_names::of(info.index, std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) + "_" +
                                            kIsa[static_cast<int>(isa)]);
    }));

TEST(Gemm, NonFiniteValuesPropagateWithoutShortcuts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // alpha 0 with an infinity in row 0 of a: 0·inf is NaN in every column of row 0.
  auto a = mat<double>(2, 2, {inf, 1, 2, 3});
  auto b = mat<double>(2, 3, {1, 2, 3, 4, 5, 6});
  auto c = mat<double>(2, 3, {nan, nan, nan, nan, nan, nan});
  blas::gemm(0.0, a, b, 0.0, c);  // beta 0 discards the NaNs in c
  for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(c.get({0, j})));
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(c.get({1, j}), 0.0);

  auto c2 = mat<double>(2, 3, {1, 1, 1, 1, 1, 1});
  blas::gemm(1.0, mat<double>(2, 2, {1, 0, 0, 1}), b, nan, c2);
  for (double v : c2.data()) EXPECT_TRUE(std::isnan(v));

  auto c3 = mat<double>(2, 3, {1, 1, 1, 1, 1, 1});
  blas::gemm(2.0, mat<double>(2, 2, {1, 0, 0, 1}), b, 1.0, c3);  // beta 1 keeps and adds
  EXPECT_EQ(c3.data(), (std::vector<double>{3, 5, 7, 9, 11, 13}));
}

TEST(Gemm, ErrorsLeaveOutputUntouched) {
  auto a = random_matrix<double>(2, 3, 1);
  auto c = mat<double>(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  const auto before = c.data();
  EXPECT_EQ(core_error_text([&] { blas::gemm(1.0, a, random_matrix<double>(3, 4, 2), 0.0, c); }),
            "dimension mismatch: expected [2, 4], got [4, 2]");
  EXPECT_EQ(c.data(), before);
  EXPECT_EQ(core_error_text([&] { blas::gemm(1.0, a, random_matrix<double>(4, 5, 2), 0.0, c); }),
            "dimension mismatch: expected [3, 5], got [4, 5]");
  EXPECT_EQ(core_error_text([&] { blas::gemm(1.0, a, vec<double>({1, 2, 3}), 0.0, c); }),
            "invalid argument: gemm: all arguments must be 2-D tensors (matrices)");
  EXPECT_EQ(c.data(), before);
}

TEST(Matmul, ShapesEmptyOperandsAndErrors) {
  auto z = blas::matmul(Tensor<double>::zeros({2, 0}), Tensor<double>::zeros({0, 3}));
  EXPECT_EQ(z.shape(), (voveve_zida::tensor::Shape{2, 3}));
  for (double v : z.data()) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(blas::matmul(Tensor<double>::zeros({0, 3}), Tensor<double>::zeros({3, 2})).shape(),
            (voveve_zida::tensor::Shape{0, 2}));
  EXPECT_EQ(core_error_text([] { blas::matmul(vec<double>({1, 2, 3}), Tensor<double>::zeros({3, 2})); }),
            "invalid argument: gemm: all arguments must be 2-D tensors (matrices)");
  EXPECT_EQ(core_error_text([] { blas::matmul(Tensor<double>::zeros({2, 3}), Tensor<double>::zeros({4, 5})); }),
            "dimension mismatch: expected [3, 5], got [4, 5]");
}

// gemm with alpha 1 onto a C it keeps (beta 1) or scales (beta 0.5): the thin
// kernels read C into their registers; every element equals the loop nest
// started from beta·C. Matrix-vector products, one row, few columns with
// tails, few rows over a long inner dimension (one tile over two blocks of
// p); more than 16 rows with a last strip read in place, copied on the
// stack, and copied to the heap.
TEST(Gemm, ThinShapesOntoKeptOrScaledC) {
  for (const auto& [m, k, n] : {Shape3{37, 20, 1}, Shape3{1, 30, 45}, Shape3{45, 13, 7}, Shape3{23, 9, 19},
                                Shape3{9, 700, 8}, Shape3{200, 4, 3}, Shape3{3, 5, 2}, Shape3{97, 5, 20},
                                Shape3{70, 9, 13}, Shape3{80, 300, 3}, Shape3{4, 17000, 5}})
    for (const double beta : {1.0, 0.5}) {
      auto a = random_matrix<double>(m, k, 5 + m);
      auto b = random_matrix<double>(k, n, 7 + n);
      auto c = random_matrix<double>(m, n, 9 + k);
      // Zeros of both signs in B and in the C added to: -0 + -0 stays -0.
      for (std::size_t j = 0; j < n; ++j) b.set({k / 2, j}, -0.0);
      for (std::size_t i = 0; i < m; i += 2) c.set({i, 0}, -0.0);
      if (k == 20) {  // every term -0: a sum from -0 stays -0
        a = Tensor<double>::full({m, k}, 1.5);
        b = Tensor<double>::full({k, n}, -0.0);
      }
      std::vector<double> want(c.data());
      for (double& v : want) v = v * beta;
      reference_gemm<double>(m, n, k, 1.0, a.raw(), b.raw(), want.data());
      blas::gemm(1.0, a, b, beta, c);
      EXPECT_TRUE(bitwise_equal(want, c.data())) << m << "x" << k << "x" << n << " beta " << beta;
      auto a32 = a.cast<float>(), b32 = b.cast<float>(), c32 = random_matrix<double>(m, n, 9 + k).cast<float>();
      for (std::size_t i = 0; i < m; i += 2) c32.set({i, 0}, -0.0f);
      std::vector<float> want32(c32.data());
      for (float& v : want32) v = v * float(beta);
      reference_gemm<float>(m, n, k, 1.0f, a32.raw(), b32.raw(), want32.data());
      blas::gemm(1.0f, a32, b32, float(beta), c32);
      EXPECT_TRUE(bitwise_equal(want32, c32.data())) << m << "x" << k << "x" << n << " f32 beta " << beta;
    }
}

// Limits the process's address space to what it maps now and `bytes` more.
bool leave_room(std::uint64_t bytes) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlimit lim{pages * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE)) + bytes, RLIM_INFINITY};
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

// Few rows over a B far larger than the room a child leaves itself under an
// address-space limit (16 MB beyond what it maps): a narrow B read in place
// (its last strip too) and a wide one copied a block at a time give the loop
// nest's bits with no scratch in proportion to B. The child reports through
// its exit code: 1x for a wrong product, 2x for a failed one.
template <class T>
struct LongProduct {
  std::size_t m, k, n;
  Tensor<T> a, b;
  std::vector<T> want;
  LongProduct(std::size_t m_, std::size_t k_, std::size_t n_)
      : m(m_), k(k_), n(n_), a(random_matrix<T>(m_, k_, 3 + n_)), b(random_matrix<T>(k_, n_, 5 + m_)),
        want(m_ * n_, T(0)) {
    b.set({k - 1, n - 1}, T(-0.0));
    reference_gemm<T>(m, n, k, T(1), a.raw(), b.raw(), want.data());
  }
};

TEST(Matmul, FewRowsOverABFarLargerThanTheScratchAllowed) {
  // B: 65 MB (f64, 9 columns), 40 MB (f64, 100 columns), 21 MB (f32, 13 columns).
  const LongProduct<double> narrow(2, 900000, 9), wide(5, 50000, 100);
  const LongProduct<float> narrow32(3, 400000, 13);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!leave_room(std::uint64_t{16} << 20)) _exit(10);
    int code = 0;
    auto check = [&](const auto& product, int index) {
      try {
        const auto c = blas::matmul(product.a, product.b);
        if (code == 0 && !bitwise_equal(product.want, c.data())) code = 10 + index;
      } catch (...) {
        if (code == 0) code = 20 + index;
      }
    };
    check(narrow, 1);
    check(wide, 2);
    check(narrow32, 3);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Many rows over a narrow B whose last strip the kernel would read from a
// 160 KB copy: with no room for it, the product reads that strip in place.
TEST(Matmul, ManyRowsWithoutRoomForTheNarrowStripsCopy) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator ends the process where the C library's returns null.
  GTEST_SKIP() << "address sanitizer";
#endif
  const LongProduct<double> many(100, 5000, 3);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!leave_room(std::uint64_t{96} << 10)) _exit(10);
    try {
      const auto c = blas::matmul(many.a, many.b);
      _exit(bitwise_equal(many.want, c.data()) ? 0 : 11);
    } catch (...) {
      _exit(21);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Matmul, IntegersWrap) {
  auto r = blas::matmul(mat<std::int32_t>(1, 1, {65536}), mat<std::int32_t>(1, 1, {65536}));
  EXPECT_EQ(r.data()[0], 0);
  auto a = random_matrix<double>(9, 11, 3, -1000, 1000).cast<std::int64_t>();
  auto b = random_matrix<double>(11, 5, 4, -1000, 1000).cast<std::int64_t>();
  auto p = blas::matmul(a, b);
  auto want = product(a.data(), b.data(), 9, 11, 5);
  EXPECT_EQ(max_abs_diff(p.data(), want), 0.0);
}

TEST(Dot, ValuesOrderAndErrors) {
  EXPECT_EQ(blas::dot(vec<double>({}), vec<double>({})), 0.0);
  EXPECT_EQ(blas::dot(vec<double>({1, 2, 3}), vec<double>({4, 5, 6})), 32.0);
  EXPECT_EQ(blas::dot(vec<std::int64_t>({std::int64_t{1} << 62}), vec<std::int64_t>({4})), 0);
  // Single precision throughout: 1e8 + 1 + 1 … stays 1e8 in f32 order.
  std::vector<float> x(5, 1.0f);
  x[0] = 1e8f;
  EXPECT_EQ(blas::dot(vec<float>(x), vec<float>(std::vector<float>(5, 1.0f))), 1e8f);
  EXPECT_EQ(core_error_text([] { blas::dot(Tensor<double>::scalar(1.0), vec<double>({1, 2})); }),
            "invalid argument: dot: both arguments must be 1-D tensors");
  EXPECT_EQ(core_error_text([] { blas::dot(vec<double>({1, 2, 3}), vec<double>({1, 2, 3, 4})); }),
            "dimension mismatch: expected [3], got [4]");
}

TEST(Nrm2, ValuesAndErrors) {
  EXPECT_EQ(blas::nrm2(vec<double>({3, 4})), 5.0);
  EXPECT_EQ(blas::nrm2(vec<double>({})), 0.0);
  EXPECT_TRUE(std::isinf(blas::nrm2(vec<double>({1e200, 1e200}))));
  EXPECT_EQ(blas::nrm2(vec<float>({3, 4})), 5.0f);
  EXPECT_EQ(core_error_text([] { blas::nrm2(Tensor<double>::zeros({2, 2})); }),
            "invalid argument: nrm2: expected a 1-D tensor");
}

TEST(Matvec, ValuesEdgesAndErrors) {
  auto a = random_matrix<double>(7, 5, 9);
  auto x = random_vector<double>(5, 10);
  auto y = blas::matvec(a, x);
  for (std::size_t i = 0; i < 7; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < 5; ++j) s = s + a.get({i, j}) * x.get({j});
    EXPECT_EQ(y.get({i}), s);  // in-order sum, bit for bit
  }
  auto e = blas::matvec(Tensor<double>::zeros({3, 0}), vec<double>({}));
  EXPECT_EQ(e.data(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(blas::matvec(Tensor<double>::zeros({0, 4}), vec<double>({1, 2, 3, 4})).shape(),
            (voveve_zida::tensor::Shape{0}));
  EXPECT_EQ(core_error_text([] { blas::matvec(Tensor<double>::zeros({2, 3}), vec<double>({1, 2})); }),
            "dimension mismatch: expected [3], got [2]");
  EXPECT_EQ(core_error_text([] { blas::matvec(vec<double>({1, 2}), Tensor<double>::zeros({2, 2})); }),
            "invalid argument: gemv: `a` must be a 2-D tensor (matrix)");
  EXPECT_EQ(core_error_text([] { blas::matvec(Tensor<double>::zeros({2, 2}), Tensor<double>::zeros({2, 1})); }),
            "invalid argument: gemv: `x` must be a 1-D tensor (vector)");
  auto yi = blas::matvec(mat<std::int32_t>(1, 2, {65536, 1}), vec<std::int32_t>({65536, 5}));
  EXPECT_EQ(yi.data()[0], 5);
}

}  // namespace
