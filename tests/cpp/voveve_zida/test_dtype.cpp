// The named element types, the conversion to integer types and the mean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "voveve_zida/tensor/dtype.hpp"
#include "voveve_zida/tensor/ops.hpp"

namespace {

namespace vt = voveve_zida::tensor;
using voveve_zida::Tensor;
using vt::DType;

TEST(DType, NamesRoundTripExactly) {
  // Looking up a type's own name must lead back to that type. An unknown name gives an empty
  // optional and not an exception.
  for (DType d : {DType::F64, DType::F32, DType::I64, DType::I32}) EXPECT_EQ(vt::dtype_named(vt::dtype_name(d)), d);
  EXPECT_EQ(vt::dtype_name(DType::I32), "i32");
  // Names are matched exactly: no case folding, no aliases.
  EXPECT_EQ(vt::dtype_named("F64"), std::nullopt);
  EXPECT_EQ(vt::dtype_named("float64"), std::nullopt);
  EXPECT_EQ(vt::dtype_named(""), std::nullopt);
}

TEST(ToInteger, WideIntegersSaturateAndFloatsTruncate) {
  // 2^40 does not fit in 32 bits and its low 32 bits are all zero, so a conversion that merely cut
  // the value would give 0. Saturation gives the nearest limit, by sign.
  constexpr std::int64_t kBig = std::int64_t{1} << 40;
  const auto wide = Tensor<std::int64_t>::from_vec({kBig, -kBig, 7, std::numeric_limits<std::int64_t>::min()}, {2, 2});
  const Tensor<std::int32_t> narrow = vt::to_integer<std::int32_t>(wide);
  EXPECT_EQ(narrow.shape(), wide.shape());
  EXPECT_EQ(narrow.data(), (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(),
                                                       std::numeric_limits<std::int32_t>::min(), 7,
                                                       std::numeric_limits<std::int32_t>::min()}));

  const double inf = std::numeric_limits<double>::infinity();
  // Truncation goes toward zero, so -3.7 becomes -3 and not -4. NaN becomes 0 and the infinities
  // become the limits.
  const auto floats = Tensor<double>::from_vec({-3.7, 2.9, std::nan(""), inf, -inf}, {5});
  EXPECT_EQ(vt::to_integer<std::int32_t>(floats).data(),
            (std::vector<std::int32_t>{-3, 2, 0, std::numeric_limits<std::int32_t>::max(),
                                       std::numeric_limits<std::int32_t>::min()}));

  // Widening is exact.
  const auto small = Tensor<std::int32_t>::from_vec({std::numeric_limits<std::int32_t>::min(), 5}, {2});
  EXPECT_EQ(vt::to_integer<std::int64_t>(small).data(),
            (std::vector<std::int64_t>{std::numeric_limits<std::int32_t>::min(), 5}));
}

TEST(Mean, SumOverCountInTheElementType) {
  // The expected value is the same division, 7.0 / 3.0, so the result must match to the last bit.
  EXPECT_EQ(vt::ops::mean(Tensor<double>::from_vec({1.0, 2.0, 4.0}, {3})), 7.0 / 3.0);
  // The sum starts from -0.0f, which leaves any number it is added to unchanged, even -0.0f. All
  // operands are float, so the expected value carries the rounding of single precision.
  EXPECT_EQ(vt::ops::mean(Tensor<float>::from_vec({0.1f, 0.2f}, {2})), (-0.0f + 0.1f + 0.2f) / 2.0f);
  // An empty tensor is not refused: zero divided by a count of zero gives NaN.
  EXPECT_TRUE(std::isnan(vt::ops::mean(Tensor<double>::from_vec({}, {0}))));
}

}  // namespace
