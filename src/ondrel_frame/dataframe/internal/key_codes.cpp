#include "ondrel_frame/dataframe/internal/key_codes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "base/memory.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_frame::dataframe::keys {
namespace {

namespace buffer = voveve_zida::tensor::buffer;
using series::AnySeries;
using series::Mask;
using series::Series;
using series::StringSeries;

// Integer keys spanning at most this many values (or the row count, if
// larger) are numbered through a plain array instead of a hash table.
constexpr std::uint64_t kDenseSpan = 1u << 20;

// The most pairs a pair-code table is sized for up front; a table for more
// grows as it fills rather than reserving memory the pairs may never need.
constexpr std::size_t kPairIndexPresize = std::size_t{1} << 19;

// Canonical 64-bit key of a value: equal exactly when the cell texts are.
template <class T>
std::uint64_t key_bits(T v) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(v)) return 0x7FF8000000000000ULL;
    return std::bit_cast<std::uint64_t>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    if (std::isnan(v)) return 0x7FC00000ULL;
    return std::bit_cast<std::uint32_t>(v);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

const std::uint8_t* null_flags(const AnySeries& c) {
  if (c.null_count() == 0) return nullptr;
  if (auto* s = c.as<StringSeries>()) return s->null_mask->data();
  const std::uint8_t* flags = nullptr;
  series::visit_numeric(c, [&](const auto& s) { flags = s.null_mask->data(); });
  return flags;
}

// Calls f(series) with the concrete column type; false for an unknown type.
template <class F>
bool visit_column(const AnySeries& c, F&& f) {
  if (series::visit_numeric(c, f)) return true;
  if (auto* s = c.as<StringSeries>()) return f(*s), true;
  return false;
}

// Renumbers codes by first appearance (used when nulls took a code out of turn).
void renumber(Factorized& f) {
  std::vector<std::uint32_t> remap(f.count, kNoCode);
  std::uint32_t next = 0;
  for (std::uint32_t& c : f.codes) {
    std::uint32_t& r = remap[c];
    if (r == kNoCode) r = next++;
    c = r;
  }
}

// Codes of the keys of rows first .. first+count-1, in row order into
// out[0 .. count-1]: code(key, hash) for a non-null row, null_code for a null
// one. Keys are hashed a block ahead and their slots prefetched, so that the
// cache misses of a large table overlap instead of queueing.
template <class Index, class KeyFn, class CodeFn>
void code_range(const Index& index, std::size_t first, std::size_t count, const std::uint8_t* nulls,
                KeyFn key, std::uint32_t null_code, std::uint32_t* out, CodeFn code) {
  using Key = decltype(key(std::size_t{0}));
  constexpr std::size_t kBlock = 16;
  Key keys[kBlock];
  std::uint64_t hashes[kBlock];
  for (std::size_t base = 0; base < count; base += kBlock) {
    const std::size_t m = std::min(kBlock, count - base);
    for (std::size_t j = 0; j < m; ++j) {
      keys[j] = key(first + base + j);
      hashes[j] = index.hash_key(keys[j]);
      index.prefetch(hashes[j]);
    }
    for (std::size_t j = 0; j < m; ++j)
      out[base + j] = (nulls && nulls[first + base + j]) ? null_code : code(keys[j], hashes[j]);
  }
}

// One code per row, written once into a fresh buffer (no zero-fill pass, huge
// pages for large frames).
template <class Index, class KeyFn>
std::vector<std::uint32_t> insert_all(Index& index, std::size_t n, const std::uint8_t* nulls, KeyFn key) {
  base::CancelCounter cancel;
  return buffer::filled<std::uint32_t>(n, [&](std::size_t off, std::uint32_t* dst, std::size_t cnt) {
    cancel.add(cnt);
    code_range(index, off, cnt, nulls, key, kNoCode, dst,
               [&](const auto& k, std::uint64_t h) { return index.insert_hashed(k, h); });
  });
}

template <class Index, class KeyFn>
std::vector<std::uint32_t> find_all(const Index& index, std::size_t n, const std::uint8_t* nulls,
                                    KeyFn key, std::uint32_t null_code) {
  base::CancelCounter cancel;
  return buffer::filled<std::uint32_t>(n, [&](std::size_t off, std::uint32_t* dst, std::size_t cnt) {
    cancel.add(cnt);
    code_range(index, off, cnt, nulls, key, null_code, dst,
               [&](const auto& k, std::uint64_t h) { return index.find_hashed(k, h); });
  });
}

