/*
 * Checks the Fourier transforms against two references: a plain stage-by-stage radix-2 routine for
 * bit equality, and a direct long double sum for accuracy. Complex signals are N×2 tensors of
 * interleaved real and imaginary parts, while the radix-2 routines work in place on two separate
 * vectors, so the tests convert between the forms with unpack_complex and pack_complex. Forward
 * transforms use the negative exponent and no scaling; inverse ones use the positive exponent and
 * divide by N. The remaining tests cover hand-computed values, real and two-dimensional input, and
 * the refusal messages.
 */
#include <cmath>
#include <complex>
#include <numbers>

#include "linalg_test_util.hpp"
#include "voveve_zida/fft/fft.hpp"

namespace {

using namespace linalg_test;
namespace fft = voveve_zida::fft;
using Shape = voveve_zida::tensor::Shape;

// The plain radix-2 transform: in-place bit reversal, then one
// freshly computed twiddle table per stage. The bit-exact reference for the
// blocked, fused execution order.
void reference_radix2(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  // A signal of length 0 or 1 is its own transform.
  if (n < 2) return;
  // The length must be a power of two. With n = 6, bits would be 3 and i = 3 (011) would reverse
  // to 6 (110), past the end.
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r = 0;
    for (unsigned b = 0; b < bits; ++b)
      if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
    // Swapping only when i < r exchanges each pair once; without the test the second visit would
    // undo the first. For n = 8, 1 (001) trades places with 4 (100).
    if (i < r) std::swap(re[i], re[r]), std::swap(im[i], im[r]);
  }
  const double sigma = inverse ? 1.0 : -1.0;
  for (std::size_t size = 2; size <= n; size *= 2) {
    const std::size_t half = size / 2;
    // This is a full turn divided by size. At size 4 the forward angle is -π/2, giving the
    // twiddles 1 and -i.
    const double theta = sigma * std::numbers::pi / double(half);
    std::vector<double> wr(half), wi(half);
    // Each twiddle comes straight from k and not from its predecessor, so rounding does not build
    // up along the table. The bit comparison depends on these exact expressions.
    for (std::size_t k = 0; k < half; ++k) wr[k] = std::cos(double(k) * theta), wi[k] = std::sin(double(k) * theta);
    for (std::size_t s = 0; s < n; s += size)
      for (std::size_t k = 0; k < half; ++k) {
        const double xr = re[s + k + half], xi = im[s + k + half];
        const double tr = wr[k] * xr - wi[k] * xi, ti = wr[k] * xi + wi[k] * xr;
        // Both inputs are held in locals because the two writes below overwrite the slots they
        // came from.
        const double ur = re[s + k], ui = im[s + k];
        re[s + k] = ur + tr, im[s + k] = ui + ti;
        re[s + k + half] = ur - tr, im[s + k + half] = ui - ti;
      }
  }
  // With n a power of two, 1/n is exact, so multiplying by it gives the same bits as dividing by
  // n.
  if (inverse)
    for (std::size_t i = 0; i < n; ++i) re[i] = re[i] * (1.0 / double(n)), im[i] = im[i] * (1.0 / double(n));
}

Tensor<double> random_complex(std::size_t n, std::uint64_t seed) {
  auto r = random_matrix<double>(n, 2, seed);
  return r;
}

// The definition, summed in long double.
std::vector<double> direct_dft(const Tensor<double>& x, bool inverse) {
  const std::size_t n = x.shape()[0];
  std::vector<double> out(2 * n);
  const long double sigma = inverse ? 1 : -1;
  std::vector<std::complex<long double>> roots(n);
  // One turn of roots is enough because the exponent j·k only matters modulo n: for n = 12, j = 5
  // and k = 7 use root 35 % 12 = 11. Reducing the integer also keeps large angles out of cos and
  // sin.
  for (std::size_t r = 0; r < n; ++r) {
    const long double ang = sigma * 2 * std::numbers::pi_v<long double> * r / n;
    roots[r] = {std::cos(ang), std::sin(ang)};
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<long double> s = 0;
    for (std::size_t j = 0; j < n; ++j)
      s += std::complex<long double>(x.data()[2 * j], x.data()[2 * j + 1]) * roots[(j * k) % n];
    if (inverse) s /= static_cast<long double>(n);
    out[2 * k] = double(s.real());
    out[2 * k + 1] = double(s.imag());
  }
  return out;
}

