#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "base/sort.hpp"

namespace {

// The order by definition: non-NaN keys stably by value (-0 equal to 0), then
// the NaN positions in order.
std::vector<std::size_t> reference_order(const std::vector<double>& keys, bool ascending) {
  std::vector<std::size_t> order, nans;
  for (std::size_t i = 0; i < keys.size(); ++i) (std::isnan(keys[i]) ? nans : order).push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ascending ? keys[a] < keys[b] : keys[a] > keys[b];
  });
  order.insert(order.end(), nans.begin(), nans.end());
  return order;
}

// Few distinct values so that ties are common; signed zeros, infinities and
// NaNs of both signs among them.
std::vector<double> keys_with_ties(std::size_t n, unsigned seed) {
  const double pool[] = {3.5, -1.0, 0.0, -0.0, 2.0, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                         -std::numeric_limits<double>::quiet_NaN(), 1e-300, -7.25};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::vector<double> keys(n);
  for (double& k : keys) k = pool[pick(rng)];
  return keys;
}

}  // namespace

// Short inputs take the comparison sort, long ones the radix sort: both must
// give the one stable order.
TEST(StableOrder, MatchesTheStableOrderWithNaNLast) {
  for (std::size_t n : {0u, 1u, 7u, 1023u, 1024u, 5000u}) {
    const std::vector<double> keys = keys_with_ties(n, static_cast<unsigned>(n));
    for (bool ascending : {true, false}) {
      EXPECT_EQ(base::sort::stable_order(keys, ascending), reference_order(keys, ascending))
          << "n=" << n << " ascending=" << ascending;
    }
  }
}

TEST(OrderedBits, UnsignedOrderIsNumericOrder) {
  const std::vector<double> ascending = {-std::numeric_limits<double>::infinity(), -1e300, -1.0, -5e-324, 0.0,
                                         5e-324, 1.0, 1e300, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(base::sort::ordered_bits(ascending[i - 1]), base::sort::ordered_bits(ascending[i])) << ascending[i];
  EXPECT_EQ(base::sort::ordered_bits(-0.0), base::sort::ordered_bits(0.0));
}

namespace {

int sort_questions = 0;
int stop_on_question = 0;
bool counting_host() noexcept { return ++sort_questions == stop_on_question; }

// The radix and merge sorts ask the host between passes and blocks, stop when
// it says so, and order the same with or without a host.
TEST(SortCancel, LongSortsAskTheHostAndKeepTheirOrder) {
  const std::vector<double> keys = keys_with_ties(std::size_t{1} << 18, 5);
  const auto alone = base::sort::stable_order(keys, true);
  std::vector<std::size_t> merged(keys.size());
  std::iota(merged.begin(), merged.end(), std::size_t{0});
  auto less = [&](std::size_t a, std::size_t b) { return base::sort::ordered_bits(keys[a]) < base::sort::ordered_bits(keys[b]); };
  std::vector<std::size_t> merged_alone = merged;
  base::sort::stable_merge_sort(merged_alone, less);

  base::set_cancel_hook(&counting_host);
  sort_questions = 0;
  stop_on_question = 0;
  EXPECT_EQ(base::sort::stable_order(keys, true), alone);
  EXPECT_GT(sort_questions, 1);
  sort_questions = 0;
  std::vector<std::size_t> merged_watched = merged;
  base::sort::stable_merge_sort(merged_watched, less);
  EXPECT_EQ(merged_watched, merged_alone);
  EXPECT_GT(sort_questions, 1);

  sort_questions = 0;
  stop_on_question = 2;
  EXPECT_THROW(base::sort::stable_order(keys, true), base::Cancelled);
  sort_questions = 0;
  EXPECT_THROW(base::sort::stable_merge_sort(merged, less), base::Cancelled);
  base::set_cancel_hook(nullptr);
}

}  // namespace
