#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "voveve_zida/tensor/internal/vector_sort.hpp"
#include "voveve_zida/tensor/sort.hpp"
#include "voveve_zida/tensor/tensor.hpp"
#include "tensor_builders.hpp"

namespace {

using namespace tensor_test;

using voveve_zida::CoreError;
using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;
namespace vsort = voveve_zida::tensor::sort;
namespace vq = voveve_zida::tensor::vector_sort;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- flattening, ascending order, short runs ----

TEST(Sort, FlattensAndOrdersAscending) {
  const auto s = make<double>({3, 1, 2, 0}, {2, 2}).sort();
  EXPECT_EQ(s.shape(), Shape{4});
  EXPECT_EQ(s.strides(), Shape{1});
  EXPECT_EQ(values(s), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(Tensor<double>::scalar(5).sort().shape(), Shape{1});
  EXPECT_EQ(make<double>({}, {2, 0}).sort().shape(), Shape{0});
  EXPECT_EQ(values(vec<std::int64_t>({-1, 5, -7}).sort()), (std::vector<std::int64_t>{-7, -1, 5}));
}

TEST(Sort, ShortRunsAreStableInsertionWhereNaNNeverMoves) {
  const auto s = values(vec<double>({3.0, kNaN, 2.0, 1.0}).sort());
  EXPECT_EQ(s[0], 3.0);
  EXPECT_TRUE(std::isnan(s[1]));
  EXPECT_EQ(s[2], 1.0);
  EXPECT_EQ(s[3], 2.0);
  const auto z = values(vec<double>({0.0, -0.0}).sort());
  EXPECT_FALSE(std::signbit(z[0]));
  EXPECT_TRUE(std::signbit(z[1]));
}

TEST(Argsort, GivesFlatPositions) {
  const auto a = vec<double>({3.0, 1.0, 2.0}).argsort();
  EXPECT_EQ(a.shape(), Shape{3});
  EXPECT_EQ(values(a), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(values(vec<std::int32_t>({1, 0, 1}).argsort()), (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(values(make<float>({0, 1, 2, 3}, {2, 2}).argsort()), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(make<double>({}, {0}).argsort().shape(), Shape{0});
  EXPECT_EQ(values(Tensor<std::int64_t>::scalar(4).argsort()), std::vector<std::size_t>{0});
}

TEST(SortAxis, SortsEveryLane) {
  const auto a = make<double>({3, 1, 2, 9, 7, 8}, {2, 3}).sort_axis(1);
  EXPECT_EQ(a.shape(), (Shape{2, 3}));
  EXPECT_EQ(values(a), (std::vector<double>{1, 2, 3, 7, 8, 9}));
  EXPECT_EQ(values(make<std::int32_t>({3, 7, 1, 9}, {2, 2}).sort_axis(0)),
            (std::vector<std::int32_t>{1, 7, 3, 9}));
  const auto e = make<double>({}, {2, 0, 3});
  for (std::size_t axis = 0; axis < 3; ++axis) EXPECT_EQ(e.sort_axis(axis).shape(), e.shape());
}

TEST(SortAxis, RefusesAxesBeyondTheRank) {
  struct Case {
    Shape shape;
    std::size_t axis;
  };
  for (const Case& c : {Case{{2, 3}, 2}, Case{{}, 0}, Case{{}, 3}}) {
    try {
      Tensor<double>::zeros(c.shape).sort_axis(c.axis);
      ADD_FAILURE() << "axis accepted";
    } catch (const CoreError& e) {
      ASSERT_EQ(e.kind(), CoreError::Kind::AxisOutOfBounds);
      EXPECT_EQ(e.as<CoreError::AxisOutOfBounds>()->axis, c.axis);
      EXPECT_EQ(e.as<CoreError::AxisOutOfBounds>()->ndim, c.shape.size());
    }
  }
}

// ---- long runs, against std::sort, for every element type ----

template <class T>
class LongSorts : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, float, std::int64_t, std::int32_t>;
TYPED_TEST_SUITE(LongSorts, ElementTypes);

template <class T>
T draw(std::mt19937_64& g, int kind) {
  switch (kind) {
    case 0: {  // the full range
      if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(std::ldexp(static_cast<double>(static_cast<std::int64_t>(g())) / 9.2e18,
                                         static_cast<int>(g() % 80) - 40));
      else return static_cast<T>(g());
    }
    case 1:  // few distinct values, signs mixed
      return static_cast<T>(static_cast<int>(g() % 7) - 3);
    default:  // narrow band around the extremes of the type
      if constexpr (std::is_floating_point_v<T>)
        return (g() & 1 ? 1 : -1) * std::numeric_limits<T>::max() / static_cast<T>(1 + g() % 3);
      else return (g() & 1) ? std::numeric_limits<T>::max() - static_cast<T>(g() % 3)
                            : std::numeric_limits<T>::min() + static_cast<T>(g() % 3);
  }
}

template <class T>
std::vector<std::vector<T>> inputs() {
  std::mt19937_64 g(11);
  std::vector<std::vector<T>> out;
  for (std::size_t n : {21u, 22u, 33u, 100u, 1000u, 4095u, 4097u, 30001u}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<T> v(n);
      for (auto& x : v) x = draw<T>(g, kind);
      out.push_back(v);
    }
    std::vector<T> asc(n);
    for (std::size_t i = 0; i < n; ++i) asc[i] = static_cast<T>(i % 1000);
    out.push_back(asc);
    std::sort(asc.begin(), asc.end());
    out.push_back(asc);
    std::reverse(asc.begin(), asc.end());
    out.push_back(asc);
    out.push_back(std::vector<T>(n, static_cast<T>(-2)));
    // All copies of the maximum but one: the pivot is the maximum every time.
    std::vector<T> top(n, std::numeric_limits<T>::max());
    top[n / 2] = static_cast<T>(1);
    out.push_back(top);
  }
  return out;
}

// What a stable sort leaves: NaNs after every number and, like equal numbers
// (-0.0 and +0.0 among them), in their input order.
template <class T>
std::vector<T> stable_reference(std::vector<T> v) {
  std::stable_sort(v.begin(), v.end(), [](T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      if (a != a) return false;
      if (b != b) return true;
    }
    return a < b;
  });
  return v;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TYPED_TEST(LongSorts, SortMatchesTheStableReference) {
  using T = TypeParam;
  for (const auto& v : inputs<T>()) {
    const std::vector<T> want = stable_reference(v);
    EXPECT_TRUE(same_bits(values(vec(v).sort()), want)) << "n = " << v.size();
    std::vector<T> run = v;
    vsort::sort_run<T>(run);
    EXPECT_TRUE(same_bits(run, want)) << "n = " << v.size();
  }
}

// Floats drawn from a few values with every kind of special among them: NaNs
// of both signs and two payloads, both zeros, infinities, subnormals and the
// largest finite values; a run holds some of them or none.
template <class T>
T draw_special(std::mt19937_64& g, unsigned mix) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  constexpr T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T payload = std::bit_cast<T>(static_cast<U>(std::bit_cast<U>(nan) | 5));
  const T specials[] = {T(0), -T(0), nan, -nan, payload, -payload, inf, -inf,
                        std::numeric_limits<T>::denorm_min(), -std::numeric_limits<T>::denorm_min() * 3,
                        std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest()};
  const unsigned pick = static_cast<unsigned>(g() % 24);
  if (pick < 12 && ((mix >> pick) & 1)) return specials[pick];
  return static_cast<T>(static_cast<int>(g() % 9) - 4) / T(2);
}

// Every length from the first one past the insertion sort up to a few hundred
// (the vector sort's base cases and the first partitions), then longer runs,
// at every width the processor has: same bits as the stable reference.
TYPED_TEST(LongSorts, EveryWidthGivesTheStableOrder) {
  using T = TypeParam;
  std::mt19937_64 g(13);
  std::vector<std::vector<T>> runs;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 21; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 4097u, 20011u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    std::vector<T> v(n);
    if constexpr (std::is_floating_point_v<T>) {
      // Masks: numbers only, zeros of both signs, NaNs and zeros, everything.
      const unsigned masks[] = {0x000u, 0x003u, 0x03fu, 0xfffu};
      const unsigned mix = masks[n % 4];
      for (auto& x : v) x = draw_special<T>(g, mix);
    } else {
      for (auto& x : v) x = draw<T>(g, static_cast<int>(n % 3));
    }
    runs.push_back(std::move(v));
  }
  for (vq::Path path : {vq::Path::Auto, vq::Path::Radix, vq::Path::Avx2, vq::Path::Avx512}) {
    if (!vq::force_path(path)) continue;
    for (const auto& v : runs) {
      std::vector<T> run = v;
      vsort::sort_run<T>(run);
      EXPECT_TRUE(same_bits(run, stable_reference(v))) << "path " << static_cast<int>(path) << ", n = " << v.size();
    }
  }
  vq::force_path(vq::Path::Auto);
}

// The bitonic networks of each width, by the 0-1 principle: a comparator
// network that sorts every sequence of zeros and ones sorts every sequence.
// Every 0-1 sequence of each length up to 20 (past one vector of 32-bit keys
// at either width), then random 0-1 sequences up to the longest run the
// networks take, and short runs of doubles.
TEST(VectorSortNetworks, SortEveryZeroOneSequence) {
  std::size_t paths = 0;
  for (vq::Path path : {vq::Path::Avx2, vq::Path::Avx512}) {
    std::int32_t probe = 0;
    if (!vq::network_sort(path, &probe, 1)) continue;
    ++paths;
    std::vector<std::int32_t> run;
    for (std::size_t n = 1; n <= 20; ++n) {
      for (std::uint32_t bits = 0; bits < (std::uint32_t{1} << n); ++bits) {
        run.resize(n);
        for (std::size_t i = 0; i < n; ++i) run[i] = (bits >> i) & 1;
        ASSERT_TRUE(vq::network_sort(path, run.data(), n));
        const auto ones = static_cast<std::size_t>(std::popcount(bits));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run[i], i >= n - ones ? 1 : 0) << n << " " << bits;
      }
    }
    std::mt19937_64 g(29);
    for (std::size_t n = 21;; ++n) {
      run.assign(n, 0);
      if (!vq::network_sort(path, run.data(), n)) break;
      for (int rep = 0; rep < 200; ++rep) {
        std::size_t ones = 0;
        const std::uint64_t density = g() % 64;
        for (auto& x : run) ones += static_cast<std::size_t>(x = g() % 64 < density ? 1 : 0);
        ASSERT_TRUE(vq::network_sort(path, run.data(), n));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run[i], i >= n - ones ? 1 : 0) << n;
      }
    }
    std::vector<double> d;
    for (std::size_t n = 1;; ++n) {
      d.resize(n);
      for (auto& x : d) x = static_cast<double>(g() % 5) - 2.0;
      std::vector<double> want = d;
      std::sort(want.begin(), want.end());
      if (!vq::network_sort(path, d.data(), n)) break;
      ASSERT_EQ(d, want) << n;
    }
  }
  if (paths == 0) GTEST_SKIP() << "no vector path on this processor";
}

// One special value (or a pair of zeros) in an otherwise plain run, alone in
// its stretch of the input: the sort must notice it wherever it sits.
TYPED_TEST(LongSorts, ALoneSpecialValueIsNoticedAnywhere) {
  using T = TypeParam;
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T specials[] = {nan, -std::bit_cast<T>(static_cast<U>(std::bit_cast<U>(nan) | 3)),
                          std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                          std::numeric_limits<T>::denorm_min(), -std::numeric_limits<T>::denorm_min(),
                          -T(0), T(0)};
    std::mt19937_64 g(23);
    constexpr std::size_t n = 5000;
    std::vector<T> plain(n);
    // Numbers of both signs, zero excluded: every stretch holds only normal values.
    for (auto& x : plain) x = static_cast<T>(static_cast<int>(g() % 2001) - 1000) / T(8) + T(1) / T(1024);
    for (std::size_t at : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{3001}, n - 1}) {
      for (T special : specials) {
        std::vector<T> v = plain;
        v[at] = special;
        if (special == T(0)) v[(at + 2048) % n] = -special;  // a second zero of the other sign elsewhere
        EXPECT_TRUE(same_bits(values(vec(v).sort()), stable_reference(v))) << "at " << at << ", " << special;
      }
    }
  }
}

