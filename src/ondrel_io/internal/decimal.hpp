#pragma once
// Correctly rounded conversion of a decimal significand and power of ten to
// a double, for the common cases that need no arbitrary-precision arithmetic.
#include <cstdint>

namespace ondrel_io::decimal {

// Sets `out` to the double nearest to mantissa * 10^exp10 (ties to even),
// negated when `negative`; false when the fast methods cannot decide it (results that
// are subnormal, infinite, or too close to a tie to tell apart), in which
// case the caller falls back to a full conversion.
// (A flag and an out-parameter rather than an optional: a returned optional
// double goes through memory and stalls the caller's loads.)
bool to_double(std::uint64_t mantissa, int exp10, bool negative, double& out) noexcept;

// The same through the 128-bit product alone, for significands that are
// mostly too long for an exact double: skipping the exact small cases spares a
// branch that would go either way from one call to the next in a column of
// 16- and 17-digit numbers. `mantissa` must not be 0.
bool to_double_long(std::uint64_t mantissa, int exp10, bool negative, double& out) noexcept;

}  // namespace ondrel_io::decimal
