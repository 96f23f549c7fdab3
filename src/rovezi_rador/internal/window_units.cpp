#include "rovezi_rador/internal/window_units.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "base/cancel.hpp"
#include "rovezi_rador/internal/sums.hpp"

namespace rovezi_rador::internal {

namespace {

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

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> runs_far_below(std::span<const double> values, std::size_t first,
                                                                std::size_t last, std::size_t before,
                                                                std::size_t after, int e) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (first == last) return runs;
  const std::size_t n = values.size();
  const auto window = [&](std::size_t i) { return window_around(i, before, after, n); };
  // A window lies far below the unit only if one of its values does: in most
  // series none does, and one pass that vectorises settles it.
  const double below = far_below_unit(e);
  const std::size_t from = window(first).first, to = window(last - 1).second;
  bool any = false;
  base::in_runs(to - from, kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    bool hit = false;
    for (std::size_t i = from + i0; i < from + i1; ++i) {
      const double a = std::fabs(values[i]);
      hit |= (a > 0.0) & (a < below);
    }
    any = any || hit;
  });
  if (!any) return runs;
  SlidingLargest largest(values);
  base::CancelCounter cancel;
  std::size_t start = last;  // last: no run open
  std::size_t entered = from;
  for (std::size_t i = first; i < last; ++i) {
    const auto [lo, hi] = window(i);
    cancel.add(1 + (hi - std::min(hi, std::max(entered, lo))));  // the values that enter the window
    entered = hi;
    const double big = largest.over(lo, hi);
    const bool far = big > 0.0 && big < below;
    if (far && start == last) start = i;
    if (!far && start != last) {
      runs.emplace_back(start, i);
      start = last;
    }
  }
  if (start != last) runs.emplace_back(start, last);
  return runs;
}

}  // namespace rovezi_rador::internal
