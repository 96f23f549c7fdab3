/*
 * Stores a text column as one byte buffer with row offsets, and builds new columns from it by
 * changing case, replacing text or selecting rows. The operations on a column leave it as it is
 * and return a new one. Those that rewrite bytes fill a fresh buffer and its offsets together and
 * pass both to from_parts, which checks that they agree. Row selections by mask or index measure
 * the rows first, reserve once and then append. The null mask travels beside the data: rewrites
 * copy it as it is, while selections put it through the same choice of rows, so that flag i keeps
 * describing row i.
 */
#include "ondrel_frame/series/string.hpp"

#include <algorithm>
#include <cstring>

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "base/fault.hpp"
#include "base/memory.hpp"
#include "base/unicode.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/internal/select.hpp"

namespace ondrel_frame::series {
namespace {

bool is_ascii(std::string_view s) noexcept {
  // Eight bytes at a time: the whole-column fast paths hinge on this test.
  const char* p = s.data();
  std::size_t n = s.size();
  // Every byte is OR-ed into acc, so a high bit set anywhere stays set to the end. The tail bytes
  // land in the lowest byte, which the final mask tests as well. An empty string leaves acc at 0
  // and counts as ASCII.
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
    p += 8;
    n -= 8;
  }
  while (n--) acc |= static_cast<std::uint8_t>(*p++);
  return (acc & 0x8080808080808080ull) == 0;
}

void ascii_lower(char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    // One unsigned comparison covers both ends of the range: 'Z' gives 90 - 65 = 25 and is
    // shifted, while '@' gives -1, which wraps to a huge value and fails. Bytes from 0x80 up fail
    // too and stay as they are.
    p[i] = static_cast<char>(c + ((static_cast<unsigned>(c - 'A') < 26u) ? 32 : 0));
  }
}

void ascii_upper(char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    p[i] = static_cast<char>(c - ((static_cast<unsigned>(c - 'a') < 26u) ? 32 : 0));
  }
}

// Maps the strings of null rows like the others, since the mask is not known here; the callers
// copy it over.
StringData map_case(const StringData& in, bool upper) {
  const std::string& bytes = in.bytes();
  // Bytes mapped between two questions to the host (Ctrl-C).
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  if (is_ascii(bytes)) {
    // ASCII maps byte for byte, so the offsets stay as they are.
    std::string out = bytes;
    for (std::size_t at = 0; at < out.size(); at += kStretch) {
      // Skipped for the first stretch, so a column of up to 1 MiB is mapped without asking the
      // host at all.
      if (at != 0) base::check_cancel();
      const std::size_t len = std::min(kStretch, out.size() - at);
      if (upper) ascii_upper(out.data() + at, len);
      else ascii_lower(out.data() + at, len);
    }
    return StringData::from_parts(std::move(out), in.offsets());
  }
  // Outside ASCII a mapped character can take a different number of bytes, as "ß" becomes "SS" in
  // upper case, so the input's offsets cannot be reused and each row's end is recorded anew. The
  // extra eighth in the reservation is only a head start; the buffer still grows if the text needs
  // more.
  base::unicode::CaseMapper mapper;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  std::vector<std::size_t> offsets;
  offsets.reserve(in.size() + 1);
  offsets.push_back(0);
  base::CancelCounter cancel(kStretch);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string_view s = in[i];
    // The added 1 makes empty rows count as work, so a long run of them still reaches the next
    // question to the host.
    cancel.add(s.size() + 1);
    if (is_ascii(s)) {
      const std::size_t base = out.size();
      out.append(s);
      if (upper) ascii_upper(out.data() + base, s.size());
      else ascii_lower(out.data() + base, s.size());
    } else {
      if (upper) mapper.append_upper(out, s);
      else mapper.append_lower(out, s);
    }
    offsets.push_back(out.size());
  }
  return StringData::from_parts(std::move(out), std::move(offsets));
}

}  // namespace

// ---- StringData ----

StringData::StringData(std::initializer_list<std::string_view> values) : offsets_{0} {
  // The byte total is taken in a pass of its own, so that the buffer is allocated once instead of
  // growing row by row. offsets_ already holds the leading 0, the start of row 0, on which
  // push_back builds.
  std::size_t total = 0;
  for (auto v : values) total += v.size();
  reserve(values.size(), total);
  for (auto v : values) push_back(v);
}

