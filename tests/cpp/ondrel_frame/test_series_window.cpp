/*
 * Tests rolling statistics and variance over double columns against literal values and against
 * slow, direct calculations. The random test sends the same series and options through the library
 * function and through reference, then expect_same compares values, null masks and names. Equality
 * is mostly on bits, so the references must add in the same order as the kernels, from left to
 * right. A further test calls the internal kernels directly, in their base and any variants.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/internal/window_kernels.hpp"
#include "ondrel_frame/series/window.hpp"

using namespace ondrel_frame::series;
using ondrel_frame::FrameError;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Rolling = Series<double> (*)(const Series<double>&, const RollingOptions&);

// The window statistics computed the slow, obvious way: collect each row's
// non-null values into a list and fold it. The library's blocked kernels and
// monotonic queue must agree with this bit for bit.
Series<double> reference(const Series<double>& s, const RollingOptions& o, const std::string& stat) {
  const std::size_t n = s.data.size(), w = o.window_size, h = w / 2;
  std::vector<double> out(n, 0.0);
  Mask flags(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t start, end;
    // A centred window runs from i - h up to, but not including, i + (w - h), cut off at both ends
    // of the data. For w = 4 and i = 1 this gives rows 0 to 2.
    if (o.center) {
      start = i < h ? 0 : i - h;
      end = std::min(i + (w - h), n);
    } else {
      // Indices are unsigned, so the comparison comes before the subtraction; i + 1 - w would wrap
      // around for the first rows.
      start = i + 1 < w ? 0 : i + 1 - w;
      end = i + 1;
    }
    std::vector<double> vals;
    for (std::size_t j = start; j < end; ++j) {
      if (!s.is_null(j)) vals.push_back(s.data[j]);
    }
    // A row with too few values is flagged and keeps the 0.0 it was filled with, which expect_same
    // compares too.
    if (vals.size() < o.min_periods) {
      flags[i] = 1;
      continue;
    }
    const double k = static_cast<double>(vals.size());
    // Starting from -0.0 keeps the sign: a window holding only -0.0 sums to -0.0, whereas a start
    // of 0.0 would turn it into 0.0. An empty window also gives -0.0.
    double sum = -0.0;
    for (double v : vals) sum += v;
    if (stat == "sum") {
      out[i] = sum;
    } else if (stat == "mean") {
      out[i] = sum / k;
    } else if (stat == "std") {
      // The mean is completed first and the deviations are added in a second pass, then divided by
      // the full count. Another formula, such as one based on the sum of squares, would round
      // differently and fail the bit comparison.
      const double m = sum / k;
      double sq = -0.0;
      for (double v : vals) sq += (v - m) * (v - m);
      out[i] = std::sqrt(sq / k);
    } else {
      const bool is_max = stat == "max";
      // A NaN seed is replaced by the next value and later NaNs are skipped, so NaN remains only
      // if the window has nothing else. The strict comparisons keep the earlier of two equal
      // values, which decides between 0.0 and -0.0.
      double r = vals.empty() ? kNaN : vals[0];
      for (std::size_t j = 1; j < vals.size(); ++j) {
        const double v = vals[j];
        if (std::isnan(r)) r = v;
        else if (std::isnan(v)) continue;
        else if (is_max ? v > r : v < r) r = v;
      }
      out[i] = r;
    }
  }
  Series<double> r(s.name(), out);
  // A mask is attached only if at least one row was flagged, matching results that have no mask
  // when all rows are valid.
  for (auto f : flags) {
    if (f) {
      r.null_mask = flags;
      break;
    }
  }
  return r;
}

// Two NaNs count as equal whatever their bits, while 0.0 and -0.0 do not. A size mismatch leaves
// the function before the loop can read out of range, and the first differing row ends the
// comparison to keep the output short.
void expect_same(const Series<double>& got, const Series<double>& want, const std::string& what) {
  ASSERT_EQ(got.data.size(), want.data.size()) << what;
  EXPECT_EQ(got.name(), want.name()) << what;
  EXPECT_EQ(got.null_mask, want.null_mask) << what;
  for (std::size_t i = 0; i < got.data.size(); ++i) {
    const double a = got.data[i], b = want.data[i];
    const bool same = (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    if (!same) {
      ADD_FAILURE() << what << " row " << i << ": " << a << " vs " << b;
      return;
    }
  }
}

// The names are also the strings that reference branches on; an unknown name would be treated as
// "min" there.
const std::vector<std::pair<std::string, Rolling>> kStats = {
    {"sum", rolling_sum}, {"mean", rolling_mean}, {"std", rolling_std}, {"min", rolling_min}, {"max", rolling_max},
};

}  // namespace

TEST(Rolling, ZeroWindowIsRejectedBeforeAnyWork) {
  // The empty series shows that a zero window is refused even when there are no rows to work on.
  const Series<double> empty("e", {});
  for (const auto& [name, f] : kStats) {
    try {
      (void)f(empty, RollingOptions{0, 1, false});
      ADD_FAILURE() << name;
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), FrameError::Kind::InvalidArgument);
      EXPECT_EQ(std::string(e.what()), "invalid argument: window_size must be > 0");
    }
    const auto r = f(empty, RollingOptions{3, 3, false});
    EXPECT_EQ(r.len(), 0u);
    EXPECT_FALSE(r.null_mask.has_value());
  }
}

TEST(Rolling, TrailingWindowOfThree) {
  // Expected values as pandas computes them (std with ddof=0).
  const Series<double> s("x", {1, 2, 3, 4, 5});
  const RollingOptions full{3, 3, false};
  const auto sum = rolling_sum(s, full);
  EXPECT_EQ(sum.name(), "x");
  // Rows 0 and 1 see fewer than three values, so they hold 0 and are flagged. Row 2 is 1 + 2 + 3 =
  // 6.
  EXPECT_EQ(sum.data, (std::vector<double>{0, 0, 6, 9, 12}));
  EXPECT_EQ(sum.null_mask, (Mask{1, 1, 0, 0, 0}));
  EXPECT_EQ(rolling_mean(s, full).data, (std::vector<double>{0, 0, 2, 3, 4}));
  const auto sd = rolling_std(s, full);
  for (int i = 2; i < 5; ++i) EXPECT_DOUBLE_EQ(sd.data[i], std::sqrt(2.0 / 3.0));
  EXPECT_EQ(rolling_min(s, full).data, (std::vector<double>{0, 0, 1, 2, 3}));
  EXPECT_EQ(rolling_max(s, full).data, (std::vector<double>{0, 0, 3, 4, 5}));

  // With a minimum of one value the short windows at the start count too: 1, then 1 + 2 = 3, and
  // no row is flagged.
  const auto partial = rolling_sum(s, RollingOptions{3, 1, false});
  EXPECT_EQ(partial.data, (std::vector<double>{1, 3, 6, 9, 12}));
  EXPECT_FALSE(partial.null_mask.has_value());
}

TEST(Rolling, CentredWindowPlacement) {
  const Series<double> s("x", {1, 10, 100, 1000, 10000});
  // Window 4, h = 2: row 0 covers rows 0-1, row 4 covers rows 2-4.
  const auto r = rolling_sum(s, RollingOptions{4, 1, true});
  EXPECT_EQ(r.data, (std::vector<double>{11, 111, 1111, 11110, 11100}));
  // Window 3 gives h = 1, one row on each side: row 0 covers rows 0-1 and row 4 covers rows 3-4.
  const auto odd = rolling_sum(s, RollingOptions{3, 1, true});
  EXPECT_EQ(odd.data, (std::vector<double>{11, 111, 1110, 11100, 11000}));
}

TEST(Rolling, NullsAreSkippedNotCounted) {
  const auto s = Series<double>::with_nulls("x", {1, 2, 3, 4, 5}, Mask{0, 0, 1, 0, 0});
  const auto full = rolling_sum(s, RollingOptions{2, 2, false});
  // Two values are required in a window of two, so the null in row 2 invalidates row 3 as well as
  // itself.
  EXPECT_EQ(full.null_mask, (Mask{1, 0, 1, 1, 0}));
  EXPECT_EQ(full.data, (std::vector<double>{0, 3, 0, 0, 9}));
  const auto mean = rolling_mean(s, RollingOptions{3, 1, false});
  // The divisor is the number of values present: row 2 is (1 + 2) / 2 = 1.5 and row 3 is (2 + 4) /
  // 2 = 3.
  EXPECT_EQ(mean.data, (std::vector<double>{1, 1.5, 1.5, 3, 4.5}));
}

TEST(Rolling, EmptyWindowsWithZeroMinPeriods) {
  const auto s = Series<double>::with_nulls("x", {7, 8}, Mask{1, 0});
  // With a minimum of zero, even the window that holds only the null row gives a result that is
  // not flagged.
  const RollingOptions o{1, 0, false};
  const auto sum = rolling_sum(s, o);
  // The equality check below also passes for 0.0, so the sign is tested separately.
  EXPECT_TRUE(std::signbit(sum.data[0]));
  EXPECT_EQ(sum.data[0], 0.0);
  EXPECT_TRUE(std::isnan(rolling_mean(s, o).data[0]));
  EXPECT_TRUE(std::isnan(rolling_std(s, o).data[0]));
  // A window without values has no extreme: NaN rather than a failure.
  EXPECT_TRUE(std::isnan(rolling_min(s, o).data[0]));
  EXPECT_TRUE(std::isnan(rolling_max(s, o).data[0]));
  EXPECT_EQ(rolling_max(s, o).data[1], 8);
  EXPECT_FALSE(rolling_max(s, o).null_mask.has_value());
}

TEST(Rolling, ExtremesPassOverNaN) {
  const Series<double> s("x", {kNaN, 1, kNaN, kNaN, -3});
  const RollingOptions o{2, 1, false};
  const auto mx = rolling_max(s, o);
  EXPECT_TRUE(std::isnan(mx.data[0]));
  EXPECT_EQ(mx.data[1], 1);
  // The window is 1 and NaN, so the 1 wins; in the next row both values are NaN and the result is
  // NaN.
  EXPECT_EQ(mx.data[2], 1);
  EXPECT_TRUE(std::isnan(mx.data[3]));
  EXPECT_EQ(mx.data[4], -3);
}

TEST(Rolling, AgreesBitForBitWithThePerRowDefinition) {
  // Irregular values (wide magnitudes so that the order of additions shows),
  // NaN, infinities, signed zeros and nulls, across window sizes that cover
  // the blocked kernels' full blocks, remainders and edge rows.
  std::uint64_t state = 88172645463325252ull;
  // Xorshift with a fixed nonzero seed, so the data are the same on each run.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const bool with_nulls : {false, true}) {
    const std::size_t n = 300;
    std::vector<double> data(n);
    Mask mask(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = next();
      const double mag = std::ldexp(1.0, static_cast<int>(r % 80) - 40);
      // The top 53 bits divided by 2^53 give a fraction from 0 up to 1. Shifting it by 0.5 gives
      // both signs, and mag scales it by a power of two from -40 to 39.
      data[i] = (static_cast<double>(r >> 11) / 9007199254740992.0 - 0.5) * mag;
      if (r % 97 == 0) data[i] = kNaN;
      if (r % 89 == 0) data[i] = -0.0;
      if (r % 193 == 0) data[i] = std::numeric_limits<double>::infinity();
      if (with_nulls && r % 7 == 0) mask[i] = 1;
    }
    const Series<double> s = with_nulls ? Series<double>::with_nulls("v", data, mask) : Series<double>("v", data);
    // The data have 300 rows, so the last sizes cover a window one row short, an exact fit and
    // windows larger than the column.
    for (const std::size_t w : {1u, 2u, 3u, 5u, 16u, 17u, 33u, 100u, 299u, 300u, 301u, 1000u}) {
      for (const bool center : {false, true}) {
        // A minimum of w + 1 can never be reached, so each row must come out flagged.
        for (const std::uint64_t mp : {std::uint64_t{1}, std::uint64_t{w}, std::uint64_t{w + 1}}) {
          const RollingOptions o{w, mp, center};
          for (const auto& [name, f] : kStats) {
            expect_same(f(s, o), reference(s, o, name),
                        name + " w=" + std::to_string(w) + " center=" + std::to_string(center) +
                            " min_periods=" + std::to_string(mp) + " nulls=" + std::to_string(with_nulls));
          }
        }
      }
    }
  }
}

TEST(Rolling, InstructionSetVariantsAgreeBitForBit) {
  namespace wd = ondrel_frame::series::window_detail;
  std::vector<double> x(500);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i) * 0.7) * std::ldexp(1.0, static_cast<int>(i % 40) - 20);
  // Window sizes on both sides of the shared-load kernel's minimum (20) and
  // row counts that leave partial blocks.
  for (const std::size_t w : {1u, 7u, 19u, 20u, 21u, 100u}) {
    // Row w - 1 is the first with a complete window. Earlier rows are not part of the request and
    // are not compared.
    const std::size_t first = w - 1, last = x.size();
    std::vector<double> base(x.size()), any(x.size()), dbase(x.size()), dany(x.size());
    wd::sums_full_base(x.data(), 0, first, last, w, base.data());
    wd::sums_full_any(x.data(), 0, first, last, w, any.data());
    wd::std_full_base(x.data(), 0, first, last, w, dbase.data());
    wd::std_full_any(x.data(), 0, first, last, w, dany.data());
    for (std::size_t i = first; i < last; ++i) {
      double want = -0.0, dev = -0.0;
      for (std::size_t j = i + 1 - w; j <= i; ++j) want += x[j];
      const double mean = want / static_cast<double>(w);
      for (std::size_t j = i + 1 - w; j <= i; ++j) dev += (x[j] - mean) * (x[j] - mean);
      const double sd = std::sqrt(dev / static_cast<double>(w));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(base[i]), std::bit_cast<std::uint64_t>(want)) << w << " " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(any[i]), std::bit_cast<std::uint64_t>(want)) << w << " " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(dbase[i]), std::bit_cast<std::uint64_t>(sd)) << w << " " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(dany[i]), std::bit_cast<std::uint64_t>(sd)) << w << " " << i;
    }
  }
  // The scaling works in place, so each variant gets its own copy of the input. Each element must
  // become the square root of itself divided by 3.
  std::vector<double> v{4.0, 2.0, 0.0, 1e300, 3.0}, u = v;
  wd::scale_sqrt_base(v.data(), v.size(), 3.0);
  wd::scale_sqrt_any(u.data(), u.size(), 3.0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double want = std::sqrt(std::vector<double>{4.0, 2.0, 0.0, 1e300, 3.0}[i] / 3.0);
    EXPECT_EQ(v[i], want);
    EXPECT_EQ(u[i], want);
  }
}

TEST(Variance, PopulationVarianceOfNonNullValues) {
  // The mean is 2.5 and the squared deviations add up to 5, so dividing by the count of 4 gives
  // 1.25. The null 100 further down must change neither the mean nor the count.
  EXPECT_EQ(var(Series<double>("x", {1, 2, 3, 4})), 1.25);
  // With no values to count, whether the column is empty or all null, the result is NaN; a single
  // value gives 0.
  EXPECT_TRUE(std::isnan(var(Series<double>("x", {}))));
  EXPECT_TRUE(std::isnan(var(Series<double>::with_nulls("x", {1, 2}, Mask{1, 1}))));
  EXPECT_EQ(var(Series<double>::with_nulls("x", {1, 100, 2, 3, 4}, Mask{0, 1, 0, 0, 0})), 1.25);
  EXPECT_EQ(var(Series<double>("x", {5})), 0.0);
}
