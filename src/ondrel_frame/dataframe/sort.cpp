// Row ordering by one key column.
//
// Two cells compare by their display texts, in one total order: texts that
// read as numbers come first, by number (NaN after every other number, -0
// equal to 0), then every other text bytewise. A number is the double its
// text reads as, except that an integer text (optional sign, digits) stands
// for its exact value, so 2^53 + 1 follows 2^53: numbers that read as one
// double are ordered by these values, which keeps the order total. Null
// cells show "null", a text like any other, so they follow every number.
// Being a total order, descending is ascending reversed except that equal
// keys keep their row order both ways. Each row's key is computed once up
// front, never per comparison.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/sort.hpp"
#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/dataframe/internal/key_codes.hpp"
#include "ondrel_frame/dataframe/internal/top_rows.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_frame/series/text.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_frame::dataframe {
namespace {

using series::AnySeries;
using series::Series;
using series::StringSeries;

// Stable merge sort: an element moves ahead of an earlier one only when
// less(later, earlier) holds. Short runs are sorted by insertion first; a
// long merge asks the host between slices, which std::stable_sort cannot.
template <class E, class Less>
void merge_sort(std::vector<E>& v, Less less) {
  const std::size_t n = v.size();
  constexpr std::size_t kRun = 24;
  constexpr std::size_t kMergeSlice = std::size_t{1} << 16;
  base::CancelCounter cancel;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    cancel.add(kRun);
    const std::size_t hi = std::min(n, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      E x = v[i];
      std::size_t j = i;
      while (j > lo && less(x, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  }
  if (n <= kRun) return;
  // Left unwritten until the first merge pass fills it (no zero-fill pass).
  const auto buf = std::make_unique_for_overwrite<E[]>(n);
  E* src = v.data();
  E* dst = buf.get();
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      cancel.add(std::min(n - lo, 2 * width));
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t a = lo, b = mid, o = lo;
      // A long merge asks the host between slices of its output.
      for (;;) {
        const std::size_t stop = o + std::min(kMergeSlice, hi - o);
        while (o < stop && a < mid && b < hi) dst[o++] = less(src[b], src[a]) ? src[b++] : src[a++];
        if (!(a < mid && b < hi)) break;
        base::check_cancel();
      }
      while (a < mid) dst[o++] = src[a++];
      while (b < hi) dst[o++] = src[b++];
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::memcpy(v.data(), src, n * sizeof(E));
}

// Positions 0 .. keys.size()-1 by ascending key, equal keys in position order.
std::vector<std::size_t> stable_order_bits(std::vector<std::uint64_t> keys) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> order = voveve_zida::tensor::buffer::reserved<std::size_t>(n);
  // Below this many keys a comparison sort beats the radix sort's passes.
  constexpr std::size_t kRadixMin = 1024;
  if (n < kRadixMin) {
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }
  std::vector<std::uint32_t> rows = voveve_zida::tensor::buffer::generated<std::uint32_t>(
      n, [](std::size_t i) { return static_cast<std::uint32_t>(i); });
  base::sort::radix_sort(keys, rows);
  base::in_runs(n, std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) order.push_back(rows[i]);
  });
  return order;
}