// Numbers the rows of a generic key: key(i) gives a hashable value (u64 or
// string_view) for a non-null row; nulls (flags may be null) share one code.
template <class Index, class KeyFn>
Factorized factorize_with(Index& index, std::size_t nrows, const std::uint8_t* nulls, KeyFn key) {
  Factorized f;
  f.codes = insert_all(index, nrows, nulls, key);
  if (nulls == nullptr) {
    f.count = index.size();
    return f;
  }
  const std::uint32_t null_code = index.size();
  bool any_null = false;
  for (std::uint32_t& c : f.codes) {
    if (c == kNoCode) c = null_code, any_null = true;
  }
  f.count = index.size() + (any_null ? 1 : 0);
  renumber(f);
  return f;
}

// Integer columns of modest span are numbered through an array of codes.
template <class T>
bool factorize_dense(const Series<T>& s, const std::uint8_t* nulls, Factorized& f) {
  const std::size_t n = s.data.size();
  if (n == 0) return false;
  const T* d = s.data.data();
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
  if (nulls == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      lo = std::min(lo, d[i]);
      hi = std::max(hi, d[i]);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      lo = std::min(lo, d[i]);
      hi = std::max(hi, d[i]);
    }
  }
  if (lo > hi) lo = hi = 0;  // every row null
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span >= std::max<std::uint64_t>(kDenseSpan, n)) return false;
  // Slot span+1 holds the null code.
  std::vector<std::uint32_t> slot(span + 2, kNoCode);
  std::uint32_t next = 0;
  const std::uint64_t base = static_cast<std::uint64_t>(lo);
  f.codes = buffer::filled<std::uint32_t>(n, [&](std::size_t off, std::uint32_t* dst, std::size_t cnt) {
    for (std::size_t j = 0; j < cnt; ++j) {
      const std::size_t i = off + j;
      const std::uint64_t at =
          (nulls != nullptr && nulls[i]) ? span + 1 : static_cast<std::uint64_t>(d[i]) - base;
      std::uint32_t c = slot[at];
      if (c == kNoCode) c = slot[at] = next++;
      dst[j] = c;
    }
  });
  f.count = next;
  return true;
}

// Doubles that are all whole numbers of modest span (the common case of
// integer data read as floats) are numbered through an array as integers are.
// Two such doubles have equal cell texts exactly when they are the same
// integer, -0 excepted: its text is not that of 0, so a -0 sends the column
// to the hash table, as does any fraction, NaN or value beyond 2^53.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

inline bool whole_number(double v) noexcept {
  if (!(v >= -kExactIntegerLimit && v <= kExactIntegerLimit)) return false;  // NaN fails too
  return static_cast<double>(static_cast<std::int64_t>(v)) == v && !(v == 0.0 && std::signbit(v));
}

// The least and greatest of the non-null values when all of them are whole
// numbers; false otherwise or when every row is null.
bool whole_range(const double* d, std::size_t n, const std::uint8_t* nulls, std::int64_t& lo, std::int64_t& hi) {
  double mn = kExactIntegerLimit, mx = -kExactIntegerLimit;
  bool ok = true, any = false;
  if (nulls == nullptr) {
    // Branch-free, so that it runs on whole vectors: below 2^51 adding and
    // taking away 1.5 * 2^52 rounds to a whole number, which gives back the
    // same bits exactly for a whole number other than -0; NaN fails the range.
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52
    constexpr double kLimit = 2251799813685248.0;  // 2^51
    // Two doubles at a time (the baseline's vector width), in two
    // independent accumulators so the min and max chains overlap.
    using V = double __attribute__((vector_size(16)));
    using M = std::int64_t __attribute__((vector_size(16)));
    const V round = {kRound, kRound}, low = {-kLimit, -kLimit}, high = {kLimit, kLimit};
    V mn0 = {mn, mn}, mn1 = mn0, mx0 = {mx, mx}, mx1 = mx0;
    M bad0 = {0, 0}, bad1 = {0, 0};
    const auto step = [&](V v, V& lo_acc, V& hi_acc, M& bad) {
      const V r = (v + round) - round;
      bad |= ((M)r != (M)v) | ~((v >= low) & (v <= high));  // vector casts keep the bits
      lo_acc = v < lo_acc ? v : lo_acc;
      hi_acc = v > hi_acc ? v : hi_acc;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      V a, b;
      std::memcpy(&a, d + i, sizeof a);
      std::memcpy(&b, d + i + 2, sizeof b);
      step(a, mn0, mx0, bad0);
      step(b, mn1, mx1, bad1);
    }
    for (; i < n; ++i) {
      const V v = {d[i], d[i]};
      step(v, mn0, mx0, bad0);
    }
    const M bad = bad0 | bad1;
    const std::uint64_t any_bad = static_cast<std::uint64_t>(bad[0] | bad[1]);
    mn = std::min({mn, mn0[0], mn0[1], mn1[0], mn1[1]});
    mx = std::max({mx, mx0[0], mx0[1], mx1[0], mx1[1]});
    ok = any_bad == 0;
    any = n > 0;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      const double v = d[i];
      ok &= whole_number(v);
      mn = std::min(mn, v);
      mx = std::max(mx, v);
      any = true;
    }
  }
  if (!ok || !any) return false;
  lo = static_cast<std::int64_t>(mn);
  hi = static_cast<std::int64_t>(mx);
  return true;
}

