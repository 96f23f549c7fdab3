#include "ondrel_frame/dataframe/internal/top_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "base/cpu.hpp"
#include "base/sort.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::dataframe::order {
namespace {

using series::Series;

// The ordered-bits key of rows first .. first+n-1 of the candidates (`rows`,
// or every row when null) for one key column, false
// for a key the partial order cannot take (not a number column, or a NaN).
// "null" follows every number text: last ascending, first descending.
//
// Integers by value, exactly: a double would tie 2^53 with 2^53 + 1. The
// greatest i64 or u64 takes the key of a null, so a column holding both is
// left to the full sort.
template <std::integral T>
bool order_keys(const Series<T>& s, bool asc, const std::size_t* rows, std::size_t first,
                std::size_t n, std::uint64_t* out, std::size_t stride) {
  const bool has_nulls = s.null_count() > 0;
  const T* d = s.data.data();
  const std::uint64_t flip = asc ? 0 : ~std::uint64_t{0};
  if (!has_nulls && !rows) {
    const T* x = d + first;
    for (std::size_t p = 0; p < n; ++p) out[p * stride] = integer_order(x[p]) ^ flip;
    return true;
  }
  const std::uint64_t null_key = ~flip;
  bool clash = false;
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = rows ? rows[p] : first + p;
    if (has_nulls && s.is_null(i)) {
      out[p * stride] = null_key;
      continue;
    }
    const std::uint64_t key = integer_order(d[i]) ^ flip;
    clash |= key == null_key;
    out[p * stride] = key;
  }
  return !(has_nulls && clash);
}

template <std::floating_point T>
bool order_keys(const Series<T>& s, bool asc, const std::size_t* rows, std::size_t first,
                std::size_t n, std::uint64_t* out, std::size_t stride) {
  const bool has_nulls = s.null_count() > 0;
  const T* d = s.data.data();
  bool nan = false;
  if constexpr (!std::is_same_v<T, float>) {
    if (!has_nulls && !rows) {
      // The common case without a branch per row: an order-preserving key
      // from the bits alone, no float arithmetic, which a thread that
      // flushes subnormals would change (a NaN still differs from itself
      // there). A positive gains the sign bit; a negative is negated, which
      // orders the negatives below and takes -0 to the key of +0.
      // Descending flips every key.
      constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
      const std::uint64_t flip = asc ? 0 : ~std::uint64_t{0};
      const T* x = d + first;
      const auto key = [&](std::size_t p) {
        const double v = static_cast<double>(x[p]);
        nan |= v != v;
        const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
        const std::uint64_t negative = std::uint64_t{0} - (b >> 63);
        return (((b ^ negative) - negative) | (kSign & ~negative)) ^ flip;
      };
      std::size_t p = 0;
      if constexpr (std::is_same_v<T, double>) {
        if (stride == 1) {
          // Two keys at a time (the baseline's vector width).
          using V = double __attribute__((vector_size(16)));
          using U = std::uint64_t __attribute__((vector_size(16)));
          const U sign = {kSign, kSign}, flips = {flip, flip};
          U bad = {0, 0};
          for (; p + 2 <= n; p += 2) {
            V v;
            std::memcpy(&v, x + p, sizeof v);
            bad |= (U)(v != v);  // a vector cast keeps the bits
            const U b = (U)v;
            const U negative = U{0, 0} - (b >> 63);
            const U k = (((b ^ negative) - negative) | (sign & ~negative)) ^ flips;
            std::memcpy(out + p, &k, sizeof k);
          }
          nan = (bad[0] | bad[1]) != 0;
        }
      }
      for (; p < n; ++p) out[p * stride] = key(p);
      return !nan;
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = rows ? rows[p] : first + p;
    std::uint64_t key;
    if (has_nulls && s.is_null(i)) {
      key = asc ? ~std::uint64_t{0} : 0;
    } else {
      double v;
      if constexpr (std::is_same_v<T, float>)
        v = *series::text::parse_number(series::text::display(d[i]));
      else
        v = static_cast<double>(d[i]);
      nan |= std::isnan(v);
      key = asc ? base::sort::ordered_bits(v) : ~base::sort::ordered_bits(v);
    }
    out[p * stride] = key;
  }
  return !nan;
}

using kernel::kSkipBlock;

// One f64 key without nulls over every row: the rows are compared as
// doubles straight from the column, without making a key per row. A row
// beats the worst kept only when strictly below it (above, descending),
// which on doubles without NaN is the order of the keys (-0 and 0 tie in
// both). Whole blocks are passed over while none of their rows beats the
// worst kept and none is NaN; a NaN anywhere leaves the order to the sort.
template <bool Asc>
std::optional<std::vector<std::size_t>> top_f64(const double* x, std::size_t n, std::size_t limit) {
  const auto before = [](double a, double b) { return Asc ? a < b : a > b; };
  // A max-heap of positions by (value, position): its front is the worst kept.
  const auto worse = [&](std::size_t a, std::size_t b) {
    const double u = x[a] + 0.0, v = x[b] + 0.0;
    if (before(u, v)) return true;
    if (before(v, u)) return false;
    return a < b;
  };
  std::vector<std::size_t> heap;
  heap.reserve(limit);
  std::size_t q = 0;
  for (; q < n && heap.size() < limit; ++q) {
    if (x[q] != x[q]) return std::nullopt;
    heap.push_back(q);
    std::push_heap(heap.begin(), heap.end(), worse);
  }
  double w = heap.empty() ? 0.0 : x[heap.front()];
  while (q < n) {
    q = kernel::skip_not_before(x, q, n, w, Asc);
    // The block that stopped the skip, or the rows after the last whole block.
    const std::size_t end = std::min(n, q + kSkipBlock);
    for (; q < end; ++q) {
      const double v = x[q];
      if (v != v) return std::nullopt;
      if (!before(v, w)) continue;
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = q;
      std::push_heap(heap.begin(), heap.end(), worse);
      w = x[heap.front()];
    }
  }
  std::sort_heap(heap.begin(), heap.end(), worse);
  return heap;
}

}  // namespace

