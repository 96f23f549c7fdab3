/*
 * Pins the exact number sequences of the seeded generator and of the functions that fill tensors
 * from it. An Rng carries four state words and possibly a spare normal, and each filler advances
 * the Rng passed to it, so the order of calls decides every later value. The tests copy an Rng as
 * a snapshot and compare states afterwards to show how many draws a call made, in particular that
 * refused or empty requests make none.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "voveve_zida/random/random.hpp"
#include "tensor_builders.hpp"

namespace {

using namespace tensor_test;

using voveve_zida::CoreError;
using voveve_zida::random::Rng;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;
namespace vr = voveve_zida::random;

// The spare normal counts as state because the next normal returns it without drawing; two
// generators with equal words but different spares would still diverge.
bool same_state(const Rng& a, const Rng& b) {
  for (int i = 0; i < 4; ++i)
    if (a.state()[i] != b.state()[i]) return false;
  return a.spare_normal() == b.spare_normal();
}

TEST(Rng, SeedZeroTestVectors) {
  Rng rng(0);
  EXPECT_EQ(rng.state()[0], 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.state()[1], 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(rng.state()[2], 0x06c45d188009454fULL);
  EXPECT_EQ(rng.state()[3], 0xf88bb8a8724c81ecULL);
  EXPECT_EQ(rng.next_u64(), 11091344671253066420ULL);
  EXPECT_EQ(rng.next_u64(), 13793997310169335082ULL);
  EXPECT_EQ(rng.next_u64(), 1900383378846508768ULL);
  // A fresh generator is needed because the calls above have moved the first one on. Its first
  // value is the first word over 2^64: 11091344671253066420 / 2^64 is about 0.60126.
  Rng f(0);
  EXPECT_EQ(f.next_f64(), 0.6012629994179048);
  EXPECT_EQ(f.next_f64(), 0.7477740925472398);
  EXPECT_EQ(f.next_f64(), 0.10301998939503632);
}

TEST(Rng, SeedFortyTwoTestVectors) {
  Rng rng(42);
  EXPECT_EQ(rng.next_u64(), 1546998764402558742ULL);
  EXPECT_EQ(rng.next_u64(), 6990951692964543102ULL);
  EXPECT_EQ(rng.next_u64(), 12544586762248559009ULL);
  Rng f(42);
  EXPECT_EQ(f.next_f64(), 0.08386297105988216);
  EXPECT_EQ(f.next_f64(), 0.3789802506626686);
  EXPECT_EQ(f.next_f64(), 0.6800434110281394);
  Rng r(42);
  // The values follow the uniforms above scaled by 10 and cut to integers: 0.0838 gives 0, 0.3789
  // gives 3 and 0.6800 gives 6.
  EXPECT_EQ(values(vr::randint(r, {5}, 0, 10)), (std::vector<std::int64_t>{0, 3, 6, 9, 9}));
}

TEST(Rng, NormalsComeInCosineSinePairs) {
  // Reference values from an independent implementation of the generator.
  Rng rng(7);
  const double want[] = {-0.15157274547711355, 0.829897087969257, 0.5870995807125804, -0.0700574685343677,
                         0.09447186106493802};
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since logarithm, sine and cosine may
  // differ there between maths libraries.
  for (double w : want) EXPECT_DOUBLE_EQ(rng.next_normal_f64(), w);
  // Two draws per pair: after five normals six uniforms have been consumed.
  Rng counted(7);
  for (int i = 0; i < 6; ++i) counted.next_u64();
  Rng after(7);
  for (int i = 0; i < 5; ++i) after.next_normal_f64();
  // Only the words are compared: after five normals a sixth is held as the spare, which counted
  // lacks, so same_state would say no.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after.state()[i], counted.state()[i]);
}

TEST(Rng, SpareNormalCarriesIntoTheNextCall) {
  Rng rng(7);
  const auto first = vr::normal(rng, {1}, 0.0, 1.0);
  const Rng before_second = rng;
  const auto second = vr::normal(rng, {1}, 5.0, 2.0);
  EXPECT_DOUBLE_EQ(first.get({0}), -0.15157274547711355);
  // The spare is kept unscaled and takes the mean and deviation of the call that uses it: 5 + 2 *
  // 0.829897 = 6.659794.
  EXPECT_DOUBLE_EQ(second.get({0}), 6.659794175938514);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rng.state()[i], before_second.state()[i]);  // no new draw
  EXPECT_FALSE(rng.spare_normal().has_value());
}

TEST(Rng, ReseedingRepeatsTheFreshSequence) {
  Rng fresh(99);
  std::vector<double> want;
  for (int i = 0; i < 3; ++i) want.push_back(fresh.next_normal_f64());
  // Three normals use up two pairs and leave a spare. The uniform that follows ignores the spare
  // and takes the next draw.
  want.push_back(fresh.next_f64());

  Rng rng(5);
  rng.next_normal_f64();  // leaves a spare behind
  ASSERT_TRUE(rng.spare_normal().has_value());
  // Seeding must also discard the spare, or the first normal afterwards would still belong to seed
  // 5.
  rng.seed(99);
  EXPECT_TRUE(same_state(rng, Rng(99)));
  std::vector<double> got;
  for (int i = 0; i < 3; ++i) got.push_back(rng.next_normal_f64());
  got.push_back(rng.next_f64());
  EXPECT_EQ(got, want);
}

TEST(Random, UniformShapes) {
  Rng rng(1);
  const auto s = vr::uniform(rng, {});
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.numel(), 1u);
  // Taken after the scalar call, which uses up a draw. The empty shapes below draw nothing, so
  // this copy can also replay the 3 by 4 tensor.
  const Rng before = rng;
  EXPECT_TRUE(vr::uniform(rng, {0}).is_empty());
  EXPECT_EQ(vr::uniform(rng, {2, 0}).shape(), (Shape{2, 0}));
  EXPECT_TRUE(same_state(rng, before));
  const auto t = vr::uniform(rng, {3, 4});
  EXPECT_EQ(t.strides(), (Shape{4, 1}));
  Rng replay = before;
  for (double x : values(t)) EXPECT_EQ(x, replay.next_f64());  // storage order
}

TEST(Random, UniformRange) {
  Rng rng(123);
  EXPECT_EQ(values(vr::uniform_range(rng, {2, 2}, -2.0, 3.0)),
            (std::vector<double>{-1.0165282392189212, 2.8478614625011094, 0.3372016180835442, -1.3650810121707284}));
  // A NaN bound is accepted and spreads to the results. Every comparison with NaN is false, so a
  // check written as not (low < high) would refuse it.
  const auto nan = vr::uniform_range(rng, {2}, std::nan(""), 1.0);
  for (double x : values(nan)) EXPECT_TRUE(std::isnan(x));
}

TEST(Random, InvalidBoundsFailBeforeAnyDraw) {
  struct Case {
    double low, high;
  };
  for (const Case c : {Case{1.0, 1.0}, Case{2.0, 1.0}}) {
    Rng rng(3);
    try {
      vr::uniform_range(rng, {4}, c.low, c.high);
      FAIL();
    } catch (const CoreError& e) {
      EXPECT_STREQ(e.what(), "invalid argument: uniform_range requires low < high");
    }
    EXPECT_TRUE(same_state(rng, Rng(3)));
  }
  // The bounds must be compared directly: INT64_MIN - 5 wraps round to a large positive number, so
  // the sign of the difference would mislead.
  for (std::int64_t high : {std::int64_t{5}, std::int64_t{4}, INT64_MIN}) {
    Rng rng(3);
    try {
      vr::randint(rng, {4}, 5, high);
      FAIL();
    } catch (const CoreError& e) {
      EXPECT_STREQ(e.what(), "invalid argument: randint requires low < high");
    }
    EXPECT_TRUE(same_state(rng, Rng(3)));
  }
}

TEST(Random, RandintStaysInItsInterval) {
  Rng rng(11);
  // The upper bound is exclusive, so -2 must not appear; the interval from 7 to 8 below holds 7
  // alone.
  EXPECT_EQ(values(vr::randint(rng, {8}, -5, -2)), (std::vector<std::int64_t>{-5, -5, -5, -4, -5, -5, -4, -3}));
  EXPECT_EQ(values(vr::randint(rng, {50}, 7, 8)), std::vector<std::int64_t>(50, 7));
  std::set<std::int64_t> seen;
  for (std::int64_t v : values(vr::randint(rng, {2000}, INT64_MAX - 3, INT64_MAX))) {
    EXPECT_GE(v, INT64_MAX - 3);
    EXPECT_LT(v, INT64_MAX);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Random, RandintOverTheWidestIntervalDrawsAcrossIt) {
  // The span 2^64 - 1 does not fit a signed word; computed unsigned it scales
  // draws over the whole interval instead of collapsing every value to low.
  Rng rng(9);
  EXPECT_EQ(values(vr::randint(rng, {6}, INT64_MIN, INT64_MAX)),
            (std::vector<std::int64_t>{-9175715986142552064, -4584211946641623040, -6779874809594488832,
                                       4292454512195422208, 7758424192427231232, 4508544938127904768}));
  // With nearly the full range, about half of the 1000 values should be negative, and the limits
  // of 400 and 600 leave wide room around 500.
  Rng wide(10);
  int negative = 0;
  for (std::int64_t v : values(vr::randint(wide, {1000}, INT64_MIN + 1, INT64_MAX))) {
    negative += v < 0;
  }
  EXPECT_GT(negative, 400);
  EXPECT_LT(negative, 600);
}

TEST(Random, NormalAcceptsAnyParameters) {
  Rng rng(4);
  for (double x : values(vr::normal(rng, {3}, 0.0, std::nan("")))) EXPECT_TRUE(std::isnan(x));
  // Equal seeds give both calls the same normals z, so the results 1 + 2z and 1 - 2z mirror each
  // other about the mean.
  Rng a(4), b(4);
  const auto pos = vr::normal(a, {5}, 1.0, 2.0);
  const auto neg = vr::normal(b, {5}, 1.0, -2.0);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(pos.get({i}) - 1.0, 1.0 - neg.get({i}));
}

TEST(Random, OverflowingShapeIsRefusedWithoutDrawing) {
  // 2^32 * 2^32 is 2^64, which wraps to 0 in a 64-bit size, so an unchecked product would pass for
  // an empty tensor.
  constexpr std::size_t two32 = std::size_t{1} << 32;
  Rng rng(8);
  EXPECT_THROW(vr::uniform(rng, {two32, two32}), CoreError);
  EXPECT_THROW(vr::randint(rng, {two32, two32}, 0, 3), CoreError);
  EXPECT_TRUE(same_state(rng, Rng(8)));
}

}  // namespace
