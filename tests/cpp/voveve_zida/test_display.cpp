/*
 * Checks the text form of tensors and of single floating-point elements. The first tests fix the
 * layout by rank, and the later ones call append_element directly to examine the digits. Those
 * digits must be the shortest that identify the value in its own type, written without an exponent
 * however large or small the value is. Fixed tables cover known hard values, and seeded random bit
 * patterns are then printed and parsed back to show that no information is lost.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "voveve_zida/tensor/display.hpp"

namespace {

using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;
using voveve_zida::tensor::to_string;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The layout depends on rank: a scalar stands bare, one axis gives a single line, two axes give a
// line per row, and more give the shape with a short extract. A tensor with no elements prints []
// and its shape at any rank, since the brackets alone would not tell {2, 0} from {0}.
TEST(Display, TextForms) {
  EXPECT_EQ(to_string(Tensor<double>::from_vec({}, {0})), "tensor([], shape=[0])");
  EXPECT_EQ(to_string(Tensor<double>::from_vec({}, {2, 0})), "tensor([], shape=[2, 0])");
  EXPECT_EQ(to_string(Tensor<std::int32_t>::from_vec({}, {3, 0, 2})), "tensor([], shape=[3, 0, 2])");
  EXPECT_EQ(to_string(Tensor<double>::scalar(3.5)), "tensor(3.5)");
  EXPECT_EQ(to_string(Tensor<double>::scalar(-0.0)), "tensor(-0)");
  EXPECT_EQ(to_string(Tensor<double>::from_vec({1, 2.5, -3}, {3})), "tensor([1, 2.5, -3])");
  EXPECT_EQ(to_string(Tensor<double>::from_vec({std::nan(""), kInf, -kInf}, {3})), "tensor([NaN, inf, -inf])");
  // The sign of a NaN is dropped, although negative zero above keeps its sign.
  EXPECT_EQ(to_string(Tensor<double>::from_vec({-std::nan("")}, {1})), "tensor([NaN])");
  EXPECT_EQ(to_string(Tensor<double>::from_vec({0.1, 1e-7, 1e21}, {3})),
            "tensor([0.1, 0.0000001, 1000000000000000000000])");
  EXPECT_EQ(to_string(Tensor<std::int64_t>::from_vec({7}, {1})), "tensor([7])");
  EXPECT_EQ(to_string(Tensor<std::int64_t>::from_vec({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2})),
            "tensor(shape=[2, 2, 2], data=[1, 2, ..., 8])");
  // The extract is the first two elements, an ellipsis and the last one. With exactly two elements
  // the last is also the second, so 9 appears twice.
  EXPECT_EQ(to_string(Tensor<std::int64_t>::from_vec({4, 9}, {1, 1, 2})), "tensor(shape=[1, 1, 2], data=[4, 9, ..., 9])");
  EXPECT_EQ(to_string(Tensor<std::int32_t>::from_vec({1, 2, 3, 4, 5, 6}, {2, 3})),
            "tensor([\n  [1, 2, 3],\n  [4, 5, 6]\n])");
  EXPECT_EQ(to_string(Tensor<std::int32_t>::from_vec({1, 2, 3}, {1, 3})), "tensor([\n  [1, 2, 3]\n])");
  EXPECT_EQ(to_string(Tensor<std::int32_t>::from_vec({7}, {1, 1})), "tensor([\n  [7]\n])");
  EXPECT_EQ(to_string(Tensor<float>::from_vec({0.1f, -2.0f}, {2, 1})), "tensor([\n  [0.1],\n  [-2]\n])");
  EXPECT_EQ(to_string(Tensor<std::int64_t>::from_vec({INT64_MIN, INT64_MAX}, {2})),
            "tensor([-9223372036854775808, 9223372036854775807])");
}

TEST(Display, HighRankWithOneElementNamesItOnce) {
  // A second element does not exist here, so the extract shrinks to the single value without an
  // ellipsis.
  EXPECT_EQ(to_string(Tensor<double>::from_vec({4.5}, {1, 1, 1})), "tensor(shape=[1, 1, 1], data=[4.5])");
  EXPECT_EQ(to_string(Tensor<std::int32_t>::from_vec({-3}, {1, 1, 1, 1})), "tensor(shape=[1, 1, 1, 1], data=[-3])");
}

TEST(Display, StreamsTheSameText) {
  std::ostringstream os;
  os << Tensor<float>::scalar(0.1f);
  EXPECT_EQ(os.str(), "tensor(0.1)");
}

// Pairs a value with its expected text. The value keeps type F so that it reaches append_element
// without a conversion.
template <class F>
struct FloatText {
  F value;
  std::string text;
};

TEST(Display, ShortestDigitsLaidOutPositionallyF64) {
  // Texts from numpy.format_float_positional(unique=True), an independent oracle.
  const FloatText<double> cases[] = {
      {0.1, "0.1"},
      {0.8999999999999999, "0.8999999999999999"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {-0.00012345, "-0.00012345"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740994.0, "9007199254740994"},
      {-2.5e-07, "-0.00000025"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e16, "10000000000000000"},
      {1.5e-5, "0.000015"},
      {100.0, "100"},
      {0.0, "0"},
      {-1.5432835417340557e+88, "-15432835417340557" + std::string(72, '0')},
      {6.294675241195386e-44, "0." + std::string(43, '0') + "6294675241195386"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {2.2250738585072014e-308, "0." + std::string(307, '0') + "22250738585072014"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) {
    // append_element adds to the string it is given, so every case starts with an empty one.
    std::string s;
    voveve_zida::tensor::append_element(s, c.value);
    EXPECT_EQ(s, c.text);
  }
}

TEST(Display, F32UsesItsOwnShortestDigits) {
  // Shortest means shortest among float values. 0.1f widened to double is 0.10000000149011612, so
  // formatting through double would print digits that a float does not need. Likewise 1e-45f, the
  // smallest subnormal, needs the single digit 1.
  const FloatText<float> cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1e-7f, "0.0000001"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1.17549435e-38f, "0.000000000000000000000000000000000000011754944"},
      {1e-45f, "0." + std::string(44, '0') + "1"},
      {0.07621601f, "0.07621601"},
      {4.066748e28f, "40667480000000000000000000000"},
      {-3.5663636e-28f, "-0.00000000000000000000000000035663636"},
  };
  for (const auto& c : cases) {
    std::string s;
    voveve_zida::tensor::append_element(s, c.value);
    EXPECT_EQ(s, c.text);
  }
}

// The positional text reads back as exactly the same value, for every kind
// of bit pattern (subnormals, huge and tiny magnitudes, both signs).
template <class F, class Bits>
void expect_round_trip(std::uint64_t seed) {
  // A fixed seed makes a failure repeatable, and the failing text is printed with the assertion.
  std::mt19937_64 gen(seed);
  for (int i = 0; i < 20000; ++i) {
    // The float run keeps the low 32 bits of each draw. Using raw bits spreads the samples over
    // all exponents, where a uniform distribution of values would hardly reach the tiny ones.
    const Bits bits = static_cast<Bits>(gen());
    F value;
    std::memcpy(&value, &bits, sizeof value);
    // Patterns with all exponent bits set are NaN or infinity and are skipped: about 1 in 2048 for
    // double and 1 in 256 for float.
    if (!std::isfinite(value)) continue;
    std::string s;
    voveve_zida::tensor::append_element(s, value);
    // ASSERT returns from this helper at the first failure, which requires the helper to return
    // void.
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    F back{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(ec, std::errc{}) << s;
    // Parsing must consume the whole text; from_chars would otherwise stop quietly at a stray
    // character.
    ASSERT_EQ(end, s.data() + s.size()) << s;
    // Bytes are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << s;
  }
}

TEST(Display, PositionalTextRoundTrips) {
  // Bits must be as wide as F, since the copy reads sizeof(F) bytes from it.
  expect_round_trip<double, std::uint64_t>(1);
  expect_round_trip<float, std::uint32_t>(2);
}

}  // namespace
