#include "ondrel_io/common.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/decimal.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::common {

using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

std::optional<bool> try_parse_bool(std::string_view t) noexcept {
  switch (t.size()) {
    case 1:
      if (t == "1") return true;
      if (t == "0") return false;
      break;
    case 2:
      if (t == "no" || t == "No" || t == "NO") return false;
      break;
    case 3:
      if (t == "yes" || t == "Yes" || t == "YES") return true;
      break;
    case 4:
      if (t == "true" || t == "True" || t == "TRUE") return true;
      break;
    case 5:
      if (t == "false" || t == "False" || t == "FALSE") return false;
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool is_null_sentinel(std::string_view t) noexcept {
  switch (t.size()) {
    case 0: return true;
    case 1: return t[0] == '-' || t[0] == '.';
    case 2: return t == "NA" || t == "na";
    case 3: return t == "N/A" || t == "n/a" || t == "NaN" || t == "nan";
    case 4: return t == "null" || t == "NULL" || t == "Null" || t == "None" || t == "none";
    default: return false;
  }
}

static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> parse_int(std::string_view t) noexcept {
  std::int64_t v;
  if (!parse_int_into(t, v)) return std::nullopt;
  return v;
}

bool parse_int_into(std::string_view t, std::int64_t& out) noexcept {
  const char* p = t.data();
  const char* end = p + t.size();
  // from_chars takes a '-' but not a '+'; after a '+' only digits may follow.
  if (p != end && *p == '+') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
  }
  auto r = std::from_chars(p, end, out);
  return r.ec == std::errc() && r.ptr == end;
}

namespace {

// For a syntactically valid decimal number whose value is outside the range of
// a double: true when it is too large (else it is too small). Such values are
// hundreds of decades away from 1, so the decade of the first significant
// digit decides.
bool decimal_overflows(std::string_view digits) noexcept {
  std::size_t i = 0;
  long long lead = 0;  // decade of the first significant digit, before the exponent
  bool found = false;
  long long int_digits = 0;
  for (; i < digits.size() && is_digit(digits[i]); ++i) {
    if (found || digits[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) lead = int_digits - 1;
  if (i < digits.size() && digits[i] == '.') {
    ++i;
    long long pos = 0;
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
      ++pos;
      if (!found && digits[i] != '0') {
        found = true;
        lead = -pos;
      }
    }
  }
  long long exp = 0;
  if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (digits[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp >= 0;
}

}  // namespace

namespace {

// The full conversion through the standard library, for what the scanner in
// parse_float leaves over: the words inf, infinity and nan, significands of
// more than 19 digits and the results the fast methods cannot decide.
bool parse_float_slow(std::string_view t, double& out) noexcept {
  const char* p = t.data();
  const char* end = p + t.size();
  bool negative = false;
  if (p != end && *p == '+') {
    ++p;
    // "+-1" is not a number, although from_chars would take the "-1".
    if (p == end || *p == '-') return false;
  } else if (p != end && *p == '-') {
    negative = true;
  }
  // from_chars also reads "nan(chars)", which is not part of the syntax.
  if (p == end || end[-1] == ')') return false;
  auto r = std::from_chars(p, end, out, std::chars_format::general);
  if (r.ptr != end) return false;
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  const char* digits = negative ? p + 1 : p;
  double mag = decimal_overflows(std::string_view(digits, static_cast<std::size_t>(end - digits)))
                   ? std::numeric_limits<double>::infinity()
                   : 0.0;
  out = negative ? -mag : mag;
  return true;
}


// Eight ASCII digits at once: whether the eight bytes are all digits, and
// their value read as one decimal number (first byte most significant).
[[gnu::always_inline]] inline bool eight_digits(const char* p, std::uint64_t& value) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if ((((v + 0x4646464646464646ULL) | (v - 0x3030303030303030ULL)) & 0x8080808080808080ULL) != 0) return false;
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
  value = v;
  return true;
}

// Appends the digits of [p, end) to `mantissa` while they keep to 19
// significant digits; returns where the digit run ends. `digits` counts the
// significant digits taken, `dropped` those beyond 19, and `zeros` the
// leading zeros skipped before the first significant digit.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* end, std::uint64_t& mantissa,
                                                      int& digits, long long& dropped, long long& zeros) noexcept {
  if (digits == 0) {
    while (p != end && *p == '0') {
      ++p;
      ++zeros;
    }
  }
  while (end - p >= 8 && digits <= 11) {
    std::uint64_t eight;
    if (!eight_digits(p, eight)) break;
    mantissa = mantissa * 100000000 + eight;
    digits += 8;
    p += 8;
  }
  for (; p != end && is_digit(*p); ++p) {
    if (digits < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
    } else {
      ++dropped;
    }
  }
  return p;
}

}  // namespace

std::optional<double> parse_float(std::string_view t) noexcept {
  double v;
  if (!parse_float_into(t, v)) return std::nullopt;
  return v;
}

bool parse_float_into(std::string_view t, double& out) noexcept {
  const char* p = t.data();
  const char* end = p + t.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end) return false;

  // The common shape first: digits with at most one point and no exponent,
  // 19 digits at most (leading zeros included), so the digits fit a u64.
  {
    const char* q = p;
    std::uint64_t mantissa = 0;
    int digits = 0, frac = 0;
    bool dot = false, plain = true;
    while (q != end) {
      std::uint64_t eight;
      if (end - q >= 8 && digits <= 11 && eight_digits(q, eight)) {
        mantissa = mantissa * 100000000 + eight;
        digits += 8;
        frac += dot ? 8 : 0;
        q += 8;
        continue;
      }
      unsigned d = static_cast<unsigned char>(*q) - unsigned('0');
      if (d < 10 && digits < 19) {
        mantissa = mantissa * 10 + d;
        ++digits;
        frac += dot ? 1 : 0;
        ++q;
      } else if (*q == '.' && !dot) {
        dot = true;
        ++q;
      } else {
        plain = false;
        break;
      }
    }
    if (plain && digits != 0 && decimal::to_double(mantissa, -frac, negative, out)) return true;
  }

  if (!is_digit(*p) && *p != '.') return parse_float_slow(t, out);  // a word, or nothing valid

  std::uint64_t mantissa = 0;
  int digits = 0;
  long long dropped = 0, zeros = 0;
  const char* int_start = p;
  p = take_digits(p, end, mantissa, digits, dropped, zeros);
  bool any_digit = p != int_start;
  // Integer digits past the 19th still scale the value.
  long long exp10 = dropped;
  if (p != end && *p == '.') {
    ++p;
    const char* frac_start = p;
    long long frac_dropped = 0, frac_zeros = 0;
    int before = digits;
    p = take_digits(p, end, mantissa, digits, frac_dropped, frac_zeros);
    any_digit = any_digit || p != frac_start;
    exp10 -= (digits - before) + (before == 0 ? frac_zeros : 0);
    dropped += frac_dropped;
  }
  if (!any_digit) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return false;
    long long e = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (e < 100000) e = e * 10 + (*p - '0');
    }
    exp10 += exp_negative ? -e : e;
  }
  if (p != end) return false;
  if (dropped == 0 && exp10 > -100000 && exp10 < 100000) {
    if (decimal::to_double(mantissa, static_cast<int>(exp10), negative, out)) return true;
  }
  return parse_float_slow(t, out);
}