StringData::StringData(const std::vector<std::string>& values) : offsets_{0} {
  std::size_t total = 0;
  for (const auto& v : values) total += v.size();
  reserve(values.size(), total);
  for (const auto& v : values) push_back(v);
}

StringData::StringData(std::span<const std::string_view> values) : offsets_{0} {
  std::size_t total = 0;
  for (auto v : values) total += v.size();
  reserve(values.size(), total);
  for (auto v : values) push_back(v);
}

std::string_view StringData::at(std::size_t i) const {
  if (i >= size()) select::index_fault(size(), i);
  return (*this)[i];
}

void StringData::reserve(std::size_t rows, std::size_t bytes) {
  // Both arguments are additional to what is held already, so a caller passes the size of what it
  // is about to append.
  offsets_.reserve(offsets_.size() + rows);
  bytes_.reserve(bytes_.size() + bytes);
}

void StringData::push_back(std::string_view s) {
  bytes_.append(s);
  // The new end of the buffer is both the end of this row and the start of the next, so the bytes
  // must be appended first. An empty string repeats the previous offset.
  offsets_.push_back(bytes_.size());
}

std::vector<std::string> StringData::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view s : *this) out.emplace_back(s);
  return out;
}

StringData StringData::from_parts(std::string bytes, std::vector<std::size_t> offsets) {
  // The emptiness test comes first because front() and back() need an element; even a column
  // without rows has the single offset 0. operator[] relies on these rules and checks nothing
  // itself, which is why they are enforced before the buffers are taken over.
  bool ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == bytes.size();
  // Without an early exit the loop runs on vectors.
  unsigned falls = 0;
  for (std::size_t i = 1; i < offsets.size(); ++i) falls |= static_cast<unsigned>(offsets[i - 1] > offsets[i]);
  ok = ok && falls == 0;
  if (!ok) base::fault("string column offsets do not describe the byte buffer");
  StringData d;
  d.bytes_ = std::move(bytes);
  d.offsets_ = std::move(offsets);
  return d;
}

// ---- StringSeries ----

StringSeries::StringSeries(std::string_view name, StringData values)
    : data(std::move(values)), name_(name) {}

StringSeries::StringSeries(std::string_view name, const std::vector<std::string>& values)
    : data(values), name_(name) {}

StringSeries StringSeries::with_nulls(std::string_view name, StringData values, Mask null_mask) {
  if (null_mask.size() != values.size()) throw FrameError::row_count_mismatch(values.size(), null_mask.size());
  StringSeries s(name, std::move(values));
  s.null_mask = std::move(null_mask);
  return s;
}

StringSeries StringSeries::with_nulls(std::string_view name, const std::vector<std::string>& values,
                                      Mask null_mask) {
  // Tested here as well as in the overload called below, so that a mismatch is reported before all
  // the strings are copied.
  if (null_mask.size() != values.size()) throw FrameError::row_count_mismatch(values.size(), null_mask.size());
  return with_nulls(name, StringData(values), std::move(null_mask));
}

std::optional<std::string_view> StringSeries::get(std::size_t i) const noexcept {
  // The bounds test must come first in effect for data[i], which is unchecked; is_null alone
  // answers false for a row past the mask.
  if (i >= data.size() || is_null(i)) return std::nullopt;
  return data[i];
}

