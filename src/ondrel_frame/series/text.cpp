/*
 * Appends numbers to a string as text and reads a double back from text. The parser takes off the
 * sign, handles the words for infinity and NaN, checks the syntax of everything else by hand and
 * leaves the value itself to from_chars. The sign is put back last, and text that is not a number
 * from end to end gives no value.
 */
#include "ondrel_frame/series/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/float_text.hpp"

namespace ondrel_frame::series::text {
namespace {

// Only a is folded, so lower must already be in lower case.
bool iequals_ascii(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];  // any 64-bit integer
  // The error code needs no check: the longest values, such as -9223372036854775808, take 20
  // characters.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void append_display(std::string& out, double v) { base::float_text::append_shortest(out, v); }
void append_display(std::string& out, float v) { base::float_text::append_shortest(out, v); }
void append_display(std::string& out, std::int64_t v) { append_integer(out, v); }
void append_display(std::string& out, std::uint64_t v) { append_integer(out, v); }

std::optional<double> parse_number(std::string_view s) noexcept {
  std::string_view body = s;
  bool negative = false;
  // from_chars does not accept a leading '+', so the sign is removed here. A second sign, as in
  // "+-1", fails the tests below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (!is_digit(body[0]) && body[0] != '.') {
    double v;
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
      v = std::numeric_limits<double>::infinity();
    } else if (iequals_ascii(body, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -v : v;
  }
  // Validate the whole syntax first: from_chars alone would accept a prefix.
  std::size_t i = 0;
  std::size_t digits = 0;
  std::ptrdiff_t first_sig = -1;  // position of the first non-zero digit
  std::ptrdiff_t point = -1;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (is_digit(c)) {
      if (c != '0' && first_sig < 0) first_sig = static_cast<std::ptrdiff_t>(i);
      ++digits;
    } else if (c == '.' && point < 0) {
      point = static_cast<std::ptrdiff_t>(i);
    } else {
      break;
    }
  }
  // Accepts "5." and ".5" but not a lone ".".
  if (digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::int64_t exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    if (i == body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return std::nullopt;
      // Digits past this limit are still checked but no longer added, so the exponent stays below
      // 10^10 and cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  double v = 0.0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest double is infinity or
    // zero, decided by the decimal magnitude of the leading significant digit.
    // v lies in [10^(magnitude-1), 10^magnitude).
    const std::ptrdiff_t int_end = point < 0 ? static_cast<std::ptrdiff_t>(mantissa_end) : point;
    const bool in_fraction = point >= 0 && first_sig > point;
    // For "1e400" this is 1 - 0 + 400 = 401, giving infinity. For "0.001e-400" the point is at 1
    // and the first non-zero digit at 4, so 1 - 4 + 1 - 400 = -402, giving zero.
    const std::int64_t magnitude =
        static_cast<std::int64_t>(int_end - first_sig) + (in_fraction ? 1 : 0) + exponent;
    v = (first_sig >= 0 && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating at the end also keeps the sign of zero: "-0" gives -0.0.
  return negative ? -v : v;
}

}  // namespace ondrel_frame::series::text
