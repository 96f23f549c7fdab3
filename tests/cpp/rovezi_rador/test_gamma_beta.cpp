#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace {

namespace sp = rovezi_rador::gamma_beta;
using rovezi_rador::StatsError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LnGamma, OneAndTwoAreZero) {
  EXPECT_NEAR(sp::ln_gamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(sp::ln_gamma(2.0), 0.0, 1e-15);
  EXPECT_NEAR(sp::ln_gamma(10.0), std::lgamma(10.0), 1e-12);
}

TEST(LnBeta, SmallArguments) {
  EXPECT_NEAR(sp::ln_beta(1.0, 1.0), 0.0, 1e-14);
  EXPECT_NEAR(sp::ln_beta(2.0, 3.0), std::log(1.0 / 12.0), 1e-14);
}

TEST(RegularizedGammaP, ZeroAtAndBelowTheOrigin) {
  for (double a : {0.5, 1.0, 7.0}) {
    EXPECT_EQ(sp::regularized_gamma_p(a, 0.0), 0.0);
    EXPECT_EQ(sp::regularized_gamma_p(a, -1.0), 0.0);
  }
}

class ShapeOne : public ::testing::TestWithParam<double> {};

// The series below x = 2, the continued fraction from 2 on.
TEST_P(ShapeOne, IsOneMinusExpMinusX) {
  const double x = GetParam();
  EXPECT_NEAR(sp::regularized_gamma_p(1.0, x), 1.0 - std::exp(-x), 4 * std::numeric_limits<double>::epsilon());
}
INSTANTIATE_TEST_SUITE_P(BothBranches, ShapeOne, ::testing::Values(0.1, 0.5, 1.9, 2.0, 3.0, 8.0));

TEST(RegularizedBeta, EndsAndCentre) {
  EXPECT_EQ(sp::regularized_beta(0.0, 2.0, 3.0), 0.0);
  EXPECT_EQ(sp::regularized_beta(1.0, 2.0, 3.0), 1.0);
  for (double a : {0.5, 2.0, 30.0}) EXPECT_NEAR(sp::regularized_beta(0.5, a, a), 0.5, 1e-14);
  EXPECT_NEAR(sp::regularized_beta(0.3, 2.0, 3.0), 0.3483, 1e-14);
}

TEST(RegularizedBeta, SymmetryOnBothSidesOfTheSwitch) {
  for (double x : {0.1, 0.3, 0.45, 0.6, 0.9}) {
    EXPECT_NEAR(sp::regularized_beta(x, 2.0, 5.0) + sp::regularized_beta(1.0 - x, 5.0, 2.0), 1.0, 1e-14) << x;
  }
}

// Near the centre of large parameters the recurrences need more than 200 steps.
TEST(IncompleteFunctions, LargeParametersConverge) {
  EXPECT_NEAR(sp::regularized_beta(0.5, 1e4, 1e4), 0.5, 1e-12);
  const double p = sp::regularized_gamma_p(1000.0, 1000.0);
  EXPECT_GT(p, 0.5);
  EXPECT_LT(p, 0.51);
}

TEST(IncompleteFunctions, NaNFailsAfterTwoHundredIterations) {
  for (auto call : {+[] { return sp::regularized_beta(kNaN, 2.0, 3.0); },
                    +[] { return sp::beta_cf(kNaN, 2.0, 3.0); },
                    +[] { return sp::regularized_gamma_p(2.0, kNaN); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const StatsError& e) {
      EXPECT_EQ(e.kind(), StatsError::Kind::ConvergenceFailure);
      EXPECT_EQ(e.as<StatsError::ConvergenceFailure>()->iterations, 200u);
    }
  }
  EXPECT_TRUE(std::isnan(sp::regularized_beta_or_nan(kNaN, 2.0, 3.0)));
  EXPECT_TRUE(std::isnan(sp::regularized_gamma_p_or_nan(2.0, kNaN)));
}

}  // namespace