ColumnType infer_column_type(const std::vector<std::string_view>& cells) noexcept {
  std::vector<std::string_view> present;
  present.reserve(cells.size());
  for (auto c : cells) {
    if (!is_null_sentinel(c)) present.push_back(c);
  }
  if (present.empty()) return ColumnType::Str;
  auto all = [&](auto&& pred) {
    for (auto c : present) {
      if (!pred(c)) return false;
    }
    return true;
  };
  if (all([](std::string_view c) { return parse_int(c).has_value(); })) return ColumnType::Int;
  if (all([](std::string_view c) { return parse_float(c).has_value(); })) return ColumnType::Float;
  if (all([](std::string_view c) { return try_parse_bool(c).has_value(); })) return ColumnType::Bool;
  return ColumnType::Str;
}

std::unique_ptr<AnySeries> build_series_from_strings(std::string_view name,
                                                     const std::vector<std::string>& cells,
                                                     ColumnType type) {
  ColumnBuilder b(std::string(name), type, 0);
  for (const auto& c : cells) b.push(c);
  return b.finish();
}

// ---- white space and UTF-8 -------------------------------------------------

namespace {

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t len) noexcept {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

std::size_t sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  auto* b = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t lo = 0, hi = text.size();
  while (lo < hi) {
    std::size_t n = sequence_length(b[lo]);
    if (lo + n > hi || !is_white_space(decode(b + lo, n))) break;
    lo += n;
  }
  while (hi > lo) {
    std::size_t start = hi - 1;
    while (start > lo && (b[start] & 0xC0) == 0x80 && hi - start < 4) --start;
    if (!is_white_space(decode(b + start, hi - start))) break;
    hi = start;
  }
  return text.substr(lo, hi - lo);
}

bool is_valid_utf8(std::string_view text) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: text files are mostly ASCII.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

// ---- ColumnBuilder ----------------------------------------------------------

ColumnBuilder::ColumnBuilder(std::string name, std::optional<ColumnType> forced, std::size_t infer_rows)
    : name_(std::move(name)), infer_rows_(infer_rows) {
  if (forced) {
    type_ = *forced;
    decided_ = true;
  } else if (infer_rows_ == 0) {
    decide();
  }
}