// Without nulls the checks and the numbering share one pass over the column:
// each chunk is checked while it is in cache, and the array of codes widens
// as the values seen do (by as much again, so sorted keys widen it only a
// few times). False, and the codes unusable, once a value is no whole
// number or the span grows too wide.
bool factorize_dense_f64_one_pass(const double* d, std::size_t n, Factorized& f) {
  const std::int64_t limit = static_cast<std::int64_t>(std::max<std::uint64_t>(kDenseSpan, n));
  std::vector<std::uint32_t> slot;  // the code of value base + k at k
  std::int64_t base = 0, lo = 0, hi = 0;
  std::uint32_t next = 0;
  bool failed = false;
  f.codes = buffer::filled<std::uint32_t>(n, [&](std::size_t off, std::uint32_t* dst, std::size_t cnt) {
    std::int64_t clo = 0, chi = 0;
    if (failed || !whole_range(d + off, cnt, nullptr, clo, chi)) {
      failed = true;
      std::fill(dst, dst + cnt, 0u);
      return;
    }
    const bool first = slot.empty();
    lo = first ? clo : std::min(lo, clo);
    hi = first ? chi : std::max(hi, chi);
    if (hi - lo >= limit) {
      failed = true;
      std::fill(dst, dst + cnt, 0u);
      return;
    }
    if (first) {
      base = lo;
      slot.assign(static_cast<std::size_t>(hi - lo + 1), kNoCode);
    } else {
      const std::int64_t width = static_cast<std::int64_t>(slot.size());
      const std::int64_t top = base + width - 1;
      if (lo < base || hi > top) {
        const std::int64_t new_base = lo < base ? std::max(lo - width, hi - limit) : base;
        const std::int64_t new_top = hi > top ? std::min(hi + width, lo + limit) : top;
        std::vector<std::uint32_t> wider(static_cast<std::size_t>(new_top - new_base + 1), kNoCode);
        std::copy(slot.begin(), slot.end(), wider.begin() + (base - new_base));
        slot.swap(wider);
        base = new_base;
      }
    }
    for (std::size_t j = 0; j < cnt; ++j) {
      std::uint32_t& c = slot[static_cast<std::size_t>(static_cast<std::int64_t>(d[off + j]) - base)];
      if (c == kNoCode) c = next++;
      dst[j] = c;
    }
  });
  f.count = next;
  return !failed;
}

bool factorize_dense_f64(const Series<double>& s, const std::uint8_t* nulls, Factorized& f) {
  const std::size_t n = s.data.size();
  const double* d = s.data.data();
  if (nulls == nullptr) return n > 0 && factorize_dense_f64_one_pass(d, n, f);
  std::int64_t lo = 0, hi = 0;
  if (n == 0 || !whole_range(d, n, nulls, lo, hi)) return false;
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span >= std::max<std::uint64_t>(kDenseSpan, n)) return false;
  std::vector<std::uint32_t> slot(span + 2, kNoCode);  // slot span+1: the null key
  std::uint32_t next = 0;
  f.codes = buffer::filled<std::uint32_t>(n, [&](std::size_t off, std::uint32_t* dst, std::size_t cnt) {
    for (std::size_t j = 0; j < cnt; ++j) {
      const std::size_t i = off + j;
      const std::uint64_t at = (nulls != nullptr && nulls[i])
                                   ? span + 1
                                   : static_cast<std::uint64_t>(static_cast<std::int64_t>(d[i]) - lo);
      std::uint32_t c = slot[at];
      if (c == kNoCode) c = slot[at] = next++;
      dst[j] = c;
    }
  });
  f.count = next;
  return true;
}

