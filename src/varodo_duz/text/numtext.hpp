#pragma once
// The number texts of the plotting output, written straight into the caller's
// buffer. Decimal forms are the correctly rounded text of the float's exact
// value, exact ties to the even digit.
#include <cstdint>
#include <string>

namespace varodo_duz::numtext {

// Fixed-point with exactly `decimals` digits after the point ("-1.50").
// Non-finite values are written "NaN", "inf", "-inf".
void append_fixed(std::string& out, double v, int decimals);

// The shortest digits that read back as the same value, laid out without an
// exponent and without a point for integral values (800, 612.5).
void append_plain(std::string& out, double v);

// Exponent form with two decimals in the mantissa and a bare exponent:
// "1.23e6", "5.00e-4", "-2.50e6".
void append_exponent2(std::string& out, double v);

void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

}  // namespace varodo_duz::numtext