// A numeric column: every value reads as a number and "null" follows all of
// them, so null rows go after the values (before them when descending) in
// row order, and the other rows sort by number. Integers order by exact value
// (a double would tie 2^53 and 2^53 + 1).
template <class T>
std::vector<std::size_t> order_numeric(const Series<T>& s, bool ascending) {
  constexpr bool kInteger = std::is_integral_v<T>;
  using Key = std::conditional_t<kInteger, std::uint64_t, double>;
  const std::size_t n = s.data.size();
  std::vector<Key> keys = voveve_zida::tensor::buffer::reserved<Key>(n);
  std::vector<std::size_t> rows = voveve_zida::tensor::buffer::reserved<std::size_t>(n);
  std::vector<std::size_t> null_rows;
  // Descending integers are ascending on the complemented keys, which keeps
  // equal keys in row order as well.
  const std::uint64_t flip = ascending ? 0 : ~std::uint64_t{0};
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    if (s.is_null(i)) {
      null_rows.push_back(i);
      continue;
    }
    if constexpr (kInteger) {
      keys.push_back(order::integer_order(s.data[i]) ^ flip);
    } else if constexpr (std::is_same_v<T, float>) {
      // The shortest f32 digits read back as a double differ from the f32's
      // own value; the text is what is compared.
      keys.push_back(*series::text::parse_number(series::text::display(s.data[i])));
    } else {
      // An f64's shortest text reads back exactly.
      keys.push_back(s.data[i]);
    }
    rows.push_back(i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  if (!ascending) order.insert(order.end(), null_rows.begin(), null_rows.end());
  base::check_cancel();
  std::vector<std::size_t> by_key;
  if constexpr (kInteger) {
    by_key = stable_order_bits(std::move(keys));
  } else {
    // NaN keys come last in row order whichever the direction; descending
    // wants them first, still in row order.
    by_key = base::sort::stable_order(keys, ascending);
    if (!ascending) {
      std::size_t nans = 0;
      while (nans < by_key.size() && std::isnan(keys[by_key[by_key.size() - 1 - nans]])) ++nans;
      std::rotate(by_key.begin(), by_key.end() - static_cast<std::ptrdiff_t>(nans), by_key.end());
    }
  }
  for (std::size_t at : by_key) {
    cancel.add();
    order.push_back(rows[at]);
  }
  if (ascending) order.insert(order.end(), null_rows.begin(), null_rows.end());
  return order;
}

// 24 bytes per row, the text itself held aside: the merge passes move little,
// and most comparisons end at the prefix without touching the text.
struct TextKey {
  // The first eight bytes, big-endian, zero-padded: unequal prefixes decide
  // the byte order without the text (a zero pad sorts a shorter text first,
  // as it should).
  std::uint64_t prefix;
  // The number's order as unsigned bits (NaN above every other number), so
  // that no floating-point mode (FTZ/DAZ) can tie a subnormal with zero.
  std::uint64_t number;
  std::uint32_t row;
  bool is_number;
  // An integer text of more than 15 significant digits, whose value its
  // double may not hold: a tie on `number` is then settled on the text.
  bool long_integer;
};

std::uint64_t text_prefix(std::string_view s) noexcept {
  std::uint64_t p = 0;
  const std::size_t m = std::min<std::size_t>(8, s.size());
  for (std::size_t i = 0; i < m; ++i) p |= std::uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
  return p;
}

std::uint64_t number_order(double d) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kInfinityBits = 0x7ff0000000000000;
  const bool nan = (bits & ~(std::uint64_t{1} << 63)) > kInfinityBits;
  return nan ? ~std::uint64_t{0} : base::sort::ordered_bits(d);
}

// The value of an integer text: its sign and its digits without leading
// zeros (none for zero, which is never negative, so "-0" equals "0").
struct Integer {
  bool negative = false;
  std::string_view digits;
};

// The integer a text spells (optional sign, then digits only), if it is one.
std::optional<Integer> integer_text(std::string_view t) noexcept {
  Integer v;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    v.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  const std::size_t first = t.find_first_not_of('0');
  v.digits = first == std::string_view::npos ? std::string_view() : t.substr(first);
  v.negative = v.negative && !v.digits.empty();
  return v;
}

int compare_integers(const Integer& a, const Integer& b) noexcept {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int c = 0;
  if (a.digits.size() != b.digits.size()) c = a.digits.size() < b.digits.size() ? -1 : 1;
  else c = a.digits.compare(b.digits);
  c = (c > 0) - (c < 0);
  return a.negative ? -c : c;
}