Factorized factorize_texts(const AnySeries& c, std::size_t nrows) {
  std::vector<std::string> texts(nrows);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < nrows; ++i) {
    cancel.add();
    if (!c.is_null(i)) texts[i] = c.display_value(i);
  }
  StrIndex index(64);
  return factorize_with(index, nrows, null_flags(c),
                        [&](std::size_t i) { return std::string_view(texts[i]); });
}

Factorized factorize_one(const AnySeries& c, std::size_t nrows) {
  const std::uint8_t* nulls = null_flags(c);
  Factorized f;
  bool done = visit_column(c, [&](const auto& s) {
    using S = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<S, StringSeries>) {
      StrIndex index(64);
      f = factorize_with(index, nrows, nulls, [&](std::size_t i) { return s.data[i]; });
    } else {
      using T = typename S::value_type;
      if constexpr (std::is_integral_v<T>) {
        if (factorize_dense(s, nulls, f)) return;
      } else if constexpr (std::is_same_v<T, double>) {
        if (factorize_dense_f64(s, nulls, f)) return;
      }
      U64Index index(64);
      const T* data = s.data.data();
      f = factorize_with(index, nrows, nulls, [&](std::size_t i) { return key_bits(data[i]); });
    }
  });
  if (!done) f = factorize_texts(c, nrows);
  return f;
}

// Codes of the pairs (a, b): a's codes are the major part.
Factorized combine(const Factorized& a, const Factorized& b) {
  const std::size_t n = a.codes.size();
  const std::uint64_t product = static_cast<std::uint64_t>(a.count) * b.count;  // < 2^64
  Factorized f;
  if (product <= std::max<std::uint64_t>(kDenseSpan, n)) {
    std::vector<std::uint32_t> slot(product, kNoCode);
    std::uint32_t next = 0;
    base::CancelCounter cancel;
    f.codes = buffer::filled<std::uint32_t>(n, [&](std::size_t off, std::uint32_t* dst, std::size_t cnt) {
      cancel.add(cnt);
      for (std::size_t j = 0; j < cnt; ++j) {
        const std::size_t i = off + j;
        std::uint32_t& c = slot[static_cast<std::uint64_t>(a.codes[i]) * b.count + b.codes[i]];
        if (c == kNoCode) c = next++;
        dst[j] = c;
      }
    });
    f.count = next;
    return f;
  }
  // There are at least as many pairs as values in either column: size the
  // table for that (within reason) instead of growing through every power.
  U64Index index(std::min<std::size_t>(std::max(a.count, b.count), kPairIndexPresize));
  f.codes = insert_all(index, n, nullptr, [&](std::size_t i) {
    return static_cast<std::uint64_t>(a.codes[i]) * b.count + b.codes[i];
  });
  f.count = index.size();
  return f;
}

// Joint numbering of one pair of key columns. Right rows insert, left rows look up.
template <class Index, class LeftKey, class RightKey>
JointCodes joint_with(Index& index, std::size_t nl, const std::uint8_t* lnulls, LeftKey lkey,
                      std::size_t nr, const std::uint8_t* rnulls, RightKey rkey) {
  JointCodes j;
  j.right = insert_all(index, nr, rnulls, rkey);
  std::uint32_t null_code = kNoCode;
  std::uint32_t count = index.size();
  if (rnulls) {
    for (std::uint32_t& c : j.right) {
      if (c == kNoCode) c = null_code = count;
    }
    if (null_code != kNoCode) ++count;
  }
  j.left = find_all(index, nl, lnulls, lkey, null_code);
  j.count = count;
  return j;
}

// Integer keys of modest span on the right: codes through a plain array.
template <class T>
bool joint_dense(const Series<T>& l, const std::uint8_t* lnulls, const Series<T>& r,
                 const std::uint8_t* rnulls, JointCodes& j) {
  const std::size_t nl = l.data.size(), nr = r.data.size();
  if (nr == 0) return false;
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
  for (std::size_t i = 0; i < nr; ++i) {
    if (rnulls && rnulls[i]) continue;
    lo = std::min(lo, r.data[i]);
    hi = std::max(hi, r.data[i]);
  }
  if (lo > hi) lo = hi = 0;
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span >= std::max<std::uint64_t>(kDenseSpan, 2 * static_cast<std::uint64_t>(nr))) return false;
  std::vector<std::uint32_t> slot(span + 2, kNoCode);  // slot span+1: the null key
  std::uint32_t next = 0;
  j.right.resize(nr);
  for (std::size_t i = 0; i < nr; ++i) {
    const std::uint64_t at = (rnulls && rnulls[i]) ? span + 1
                             : static_cast<std::uint64_t>(r.data[i]) - static_cast<std::uint64_t>(lo);
    std::uint32_t& c = slot[at];
    if (c == kNoCode) c = next++;
    j.right[i] = c;
  }
  j.left.resize(nl);
  for (std::size_t i = 0; i < nl; ++i) {
    if (lnulls && lnulls[i]) {
      j.left[i] = slot[span + 1];
      continue;
    }
    const T v = l.data[i];
    j.left[i] = (v < lo || v > hi)
                    ? kNoCode
                    : slot[static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo)];
  }
  j.count = next;
  return true;
}