namespace kernel {
namespace {

// One compare and one AND per vector, one test per block: the column is
// usually in cache or streamed at full speed, so instructions per row bound
// the scan. An ordered comparison is false on NaN, so "not at or after w"
// catches both a row before w and a NaN.
template <bool Asc>
std::size_t skip_sse2(const double* x, std::size_t q, std::size_t n, double w) {
  const __m128d t = _mm_set1_pd(w);
  for (; q + kSkipBlock <= n; q += kSkipBlock) {
    __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    for (std::size_t j = 0; j < kSkipBlock; j += 2) {
      const __m128d v = _mm_loadu_pd(x + q + j);
      all = _mm_and_pd(all, Asc ? _mm_cmpge_pd(v, t) : _mm_cmple_pd(v, t));
    }
    if (_mm_movemask_pd(all) != 0x3) return q;
  }
  return q;
}

template <bool Asc>
__attribute__((target("avx2"))) std::size_t skip_avx2(const double* x, std::size_t q, std::size_t n, double w) {
  const __m256d t = _mm256_set1_pd(w);
  for (; q + kSkipBlock <= n; q += kSkipBlock) {
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (std::size_t j = 0; j < kSkipBlock; j += 4) {
      const __m256d v = _mm256_loadu_pd(x + q + j);
      all = _mm256_and_pd(all, _mm256_cmp_pd(v, t, Asc ? _CMP_GE_OQ : _CMP_LE_OQ));
    }
    if (_mm256_movemask_pd(all) != 0xF) return q;
  }
  return q;
}

}  // namespace

std::size_t skip_not_before_baseline(const double* x, std::size_t q, std::size_t n, double w, bool ascending) {
  return ascending ? skip_sse2<true>(x, q, n, w) : skip_sse2<false>(x, q, n, w);
}

std::size_t skip_not_before_avx2(const double* x, std::size_t q, std::size_t n, double w, bool ascending) {
  return ascending ? skip_avx2<true>(x, q, n, w) : skip_avx2<false>(x, q, n, w);
}

bool have_avx2() noexcept { return base::cpu::has_avx2(); }

std::size_t skip_not_before(const double* x, std::size_t q, std::size_t n, double w, bool ascending) {
  return have_avx2() ? skip_not_before_avx2(x, q, n, w, ascending)
                     : skip_not_before_baseline(x, q, n, w, ascending);
}

}  // namespace kernel

