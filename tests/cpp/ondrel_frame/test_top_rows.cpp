#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ondrel_frame/dataframe/internal/top_rows.hpp"

namespace {

namespace kernel = ondrel_frame::dataframe::order::kernel;
using kernel::kSkipBlock;

// The block start the skip must stop at, row by row.
std::size_t reference_skip(const std::vector<double>& x, std::size_t q, double w, bool ascending) {
  for (; q + kSkipBlock <= x.size(); q += kSkipBlock) {
    for (std::size_t j = q; j < q + kSkipBlock; ++j) {
      const bool at_or_after = ascending ? x[j] >= w : x[j] <= w;
      if (!at_or_after) return q;
    }
  }
  return q;
}

// Values drawn from a few ties around w, with -0 beside 0, and a rare NaN or
// row before w: the vector forms stop at the same block as the reference
// for every start, length (partial last blocks included) and direction.
TEST(TopRowsSkip, VectorAndBaselineMatchReference) {
  std::mt19937_64 rng(11);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double pool[] = {0.0, -0.0, 1.0, 2.0, 3.0, 1e300};
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 200u, 1000u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> x(n);
      for (double& v : x) v = pool[rng() % 6];
      if (n > 0 && trial % 3 == 1) x[rng() % n] = nan;
      if (n > 0 && trial % 3 == 2) x[rng() % n] = -5.0 + 10.0 * static_cast<double>(trial % 2);
      for (const double w : {0.0, -0.0, 2.0, 3.0}) {
        for (const bool ascending : {true, false}) {
          for (const std::size_t q : {std::size_t{0}, std::size_t{7}, n / 2}) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " trial=" << trial << " w=" << w
                                              << " ascending=" << ascending << " q=" << q);
            const std::size_t want = reference_skip(x, q, w, ascending);
            EXPECT_EQ(kernel::skip_not_before_baseline(x.data(), q, n, w, ascending), want);
            if (kernel::have_avx2()) {
              EXPECT_EQ(kernel::skip_not_before_avx2(x.data(), q, n, w, ascending), want);
            }
          }
        }
      }
    }
  }
}

}  // namespace
