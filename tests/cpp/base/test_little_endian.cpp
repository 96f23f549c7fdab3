/*
 * Checks little-endian loads and stores twice over: static_assert covers the constant-evaluated
 * path during compilation, and the tests cover the runtime path. Both read the same byte pattern,
 * so the two paths must agree on every value they share.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "base/little_endian.hpp"

namespace {

// The bytes from 0x89 on have their top bit set, so a load that sign-extended single bytes would
// give a wrong value.
constexpr unsigned char kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The constant-evaluated path assembles bytes one by one; the runtime path copies.
static_assert(base::load_le<std::uint16_t>(kBytes) == 0x2301);
static_assert(base::load_le<std::uint32_t>(kBytes) == 0x67452301u);
static_assert(base::load_le<std::uint64_t>(kBytes) == 0xEFCDAB8967452301ull);
static_assert(base::load_le<std::int32_t>(kBytes + 4) == static_cast<std::int32_t>(0xEFCDAB89u));
static_assert(base::load_le_n(kBytes, 3) == 0x452301);

constexpr std::uint32_t stored_and_loaded(std::uint32_t v) {
  unsigned char b[4] = {};
  base::store_le(b, v);
  return base::load_le<std::uint32_t>(b);
}
static_assert(stored_and_loaded(0xDEADBEEFu) == 0xDEADBEEFu);

}  // namespace

TEST(LittleEndian, RuntimeLoadsMatchTheByteOrderAtAnyAlignment) {
  unsigned char buf[16] = {};
  // Offsets 0 to 7 cover each alignment of an 8-byte value; the last copy ends at byte 15, inside
  // the buffer.
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t i = 0; i < 8; ++i) buf[off + i] = kBytes[i];
    EXPECT_EQ(base::load_le<std::uint16_t>(buf + off), 0x2301);
    EXPECT_EQ(base::load_le<std::uint32_t>(buf + off), 0x67452301u);
    EXPECT_EQ(base::load_le<std::uint64_t>(buf + off), 0xEFCDAB8967452301ull);
    EXPECT_EQ(base::load_le_n(buf + off, 5), 0x8967452301ull);
    EXPECT_EQ(base::load_le_n(buf + off, 0), 0u);
  }
  const char* chars = reinterpret_cast<const char*>(kBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(chars + 4), 0xEFCDAB89u);  // high bytes of a signed char stay unsigned
}

TEST(LittleEndian, StoresWriteLowByteFirstAndFloatsKeepTheirBits) {
  char out[8];
  base::store_le(out, std::uint32_t{0x04030201});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i + 1);
  base::store_le(out, -1.5);
  EXPECT_EQ(base::load_le<std::uint64_t>(out), 0xBFF8000000000000ull);
  EXPECT_EQ(base::load_le<double>(out), -1.5);
  // Only the first four bytes are rewritten, so the check reads back 32 bits: 0.25 is 2^-2, biased
  // exponent 125, hence 0x3E800000.
  base::store_le(out, 0.25f);
  EXPECT_EQ(base::load_le<std::uint32_t>(out), 0x3E800000u);
}