void ColumnBuilder::mark_null() {
  if (!any_null_) {
    any_null_ = true;
    if (reserve_rows_ > size_) reserve(reserve_rows_);
    nulls_.assign(size_, 0);
  }
  nulls_.back() = 1;
}

void ColumnBuilder::convert(std::string_view cell) {
  // The value slot is filled first so that the mask (when present) always has
  // one entry per converted cell.
  bool null = is_null_sentinel(cell);
  switch (type_) {
    case ColumnType::Int: {
      std::int64_t v = 0;
      if (!null && !parse_int_into(cell, v)) {
        v = 0;
        null = true;
      }
      ints_.push_back(v);
      break;
    }
    case ColumnType::Float: {
      double v = 0.0;
      if (!null && !parse_float_into(cell, v)) {
        v = 0.0;
        null = true;
      }
      floats_.push_back(v);
      break;
    }
    case ColumnType::Bool: {
      std::optional<bool> v;
      if (!null) v = try_parse_bool(cell);
      bools_.push_back(v.value_or(false) ? 1 : 0);
      null = !v;
      break;
    }
    case ColumnType::Str:
      strs_.push_back(null ? std::string_view() : cell);
      break;
  }
  ++size_;
  if (any_null_) nulls_.push_back(0);
  if (null) mark_null();
}

void ColumnBuilder::push_window(std::string_view cell) {
  window_text_.append(cell);
  window_ends_.push_back(window_text_.size());
  if (window_ends_.size() >= infer_rows_) decide();
}

void ColumnBuilder::reserve(std::size_t rows) {
  reserve_rows_ = rows;
  if (!decided_ || rows <= size_) return;
  // Only a hint: when the room cannot be had, the column grows as it fills.
  try {
    switch (type_) {
      case ColumnType::Int: ints_.reserve(rows); break;
      case ColumnType::Float: floats_.reserve(rows); break;
      case ColumnType::Bool: bools_.reserve(rows); break;
      case ColumnType::Str: {
        double per_cell =
            size_ == 0 ? 8.0 : static_cast<double>(strs_.bytes().size()) / static_cast<double>(size_);
        strs_.reserve(rows, static_cast<std::size_t>(per_cell * 1.25 * static_cast<double>(rows)) + 64);
        break;
      }
    }
    if (any_null_) nulls_.reserve(rows);
  } catch (const std::bad_alloc&) {
    reserve_rows_ = 0;
  } catch (const std::length_error&) {
    reserve_rows_ = 0;
  }
}

void ColumnBuilder::push_empty(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) push(std::string_view());
}

void ColumnBuilder::decide() {
  std::vector<std::string_view> cells;
  cells.reserve(window_ends_.size());
  std::size_t start = 0;
  for (std::size_t e : window_ends_) {
    cells.emplace_back(window_text_.data() + start, e - start);
    start = e;
  }
  type_ = infer_column_type(cells);
  decided_ = true;
  for (auto c : cells) convert(c);
  if (reserve_rows_ > size_) reserve(reserve_rows_);
  std::string().swap(window_text_);
  std::vector<std::size_t>().swap(window_ends_);
}

std::unique_ptr<AnySeries> ColumnBuilder::finish() {
  if (!decided_) decide();
  std::unique_ptr<AnySeries> out;
  try {
    switch (type_) {
      case ColumnType::Int:
        out = any_null_ ? std::make_unique<Series<std::int64_t>>(
                              Series<std::int64_t>::with_nulls(name_, std::move(ints_), std::move(nulls_)))
                        : std::make_unique<Series<std::int64_t>>(name_, std::move(ints_));
        break;
      case ColumnType::Float:
        out = any_null_ ? std::make_unique<Series<double>>(
                              Series<double>::with_nulls(name_, std::move(floats_), std::move(nulls_)))
                        : std::make_unique<Series<double>>(name_, std::move(floats_));
        break;
      case ColumnType::Bool:
        out = any_null_ ? std::make_unique<Series<std::uint8_t>>(
                              Series<std::uint8_t>::with_nulls(name_, std::move(bools_), std::move(nulls_)))
                        : std::make_unique<Series<std::uint8_t>>(name_, std::move(bools_));
        break;
      case ColumnType::Str:
        out = any_null_ ? std::make_unique<StringSeries>(
                              StringSeries::with_nulls(name_, std::move(strs_), std::move(nulls_)))
                        : std::make_unique<StringSeries>(name_, std::move(strs_));
        break;
    }
  } catch (const ondrel_frame::FrameError& e) {
    throw IoError::frame(e);
  }
  size_ = 0;
  any_null_ = false;
  return out;
}

}  // namespace ondrel_io::common