TYPED_TEST(LongSorts, ArgsortIsAnOrderingPermutation) {
  using T = TypeParam;
  for (const auto& v : inputs<T>()) {
    const auto p = values(vec(v).argsort());
    ASSERT_EQ(p.size(), v.size());
    std::vector<bool> seen(v.size(), false);
    for (std::size_t i = 0; i < p.size(); ++i) {
      ASSERT_LT(p[i], v.size());
      ASSERT_FALSE(seen[p[i]]);
      seen[p[i]] = true;
      if (i > 0) {
        ASSERT_FALSE(v[p[i]] < v[p[i - 1]]) << "n = " << v.size() << " at " << i;
      }
    }
  }
}

TYPED_TEST(LongSorts, SortAxisSortsEachLaneWhateverItsStride) {
  using T = TypeParam;
  std::mt19937_64 g(5);
  const Shape shape{3, 25, 4};
  std::vector<T> d(300);
  for (auto& x : d) x = draw<T>(g, static_cast<int>(g() % 2));
  const auto t = make(d, shape);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto s = t.sort_axis(axis);
    ASSERT_EQ(s.shape(), shape);
    // Reference: gather each lane, sort it, compare.
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 25; ++j)
        for (std::size_t k = 0; k < 4; ++k) {
          std::size_t idx[3] = {i, j, k};
          if (idx[axis] != 0) continue;
          std::vector<T> lane, got;
          for (std::size_t m = 0; m < shape[axis]; ++m) {
            idx[axis] = m;
            lane.push_back(t.get({idx[0], idx[1], idx[2]}));
            got.push_back(s.get({idx[0], idx[1], idx[2]}));
          }
          std::sort(lane.begin(), lane.end());
          ASSERT_EQ(got, lane) << "axis " << axis;
        }
  }
}

