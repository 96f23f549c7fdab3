#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ondrel_frame/series/internal/select.hpp"

using namespace ondrel_frame::series;
namespace kernel = ondrel_frame::series::select::kernel;

namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 64;

// Flags of the given density; nonzero flags are not always 1, since any
// nonzero byte selects.
Mask random_flags(std::mt19937_64& rng, std::size_t n, double density) {
  std::bernoulli_distribution pick(density);
  std::uniform_int_distribution<int> byte(1, 255);
  Mask f(n);
  for (auto& b : f) b = pick(rng) ? static_cast<std::uint8_t>(rng() % 4 == 0 ? byte(rng) : 1) : 0;
  return f;
}

struct Compacted {
  std::vector<unsigned char> out;  // cap rows, then the guard bytes
  std::size_t written;
};

template <class Kernel>
Compacted run(Kernel k, std::size_t width, const std::vector<unsigned char>& src, const Mask& f, bool want_set) {
  std::size_t cap = 0;
  for (const std::uint8_t b : f) cap += (b != 0) == want_set;
  Compacted r{std::vector<unsigned char>(cap * width + kGuardBytes, kGuard), 0};
  r.written = k(width, src.data(), f.data(), f.size(), want_set, r.out.data(), cap);
  return r;
}

std::vector<unsigned char> expected(std::size_t width, const std::vector<unsigned char>& src, const Mask& f,
                                    bool want_set) {
  std::vector<unsigned char> out;
  for (std::size_t p = 0; p < f.size(); ++p) {
    if ((f[p] != 0) == want_set) out.insert(out.end(), src.begin() + p * width, src.begin() + (p + 1) * width);
  }
  out.insert(out.end(), kGuardBytes, kGuard);
  return out;
}

class Compaction : public ::testing::TestWithParam<std::size_t> {};

// Every length up to two blocks and a bit, and a few long ones, at several
// densities (including all and none), both senses of the flags: the vector
// kernel, the scalar loop and a plain reference agree byte for byte and
// neither writes past the selected rows.
TEST_P(Compaction, VectorAndScalarMatchReference) {
  const std::size_t width = GetParam();
  std::mt19937_64 rng(width * 7919);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 67; ++n) lengths.push_back(n);
  for (std::size_t n : {255u, 1000u, 4099u, 100003u}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    std::vector<unsigned char> src(n * width);
    for (auto& b : src) b = static_cast<unsigned char>(rng());
    for (const double density : {0.0, 0.03, 0.5, 0.97, 1.0}) {
      const Mask f = random_flags(rng, n, density);
      for (const bool want_set : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " density=" << density << " want_set=" << want_set);
        const std::vector<unsigned char> want = expected(width, src, f, want_set);
        const Compacted scalar = run(kernel::compact_scalar, width, src, f, want_set);
        EXPECT_EQ(scalar.out, want);
        EXPECT_EQ(scalar.written * width + kGuardBytes, want.size());
        if (!kernel::have_avx2()) continue;
        const Compacted vec = run(kernel::compact_avx2, width, src, f, want_set);
        EXPECT_EQ(vec.out, want);
        EXPECT_EQ(vec.written * width + kGuardBytes, want.size());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RowWidths, Compaction, ::testing::Values(1, 2, 4, 8));

// Mask and data lengths differ: filter ignores mask entries past the data and
// drops rows past the mask; keep_valid keeps rows past the null flags.
TEST(RowSelection, ShorterAndLongerMasks) {
  std::vector<double> data(70);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i) + 0.5;
  Mask every_third(40);
  for (std::size_t i = 0; i < every_third.size(); i += 3) every_third[i] = 1;
  std::vector<double> want;
  for (std::size_t i = 0; i < 40; i += 3) want.push_back(data[i]);
  EXPECT_EQ(select::filter(std::span<const double>(data), every_third), want);

  Mask long_mask(100, 1);
  EXPECT_EQ(select::filter(std::span<const double>(data), long_mask), data);
  EXPECT_TRUE(select::filter(std::span<const double>(data), Mask{}).empty());

  std::vector<double> kept;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i >= 40 || every_third[i] == 0) kept.push_back(data[i]);
  }
  EXPECT_EQ(select::keep_valid(std::span<const double>(data), every_third), kept);
  EXPECT_EQ(select::keep_valid(std::span<const double>(data), Mask(100, 1)), std::vector<double>{});
  EXPECT_EQ(select::keep_valid(std::span<const double>(data), Mask{}), data);

  const std::vector<std::int8_t> small{1, -2, 3, -4, 5};
  EXPECT_EQ(select::filter(std::span<const std::int8_t>(small), Mask{0, 7, 0, 1}), (std::vector<std::int8_t>{-2, -4}));
  EXPECT_EQ(select::keep_valid(std::span<const std::int8_t>(small), Mask{0, 7, 0, 1}),
            (std::vector<std::int8_t>{1, 3, 5}));
}

}  // namespace