// Whole-number doubles of modest span on the right: codes through a plain
// array. A left value that is no whole number (a fraction, NaN, -0) has no
// equal text among such right values.
bool joint_dense_f64(const Series<double>& l, const std::uint8_t* lnulls, const Series<double>& r,
                     const std::uint8_t* rnulls, JointCodes& j) {
  const std::size_t nl = l.data.size(), nr = r.data.size();
  std::int64_t lo = 0, hi = 0;
  if (nr == 0 || !whole_range(r.data.data(), nr, rnulls, lo, hi)) return false;
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span >= std::max<std::uint64_t>(kDenseSpan, 2 * static_cast<std::uint64_t>(nr))) return false;
  std::vector<std::uint32_t> slot(span + 2, kNoCode);  // slot span+1: the null key
  std::uint32_t next = 0;
  j.right.resize(nr);
  for (std::size_t i = 0; i < nr; ++i) {
    const std::uint64_t at = (rnulls && rnulls[i])
                                 ? span + 1
                                 : static_cast<std::uint64_t>(static_cast<std::int64_t>(r.data[i]) - lo);
    std::uint32_t& c = slot[at];
    if (c == kNoCode) c = next++;
    j.right[i] = c;
  }
  const double dlo = static_cast<double>(lo), dhi = static_cast<double>(hi);
  j.left.resize(nl);
  for (std::size_t i = 0; i < nl; ++i) {
    if (lnulls && lnulls[i]) {
      j.left[i] = slot[span + 1];
      continue;
    }
    const double v = l.data[i];
    j.left[i] = (v >= dlo && v <= dhi && whole_number(v))
                    ? slot[static_cast<std::uint64_t>(static_cast<std::int64_t>(v) - lo)]
                    : kNoCode;
  }
  j.count = next;
  return true;
}

JointCodes joint_texts(const AnySeries& l, std::size_t nl, const AnySeries& r, std::size_t nr) {
  std::vector<std::string> lt(nl), rt(nr);
  for (std::size_t i = 0; i < nl; ++i) {
    if (!l.is_null(i)) lt[i] = l.display_value(i);
  }
  for (std::size_t i = 0; i < nr; ++i) {
    if (!r.is_null(i)) rt[i] = r.display_value(i);
  }
  StrIndex index(nr);
  return joint_with(
      index, nl, null_flags(l), [&](std::size_t i) { return std::string_view(lt[i]); }, nr,
      null_flags(r), [&](std::size_t i) { return std::string_view(rt[i]); });
}

JointCodes joint_one(const AnySeries& l, std::size_t nl, const AnySeries& r, std::size_t nr) {
  if (l.dtype() != r.dtype()) return joint_texts(l, nl, r, nr);
  const std::uint8_t* lnulls = null_flags(l);
  const std::uint8_t* rnulls = null_flags(r);
  JointCodes j;
  bool same_type = false;
  visit_column(r, [&](const auto& rs) {
    using S = std::decay_t<decltype(rs)>;
    const S* ls = l.as<S>();
    if (ls == nullptr) return;
    same_type = true;
    if constexpr (std::is_same_v<S, StringSeries>) {
      StrIndex index(nr);
      j = joint_with(
          index, nl, lnulls, [&](std::size_t i) { return ls->data[i]; }, nr, rnulls,
          [&](std::size_t i) { return rs.data[i]; });
    } else {
      using T = typename S::value_type;
      if constexpr (std::is_integral_v<T>) {
        if (joint_dense(*ls, lnulls, rs, rnulls, j)) return;
      } else if constexpr (std::is_same_v<T, double>) {
        if (joint_dense_f64(*ls, lnulls, rs, rnulls, j)) return;
      }
      const auto* ld = ls->data.data();
      const auto* rd = rs.data.data();
      U64Index index(nr);
      j = joint_with(
          index, nl, lnulls, [&](std::size_t i) { return key_bits(ld[i]); }, nr, rnulls,
          [&](std::size_t i) { return key_bits(rd[i]); });
    }
  });
  if (!same_type) return joint_texts(l, nl, r, nr);
  return j;
}

