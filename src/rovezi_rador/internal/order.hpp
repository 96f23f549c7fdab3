#pragma once
// Ordering services of the statistics library: its one stable ascending order
// (a value comes before another only if it is less, so NaN is tied with
// everything) and selection of order statistics in that order. NaN-free data
// sort through base::sort, which gives the same order.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::internal {

bool has_nan(std::span<const double> values) noexcept;

// Stable merge sort under `less`. It is well defined for comparisons that are
// no strict weak order (NaN tied with every value): each step only asks
// whether the right element goes first, so nothing is read out of range.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& v, Less less) {
  const std::size_t n = v.size();
  constexpr std::size_t kRun = 32;
  for (std::size_t s = 0; s < n; s += kRun) {
    const std::size_t e = s + kRun < n ? s + kRun : n;
    for (std::size_t i = s + 1; i < e; ++i) {
      T item = v[i];
      std::size_t j = i;
      while (j > s && less(item, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = item;
    }
  }
  if (n <= kRun) return;
  std::vector<T> buf(n);
  T* src = v.data();
  T* dst = buf.data();
  for (std::size_t w = kRun; w < n; w *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * w) {
      const std::size_t mid = lo + w < n ? lo + w : n;
      const std::size_t hi = lo + 2 * w < n ? lo + 2 * w : n;
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = less(src[j], src[i]) ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != v.data()) v.assign(src, src + n);
}

// The values that the stable ascending order of `values` places at the given
// positions (each below values.size()), written to out[i] for positions[i].
// NaN-free data is selected in linear time; the sign of a selected zero is
// the one the stable order would show (zeros keep their input order).
void order_statistics(std::span<const double> values, std::span<const std::size_t> positions,
                      std::span<double> out);

}  // namespace rovezi_rador::internal