StringSeries StringSeries::replace_all(std::string_view from, std::string_view to) const {
  StringSeries out;
  out.name_ = name_;
  out.null_mask = null_mask;
  const std::string& bytes = data.bytes();
  if (!from.empty() && bytes.find(from) == std::string::npos) {
    // No row contains the pattern (a match can only lie inside one row's
    // bytes, and every such match is also a match in the whole buffer).
    out.data = data;
    return out;
  }
  // The matches of one row, left to right and not overlapping: an empty
  // pattern matches at every character boundary and at the end.
  const auto each_match = [&](std::string_view s, auto&& on_match) {
    // With an empty pattern start and end of a match coincide, so nothing is removed. For "ab" the
    // matches lie at 0, 1 and 2, and replacing them with "-" gives "-a-b-". An empty row still has
    // one match, at its end.
    if (from.empty()) {
      std::size_t i = 0;
      while (i < s.size()) {
        const std::size_t j = base::unicode::next_code_point(s, i);
        on_match(i, i);
        i = j;
      }
      on_match(s.size(), s.size());
      return;
    }
    std::size_t pos = 0;
    for (;;) {
      // pos can reach s.size() but not pass it, so the subtraction cannot wrap. A remainder
      // shorter than the pattern ends the search.
      const void* hit = s.size() - pos >= from.size()
                            ? memmem(s.data() + pos, s.size() - pos, from.data(), from.size())
                            : nullptr;
      if (!hit) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
      on_match(at, at + from.size());
      pos = at + from.size();
    }
  };
  // Room for the result, asked before anything is written: a short pattern
  // replaced by a long text can make a column many times the input's size. A
  // replacement no longer than its pattern needs at most the input's bytes.
  // A longer one is first asked for with an upper bound (matches do not
  // overlap and lie within one row, so there are at most bytes / |pattern|
  // of them; an empty pattern matches at each character and at each row's
  // end). Only when that bound does not fit are the matches counted, and the
  // count stops as soon as the result is known to outgrow the memory.
  constexpr std::uint64_t kCheckBytes = std::uint64_t{1} << 20;
  base::CancelCounter cancel(kCheckBytes);
  std::uint64_t total = bytes.size();
  if (to.size() > from.size()) {
    const std::uint64_t growth = to.size() - from.size();
    // For example, 10 bytes with a pattern of 2 and a replacement of 5 hold at most 5 matches,
    // each adding 3 bytes, so the bound is 10 + 5 * 3 = 25. For an empty pattern the bound takes
    // each byte as a character and adds one match per row.
    const std::uint64_t most = from.empty() ? base::bytes_plus(bytes.size(), data.size()) : bytes.size() / from.size();
    total = base::bytes_plus(bytes.size(), base::bytes_for(most, growth));
    if (!base::fits_in_memory(total)) {
      const std::uint64_t budget = base::memory_budget();
      std::uint64_t matches = 0;
      bool beyond = false;
      for (std::string_view s : data) {
        cancel.add(s.size() + 1);
        each_match(s, [&](std::size_t, std::size_t) { ++matches; });
        total = base::bytes_plus(bytes.size(), base::bytes_for(matches, growth));
        // Stopping here leaves total as a lower limit of the size needed, hence "more than" in the
        // message. When the loop runs to its end, total is the exact size, and it is this smaller
        // figure that is reserved below.
        if (total > budget) {
          beyond = true;
          break;
        }
      }
      base::require_memory(total, std::string("a text column of ") + (beyond ? "more than " : "") +
                                      std::to_string(total) + " bytes");
    }
  } else {
    base::require_memory(total, "a text column of " + std::to_string(total) + " bytes");
  }
  std::string res;
  res.reserve(static_cast<std::size_t>(total));
  std::vector<std::size_t> offsets;
  offsets.reserve(data.size() + 1);
  offsets.push_back(0);
  for (std::string_view s : data) {
    const std::size_t before = res.size();
    std::size_t pos = 0;
    // Copies the text between the previous match and this one, then the replacement. Replacing ","
    // by "; " in "a,b" gives one match (1, 2): "a" and "; " are appended, pos becomes 2, and the
    // tail "b" after the loop completes "a; b". A row without a match is copied whole by that
    // tail.
    each_match(s, [&](std::size_t at, std::size_t end) {
      res.append(s.substr(pos, at - pos));
      res.append(to);
      pos = end;
    });
    res.append(s.substr(pos));
    offsets.push_back(res.size());
    // Counts bytes written as well as bytes read, since a long replacement can make the output the
    // larger part of the work.
    cancel.add(res.size() - before + s.size() + 1);
  }
  // The room of an upper bound far beyond the result is given back, by a copy
  // in runs.
  constexpr std::size_t kSlack = std::size_t{64} << 20;
  // The copy is made only when the unused room exceeds both 64 MiB and the result itself. A result
  // of 10 MiB in a capacity of 100 MiB is copied, as 90 is above 64; one of 100 MiB in 180 MiB
  // stays, as 80 is below 100.
  if (res.capacity() - res.size() > std::max(res.size(), kSlack)) {
    std::string tight;
    tight.reserve(res.size());
    base::in_runs(res.size(), kSlack, [&](std::size_t i0, std::size_t i1) { tight.append(res, i0, i1 - i0); });
    res = std::move(tight);
  }
  out.data = StringData::from_parts(std::move(res), std::move(offsets));
  return out;
}

StringSeries StringSeries::to_lowercase() const {
  StringSeries out(name_, map_case(data, false));
  out.null_mask = null_mask;
  return out;
}

StringSeries StringSeries::to_uppercase() const {
  StringSeries out(name_, map_case(data, true));
  out.null_mask = null_mask;
  return out;
}

