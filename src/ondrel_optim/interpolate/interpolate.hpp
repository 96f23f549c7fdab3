#pragma once
// What every interpolator shares: the out-of-range modes, the knot checks and
// the interval lookup. Their failure texts are the same for every interpolator,
// whichever axis or sequence they are applied to.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ondrel_optim/error.hpp"

namespace ondrel_optim::interpolate {

// What evaluation does with a query outside the knot range.
enum class ExtrapolateMode : std::uint8_t {
  Error = 0,        // refuses it ("query point is below/above data range")
  Clamp = 1,        // moves it to the nearest end knot, evaluated in the end interval
  Extrapolate = 2,  // keeps it, evaluated with the end interval's formula
};

// The interval a query falls in, and the query to evaluate there (moved to
// the end knot by Clamp, otherwise unchanged).
struct Interval {
  std::size_t index;
  double x;
};

// Fewer than `min_points` values: "not enough data points"; a neighbouring pair
// that is not strictly increasing: "knots must be strictly increasing". Both
// name "xs" whatever sequence is checked; a pair with a NaN passes (the
// finiteness check that follows catches it).
void check_knots(std::span<const double> values, std::size_t min_points);
// Only the increasing test of check_knots.
void check_increasing(std::span<const double> values);
// The first infinite or NaN value gives NonFinite with `context`, a text of
// static lifetime naming the sequence.
void check_finite(std::span<const double> values, std::string_view context);

[[noreturn]] void query_below_range();
[[noreturn]] void query_above_range();

namespace detail {

// The largest i in [0, n-2] with knots[i] <= x, for knots[0] <= x <
// knots[n-1]; 0 for NaN, which every comparison sends left. Branch-free, so
// random queries do not pay a misprediction per halving.
inline std::size_t search(std::span<const double> knots, double x) noexcept {
  std::size_t lo = 0, len = knots.size() - 1;
  while (len > 1) {
    const std::size_t half = len / 2;
    lo = knots[lo + half] <= x ? lo + half : lo;
    len -= half;
  }
  return lo;
}

}  // namespace detail

// The interval of x among n >= 2 strictly increasing knots: below the first or
// above the last knot the mode decides (Error fails, Clamp moves x to the end
// knot, Extrapolate keeps it); the last knot itself is in the last interval,
// an interior knot in the interval that starts at it; a NaN query lands in
// interval 0 in every mode.
inline Interval find_interval(std::span<const double> knots, double x, ExtrapolateMode mode) {
  const std::size_t n = knots.size();
  if (x < knots[0]) {
    if (mode == ExtrapolateMode::Error) query_below_range();
    return {0, mode == ExtrapolateMode::Clamp ? knots[0] : x};
  }
  if (x > knots[n - 1]) {
    if (mode == ExtrapolateMode::Error) query_above_range();
    return {n - 2, mode == ExtrapolateMode::Clamp ? knots[n - 1] : x};
  }
  if (x == knots[n - 1]) return {n - 2, x};
  return {detail::search(knots, x), x};
}

// find_interval for a run of queries. While queries keep landing in the
// interval of the previous one or the next, those two are tried before a
// search: sorted queries then skip nearly every search, and random ones do not
// pay for guesses that mostly fail. The answers are those of find_interval.
class IntervalCursor {
 public:
  IntervalCursor(std::span<const double> knots, ExtrapolateMode mode) : knots_(knots), mode_(mode) {}

  Interval operator()(double x) {
    if (near_) {
      if (knots_[last_] <= x && x < knots_[last_ + 1]) return {last_, x};
      if (last_ + 2 < knots_.size() && knots_[last_ + 1] <= x && x < knots_[last_ + 2]) return {++last_, x};
    }
    const Interval at = find_interval(knots_, x, mode_);
    near_ = at.index == last_ || at.index == last_ + 1;
    last_ = at.index;
    return at;
  }

 private:
  std::span<const double> knots_;
  ExtrapolateMode mode_;
  std::size_t last_ = 0;
  bool near_ = false;
};

}  // namespace ondrel_optim::interpolate
