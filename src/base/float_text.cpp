#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/fault.hpp"

namespace base::float_text {
namespace {

// Room for any float text below: at most 17 significant digits plus a sign, a
// point and an exponent.
constexpr std::size_t kBuf = 64;

// Lays out the shortest round-trip digits of a finite float positionally.
// to_chars in scientific form without a precision yields exactly those
// digits ("d.ddde±XX"); only their placement changes here.
template <class F>
void append_shortest_impl(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buf[kBuf];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) fault("shortest digits of a float fit in 64 characters by construction");
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Gather the significant digits (at most 17) and the decimal exponent.
  char digits[32];
  int k = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exponent = 0;
  if (p != end) std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= k) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(point - k), '0');
  } else if (point > 0) {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, k - point);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, k);
  }
}

template <class F>
void append_debug_impl(std::string& out, F v) {
  if (std::isnan(v) || std::isinf(v)) {
    append_shortest_impl(out, v);  // "NaN", "inf", "-inf"
    return;
  }
  const F mag = std::fabs(v);
  char buf[kBuf];
  if (mag >= F(1e16) || (mag != F(0) && mag < F(1e-4))) {
    // to_chars writes "1.5e-05" / "1e+16"; the debug form drops the plus sign
    // and the exponent's leading zeros.
    const auto r = std::to_chars(buf, buf + kBuf, v, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    out.append(static_cast<const char*>(buf), static_cast<std::size_t>(e + 1 - buf));
    const char* p = e + 1;
    if (*p == '-') out += *p++;
    else if (*p == '+') ++p;
    while (p + 1 < r.ptr && *p == '0') ++p;
    out.append(p, static_cast<std::size_t>(r.ptr - p));
    return;
  }
  // Positional: the shortest digits, with ".0" for an integral value.
  // (to_chars' own fixed form is shortest in characters, not digits: it would
  // print the f32 3155682560 where the shortest digits are 31556826.)
  const std::size_t start = out.size();
  append_shortest_impl(out, v);
  if (out.find('.', start) == std::string::npos) out += ".0";
}

}  // namespace

void append_shortest(std::string& out, double v) { append_shortest_impl(out, v); }
void append_shortest(std::string& out, float v) { append_shortest_impl(out, v); }
void append_debug(std::string& out, double v) { append_debug_impl(out, v); }
void append_debug(std::string& out, float v) { append_debug_impl(out, v); }

}  // namespace base::float_text