Mask StringSeries::contains(std::string_view pattern) const {
  const std::size_t n = data.size();
  // The empty pattern is found in every row. The null mask is not consulted in this method, so a
  // null row is judged by the string it stores.
  if (pattern.empty()) return Mask(n, 1);
  Mask out(n, 0);
  const std::string& bytes = data.bytes();
  const std::vector<std::size_t>& off = data.offsets();
  // Search the whole buffer once and attribute each hit to its row; a hit
  // that straddles a row boundary is retried from the next row's start.
  std::size_t pos = 0;
  // At the top of the loop pos equals off[row], the start of the first row not yet decided; both
  // ways through the body move the two together.
  std::size_t row = 0;
  while (pos < bytes.size() && row < n) {
    const void* hit = memmem(bytes.data() + pos, bytes.size() - pos, pattern.data(), pattern.size());
    if (!hit) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    // Row holding byte `at`: the last row whose start is <= at, found by
    // walking forward (hits come in increasing order).
    while (row + 1 < n && off[row + 1] <= at) ++row;
    // Empty rows share their start with the next row; skip to the one whose
    // bytes actually contain `at`.
    while (row < n && off[row + 1] <= at) ++row;
    if (row >= n) break;
    // A hit must end within its row. With rows "ab" and "cd" the buffer is "abcd", and "bc" is
    // found at 1 but ends at 3, past the row's end at 2. Any later hit starting in that row would
    // end further on still, so the row is settled as 0 and the search resumes at 2.
    if (at + pattern.size() <= off[row + 1]) {
      out[row] = 1;
      // One hit decides the row, so the rest of its bytes are skipped.
      pos = off[row + 1];
      ++row;
    } else {
      pos = off[row + 1];
      ++row;
    }
  }
  return out;
}

std::vector<std::uint64_t> StringSeries::len_chars() const {
  std::vector<std::uint64_t> out(data.size());
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    cancel.add(data[i].size() + 1);
    // Counts code points, not bytes: "é" stored as the two bytes C3 A9 counts as 1. Null rows get
    // the length of their stored string.
    out[i] = base::unicode::count_code_points(data[i]);
  }
  return out;
}

std::size_t StringSeries::null_count() const noexcept {
  return null_mask ? select::count_true(*null_mask) : 0;
}

void StringSeries::debug_to(std::string& out) const {
  out += "StringSeries { name: ";
  base::escape::append_quoted(out, name_);
  out += ", data: [";
  // Null rows are written with their stored string; that they are null shows only in the mask
  // printed after the data.
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    base::escape::append_quoted(out, data[i]);
  }
  out += "], null_mask: ";
  select::append_mask_debug(out, null_mask);
  out += " }";
}

std::unique_ptr<AnySeries> StringSeries::clone_box() const { return std::make_unique<StringSeries>(*this); }

std::string StringSeries::display_value(std::size_t i) const {
  if (is_null(i)) return "null";
  if (i >= data.size()) return {};
  return std::string(data[i]);
}

StringSeries StringSeries::filter(MaskView mask) const {
  StringSeries out;
  out.name_ = name_;
  // Rows beyond a shorter mask are dropped, and flags beyond the last row are ignored.
  const std::size_t m = std::min(mask.size(), data.size());
  std::size_t bytes = 0, rows = 0;
  base::CancelCounter cancel;
  for (std::size_t p = 0; p < m; ++p) {
    cancel.add();
    if (mask[p]) {
      bytes += data[p].size();
      ++rows;
    }
  }
  out.data.reserve(rows, bytes);
  for (std::size_t p = 0; p < m; ++p) {
    cancel.add();
    if (mask[p]) out.data.push_back(data[p]);
  }
  // A column without a mask stays without one; otherwise the flags go through the same selection
  // as the rows.
  if (null_mask) out.null_mask = select::filter(MaskView(*null_mask), mask);
  return out;
}

StringSeries StringSeries::take(std::span<const std::size_t> indices) const {
  StringSeries out;
  out.name_ = name_;
  const std::size_t n = data.size();
  std::size_t bytes = 0;
  base::CancelCounter cancel;
  for (const std::size_t i : indices) {
    cancel.add();
    // Checking every index in the measuring pass lets the copying pass use the unchecked data[i].
    // Indices may repeat or run in any order, and a repeated row has its bytes counted each time.
    if (i >= n) select::index_fault(n, i);
    bytes += data[i].size();
  }
  out.data.reserve(indices.size(), bytes);
  for (const std::size_t i : indices) {
    cancel.add();
    out.data.push_back(data[i]);
  }
  if (null_mask) out.null_mask = select::gather(MaskView(*null_mask), indices);
  return out;
}

