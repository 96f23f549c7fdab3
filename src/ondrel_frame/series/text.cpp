#include "ondrel_frame/series/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "voveve_zida/tensor/display.hpp"

namespace ondrel_frame::series::text {
namespace {

// The structural form holds at most 17 significant digits plus a sign, a point,
// up to four leading zeros or an exponent: far below this.
constexpr std::size_t kBuf = 64;

template <class F>
void append_debug_impl(std::string& out, F v) {
  if (std::isnan(v) || std::isinf(v)) {
    voveve_zida::tensor::append_element(out, v);  // "NaN", "inf", "-inf"
    return;
  }
  const F mag = std::fabs(v);
  char buf[kBuf];
  if (mag >= F(1e16) || (mag != F(0) && mag < F(1e-4))) {
    // to_chars writes "1.5e-05" / "1e+16"; the structural form drops the plus
    // sign and the exponent's leading zeros.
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
  // Positional: the cell text's shortest digits, with ".0" for an integral
  // value. (to_chars' own fixed form is shortest in characters, not digits:
  // it would print the f32 3155682560 where the shortest digits are 31556826.)
  const std::size_t start = out.size();
  voveve_zida::tensor::append_element(out, v);
  if (out.find('.', start) == std::string::npos) out += ".0";
}

// Characters that the quoted form writes as \u{...}: general categories of
// control, format, surrogate, private-use, unassigned and separators (the
// ordinary blank excepted), and the grapheme extenders, which would otherwise
// combine with the quote or the preceding escape.
bool needs_unicode_escape(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_unicode_escape(std::string& out, std::uint32_t c) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  out += "\\u{";
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  out += '}';
}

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

}  // namespace

// The cell text is the tensor core's element text: one implementation of the
// shortest positional digits for the whole system.
void append_display(std::string& out, double v) { voveve_zida::tensor::append_element(out, v); }
void append_display(std::string& out, float v) { voveve_zida::tensor::append_element(out, v); }
void append_display(std::string& out, std::int64_t v) { voveve_zida::tensor::append_element(out, v); }
void append_display(std::string& out, std::uint64_t v) {
  voveve_zida::tensor::append_element(out, static_cast<voveve_zida::usize>(v));
}

void append_debug(std::string& out, double v) { append_debug_impl(out, v); }
void append_debug(std::string& out, float v) { append_debug_impl(out, v); }

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  // Strings longer than 2 GiB are split so that ICU's 32-bit offsets suffice.
  std::size_t base = 0;
  while (base < s.size()) {
    const std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - base, n));
    const std::uint8_t* q = p + base;
    std::int32_t i = 0;
    while (i < len) {
      const std::uint8_t b = q[i];
      if (b < 0x80) {
        ++i;
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\n': out += "\\n"; break;
          case '\0': out += "\\0"; break;
          default:
            if (b < 0x20 || b == 0x7f) append_unicode_escape(out, b);
            else out += static_cast<char>(b);
        }
        continue;
      }
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(q, i, len, c);
      // An ill-formed sequence reads as the replacement character.
      if (c < 0) {
        append_unicode_escape(out, 0xfffd);
      } else if (needs_unicode_escape(c)) {
        append_unicode_escape(out, static_cast<std::uint32_t>(c));
      } else {
        out.append(reinterpret_cast<const char*>(q + start), static_cast<std::size_t>(i - start));
      }
    }
    base += static_cast<std::size_t>(len);
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::optional<double> parse_number(std::string_view s) noexcept {
  std::string_view body = s;
  bool negative = false;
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
    const std::int64_t magnitude =
        static_cast<std::int64_t>(int_end - first_sig) + (in_fraction ? 1 : 0) + exponent;
    v = (first_sig >= 0 && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace ondrel_frame::series::text
