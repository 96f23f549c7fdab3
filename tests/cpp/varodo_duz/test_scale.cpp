/*
 * Exercises the flat-range test and the mapping of a value to its fraction of a range, at the
 * limits of double arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varodo_duz/scale.hpp"

namespace {

namespace sc = varodo_duz::scale;
constexpr double kMax = std::numeric_limits<double>::max();

TEST(Scale, FlatnessIsMeasuredAgainstTheEnds) {
  EXPECT_TRUE(sc::is_flat(0.0, 0.0));
  EXPECT_TRUE(sc::is_flat(5.0, 5.0));
  EXPECT_TRUE(sc::is_flat(1.0, std::nextafter(1.0, 2.0)));
  EXPECT_TRUE(sc::is_flat(-1e300, std::nextafter(-1e300, 0.0)));
  // One representable step apart still counts as flat, two steps do not.
  EXPECT_FALSE(sc::is_flat(1.0, std::nextafter(std::nextafter(1.0, 2.0), 2.0)));
  EXPECT_FALSE(sc::is_flat(0.0, 1e-300));
  EXPECT_FALSE(sc::is_flat(0.0, 5e-324));
  EXPECT_FALSE(sc::is_flat(-kMax, kMax));
  EXPECT_FALSE(sc::is_flat(std::nan(""), 1.0));
  // The same pair scaled by any power of two answers alike.
  for (int k = -1000; k <= 1000; k += 50) {
    // Near 1, 2^-50 is four representable steps and 2^-52 is one, so the pairs fall on either side
    // of the limit.
    EXPECT_FALSE(sc::is_flat(std::ldexp(1.0, k), std::ldexp(1.0 + 0x1p-50, k))) << k;
    EXPECT_TRUE(sc::is_flat(std::ldexp(1.0, k), std::ldexp(1.0 + 0x1p-52, k))) << k;
  }
}

TEST(Scale, UnitFractionOverRangesWiderThanTheLargestDouble) {
  EXPECT_EQ(sc::unit_fraction(3.0, 1.0, 5.0), 0.5);
  // Here hi - lo overflows to infinity, so a direct quotient would give 0 instead of 0.5.
  EXPECT_EQ(sc::unit_fraction(0.0, -kMax, kMax), 0.5);
  EXPECT_EQ(sc::unit_fraction(kMax, -kMax, kMax), 1.0);
  EXPECT_EQ(sc::unit_fraction(-kMax, -kMax, kMax), 0.0);
  const varodo_duz::LinearScale s(-1e308, 1e308);
  EXPECT_EQ(s.transform(5e307), 0.75);
  // A domain of zero width maps any input to the middle rather than dividing by 0.
  EXPECT_EQ(varodo_duz::LinearScale(2.0, 2.0).transform(7.0), 0.5);
  EXPECT_EQ(varodo_duz::LinearScale(0.0, 1e-300).transform(0.5e-300), 0.5);
}

}  // namespace
