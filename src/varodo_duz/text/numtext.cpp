#include "varodo_duz/text/numtext.hpp"

#include <charconv>
#include <cmath>

#include "base/fault.hpp"
#include "base/float_text.hpp"

namespace varodo_duz::numtext {

namespace {

// Enough for any double in fixed form with up to 17 decimals (309 integral
// digits, the sign and the point).
constexpr std::size_t kFixedBuf = 352;

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_fixed(std::string& out, double v, int decimals) {
  if (append_non_finite(out, v)) return;
  char buf[kFixedBuf];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  base::ensure(ec == std::errc{}, "a fixed-point double fits its buffer");
  out.append(buf, end);
}

void append_plain(std::string& out, double v) { base::float_text::append_shortest(out, v); }

void append_exponent2(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 2);
  base::ensure(ec == std::errc{}, "a scientific double fits its buffer");
  // to_chars writes "1.23e+06": keep the mantissa, then the exponent's sign
  // only when negative and its digits without leading zeros.
  const char* e = buf;
  while (*e != 'e') ++e;
  out.append(buf, static_cast<std::size_t>(e + 1 - buf));
  const char* p = e + 1;
  if (*p == '-') out += '-';
  if (*p == '-' || *p == '+') ++p;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, static_cast<std::size_t>(end - p));
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 characters hold any 64-bit integer
  out.append(buf, end);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace varodo_duz::numtext
