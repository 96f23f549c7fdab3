// The forecasting models' internals that Python cannot see: the VAR module's
// own solver, ln Gamma, incomplete beta and F tail, and the changepoints and
// scaling a trend-and-seasonality fit stores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/garch.hpp"
#include "rovezi_rador/prophet.hpp"
#include "rovezi_rador/var.hpp"

namespace {

using rovezi_rador::StatsError;
namespace var = rovezi_rador::var;
namespace prophet = rovezi_rador::prophet;

std::string failure(auto&& f) {
  try {
    f();
  } catch (const StatsError& e) {
    return e.what();
  }
  return "";
}

TEST(VarSpecial, LnGammaMatchesTheLibraryAndHandlesPoles) {
  // The tolerance is absolute for small results and relative for those above 1 in size.
  // std::lgamma returns the log of the absolute value, so the negative arguments, where gamma
  // itself is negative, still have a real answer.
  for (double x : {0.25, 0.5, 1.0, 2.0, 3.7, 10.0, 171.5, -0.5, -2.3})
    EXPECT_NEAR(var::ln_gamma(x), std::lgamma(x), 1e-12 * std::max(1.0, std::fabs(std::lgamma(x)))) << x;
  EXPECT_NEAR(var::ln_gamma(1.0), 0.0, 1e-14);
  EXPECT_NEAR(var::ln_gamma(2.0), 0.0, 1e-14);
  EXPECT_EQ(var::ln_gamma(0.0), std::numeric_limits<double>::infinity());
}

TEST(VarSpecial, IncompleteBetaAndFTail) {
  EXPECT_EQ(var::regularized_incomplete_beta(0.0, 2, 3), 0.0);
  // Arguments below the interval are clamped to the value at 0 and raise no error.
  EXPECT_EQ(var::regularized_incomplete_beta(-1.0, 2, 3), 0.0);
  EXPECT_EQ(var::regularized_incomplete_beta(1.0, 2, 3), 1.0);
  // Closed forms: I_x(a, 1) = x^a and I_x(1, b) = 1 - (1 - x)^b, on both sides of the swap.
  for (double x : {0.1, 0.5, 0.9}) {
    EXPECT_NEAR(var::regularized_incomplete_beta(x, 2.5, 1.0), std::pow(x, 2.5), 1e-13) << x;
    EXPECT_NEAR(var::regularized_incomplete_beta(x, 1.0, 3.0), 1.0 - std::pow(1.0 - x, 3.0), 1e-13) << x;
  }
  // An F variable is never negative, so the whole distribution lies above 0 or any negative point.
  // At infinity the tail must be exactly 0 and not a NaN from inf / inf.
  EXPECT_EQ(var::f_distribution_sf(3, 10, 0.0), 1.0);
  EXPECT_EQ(var::f_distribution_sf(3, 10, -2.0), 1.0);
  EXPECT_EQ(var::f_distribution_sf(3, 10, std::numeric_limits<double>::infinity()), 0.0);
  // F(2, d2) has the closed tail (1 + 2x/d2)^(-d2/2).
  for (double x : {0.3, 1.0, 4.0}) EXPECT_NEAR(var::f_distribution_sf(2, 8, x), std::pow(1.0 + x / 4.0, -4.0), 1e-13);
}

TEST(Prophet, PlacesChangepointsOverTheFirstEightyPercent) {
  prophet::Prophet two(prophet::Settings{});
  // Two points leave room for a single changepoint, halfway along the first 80% of the time scaled
  // to 0..1: 1/2 * 0.8 = 0.4.
  two.fit(std::vector<double>{0.0, 1.0}, std::vector<double>{1.0, 3.0});
  ASSERT_EQ(two.params().changepoints.size(), 1u);
  EXPECT_DOUBLE_EQ(two.params().changepoints[0], 0.4);

  std::vector<double> t(30), y(30);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i), y[i] = std::sin(0.3 * t[i]);
  prophet::Prophet many(prophet::Settings{});
  many.fit(t, y);
  const auto& p = many.params();
  ASSERT_EQ(p.changepoints.size(), 25u);
  // The changepoints split the first 80% into 26 equal steps, leaving out both ends: the first is
  // at about 0.031, the last at 25/26 * 0.8, about 0.769. Dividing by 26.0 keeps this out of
  // integer arithmetic.
  for (std::size_t l = 1; l <= 25; ++l) EXPECT_DOUBLE_EQ(p.changepoints[l - 1], (l / 26.0) * 0.8);
  EXPECT_EQ(p.deltas.size(), 25u);
  // One coefficient for each seasonal term: 20 yearly and 6 weekly ones.
  EXPECT_EQ(p.seasonal_coefs.size(), 26u);
  EXPECT_EQ(p.n_yearly_terms, 20u);
  EXPECT_EQ(p.n_weekly_terms, 6u);
}

TEST(Prophet, ConstantSeriesGivesZeroCoefficients) {
  prophet::Prophet m(prophet::Settings{});
  // The values have no spread, so the scale falls back to 1e-15 and dividing by it stays finite.
  // The scaled series is all zeros, and so each fitted coefficient must be exactly 0.
  m.fit(std::vector<double>{0, 1, 2, 3}, std::vector<double>{5, 5, 5, 5});
  EXPECT_EQ(m.params().y_scale, 1e-15);
  EXPECT_EQ(m.params().k, 0.0);
  EXPECT_EQ(m.params().m, 0.0);
  for (double d : m.params().deltas) EXPECT_EQ(d, 0.0);
  for (double c : m.params().seasonal_coefs) EXPECT_EQ(c, 0.0);
}

TEST(Garch, GridStartSearchesFromTheBestPairAndStaysAdmissible) {
  std::vector<double> r(40);
  // A fixed series instead of random draws: a sine whose amplitude cycles through 1, 1.5 and 2, so
  // the variance changes over time.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::sin(1.7 * static_cast<double>(i)) * (1.0 + 0.5 * (i % 3));
  // p counts the beta terms and q the alpha terms. The last two pairs leave one of the lists
  // empty, which the fit must also handle.
  for (auto [p, q] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 2}, {2, 1}, {0, 1}, {1, 0}}) {
    rovezi_rador::garch::Garch g(p, q);
    g.fit(r);
    EXPECT_TRUE(g.fitted());
    EXPECT_EQ(g.alpha().size(), q);
    EXPECT_EQ(g.beta().size(), p);
    // Sums all alpha and beta terms. Below 1, the long-run variance omega / (1 - persistence) is
    // finite and, with omega above 0, positive; the bound of 0.999 keeps the fit a little inside
    // that limit.
    double persistence = 0.0;
    for (double a : g.alpha()) {
      EXPECT_GE(a, 0.0);
      persistence += a;
    }
    for (double b : g.beta()) {
      EXPECT_GE(b, 0.0);
      persistence += b;
    }
    EXPECT_LT(persistence, 0.999);
    EXPECT_GT(g.omega(), 0.0);
  }
}

}  // namespace
