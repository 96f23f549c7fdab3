// The passes of the statistics library over a caller's values ask the host
// whether to stop (Ctrl-C) between blocks of values, stop with base::Cancelled
// when it says so, and give the same bits whether or not a host is asking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../counting_host.hpp"
#include "base/cancel.hpp"
#include "rovezi_rador/descriptive.hpp"
#include "rovezi_rador/hypothesis.hpp"
#include "rovezi_rador/internal/order.hpp"
#include "rovezi_rador/internal/radix.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/survival.hpp"
#include "rovezi_rador/var.hpp"

namespace {

namespace internal = rovezi_rador::internal;

using counting_host::asked;
using counting_host::Host;

// Three million values with a tail that no lane count divides: signed zeros
// among values near 1e6 whose spreads differ (1 and 1e-3), so that every lane
// of the sums and every scaled copy carries digits of its own.
const std::vector<double>& data() {
  static const std::vector<double> v = [] {
    std::mt19937_64 g(5);
    std::normal_distribution<double> normal(0.3, 1.0);
    std::vector<double> out(3 * (std::size_t{1} << 20) + 5);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = i % 11 == 0 ? (i % 2 ? -0.0 : 0.0) : 1e6 + normal(g) * (i % 3 == 0 ? 1e-3 : 1.0);
    return out;
  }();
  return v;
}

std::vector<double> bits_of(const internal::Spread& s) { return {s.centre.base, s.centre.offset, s.squares}; }

struct Pass {
  std::string name;
  std::function<std::vector<double>()> run;
};

std::vector<Pass> passes() {
  const std::span<const double> v = data();
  return {
      {"ordered sum", [v] { return std::vector<double>{internal::ordered_sum(v)}; }},
      {"squared deviations", [v] { return std::vector<double>{internal::squared_deviations(v, 1e6)}; }},
      {"pairwise sum", [v] { return std::vector<double>{internal::pairwise_sum(v)}; }},
      {"largest magnitude", [v] { return std::vector<double>{internal::largest_magnitude(v)}; }},
      {"NaN scan", [v] { return std::vector<double>{internal::has_nan(v) ? 1.0 : 0.0}; }},
      {"spread", [v] { return bits_of(internal::spread_of(v)); }},
      {"deviations from a centre", [v] {
         return std::vector<double>{internal::squared_deviations(v, internal::Centre{1e6, 0.25})};
       }},
      {"scaled copy", [v] { return internal::InUnit(v, 700).held; }},
      {"subnormal copy", [v] { return internal::InUnit(v, -1070).held; }},
      {"order statistics", [v] {
         const std::vector<std::size_t> at{0, 17, v.size() / 2, v.size() - 1};
         std::vector<double> out(at.size());
         internal::order_statistics(v, at, out);
         return out;
       }},
      {"describe", [v] {
         const auto s = rovezi_rador::descriptive::describe(v);
         return std::vector<double>{s.mean, s.std, s.skewness, s.kurtosis, s.min, s.q25, s.median, s.q75, s.max};
       }},
      {"t test", [v] {
         const auto r = rovezi_rador::hypothesis::t_test_two_sample(v, v.first(v.size() / 3));
         return std::vector<double>{r.statistic, r.p_value, *r.df};
       }},
      {"survival", [v] {
         std::vector<std::uint8_t> events(v.size());
         for (std::size_t i = 0; i < events.size(); ++i) events[i] = i % 3 != 0;
         const std::span<const std::uint8_t> e = events;
         const std::size_t h = v.size() / 2;
         const auto km = rovezi_rador::survival::kaplan_meier(v, e);
         const auto lr = rovezi_rador::survival::log_rank_test(v.first(h), e.first(h), v.subspan(h), e.subspan(h));
         return std::vector<double>{km.survival_prob[km.survival_prob.size() / 2], km.ci_lower.back(),
                                    static_cast<double>(km.times.size()), lr.statistic, lr.p_value};
       }},
      {"rank tests", [v] {
         const auto ks = rovezi_rador::hypothesis::ks_test_two_sample(v, v.last(v.size() / 2));
         const auto u = rovezi_rador::hypothesis::mann_whitney_u(v, v.last(v.size() / 2));
         return std::vector<double>{ks.statistic, ks.p_value, u.statistic, u.p_value};
       }},
  };
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(StatsCancel, PassesAskTheHostEveryBlockStopWhenToldAndKeepTheirBits) {
  // Blocks of the data, less the first (nothing is asked before it).
  const int blocks = static_cast<int>(data().size() / internal::kCancelBlock);
  for (const Pass& p : passes()) {
    SCOPED_TRACE(p.name);
    const std::vector<double> alone = p.run();
    {
      Host host(0);
      const std::vector<double> watched = p.run();
      EXPECT_GE(asked, blocks - 1);
      EXPECT_TRUE(same_bits(alone, watched));
    }
    Host host(2);
    EXPECT_THROW(p.run(), base::Cancelled);
  }
}

TEST(StatsCancel, VarFitOverATallDesignAsksTheHostStopsWhenToldAndKeepsItsBits) {
  // Three series of 100,000 values at order 12: 36 lagged columns, more than
  // one panel of the QR factorisation, so its blocked passes, the design's
  // centred and packed copies and the solves all run over every row.
  const std::span<const double> v = data();
  constexpr std::size_t kRows = 100000, kOrder = 12;
  std::vector<std::vector<double>> series;
  for (std::size_t j = 0; j < 3; ++j) series.emplace_back(v.begin() + j * kRows, v.begin() + (j + 1) * kRows);
  const auto fit = [&] {
    rovezi_rador::var::VarModel m(kOrder);
    m.fit(series);
    std::vector<double> out = m.coefs();
    out.insert(out.end(), m.intercepts().begin(), m.intercepts().end());
    return out;
  };
  const std::vector<double> alone = fit();
  {
    Host host(0);
    const std::vector<double> watched = fit();
    // At least one question per 8192 values of the lagged design.
    EXPECT_GE(asked, static_cast<int>(kRows * 3 * kOrder / 8192));
    EXPECT_TRUE(same_bits(alone, watched));
  }
  Host host(2);
  EXPECT_THROW(fit(), base::Cancelled);
}

TEST(StatsCancel, PassesGiveThePlainLoopsResults) {
  const std::vector<double>& v = data();
  double sum = -0.0, big = 0.0;
  for (double x : v) {
    sum += x;
    if (std::isfinite(x)) big = std::max(big, std::fabs(x));
  }
  EXPECT_EQ(internal::ordered_sum(v), sum);
  EXPECT_EQ(internal::largest_magnitude(v), big);
  std::vector<double> with_nan = v;
  with_nan.back() = std::nan("");
  EXPECT_FALSE(internal::has_nan(v));
  EXPECT_TRUE(internal::has_nan(with_nan));
  // The scaled copies equal ldexp value by value, subnormal results included.
  for (const int e : {700, -1070}) {
    const internal::InUnit u(v, e);
    ASSERT_EQ(u.values.size(), v.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < v.size(); ++i) differ += std::ldexp(v[i], -e) == u.values[i] ? 0 : 1;
    EXPECT_EQ(differ, 0u) << "e = " << e;
  }
}

// The order of runs sorted one by one and merged pairwise, each merge in one
// std::merge call.
std::vector<double> runs_merged(std::vector<double> v, std::size_t run) {
  const std::size_t n = v.size();
  double* p = v.data();
  for (std::size_t s = 0; s < n; s += run) std::sort(p + s, p + std::min(n, s + run));
  std::vector<double> other(n);
  for (std::size_t w = run; w < n; w *= 2) {
    p = v.data();
    for (std::size_t lo = 0; lo < n; lo += 2 * w) {
      const std::size_t mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n);
      std::merge(p + lo, p + mid, p + mid, p + hi, other.data() + lo);
    }
    v.swap(other);
  }
  return v;
}

TEST(StatsCancel, AMergeInPiecesEqualsTheWholeMerge) {
  // Past four runs of 2^22 values, with many ties and signed zeros, so that
  // pieces of a merge start inside runs of equal values.
  std::mt19937_64 g(9);
  std::vector<double> v(4 * (std::size_t{1} << 22) + 54321);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = i % 3 == 0 ? (g() % 2 ? -0.0 : 0.0) : static_cast<double>(g() % 1000) - 500.0;
  const std::vector<double> want = runs_merged(v, std::size_t{1} << 22);
  Host host(0);
  internal::sort_interruptible(v);
  EXPECT_GE(asked, 4 * 3);
  EXPECT_TRUE(same_bits(v, want));
}

TEST(StatsCancel, RadixSortAsksTheHostAndGroupsEqualKeys) {
  std::mt19937_64 g(2);
  std::vector<internal::TaggedKey> items(3 * (std::size_t{1} << 20));
  for (auto& it : items) it = {static_cast<double>(g() % 5000) * 0.5 - 100.0, static_cast<std::uint8_t>(g() % 4)};
  std::vector<internal::TaggedKey> want = items;
  {
    Host host(0);
    internal::radix_sort_by_key(items);
    EXPECT_GE(asked, 3);
  }
  // Equal keys keep their input order, so the sort equals a stable one.
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  ASSERT_EQ(items.size(), want.size());
  EXPECT_TRUE(std::equal(items.begin(), items.end(), want.begin(),
                         [](const auto& a, const auto& b) { return a.key == b.key && a.tag == b.tag; }));
  Host host(2);
  EXPECT_THROW(internal::radix_sort_by_key(items), base::Cancelled);
}

}  // namespace
