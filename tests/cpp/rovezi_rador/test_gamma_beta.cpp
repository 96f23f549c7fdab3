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


// Each end is decided by its own variable: below x = 1e-16, 1 - x rounds to 1
// and the lower tail is still there (references: 40-digit mpmath).
TEST(RegularizedBetaTails, BelowOneMinusXRoundingToOne) {
  EXPECT_NEAR(sp::regularized_beta_tails(1e-17, 1.0, 0.01, 0.01).lower, 0.338096297643283, 1e-14);
  EXPECT_NEAR(sp::regularized_beta_tails(1e-20, 1.0, 0.0044, 10.0).lower, 0.826797976187033, 1e-14);
  EXPECT_NEAR(sp::regularized_beta(1e-17, 0.01, 0.01), 0.338096297643283, 1e-14);
  // The upper tail from a y whose 1 - y rounds to 1 (x = 1 exactly).
  const sp::Tails t = sp::regularized_beta_tails(1.0, 3e-18, 1.5, 0.5);
  EXPECT_NEAR(t.upper / 2.205315581687168e-09, 1.0, 1e-13);
  EXPECT_EQ(sp::regularized_beta_tails(0.0, 1.0, 2.0, 3.0).lower, 0.0);
  EXPECT_EQ(sp::regularized_beta_tails(1.0, 0.0, 2.0, 3.0).upper, 0.0);
}

// One huge and one moderate shape, on the side where the fraction would run on
// the variable near 1: both tails to their own relative accuracy.
TEST(RegularizedBetaTails, OneHugeAndOneModerateShape) {
  const double x = 1.442552221422613e-13;
  const sp::Tails t = sp::regularized_beta_tails(x, 1.0 - x, 41.653405021865346, 347363059074803.1);
  EXPECT_NEAR(t.lower, 0.9, 1e-14);
  EXPECT_NEAR(t.upper / 0.1, 1.0, 1e-12);
  const double y = 1.0 - 0.9999999999895093;
  const sp::Tails u = sp::regularized_beta_tails(0.9999999999895093, y, 136996929270835.0, 1321.98);
  EXPECT_NEAR(u.lower / 0.000999746923409314, 1.0, 1e-12);
}

// Shapes of 1e13 and 1e16: the argument is a product rate * t whose rounding
// (the low part, passed apart) moves the upper tail by 1e-7 far out; the
// references integrate the density at 50 digits.
TEST(RegularizedGammaTails, HugeShapesKeepTheRoundingOfTheArgument) {
  struct Case {
    double a, x, x_low, upper;
  };
  for (const Case& c : {Case{1e13, 10000117004273.426, 0.00048828125, 5.7562231729268835614e-300},
                        Case{1e13, 10000015811388.3, -0.000244140625, 2.8665533317861024021e-7},
                        Case{1e16, 1.0000003e+16, 0.5, 4.9071548126700205988e-198}}) {
    EXPECT_NEAR(sp::regularized_gamma_tails(c.a, c.x, c.x_low).upper / c.upper, 1.0, 1e-11) << c.a << " " << c.x;
  }
}

// One shape from 1e6 on, the other at most 10: the tail in the large shape's
// variable from the full expansion, far out as well (the leading term of the
// limit was 7e-9 off at 1e-299).
TEST(RegularizedBetaTails, OneHugeAndOneSmallShapeFarOut) {
  const double y = 0.9994299085230133, x = 1.0 - y;  // exact complements
  EXPECT_NEAR(sp::regularized_beta_tails(x, y, 0.5, 1.2e6).upper / 1.3922767104886055201e-299, 1.0, 1e-12);
  EXPECT_NEAR(sp::regularized_beta_tails(y, x, 1.2e6, 0.5).lower / 1.3922767104886055201e-299, 1.0, 1e-12);
  const sp::Tails t = sp::regularized_beta_tails(4e-6, 1.0 - 4e-6, 3.0, 5e6);
  EXPECT_NEAR(t.upper / 4.5549681271956704312e-7, 1.0, 1e-11);
  EXPECT_NEAR(t.lower, 0.99999954450318728043, 1e-15);
}

}  // namespace
