// The parts of the time-series library that Python cannot reach: differencing,
// the dense solver, exogenous regressors of the seasonal model and the feature
// members outside the default list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/timeseries/arima.hpp"
#include "rovezi_rador/timeseries/basics.hpp"
#include "rovezi_rador/ts_features.hpp"

namespace {

namespace ts = rovezi_rador::timeseries;
namespace tf = rovezi_rador::ts_features;
using rovezi_rador::StatsError;
using Vec = std::vector<double>;

// Runs f and returns the kind of the StatsError it throws. If nothing is thrown, the failure is
// recorded first and the returned kind is a mere filler, so the test fails even where the filler
// happens to equal the expected kind. FAIL() would not compile here, because it returns without a
// value.
StatsError::Kind kind_of(auto&& f) {
  try {
    f();
  } catch (const StatsError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no StatsError";
  return StatsError::Kind::CoreError;
}

TEST(Difference, PassesShortenTheSeries) {
  const Vec squares{1, 4, 9, 16};
  EXPECT_EQ(ts::difference(squares, 0), squares);
  // Each pass replaces the series by its neighbour differences and drops one element: 1 4 9 16
  // becomes 3 5 7, then 2 2. More passes than elements end in an empty series, not an error.
  EXPECT_EQ(ts::difference(squares, 1), (Vec{3, 5, 7}));
  EXPECT_EQ(ts::difference(squares, 2), (Vec{2, 2}));
  EXPECT_TRUE(ts::difference(squares, 5).empty());
  EXPECT_TRUE(ts::difference(Vec{7}, 1).empty());
}

TEST(SeasonalDifference, PeriodStepsAndEdgeCases) {
  const Vec x{1, 2, 3, 4, 5};
  // With period 2 each element loses the one two places before it: 3-1, 4-2, 5-3. The second pass
  // works on that result and leaves 2-2 = 0.
  EXPECT_EQ(ts::seasonal_difference(x, 2, 1), (Vec{2, 2, 2}));
  EXPECT_EQ(ts::seasonal_difference(x, 2, 2), (Vec{0}));
  // A period as long as the series leaves no pair to subtract.
  EXPECT_TRUE(ts::seasonal_difference(x, 5, 1).empty());
  // Period 0 subtracts each element from itself, so the length stays 5.
  EXPECT_EQ(ts::seasonal_difference(x, 0, 1), Vec(5, 0.0));
  EXPECT_EQ(ts::seasonal_difference(x, 3, 0), x);
}

TEST(SolveLinearSystem, PivotsAndDetectsSingularity) {
  // The first pivot is 0, so the solver has to swap rows before it can divide.
  EXPECT_EQ(ts::solve_linear_system(Vec{0, 1, 1, 0}, Vec{2, 3}, 2), (Vec{3, 2}));
  // The second row is twice the first, so elimination leaves a pivot of exactly 0.
  EXPECT_EQ(kind_of([] { ts::solve_linear_system(Vec{1, 2, 2, 4}, Vec{1, 1}, 2); }), StatsError::Kind::SingularMatrix);
  EXPECT_TRUE(ts::solve_linear_system(Vec{}, Vec{}, 0).empty());
  const Vec a{4, 1, 2, 1, 5, 1, 2, 1, 6};
  // The right-hand side holds the row sums 7, 7 and 9, so the solution is all ones.
  const Vec x = ts::solve_linear_system(a, Vec{7, 7, 9}, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], 1.0, 1e-14);
}

TEST(YuleWalker, StopsOnceTheVarianceVanishes) {
  // r_1 = 1 leaves no innovation variance: later orders stay 0.
  EXPECT_EQ(ts::yule_walker(Vec{1, 1, 0.5, 0.2}, 3), (Vec{1, 0, 0}));
  // The second order adds (0.25 - 0.5 * 0.5) / 0.75 = 0 and so leaves the first coefficient at
  // 0.5.
  const Vec a = ts::yule_walker(Vec{1, 0.5, 0.25}, 2);  // an AR(1) with coefficient 0.5
  EXPECT_DOUBLE_EQ(a[0], 0.5);
  EXPECT_DOUBLE_EQ(a[1], 0.0);
}

TEST(SarimaxExog, RegressesTheColumnsOutFirst) {
  Vec x(30), y(30);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(0.7 * static_cast<double>(i)) + 2.0;
    // y is an exact multiple of x, so the regression must find 2 and leave residuals of 0 for the
    // model.
    y[i] = 2.0 * x[i];
  }
  ts::Sarimax m(1, 0, 0, 0, 0, 0, 1);
  m.fit(y, ts::ExogColumns{x});
  ASSERT_EQ(m.exog_coeffs().size(), 1u);
  EXPECT_NEAR(m.exog_coeffs()[0], 2.0, 1e-14);
  // The adjusted series is 0, so the forecast is the future exogenous part.
  const Vec f = m.forecast(3, ts::ExogColumns{Vec{1, 2, 3, 4}});
  // Expected values are 2, 4 and 6. The column holds four values for three steps, and the surplus
  // one is ignored.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i], 2.0 * (i + 1), 1e-12);
  // Without future columns the regression part is left out, and only the forecast of the zero
  // residual series remains.
  const Vec without = m.forecast(3);
  for (double v : without) EXPECT_NEAR(v, 0.0, 1e-12);
}

