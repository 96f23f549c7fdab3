#pragma once
// Rolling windows in their own unit: a series' largest magnitude sets the unit
// of its windows' sums, and the windows far below it (ordinary values beside
// one huge value) are found here to be formed again in a unit of their own.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <span>

#include "base/cancel.hpp"
#include "rovezi_rador/internal/sums.hpp"

namespace rovezi_rador::internal {

// The largest finite magnitude of a window [lo, hi) that slides forward over
// the values (neither end ever moves back): the candidates are held with their
// magnitudes decreasing, and each value enters and leaves them once.
class SlidingLargest {
 public:
  explicit SlidingLargest(std::span<const double> values) : values_(values) {}

  double over(std::size_t lo, std::size_t hi) {
    next_ = std::max(next_, lo);
    for (; next_ < hi; ++next_) {
      const double a = magnitude(next_);
      while (!held_.empty() && magnitude(held_.back()) <= a) held_.pop_back();
      held_.push_back(next_);
    }
    while (!held_.empty() && held_.front() < lo) held_.pop_front();
    return held_.empty() ? 0.0 : magnitude(held_.front());
  }

 private:
  double magnitude(std::size_t i) const noexcept {
    const double a = std::fabs(values_[i]);
    return a <= std::numeric_limits<double>::max() ? a : 0.0;  // NaN and infinities count as 0
  }

  std::span<const double> values_;
  std::size_t next_ = 0;
  std::deque<std::size_t> held_;
};

// Calls run(a, b) for every longest run [a, b) of the windows first .. last - 1
// over `values` that lie far below the unit 2^e; window i holds the values
// bounds(i) = {lo, hi}, both ends non-decreasing in i.
template <class Bounds, class Run>
void for_runs_far_below(std::span<const double> values, std::size_t first, std::size_t last, int e,
                        Bounds&& bounds, Run&& run) {
  if (first == last) return;
  // A window lies far below the unit only if one of its values does: in most
  // series none does, and one pass that vectorises settles it.
  const double below = far_below_unit(e);
  bool any = false;
  const std::size_t from = bounds(first).first, to = bounds(last - 1).second;
  base::in_runs(to - from, kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    bool hit = false;
    for (std::size_t i = from + i0; i < from + i1; ++i) {
      const double a = std::fabs(values[i]);
      hit |= (a > 0.0) & (a < below);
    }
    any = any || hit;
  });
  if (!any) return;
  SlidingLargest largest(values);
  base::CancelCounter cancel;
  std::size_t start = last;  // last: no run open
  std::size_t entered = 0;
  for (std::size_t i = first; i < last; ++i) {
    const auto [lo, hi] = bounds(i);
    cancel.add(1 + (hi - std::min(hi, std::max(entered, lo))));  // the values that enter the window
    entered = hi;
    const double big = largest.over(lo, hi);
    const bool far = big > 0.0 && big < below;
    if (far && start == last) start = i;
    if (!far && start != last) {
      run(start, i);
      start = last;
    }
  }
  if (start != last) run(start, last);
}

}  // namespace rovezi_rador::internal
