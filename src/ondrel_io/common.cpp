#include "ondrel_io/common.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/internal/decimal.hpp"
#include "voveve_zida/tensor/convert.hpp"

namespace ondrel_io::common {

std::uint8_t first_byte_or(const std::optional<std::string>& text, std::uint8_t fallback) noexcept {
  return text && !text->empty() ? static_cast<std::uint8_t>((*text)[0]) : fallback;
}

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

// The full conversion through the standard library, for what the scanner in
// parse_float leaves over: the words inf, infinity and nan, significands of
// more than 19 digits and the results the fast methods cannot decide.
[[gnu::noinline]] bool parse_float_slow(std::string_view t, double& out) noexcept {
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

// Eight ASCII bytes as one little-endian word: whether all are digits, and
// their value read as one decimal number (first byte most significant).
[[gnu::always_inline]] inline bool all_digits(std::uint64_t w) noexcept {
  return (((w + 0x4646464646464646ULL) | (w - 0x3030303030303030ULL)) & 0x8080808080808080ULL) == 0;
}
[[gnu::always_inline]] inline std::uint64_t digits_value(std::uint64_t w) noexcept {
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);
  return (((w & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((w >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
}

[[gnu::always_inline]] inline bool eight_digits(const char* p, std::uint64_t& value) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if (!all_digits(w)) return false;
  value = digits_value(w);
  return true;
}

constexpr std::uint64_t kZeros = 0x3030303030303030ULL;  // eight '0' bytes

constexpr std::uint64_t kPow10[] = {1,
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000,
                                    100000000000,
                                    1000000000000,
                                    10000000000000,
                                    100000000000000,
                                    1000000000000000,
                                    10000000000000000,
                                    100000000000000000,
                                    1000000000000000000,
                                    10000000000000000000ULL};

// More than 19 digits after the sign: in range only with leading zeros.
[[gnu::noinline]] bool parse_int_long(std::string_view t, std::int64_t& out) noexcept {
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


// The value of the last `n` bytes of a text (9 <= n <= 19), when they are all
// digits, from three fixed loads instead of a loop whose length varies from
// cell to cell: the last eight bytes, the eight before them and the first
// eight of the run, each with the bytes outside the run replaced by '0'. The
// text must hold at least 16 bytes before `end`.
[[gnu::always_inline]] inline bool trailing_digits(const char* end, std::size_t n, std::uint64_t& value) noexcept {
  std::uint64_t lo, mid, top;
  std::memcpy(&lo, end - 8, 8);
  std::memcpy(&mid, end - 16, 8);
  std::memcpy(&top, end - n, 8);
  // Bytes of `mid` before the run (when n < 16) are its low ones.
  const std::uint64_t keep = ~std::uint64_t(0) << (8 * (n >= 16 ? 0 : 16 - n));
  mid = (mid & keep) | (kZeros & ~keep);
  // The first n - 16 bytes of the run (0 to 3) become the high bytes of `top`.
  const std::size_t k = n > 16 ? n - 16 : 0;
  top = k == 0 ? kZeros : (top << (8 * (8 - k))) | (kZeros >> (8 * k));
  if (!all_digits(lo) || !all_digits(mid) || !all_digits(top)) return false;
  value = (digits_value(top) * 100000000 + digits_value(mid)) * 100000000 + digits_value(lo);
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

bool parse_int_into(std::string_view t, std::int64_t& out) noexcept {
  const char* p = t.data();
  const char* const end = p + t.size();
  if (p == end) return false;
  const bool negative = *p == '-';
  p += static_cast<std::size_t>(negative | (*p == '+'));
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (n == 0) return false;
  if (n > 19) return parse_int_long(t, out);  // only leading zeros can keep it in range
  std::uint64_t v = 0;
  std::size_t left = n;
  for (; left >= 8; left -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!all_digits(w)) return false;
    v = v * 100000000 + digits_value(w);
  }
  if (left != 0) {
    if (t.size() >= 8) {
      // The last eight bytes of the text, those before the digits replaced
      // by '0': one number, without a loop whose length varies by cell.
      std::uint64_t w;
      std::memcpy(&w, end - 8, 8);
      const std::uint64_t keep = ~std::uint64_t(0) << (8 * (8 - left));
      w = (w & keep) | (kZeros & ~keep);
      if (!all_digits(w)) return false;
      v = v * kPow10[left] + digits_value(w);
    } else {
      for (; p != end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned('0');
        if (d > 9) return false;
        v = v * 10 + d;
      }
    }
  }
  // 19 digits fit a u64; the range of i64 is one wider on the negative side.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + static_cast<std::uint64_t>(negative)) return false;
  out = static_cast<std::int64_t>(negative ? 0 - v : v);
  return true;
}

std::optional<double> parse_float(std::string_view t) noexcept {
  double v;
  if (!parse_float_into(t, v)) return std::nullopt;
  return v;
}

namespace {

// The texts the one-pass scanner in parse_float_into leaves over: more than
// 19 digits, which may still be 19 significant ones after leading zeros, or
// significands that must be cut (the digits past the 19th then only scale the
// value, and the full conversion settles the rounding).
[[gnu::noinline]] bool parse_float_long(const char* p, const char* end, std::string_view t, bool negative,
                                        double& out) noexcept {
  std::uint64_t mantissa = 0;
  int digits = 0;
  long long dropped = 0, zeros = 0;
  p = take_digits(p, end, mantissa, digits, dropped, zeros);
  // Integer digits past the 19th still scale the value.
  long long exp10 = dropped;
  if (p != end && *p == '.') {
    ++p;
    long long frac_dropped = 0, frac_zeros = 0;
    int before = digits;
    p = take_digits(p, end, mantissa, digits, frac_dropped, frac_zeros);
    exp10 -= (digits - before) + (before == 0 ? frac_zeros : 0);
    dropped += frac_dropped;
  }
  // The caller has checked the syntax: what is left is an exponent or nothing.
  if (p != end) {
    ++p;
    bool exp_negative = false;
    if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
    long long e = 0;
    for (; p != end; ++p) {
      if (e < 100000) e = e * 10 + (*p - '0');
    }
    exp10 += exp_negative ? -e : e;
  }
  if (dropped == 0 && exp10 > -100000 && exp10 < 100000) {
    if (decimal::to_double(mantissa, static_cast<int>(exp10), negative, out)) return true;
  }
  return parse_float_slow(t, out);
}

// Every shape the fast path in parse_float_into does not take, continuing
// from `p`, where the integer digits that began at `first` end; `mantissa`
// holds their value (wrapped when there are more than 19).
[[gnu::noinline]] bool parse_float_rest(std::string_view t, const char* first, const char* p, std::uint64_t mantissa,
                                        bool negative, double& out) noexcept {
  const char* const end = t.data() + t.size();
  std::size_t digits = static_cast<std::size_t>(p - first);
  std::size_t frac = 0;
  if (p != end && *p == '.') {
    ++p;
    const char* const frac_start = p;
    std::uint64_t eight;
    while (end - p >= 8 && eight_digits(p, eight)) {
      mantissa = mantissa * 100000000 + eight;
      p += 8;
    }
    while (p != end && is_digit(*p)) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    frac = static_cast<std::size_t>(p - frac_start);
    digits += frac;
  }
  if (digits == 0) {
    // The words inf, infinity and nan; anything else is not a number.
    if (first == end || *first == '.') return false;
    return parse_float_slow(t, out);
  }
  long long exp10 = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return false;
    for (; p != end && is_digit(*p); ++p) {
      if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');
    }
    if (exp_negative) exp10 = -exp10;
  }
  if (p != end) return false;
  if (digits > 19) return parse_float_long(first, end, t, negative, out);
  if (decimal::to_double(mantissa, static_cast<int>(exp10 - static_cast<long long>(frac)), negative, out)) return true;
  return parse_float_slow(t, out);
}

}  // namespace

bool parse_float_into(std::string_view t, double& out) noexcept {
  const char* p = t.data();
  const char* const end = p + t.size();
  if (p == end) return false;
  // Without a branch: in a column of random signs one would fail half the time.
  const bool negative = *p == '-';
  p += static_cast<std::size_t>(negative | (*p == '+'));
  const char* const first = p;

  // One pass checks the syntax and gathers the digits. The significand wraps
  // when there are more than 19 digits; it is then thrown away and the text
  // read again (rare: only leading zeros or overlong significands do that).
  std::uint64_t mantissa = 0;
  while (p != end && is_digit(*p)) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  // The usual shape of a float column: a fraction of 9 digits or more that
  // ends the text, with at most 19 digits in all.
  const std::size_t run = static_cast<std::size_t>(end - p) - 1;  // after the point
  const std::size_t digits = static_cast<std::size_t>(p - first);
  std::uint64_t frac;
  if (p != end && *p == '.' && run >= 9 && run + digits <= 19 && t.size() >= 16 && trailing_digits(end, run, frac)) {
    const std::uint64_t whole = mantissa * kPow10[run] + frac;
    if (whole != 0 && decimal::to_double_long(whole, -static_cast<int>(run), negative, out)) return true;
    // Zero, or a product too close to a tie: the general path decides.
    return parse_float_rest(t, first, p, mantissa, negative, out);
  }
  return parse_float_rest(t, first, p, mantissa, negative, out);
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
  // one entry per converted cell. No null word reads as an integer or a
  // boolean, and only "nan" and "NaN" read as a float (a NaN): numbers are
  // parsed first, and the null words looked up only for a NaN or a text.
  bool null = false;
  switch (type_) {
    case ColumnType::Int: {
      std::int64_t v = 0;
      null = !parse_int_into(cell, v);
      ints_.push_back(null ? 0 : v);
      break;
    }
    case ColumnType::Float: {
      double v = 0.0;
      null = !parse_float_into(cell, v) || (std::isnan(v) && is_null_sentinel(cell));
      floats_.push_back(null ? 0.0 : v);
      break;
    }
    case ColumnType::Bool: {
      std::optional<bool> v = try_parse_bool(cell);
      bools_.push_back(v.value_or(false) ? 1 : 0);
      null = !v;
      break;
    }
    case ColumnType::Str:
      null = is_null_sentinel(cell);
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
        strs_.reserve(rows, voveve_zida::tensor::saturate<std::size_t>(per_cell * 1.25 * static_cast<double>(rows) + 64.0));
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
  base::error::rewrap<IoError, ondrel_frame::FrameError>([&] {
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
  });
  size_ = 0;
  any_null_ = false;
  return out;
}

}  // namespace ondrel_io::common