TEST(LongSortsWithNaN, StayWithinTheDataAndKeepEveryElement) {
  std::mt19937_64 g(9);
  for (std::size_t n : {21u, 64u, 5000u, 70000u}) {
    std::vector<double> v(n);
    std::size_t nans = 0;
    for (auto& x : v) {
      if (g() % 4 == 0) {
        x = (g() & 1) ? kNaN : -kNaN;
        ++nans;
      } else {
        x = static_cast<double>(g() % 100) - 50.0;
      }
    }
    const auto s = values(vec(v).sort());
    ASSERT_EQ(s.size(), n);
    std::vector<double> got, want;
    std::size_t got_nans = 0;
    for (double x : s) std::isnan(x) ? ++got_nans : (got.push_back(x), 0);
    for (double x : v)
      if (!std::isnan(x)) want.push_back(x);
    EXPECT_EQ(got_nans, nans);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The numbers among the NaNs still come out ascending.
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1], got[i]);
    const auto p = values(vec(v).argsort());
    std::vector<std::size_t> sorted_p = p;
    std::sort(sorted_p.begin(), sorted_p.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted_p[i], i);
  }
}

TEST(LongSortsWithNaN, SignedZerosAndInfinitiesKeepTheirBits) {
  std::vector<double> v;
  for (int i = 0; i < 30; ++i) {
    v.push_back(i % 2 ? -0.0 : 0.0);
    v.push_back(i % 3 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    v.push_back(static_cast<double>(i) - 15.0);
  }
  const auto s = values(vec(v).sort());
  for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LE(s[i - 1], s[i]);
  const auto negative_zeros = std::count_if(s.begin(), s.end(), [](double x) { return x == 0 && std::signbit(x); });
  EXPECT_EQ(negative_zeros, 15);
}

}  // namespace