TEST(Fft, Radix2EqualsPlainStageOrderBitForBit) {
  for (std::size_t n : {2, 4, 8, 64, 4096, 8192, 16384, 65536}) {
    for (bool inverse : {false, true}) {
      auto x = random_complex(n, n + inverse);
      auto [re, im] = fft::unpack_complex(x.as_slice(), n);
      // The expected vectors must be copied before either routine runs, as both overwrite their
      // arguments.
      auto want_re = re, want_im = im;
      reference_radix2(want_re, want_im, inverse);
      fft::fft_radix2(re, im, inverse);
      // Even a regrouped addition in the tested code would fail here, since no tolerance is
      // allowed.
      EXPECT_TRUE(bitwise_equal(re, want_re) && bitwise_equal(im, want_im)) << n << " inverse " << inverse;
      auto packed = inverse ? fft::ifft(x) : fft::fft(x);
      EXPECT_TRUE(bitwise_equal(packed.data(), fft::pack_complex(want_re, want_im, n).data())) << n;
      if (!inverse) {
        // The real transform equals the first half of the complex one.
        std::vector<double> real_part(n), zeros(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) real_part[i] = x.data()[2 * i];
        auto wr = real_part;
        // The call overwrites zeros with the imaginary output, which is why that vector is packed
        // as the imaginary part below.
        reference_radix2(wr, zeros, false);
        auto half = fft::rfft(vec<double>(real_part));
        // A real signal's upper bins are conjugates of the lower ones, so n/2 + 1 bins suffice: 0
        // to 4 for n = 8.
        auto want_half = fft::pack_complex(wr, zeros, n / 2 + 1).data();
        EXPECT_TRUE(bitwise_equal(half.data(), want_half)) << n;
      }
    }
  }
}

TEST(Fft, AllPathsMatchTheDefinitionAndInvert) {
  // radix 2, mixed radix (2·2·3, 3·5·7, 2^3·3^2·5·7), chirp-z (11, 22, 1009).
  for (std::size_t n : {8, 12, 105, 2520, 11, 22, 1009, 3, 1}) {
    auto x = random_complex(n, 3 * n);
    auto f = fft::fft(x);
    EXPECT_EQ(f.shape(), (Shape{n, 2}));
    // Forward values grow with the square root of n, so the bound does too; the inverse divides by
    // n and gets a tighter one. Adding 2 inside the logarithm matters at n = 1, where log2(1) = 0
    // would demand an error below zero.
    EXPECT_LT(max_abs_diff(f.data(), direct_dft(x, false)), 1e-12 * std::sqrt(double(n)) * std::log2(n + 2.0)) << n;
    EXPECT_LT(max_abs_diff(fft::ifft(x).data(), direct_dft(x, true)), 1e-14 * std::log2(n + 2.0)) << n;
    EXPECT_LT(max_abs_diff(fft::ifft(f).data(), x.data()), 1e-14 * std::log2(n + 2.0)) << n;
  }
}

TEST(Fft, LargeChirpLengthsStayAccurate) {
  // A prime length near 10^5 through the chirp-z path: with the chirp's angle
  // reduced before rounding the error stays near 1e-13, not 1e-10.
  const std::size_t n = 100003;
  std::vector<double> d(2 * n, 0.0);
  d[2] = 1.0;  // impulse at position 1: X_k = exp(−2πik/N)
  auto f = fft::fft(mat<double>(n, 2, d));
  double worst = 0;
  // Checking every 997th bin samples 101 of them across the whole range.
  for (std::size_t k = 0; k < n; k += 997) {
    const double ang = -2 * std::numbers::pi * double(k) / double(n);
    worst = std::max({worst, std::abs(f.data()[2 * k] - std::cos(ang)), std::abs(f.data()[2 * k + 1] - std::sin(ang))});
  }
  EXPECT_LT(worst, 1e-12);
}