// Joint codes of the pairs (a, b).
JointCodes combine_joint(const JointCodes& a, const JointCodes& b) {
  JointCodes j;
  const std::size_t nr = a.right.size(), nl = a.left.size();
  U64Index index(nr);
  j.right = insert_all(index, nr, nullptr, [&](std::size_t i) {
    return static_cast<std::uint64_t>(a.right[i]) * b.count + b.right[i];
  });
  // A left side unmatched in either column is unmatched as a pair.
  Mask unmatched(nl);
  for (std::size_t i = 0; i < nl; ++i) unmatched[i] = a.left[i] == kNoCode || b.left[i] == kNoCode;
  j.left = find_all(index, nl, unmatched.data(), [&](std::size_t i) {
    return static_cast<std::uint64_t>(a.left[i]) * b.count + b.left[i];
  }, kNoCode);
  j.count = index.size();
  return j;
}

}  // namespace

void check_row_limit(std::size_t nrows) {
  if (nrows >= kNoCode)
    throw FrameError::invalid_argument("too many rows: key grouping supports fewer than 2^32 - 1");
}

void check_fits_memory(std::uint64_t count, std::uint64_t item_bytes) {
  base::require_memory(base::bytes_for(count, item_bytes), "a result of " + std::to_string(count) + " rows");
}

Factorized factorize(ColumnRefs columns, std::size_t nrows, std::vector<Factorized>* per_column) {
  check_row_limit(nrows);
  if (columns.empty()) {
    Factorized f;
    f.codes.assign(nrows, 0);
    f.count = nrows > 0 ? 1 : 0;
    return f;
  }
  if (per_column != nullptr) {
    per_column->clear();
    for (const AnySeries* c : columns) per_column->push_back(factorize_one(*c, nrows));
    if (per_column->size() == 1) return per_column->front();
    Factorized f = combine((*per_column)[0], (*per_column)[1]);
    for (std::size_t k = 2; k < per_column->size(); ++k) f = combine(f, (*per_column)[k]);
    return f;
  }
  Factorized f = factorize_one(*columns[0], nrows);
  for (std::size_t k = 1; k < columns.size(); ++k) f = combine(f, factorize_one(*columns[k], nrows));
  return f;
}

JointCodes factorize_joint(ColumnRefs left, std::size_t left_rows, ColumnRefs right,
                           std::size_t right_rows) {
  check_row_limit(left_rows);
  check_row_limit(right_rows);
  base::ensure(left.size() == right.size(), "join key lists of equal length");
  if (left.empty()) {
    JointCodes j;
    j.left.assign(left_rows, right_rows > 0 ? 0 : kNoCode);
    j.right.assign(right_rows, 0);
    j.count = right_rows > 0 ? 1 : 0;
    return j;
  }
  JointCodes j = joint_one(*left[0], left_rows, *right[0], right_rows);
  for (std::size_t k = 1; k < left.size(); ++k)
    j = combine_joint(j, joint_one(*left[k], left_rows, *right[k], right_rows));
  return j;
}

std::vector<std::size_t> first_rows(const std::vector<std::uint32_t>& codes, std::uint32_t count) {
  std::vector<std::size_t> first(count, std::numeric_limits<std::size_t>::max());
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < codes.size() && seen < count; ++i) {
    const std::uint32_t c = codes[i];
    if (c != kNoCode && first[c] == std::numeric_limits<std::size_t>::max()) {
      first[c] = i;
      ++seen;
    }
  }
  return first;
}

RowsByCode rows_by_code(const std::vector<std::uint32_t>& codes, std::uint32_t count) {
  RowsByCode r;
  r.offsets.assign(static_cast<std::size_t>(count) + 1, 0);
  for (std::uint32_t c : codes) {
    if (c != kNoCode) ++r.offsets[c + 1];
  }
  for (std::size_t c = 0; c < count; ++c) r.offsets[c + 1] += r.offsets[c];
  r.rows.resize(r.offsets[count]);
  std::vector<std::size_t> at(r.offsets.begin(), r.offsets.end() - 1);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t c = codes[i];
    if (c != kNoCode) r.rows[at[c]++] = i;
  }
  return r;
}

}  // namespace ondrel_frame::dataframe::keys