TEST(SarimaxExog, LengthAndSingularityFailuresLeaveTheModel) {
  ts::Sarimax m(1, 0, 0, 0, 0, 0, 1);
  const Vec y{1, 3, 2, 5, 4, 6, 5, 8};
  m.fit(y);
  // Reference forecast of the good fit. The refused fits below must not disturb it, which is why
  // it is compared exactly afterwards.
  const Vec before = m.forecast(4);
  EXPECT_EQ(kind_of([&] { m.fit(y, ts::ExogColumns{Vec(7, 1.0)}); }), StatsError::Kind::LengthMismatch);
  // The second column is twice the first, so the regression has no unique solution.
  EXPECT_EQ(kind_of([&] { m.fit(y, ts::ExogColumns{Vec(8, 1.0), Vec(8, 2.0)}); }), StatsError::Kind::SingularMatrix);
  EXPECT_EQ(m.forecast(4), before);
  EXPECT_TRUE(m.exog_coeffs().empty());

  m.fit(y, ts::ExogColumns{Vec{1, 0, 1, 0, 1, 0, 1, 1}});
  EXPECT_EQ(kind_of([&] { m.forecast(3, ts::ExogColumns{Vec{1, 2}}); }), StatsError::Kind::LengthMismatch);
  // One future column per coefficient.
  EXPECT_EQ(kind_of([&] { m.forecast(1, ts::ExogColumns{}); }), StatsError::Kind::LengthMismatch);
  // A surplus column is accepted; the call above is refused because it has fewer columns than
  // coefficients.
  EXPECT_EQ(m.forecast(2, ts::ExogColumns{Vec{1, 1}, Vec{9, 9}}).size(), 2u);
}

TEST(TsFeature, Names) {
  using Tag = tf::TsFeature::Tag;
  EXPECT_EQ(tf::TsFeature::quantile(0.25).name(), "quantile_0.25");
  EXPECT_EQ(tf::TsFeature::quantile(1.0).name(), "quantile_1");
  EXPECT_EQ(tf::TsFeature::autocorrelation_lag(3).name(), "autocorrelation_lag_3");
  EXPECT_EQ(tf::TsFeature(Tag::LongestStrikeAboveMean).name(), "longest_strike_above_mean");
  EXPECT_EQ(tf::TsFeature(Tag::CountBelowMean).name(), "count_below_mean");
}

TEST(TsFeature, MembersOutsideTheDefaultList) {
  using Tag = tf::TsFeature::Tag;
  const Vec w{1, 5, 6, 2, 7, 8, 9, 0};  // mean 4.75
  // Above 4.75 lie 5, 6, 7, 8 and 9, below it 1, 2 and 0. The 2 splits the larger values into runs
  // of two and three, so the longest strike is 3.
  EXPECT_EQ(tf::TsFeature(Tag::CountAboveMean).compute(w), 5.0);
  EXPECT_EQ(tf::TsFeature(Tag::CountBelowMean).compute(w), 3.0);
  EXPECT_EQ(tf::TsFeature(Tag::LongestStrikeAboveMean).compute(w), 3.0);
  // Eight values have no middle one, so the median lies halfway between 5 and 6.
  EXPECT_DOUBLE_EQ(tf::TsFeature::quantile(0.5).compute(w), 5.5);
  // Lag 0 yields 0, not the usual 1; so do a lag as long as the window and a constant series,
  // whose variance is 0.
  EXPECT_EQ(tf::TsFeature::autocorrelation_lag(0).compute(w), 0.0);
  EXPECT_EQ(tf::TsFeature::autocorrelation_lag(8).compute(w), 0.0);
  EXPECT_EQ(tf::TsFeature::autocorrelation_lag(1).compute(Vec{3, 3, 3}), 0.0);
  // [1, 2, 3, 4]: deviations -1.5 -0.5 0.5 1.5, c0 = 5, lag-1 sum 0.75 - 0.25 + 0.75.
  EXPECT_DOUBLE_EQ(tf::TsFeature::autocorrelation_lag(1).compute(Vec{1, 2, 3, 4}), 1.25 / 5.0);
}

// The default rows are computed many windows at a time and their medians from
// a sliding sorted window; each value must equal the one-window formula.
void expect_rows_equal_members(const Vec& x) {
  for (std::size_t w : {1u, 2u, 5u, 9u, 40u}) {
    if (w > x.size()) continue;
    const tf::FeatureTable t = tf::extract_default_features(x, w);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(t.n_rows, x.size() - w + 1);
    for (std::size_t i = 0; i < t.n_rows; ++i) {
      const std::span<const double> window(x.data() + i, w);
      for (std::size_t f = 0; f < 13; ++f) {
        const double want = tf::kDefaultFeatures[f].compute(window);
        const double got = t.row(i)[f];
        // Plain == takes 0.0 and -0.0 as equal and NaN as unequal to itself, so the sign bit is
        // compared as well and a pair of NaNs counts as a match.
        EXPECT_TRUE((got == want && std::signbit(got) == std::signbit(want)) || (std::isnan(got) && std::isnan(want)))
            << tf::kDefaultFeatures[f].name() << " window " << i << " size " << w;
      }
    }
  }
}

TEST(TsFeature, DefaultRowsEqualTheMembersOneByOne) {
  Vec x(300);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = std::cos(1.3 * static_cast<double>(i)) * 4.0 + 0.1 * static_cast<double>(i % 17);
  }
  expect_rows_equal_members(x);
  // Repeated values, and zeros of both signs whose order decides the median's sign.
  Vec zeros(60);
  // The pattern by i % 3 is -0.0, 0.0, then -1, or 1 where i is also a multiple of 7, as at 14.
  for (std::size_t i = 0; i < zeros.size(); ++i) zeros[i] = i % 3 == 0 ? -0.0 : i % 3 == 1 ? 0.0 : (i % 7 == 0 ? 1.0 : -1.0);
  expect_rows_equal_members(zeros);
  // One NaN lies inside some windows and outside others. With size 5 it affects starts 13 to 17,
  // and the sliding window must give ordinary values again from start 18.
  x[17] = std::numeric_limits<double>::quiet_NaN();
  expect_rows_equal_members(x);
}

}  // namespace