std::optional<std::vector<std::size_t>> top_rows(std::span<const SortKey> order,
                                                 const std::vector<std::size_t>* rows, std::size_t n,
                                                 std::size_t limit) {
  const std::size_t m = order.size();
  limit = std::min(limit, n);
  // The quick path compares doubles, which a thread that flushes subnormals
  // (FTZ or DAZ in MXCSR) would take for zeros: such a thread takes the keys.
  constexpr unsigned kFlushing = 0x8040;
  if (m == 1 && !rows && limit > 0 && (_mm_getcsr() & kFlushing) == 0) {
    const auto* s = order[0].column->as<Series<double>>();
    if (s && s->null_count() == 0 && s->data.size() >= n)
      return order[0].ascending ? top_f64<true>(s->data.data(), n, limit)
                                : top_f64<false>(s->data.data(), n, limit);
  }
  // Keys are made a block at a time (a buffer that stays in cache, not one
  // key per row of a large table); the rows kept hold their own copies.
  constexpr std::size_t kBlock = 2048;
  std::vector<std::uint64_t> block(kBlock * m);
  std::vector<std::uint64_t> kept(limit * m);  // keys of the rows kept, by slot
  std::vector<std::size_t> kept_pos(limit);
  std::vector<std::size_t> heap;  // slots, a max-heap: its front is the worst row kept
  heap.reserve(limit);
  const auto less = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint64_t x = kept[a * m + k], y = kept[b * m + k];
      if (x != y) return x < y;
    }
    return kept_pos[a] < kept_pos[b];  // positions ascending: a later row never beats an equal earlier one
  };
  for (std::size_t start = 0; start < n && limit > 0; start += kBlock) {
    const std::size_t len = std::min(kBlock, n - start);
    const std::size_t* sub = rows ? rows->data() + start : nullptr;
    for (std::size_t k = 0; k < m; ++k) {
      bool usable = false;
      const bool numeric = series::visit_numeric(*order[k].column, [&](const auto& s) {
        usable = order_keys(s, order[k].ascending, sub, start, len, block.data() + k, m);
      });
      if (!numeric || !usable) return std::nullopt;
    }
    for (std::size_t q = 0; q < len; ++q) {
      const std::uint64_t* key = block.data() + q * m;
      std::size_t slot;
      if (heap.size() < limit) {
        slot = heap.size();
      } else {
        // Only strictly smaller keys beat the worst row kept, which is earlier.
        const std::uint64_t* worst = kept.data() + heap.front() * m;
        if (m == 1) {
          // One key: skip ahead to the next row below the worst kept, eight
          // keys at a time while none of them is.
          const std::uint64_t w = *worst;
          while (q + 8 <= len) {
            std::uint64_t least = block[q];
            for (std::size_t j = 1; j < 8; ++j) least = std::min(least, block[q + j]);
            if (least < w) break;
            q += 8;
          }
          while (q < len && block[q] >= w) ++q;
          if (q == len) break;
          key = block.data() + q;
        } else if (!std::lexicographical_compare(key, key + m, worst, worst + m)) {
          continue;
        }
        std::pop_heap(heap.begin(), heap.end(), less);
        slot = heap.back();
        heap.pop_back();
      }
      std::copy(key, key + m, kept.begin() + static_cast<std::ptrdiff_t>(slot * m));
      kept_pos[slot] = start + q;
      heap.push_back(slot);
      std::push_heap(heap.begin(), heap.end(), less);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  std::vector<std::size_t> out(heap.size());
  for (std::size_t i = 0; i < heap.size(); ++i) {
    const std::size_t pos = kept_pos[heap[i]];
    out[i] = rows ? (*rows)[pos] : pos;
  }
  return out;
}

}  // namespace ondrel_frame::dataframe::order
