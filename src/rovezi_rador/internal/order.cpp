#include "rovezi_rador/internal/order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::internal {

bool has_nan(std::span<const double> values) {
  // A branch-free scan the compiler vectorises; NaN is the one value unequal to itself.
  bool any = false;
  base::in_runs(values.size(), kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) any |= values[i] != values[i];
  });
  return any;
}

void require_no_nan(std::span<const double> values, std::string_view name) {
  if (has_nan(values)) throw StatsError::invalid_parameter(name, "must not contain NaN");
}

namespace {

// The stable order puts the zeros (-0.0 and 0.0 alike) after every negative
// value, in their input order: the one at sorted position k is the
// (k - negatives)-th zero of the input.
double zero_at(std::span<const double> values, std::size_t k) {
  const std::size_t n = values.size();
  std::size_t negatives = 0;
  base::in_runs(n, kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) negatives += values[i] < 0.0 ? 1 : 0;
  });
  std::size_t z = k - negatives;
  for (std::size_t i0 = 0; i0 < n; i0 += kCancelBlock) {
    if (i0 != 0) base::check_cancel();
    for (const double v : values.subspan(i0, std::min(kCancelBlock, n - i0))) {
      if (v == 0.0) {
        if (z == 0) return v;
        --z;
      }
    }
  }
  return 0.0;  // unreachable: the selected zero is among the values
}

using Iter = std::vector<double>::iterator;

// The first value of [first, last) that no other precedes in `before` (the
// first least for <, the first greatest for >), a block at a time.
template <class Before>
Iter first_extreme(Iter first, Iter last, Before before) {
  Iter best = first;
  for (Iter b = first; b != last;) {
    if (b != first) base::check_cancel();
    const Iter e = static_cast<std::size_t>(last - b) > kCancelBlock ? b + kCancelBlock : last;
    const Iter m = std::min_element(b, e, before);
    if (before(*m, *best)) best = m;
    b = e;
  }
  return best;
}

// A partition (values meeting `pred` first) with a Ctrl-C check per block of
// values passed: one partition of a billion values takes seconds. Its
// arrangement within each side need not be std::partition's; a selection
// does not depend on it.
template <class Pred>
Iter partition_interruptible(Iter first, Iter last, Pred pred) {
  base::CancelCounter cancel(kCancelBlock);
  for (;;) {
    for (;; ++first) {
      if (first == last) return first;
      if (!pred(*first)) break;
      cancel.add();
    }
    do {
      if (--last == first) return first;
      cancel.add();
    } while (!pred(*last));
    std::iter_swap(first, last);
    ++first;
  }
}

// std::nth_element over [first, last) of NaN-free values, for ranges long
// enough to take seconds: three-way partitions around a median of three
// (values below, equal to and above the pivot) narrow the range to the band
// holding `nth`, with a cancellation check per partition, until std::
// nth_element finishes a short range. As with any selection, nth holds the
// value of its sorted position, no greater value before it, no smaller after.
void select_interruptible(Iter first, Iter nth, Iter last) {
  constexpr std::ptrdiff_t kDirect = std::ptrdiff_t{1} << 22;
  // A run of unlucky pivots leaves the rest to the library's guaranteed selection.
  constexpr int kMaxPartitions = 64;
  for (int pass = 0; last - first > kDirect && pass < kMaxPartitions; ++pass) {
    base::check_cancel();
    const double a = *first, b = *(first + (last - first) / 2), c = *(last - 1);
    const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    const Iter below = partition_interruptible(first, last, [pivot](double v) { return v < pivot; });
    const Iter above = partition_interruptible(below, last, [pivot](double v) { return !(pivot < v); });
    if (nth < below) last = below;
    else if (nth < above) return;  // every value of the band equals the pivot
    else first = above;
  }
  base::check_cancel();
  std::nth_element(first, nth, last);
}

// std::merge of the sorted a[0, na) and b[0, nb) into out, a piece of the
// output at a time with a Ctrl-C check between pieces. Each piece starts where
// the one merge would stand after as many values (ties taken from a first, as
// std::merge takes them), so the output is the same.
void merge_interruptible(const double* a, std::size_t na, const double* b, std::size_t nb, double* out,
                         std::size_t piece) {
  std::size_t a0 = 0, b0 = 0;
  for (std::size_t t = piece; t < na + nb; t += piece) {
    // The values of a among the first t of the merge: the fewest whose next
    // one b's last value before it precedes strictly.
    std::size_t lo = t > nb ? t - nb : 0, hi = std::min(t, na);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (b[t - mid - 1] < a[mid]) hi = mid;
      else lo = mid + 1;
    }
    std::merge(a + a0, a + lo, b + b0, b + (t - lo), out + a0 + b0);
    a0 = lo;
    b0 = t - lo;
    base::check_cancel();
  }
  std::merge(a + a0, a + na, b + b0, b + nb, out + a0 + b0);
}

}  // namespace

void sort_interruptible(std::vector<double>& values) {
  // Runs short enough to sort in a fraction of a second; a shorter input is
  // one run, sorted exactly as before.
  constexpr std::size_t kRun = std::size_t{1} << 22;
  const std::size_t n = values.size();
  for (std::size_t s = 0; s < n; s += kRun) {
    base::check_cancel();
    std::sort(values.begin() + static_cast<std::ptrdiff_t>(s),
              values.begin() + static_cast<std::ptrdiff_t>(std::min(n, s + kRun)));
  }
  if (n <= kRun) return;
  std::vector<double> buffer = voveve_zida::tensor::buffer::reserved<double>(n);
  // Zero-filled within its capacity, between Ctrl-C checks.
  base::in_runs(n, kRun, [&](std::size_t, std::size_t i1) { buffer.resize(i1); });
  double* src = values.data();
  double* dst = buffer.data();
  for (std::size_t w = kRun; w < n; w *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * w) {
      base::check_cancel();
      const std::size_t mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n);
      merge_interruptible(src + lo, mid - lo, src + mid, hi - mid, dst + lo, kRun);
    }
    std::swap(src, dst);
  }
  if (src != values.data())
    base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) { std::copy(src + i0, src + i1, values.data() + i0); });
}

void order_statistics(std::span<const double> values, std::span<const std::size_t> positions,
                      std::span<double> out) {
  std::vector<double> copy = voveve_zida::tensor::buffer::copied(values);
  if (has_nan(values)) {
    stable_merge_sort(copy, [](double a, double b) { return a < b; });
    for (std::size_t i = 0; i < positions.size(); ++i) out[i] = copy[positions[i]];
    return;
  }
  // Without NaN, `<` is a strict weak order and selection finds the same
  // values as a full sort; later positions are searched only right of the
  // previous one.
  std::vector<std::size_t> order(positions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
  std::size_t lo = 0;
  for (std::size_t i : order) {
    const std::size_t k = positions[i];
    if (k >= lo) {
      const auto first = copy.begin() + static_cast<std::ptrdiff_t>(lo);
      const auto at = copy.begin() + static_cast<std::ptrdiff_t>(k);
      // The ends of the remaining range need one scan, not a selection.
      if (k == lo) std::iter_swap(at, first_extreme(first, copy.end(), std::less<>()));
      else if (k + 1 == copy.size()) std::iter_swap(at, first_extreme(first, copy.end(), std::greater<>()));
      else select_interruptible(first, at, copy.end());
      lo = k + 1;
    }
    out[i] = copy[k] == 0.0 ? zero_at(values, k) : copy[k];
  }
}

}  // namespace rovezi_rador::internal
