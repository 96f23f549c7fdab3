#include "ondrel_io/internal/decimal.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace ondrel_io::decimal {

namespace {

constexpr int kMinExp10 = -348;
constexpr int kMaxExp10 = 347;

struct U128 {
  std::uint64_t hi, lo;
};

// 10^q for q in [kMinExp10, kMaxExp10], scaled by a power of two so that the
// top bit of 128 is set, rounded down. Built once from exact big integers:
// the positive powers by repeated multiplication, the negative ones as
// floor(2^K / 10^n), whose leading 128 bits are again rounded down because
// floors of integer quotients compose.
class PowerTable {
 public:
  PowerTable() {
    using Limb = std::uint64_t;
    constexpr std::size_t kLimbs = 24;  // 1536 bits: more than 10^347 and 2^K below
    std::array<Limb, kLimbs> x{};      // little-endian limbs

    auto top128 = [&](const std::array<Limb, kLimbs>& v) {
      std::size_t top = kLimbs - 1;
      while (v[top] == 0) --top;
      int lz = std::countl_zero(v[top]);
      // The top three limbs, zeros below the number.
      Limb a = v[top], b = top >= 1 ? v[top - 1] : 0, c = top >= 2 ? v[top - 2] : 0;
      U128 r;
      if (lz == 0) {
        r.hi = a;
        r.lo = b;
      } else {
        r.hi = (a << lz) | (b >> (64 - lz));
        r.lo = (b << lz) | (c >> (64 - lz));
      }
      return r;
    };

    x[0] = 1;
    for (int q = 0; q <= kMaxExp10; ++q) {
      table_[static_cast<std::size_t>(q - kMinExp10)] = top128(x);
      unsigned __int128 carry = 0;
      for (auto& limb : x) {
        unsigned __int128 m = static_cast<unsigned __int128>(limb) * 10 + carry;
        limb = static_cast<Limb>(m);
        carry = m >> 64;
      }
    }

    x.fill(0);
    x[kLimbs - 1] = Limb(1) << 63;  // 2^1535
    for (int n = 1; n <= -kMinExp10; ++n) {
      unsigned __int128 rem = 0;
      for (std::size_t i = kLimbs; i-- > 0;) {
        unsigned __int128 cur = (rem << 64) | x[i];
        x[i] = static_cast<Limb>(cur / 10);
        rem = cur % 10;
      }
      table_[static_cast<std::size_t>(-n - kMinExp10)] = top128(x);
    }
  }

  const U128& operator[](int exp10) const noexcept { return table_[static_cast<std::size_t>(exp10 - kMinExp10)]; }

 private:
  std::array<U128, kMaxExp10 - kMinExp10 + 1> table_;
};

// Built when the library is loaded (a few microseconds), so that the
// conversion needs no guard on each call.
const PowerTable kPowers;

// Exactly representable powers of ten.
constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

std::uint64_t mul_hi(std::uint64_t a, std::uint64_t b, std::uint64_t& lo) {
  unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  lo = static_cast<std::uint64_t>(m);
  return static_cast<std::uint64_t>(m >> 64);
}

// The Eisel-Lemire method: the significand times a 128-bit approximation of
// the power of ten, rejecting the rare products whose rounding the
// approximation's error could change.
bool eisel_lemire(std::uint64_t man, int exp10, bool negative, double& out) {
  if (exp10 < kMinExp10 || exp10 > kMaxExp10) return false;
  const U128& pow = kPowers[exp10];
  int clz = std::countl_zero(man);
  man <<= clz;
  std::uint64_t ret_exp2 =
      static_cast<std::uint64_t>(((217706 * exp10) >> 16) + 64 + 1023) - static_cast<std::uint64_t>(clz);

  std::uint64_t x_lo;
  std::uint64_t x_hi = mul_hi(man, pow.hi, x_lo);
  if ((x_hi & 0x1FF) == 0x1FF && x_lo + man < man) {
    std::uint64_t y_lo;
    std::uint64_t y_hi = mul_hi(man, pow.lo, y_lo);
    std::uint64_t merged_hi = x_hi, merged_lo = x_lo + y_hi;
    if (merged_lo < x_lo) ++merged_hi;
    if ((merged_hi & 0x1FF) == 0x1FF && merged_lo + 1 == 0 && y_lo + man < man) return false;
    x_hi = merged_hi;
    x_lo = merged_lo;
  }

  std::uint64_t msb = x_hi >> 63;
  std::uint64_t ret_man = x_hi >> (msb + 9);
  ret_exp2 -= 1 ^ msb;
  if (x_lo == 0 && (x_hi & 0x1FF) == 0 && (ret_man & 3) == 1) return false;  // a tie

  ret_man += ret_man & 1;
  ret_man >>= 1;
  if (ret_man >> 53 > 0) {
    ret_man >>= 1;
    ret_exp2 += 1;
  }
  // Zero (wrapped) means subnormal, 0x7FF and above overflow: not handled here.
  if (ret_exp2 - 1 >= 0x7FF - 1) return false;
  std::uint64_t bits = (ret_exp2 << 52) | (ret_man & 0x000FFFFFFFFFFFFFULL);
  if (negative) bits |= 0x8000000000000000ULL;
  std::memcpy(&out, &bits, sizeof out);
  return true;
}

}  // namespace

bool to_double(std::uint64_t mantissa, int exp10, bool negative, double& out) noexcept {
  if (mantissa == 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  if (mantissa <= (std::uint64_t(1) << 53) && exp10 >= -22 && exp10 <= 22) {
    // Both operands exact and one rounding: the correctly rounded result.
    double m = static_cast<double>(mantissa);
    double v = exp10 >= 0 ? m * kExact[exp10] : m / kExact[-exp10];
    out = negative ? -v : v;
    return true;
  }
  return eisel_lemire(mantissa, exp10, negative, out);
}

bool to_double_long(std::uint64_t mantissa, int exp10, bool negative, double& out) noexcept {
  return eisel_lemire(mantissa, exp10, negative, out);
}

}  // namespace ondrel_io::decimal