StringSeries StringSeries::take_opt(std::span<const OptionalIndex> indices) const {
  StringSeries out;
  out.name_ = name_;
  const std::size_t n = data.size();
  // A row is null in the result either because its index is missing, which also gives it an empty
  // string, or because the source row was null. The flags are collected apart from the column and
  // become its mask only if at least one is set.
  Mask flags(indices.size(), 0);
  std::size_t bytes = 0;
  for (const OptionalIndex& i : indices) {
    if (!i) continue;
    if (*i >= n) select::index_fault(n, *i);
    bytes += data[*i].size();
  }
  out.data.reserve(indices.size(), bytes);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (!indices[k]) {
      out.data.push_back({});
      flags[k] = 1;
    } else {
      out.data.push_back(data[*indices[k]]);
      flags[k] = is_null(*indices[k]);
    }
  }
  if (select::any_true(flags)) out.null_mask = std::move(flags);
  return out;
}

StringSeries StringSeries::sliced(std::size_t offset, std::size_t length) const {
  const select::Range r = select::clip_range(offset, length, data.size());
  StringSeries out;
  out.name_ = name_;
  const auto& off = data.offsets();
  // The bytes of the chosen rows are contiguous, so one cut is enough, and the offsets are then
  // shifted to start at 0. With offsets {0, 2, 5, 9}, rows 1 and 2 take bytes 2 to 9, and {2, 5,
  // 9} becomes {0, 3, 7}. One offset more than there are rows is copied, for the end of the last
  // row.
  std::string bytes = data.bytes().substr(off[r.begin], off[r.end] - off[r.begin]);
  std::vector<std::size_t> offsets(off.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                   off.begin() + static_cast<std::ptrdiff_t>(r.end) + 1);
  const std::size_t base = off[r.begin];
  for (auto& o : offsets) o -= base;
  out.data = StringData::from_parts(std::move(bytes), std::move(offsets));
  if (null_mask) {
    // null_mask is a public member that can be set apart from data, and the iterators below would
    // run past the end of a shorter mask.
    base::ensure(null_mask->size() == data.size(), "null mask length differs from the column length");
    out.null_mask.emplace(null_mask->begin() + static_cast<std::ptrdiff_t>(r.begin),
                          null_mask->begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  return out;
}

StringSeries StringSeries::without_nulls() const {
  if (!null_mask) return *this;
  const Mask keep = select::negate(*null_mask);
  return filter(keep);
}

std::unique_ptr<AnySeries> StringSeries::filter_mask(MaskView mask) const {
  return std::make_unique<StringSeries>(filter(mask));
}

std::unique_ptr<AnySeries> StringSeries::take_indices(std::span<const std::size_t> indices) const {
  return std::make_unique<StringSeries>(take(indices));
}

std::unique_ptr<AnySeries> StringSeries::slice(std::size_t offset, std::size_t length) const {
  return std::make_unique<StringSeries>(sliced(offset, length));
}

std::unique_ptr<AnySeries> StringSeries::rename_box(std::string_view new_name) const {
  auto out = std::make_unique<StringSeries>(*this);
  out->name_ = new_name;
  return out;
}

std::unique_ptr<AnySeries> StringSeries::drop_nulls() const {
  return std::make_unique<StringSeries>(without_nulls());
}

// Callers get one flag per row even when the column has no mask.
Mask StringSeries::null_mask_vec() const { return null_mask ? *null_mask : Mask(data.size(), 0); }

std::unique_ptr<AnySeries> StringSeries::null_series(std::string_view name, std::size_t n) const {
  auto out = std::make_unique<StringSeries>();
  out->name_ = name;
  // n empty rows need n + 1 offsets, all 0, over an empty buffer; this holds for n = 0 too.
  // Nothing is read from this column, which serves only to choose the type.
  out->data = StringData::from_parts(std::string(), std::vector<std::size_t>(n + 1, 0));
  out->null_mask.emplace(n, 1);
  return out;
}

std::unique_ptr<AnySeries> StringSeries::take_optional(std::span<const OptionalIndex> indices) const {
  return std::make_unique<StringSeries>(take_opt(indices));
}

}  // namespace ondrel_frame::series