// -1, 0 or 1 as the number text a is below, equal to or above b, both
// reading as the same double, one of them a long integer. An integer text
// stands for its exact value, any other text for the double it reads as.
// The shared double is then whole (a long integer lies beyond 10^15, where
// a double that an integer rounds to has no fraction) or infinite.
int compare_tied_numbers(std::string_view a, std::string_view b) noexcept {
  const std::optional<Integer> x = integer_text(a), y = integer_text(b);
  if (x && y) return compare_integers(*x, *y);
  // One of them is the double itself: the other is an integer.
  const bool a_is_double = !x;
  const Integer& whole = x ? *x : *y;
  const double d = *series::text::parse_number(a_is_double ? a : b);
  int c;  // the integer against the double
  if (std::isinf(d)) {
    c = d > 0 ? -1 : 1;
  } else {
    char buf[400];  // the longest whole double has 309 digits
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    c = compare_integers(whole, *integer_text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))));
  }
  return a_is_double ? -c : c;
}

// More than 15 significant digits: beyond 10^15, near where integers stop
// being exact doubles (2^53); below it every integer text is its double.
bool long_integer(std::string_view t) noexcept {
  const std::optional<Integer> v = integer_text(t);
  return v && v->digits.size() > 15;
}

std::vector<std::size_t> order_texts(const std::vector<std::string_view>& texts, bool ascending) {
  std::vector<TextKey> keys = voveve_zida::tensor::buffer::reserved<TextKey>(texts.size());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cancel.add();
    const auto number = series::text::parse_number(texts[i]);
    keys.push_back({text_prefix(texts[i]), number ? number_order(*number) : 0, static_cast<std::uint32_t>(i),
                    number.has_value(), number.has_value() && long_integer(texts[i])});
  }
  // -1, 0 or 1 as a's text is below, equal to or above b's.
  auto compare = [&texts](const TextKey& a, const TextKey& b) noexcept {
    if (a.is_number != b.is_number) return a.is_number ? -1 : 1;
    if (a.is_number) {
      if (a.number != b.number) return a.number < b.number ? -1 : 1;
      if (!a.long_integer && !b.long_integer) return 0;
      return compare_tied_numbers(texts[a.row], texts[b.row]);
    }
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    const int c = texts[a.row].compare(texts[b.row]);  // bytes as unsigned values
    return (c > 0) - (c < 0);
  };
  if (ascending) {
    merge_sort(keys, [&](const TextKey& a, const TextKey& b) { return compare(a, b) < 0; });
  } else {
    merge_sort(keys, [&](const TextKey& a, const TextKey& b) { return compare(a, b) > 0; });
  }
  std::vector<std::size_t> order =
      voveve_zida::tensor::buffer::generated<std::size_t>(keys.size(), [&](std::size_t i) { return keys[i].row; });
  return order;
}

std::vector<std::size_t> sort_order(const AnySeries& c, bool ascending) {
  std::vector<std::size_t> order;
  if (series::visit_numeric(c, [&](const auto& s) { order = order_numeric(s, ascending); })) return order;
  if (auto* s = c.as<StringSeries>()) {
    const std::vector<std::string_view> texts = voveve_zida::tensor::buffer::generated<std::string_view>(
        s->len(), [&](std::size_t i) { return s->is_null(i) ? std::string_view("null") : s->data[i]; });
    return order_texts(texts, ascending);
  }
  // Any other column type: its display texts, formatted once.
  std::vector<std::string> owned(c.len());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    cancel.add();
    owned[i] = c.display_value(i);
  }
  const std::vector<std::string_view> texts = voveve_zida::tensor::buffer::generated<std::string_view>(
      owned.size(), [&](std::size_t i) { return std::string_view(owned[i]); });
  return order_texts(texts, ascending);
}

}  // namespace

DataFrame DataFrame::sort_by(std::string_view name, bool ascending) const {
  const AnySeries& key = column(name);
  keys::check_row_limit(key.len());  // row numbers are kept in 32 bits
  const std::vector<std::size_t> order = sort_order(key, ascending);
  std::vector<SeriesBox> out;
  out.reserve(columns_.size());
  for (const SeriesBox& c : columns_) {
    base::check_cancel();
    out.push_back(c->take_indices(order));
  }
  return DataFrame(Unchecked{}, std::move(out));
}

}  // namespace ondrel_frame::dataframe
