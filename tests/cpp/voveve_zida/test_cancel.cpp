// The long operations of the tensor core ask the host whether to stop (base
// check_cancel) as they run, stop with base::Cancelled when it says so, and
// give the same bits whether or not a host is asking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../counting_host.hpp"
#include "base/cancel.hpp"
#include "linalg_test_util.hpp"
#include "voveve_zida/fft/fft.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/decomp/cholesky.hpp"
#include "voveve_zida/linalg/decomp/eig.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace {

using namespace linalg_test;
namespace decomp = voveve_zida::linalg::decomp;

using counting_host::asked;
using counting_host::Host;

// The shapes are compared first so that one byte count is valid for both buffers.
bool same_bits(const Tensor<double>& a, const Tensor<double>& b) {
  return a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.numel() * sizeof(double)) == 0;
}

struct LongRun {
  std::string name;
  std::function<Tensor<double>()> run;
};

// A product of a matrix and its transpose has no negative eigenvalues, and adding n to the
// diagonal lifts them to about n or more. That keeps Cholesky pivots positive and the inverse well
// conditioned. The index i * n + i relies on row-major storage.
Tensor<double> spd(std::size_t n) {
  const Tensor<double> b = random_matrix<double>(n, n, 11);
  Tensor<double> a = voveve_zida::linalg::blas::matmul(b, b.transpose());
  for (std::size_t i = 0; i < n; ++i) a.raw_mut()[i * n + i] += static_cast<double>(n);
  return a;
}

// Each closure builds its input from fixed seeds inside the call, so separate runs see the same
// data and can be compared bit by bit. 100003 is prime while 3 * 5 * 7 * 1024 = 107520 has small
// factors, which suits the two FFT cases to their names.
std::vector<LongRun> long_runs() {
  return {
      {"blocked product", [] { return voveve_zida::linalg::blas::matmul(random_matrix<double>(300, 300, 1),
                                                                        random_matrix<double>(300, 300, 2)); }},
      {"thin product", [] { return voveve_zida::linalg::blas::matmul(random_matrix<double>(100000, 64, 3),
                                                                     random_matrix<double>(64, 4, 4)); }},
      {"LU inverse", [] { return voveve_zida::linalg::inv(spd(200)); }},
      {"Cholesky inverse", [] { return decomp::cholesky::CholeskyDecomposition<double>::decompose(spd(200)).inverse(); }},
      {"QR", [] { return decomp::qr::QrDecomposition<double>::decompose(random_matrix<double>(400, 150, 5)).r(); }},
      {"SVD", [] { return decomp::svd::SvdDecomposition<double>::decompose(random_matrix<double>(80, 60, 6)).s(); }},
      {"symmetric eig", [] { return decomp::eig::EigDecomposition<double>::decompose_symmetric(spd(80)).eigenvectors(); }},
      {"chirp-z FFT", [] { return voveve_zida::fft::fft(random_matrix<double>(100003, 2, 7)); }},
      {"mixed-radix FFT", [] { return voveve_zida::fft::fft(random_matrix<double>(3 * 5 * 7 * 1024, 2, 8)); }},
      // Longer than the library sorts in one call: split first.
      {"sort", [] { return random_vector<double>((std::size_t{1} << 24) + 1000, 9).sort(); }},
  };
}

TEST(Cancel, LongCoreOperationsAskTheHostStopWhenToldAndKeepTheirBits) {
  // Every operation runs three times: without a host for the reference bits, under a host that
  // lets it finish, and under one that stops it.
  for (const LongRun& r : long_runs()) {
    SCOPED_TRACE(r.name);
    const Tensor<double> alone = r.run();
    {
      // The inner block ends this host's lifetime before the next one is made.
      Host host(0);
      const Tensor<double> watched = r.run();
      // One question is not enough: the operation has to ask again while it works.
      EXPECT_GT(asked, 1);
      EXPECT_TRUE(same_bits(alone, watched));
    }
    Host host(2);
    EXPECT_THROW(r.run(), base::Cancelled);
  }
}

TEST(Cancel, ASplitSortEqualsTheSortOfTheWholeRun) {
  // Runs past the library's piece length with ties, signed zeros and a
  // sorted stretch: the split must still give the ascending order.
  std::mt19937_64 g(3);
  std::vector<double> v((std::size_t{1} << 24) + 12345);
  // Index 10 gives 0.0 and index 5 gives -0.0, index 7 gives 1.5, and the other indices get whole
  // numbers from -50000 to 49999, which repeat many times over this length.
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = i % 5 == 0 ? (i % 2 ? -0.0 : 0.0) : i % 7 == 0 ? 1.5 : static_cast<double>(g() % 100000) - 5e4;
  std::sort(v.begin(), v.begin() + 1000);
  std::vector<double> want = v;
  // The two zeros compare equal, so a stable sort leaves them in input order. The byte comparison
  // below therefore also requires the split sort to keep that order. want is copied after the
  // first 1000 values are sorted, so both sorts start from the same data.
  std::stable_sort(want.begin(), want.end());
  const Tensor<double> got = Tensor<double>::from_vec(std::move(v), {want.size()}).sort();
  // Stops the test on a size mismatch, before memcmp could read past the end of the shorter
  // buffer.
  ASSERT_EQ(got.numel(), want.size());
  EXPECT_EQ(std::memcmp(got.raw(), want.data(), want.size() * sizeof(double)), 0);
}

}  // namespace
