// The f32 integer power behind Adam's bias corrections: square-and-multiply in
// the compiler runtime's order, not a double-precision pow.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "ondrel_gpu/optim.hpp"

namespace {

using ondrel_gpu::optim::powi;

// The runtime's loop written out for one exponent: r *= a on odd bits, a *= a between.
float by_hand_13(float a) {
  float r = 1.0f;
  r *= a;      // b = 13, odd
  a *= a;      // b = 6
  a *= a;      // b = 3 (6 even: no multiply)
  r *= a;      // odd
  a *= a;      // b = 1
  return r * a;
}

TEST(Powi, FollowsSquareAndMultiply) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(powi(0.999f, 13)), std::bit_cast<std::uint32_t>(by_hand_13(0.999f)));
  EXPECT_EQ(powi(0.9f, 1), 0.9f);
  EXPECT_EQ(powi(0.9f, 2), 0.9f * 0.9f);
  EXPECT_EQ(powi(2.0f, 0), 1.0f);
  EXPECT_EQ(powi(2.0f, -3), 0.125f);
  EXPECT_EQ(powi(0.5f, 30), 0x1p-30f);
}

}  // namespace