TEST(Fft, ExamplesFromTheDefinition) {
  // A unit impulse at position 1 transforms to the powers of -i: 1, -i, -1, i.
  auto f = fft::fft(mat<double>(4, 2, {0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_LT(max_abs_diff(f.data(), std::vector<double>{1, 0, 0, -1, -1, 0, 0, 1}), 1e-15);
  std::vector<double> imp(22, 0.0);
  imp[2] = 1;
  auto p = fft::fft(mat<double>(11, 2, imp));
  // Entry 3 is the imaginary part of bin 1.
  EXPECT_NEAR(p.data()[3], -std::sin(2 * std::numbers::pi / 11), 1e-14);
  EXPECT_EQ(fft::fft(Tensor<double>::zeros({0, 2})).shape(), (Shape{0, 2}));
  EXPECT_EQ(fft::fft(mat<double>(1, 2, {3, -4})).data(), (std::vector<double>{3, -4}));
  EXPECT_EQ(fft::ifft(mat<double>(1, 2, {3, -4})).data(), (std::vector<double>{3, -4}));
  // An empty list is a success, as 1 has no prime factors. 22 leaves the factor 11 over and gets
  // no list at all.
  EXPECT_EQ(fft::factor_small(1), std::vector<std::size_t>{});
  EXPECT_EQ(fft::factor_small(2520), (std::vector<std::size_t>{2, 2, 2, 3, 3, 5, 7}));
  EXPECT_EQ(fft::factor_small(22), std::nullopt);
}

TEST(Fft, RealTransforms) {
  auto r = fft::rfft(vec<double>({1, 2, 3, 4}));
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  // Worked by hand: bin 0 is the sum 10, bin 1 is (1 - 3) + (4 - 2)i, and bin 2 is 1 - 2 + 3 - 4 =
  // -2.
  EXPECT_LT(max_abs_diff(r.data(), std::vector<double>{10, 0, -2, 2, -2, 0}), 1e-15);
  EXPECT_EQ(fft::rfft(vec<double>({7})).data(), (std::vector<double>{7, 0}));
  for (std::size_t n : {1, 2, 5, 8, 12, 13, 1000, 2048, 4096}) {
    auto x = random_vector<double>(n, n);
    auto bins = fft::rfft(x);
    EXPECT_EQ(bins.shape(), (Shape{n / 2 + 1, 2}));
    // The length has to be passed back in, because the bin count does not determine it: 4 and 5
    // samples both give 3 bins.
    auto back = fft::irfft(bins, n);
    EXPECT_EQ(back.shape(), (Shape{n}));
    EXPECT_LT(max_abs_diff(back.data(), x.data()), 1e-14) << n;
  }
  EXPECT_EQ(core_error_text([] { fft::irfft(Tensor<double>::zeros({2, 2}), 5); }),
            "invalid argument: irfft: input length must equal n/2 + 1");
  EXPECT_EQ(fft::irfft(Tensor<double>::zeros({3, 2}), 4).shape(), (Shape{4}));
  EXPECT_EQ(fft::irfft(Tensor<double>::zeros({3, 2}), 5).shape(), (Shape{5}));
  EXPECT_EQ(core_error_text([] { fft::irfft(Tensor<double>::zeros({2, 3}), 2); }),
            "invalid argument: irfft expects input shape [N/2+1, 2]");
  EXPECT_EQ(core_error_text([] { fft::irfft(Tensor<double>::zeros({2, 2}), 4); }),
            "invalid argument: irfft: input length must equal n/2 + 1");
  EXPECT_EQ(core_error_text([] { fft::rfft(Tensor<double>::zeros({2, 2})); }),
            "invalid argument: rfft expects a 1-D real input");
}

// An empty signal has no bin 0, and an output of length 0 has no place for
// the one bin it requires: both are refused instead of reading nothing.
TEST(Fft, EmptyRealTransformsAreRefused) {
  EXPECT_EQ(core_error_text([] { fft::rfft(vec<double>({})); }), "invalid argument: rfft expects a non-empty input");
  EXPECT_EQ(core_error_text([] { fft::irfft(Tensor<double>::zeros({1, 2}), 0); }),
            "invalid argument: irfft: output length n must be at least 1");
  // For n = 0 the required count is 0/2 + 1 = 1. Two bins fail that check first, while the single
  // bin above passes it and reaches the check on n.
  EXPECT_EQ(core_error_text([] { fft::irfft(Tensor<double>::zeros({2, 2}), 0); }),
            "invalid argument: irfft: input length must equal n/2 + 1");
}

TEST(Fft, TwoDimensionalTransforms) {
  const std::size_t m = 6, n = 8;
  auto x = random_matrix<double>(m * n, 2, 5);
  auto x3 = Tensor<double>::from_vec(std::vector<double>(x.data()), {m, n, 2});
  auto f = fft::fft2(x3);
  // Rows, then columns, through the one-dimensional transform.
  std::vector<double> want(x3.data());
  for (std::size_t r = 0; r < m; ++r) {
    auto row = fft::fft(Tensor<double>::from_vec(std::vector<double>(want.begin() + 2 * r * n, want.begin() + 2 * (r + 1) * n), {n, 2}));
    std::copy(row.data().begin(), row.data().end(), want.begin() + 2 * r * n);
  }
  // This pass reads what the row pass wrote. Element r of column c sits at offset 2·(r·n + c), so
  // a column is gathered, transformed and scattered back.
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double> col(2 * m);
    for (std::size_t r = 0; r < m; ++r) col[2 * r] = want[2 * (r * n + c)], col[2 * r + 1] = want[2 * (r * n + c) + 1];
    auto fc = fft::fft(Tensor<double>::from_vec(col, {m, 2}));
    for (std::size_t r = 0; r < m; ++r) want[2 * (r * n + c)] = fc.data()[2 * r], want[2 * (r * n + c) + 1] = fc.data()[2 * r + 1];
  }
  // Columns before rows would be equal mathematically but round differently, so this also fixes
  // the order of the passes.
  EXPECT_TRUE(bitwise_equal(f.data(), want));
  EXPECT_LT(max_abs_diff(fft::ifft2(f).data(), x3.data()), 1e-14);
  EXPECT_EQ(fft::fft2(Tensor<double>::zeros({0, 3, 2})).shape(), (Shape{0, 3, 2}));
  EXPECT_EQ(core_error_text([] { fft::fft2(Tensor<double>::zeros({2, 2})); }),
            "invalid argument: fft2 expects input shape [M, N, 2]");
  EXPECT_EQ(core_error_text([] { fft::ifft2(Tensor<double>::zeros({2, 2, 3})); }),
            "invalid argument: ifft2 expects input shape [M, N, 2]");
  EXPECT_EQ(core_error_text([] { fft::fft(Tensor<double>::zeros({4, 3})); }),
            "invalid argument: fft expects input shape [N, 2] (complex interleaved)");
  EXPECT_EQ(core_error_text([] { fft::ifft(vec<double>({1, 2})); }),
            "invalid argument: ifft expects input shape [N, 2] (complex interleaved)");
}

}  // namespace
