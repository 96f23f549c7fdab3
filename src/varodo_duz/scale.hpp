#pragma once
// Axis scales (data value to unit interval) and tidy tick values.
#include <cmath>
#include <cstdint>
#include <vector>

namespace varodo_duz::scale {

// The f64 machine epsilon.
inline constexpr double kEpsilon = 2.220446049250313e-16;

// Whether [lo, hi] is too narrow to spread values over: its width is no more
// than a unit in the last place of its larger end, so the test reads alike at
// every magnitude (0 and 1e-300 are apart, 1 and 1 + 2^-52 are not). Ends
// that are not numbers, or a width that overflows, are not flat.
bool is_flat(double lo, double hi);

// (v - lo) / (hi - lo), also for ends whose distance overflows a double.
// Inline: it runs once per drawn point.
inline double unit_fraction(double v, double lo, double hi) {
  const double width = hi - lo;
  if (std::isfinite(width) || !std::isfinite(lo) || !std::isfinite(hi)) [[likely]]
    return (v - lo) / width;
  // Finite ends more than the largest double apart: halving is exact there.
  return (v / 2.0 - lo / 2.0) / (hi / 2.0 - lo / 2.0);
}

class Scale {
 public:
  virtual ~Scale() = default;
  // Position in [0, 1] of a value inside the range.
  virtual double transform(double v) const = 0;
  virtual double inverse(double t) const = 0;
  // Tick values, ascending.
  virtual std::vector<double> nice_ticks(std::uint64_t count) const = 0;
};

// Maps `min` to 0 and `max` to 1; a `max` below `min` maps in reverse; a
// flat range (is_flat) maps every value to 0.5.
class LinearScale final : public Scale {
 public:
  LinearScale(double min, double max) : min_(min), max_(max), flat_(is_flat(min, max)) {}
  double min() const noexcept { return min_; }
  double max() const noexcept { return max_; }

  double transform(double v) const override;
  double inverse(double t) const override;
  std::vector<double> nice_ticks(std::uint64_t count) const override;

 private:
  double min_;
  double max_;
  bool flat_;
};

// About `count` ticks on steps of 1, 2 or 5 times a power of ten covering
// [lo, hi], ends up to half a step outside included; empty when count is 0
// or lo is not below hi.
std::vector<double> heckbert_nice_ticks(std::uint64_t count, double lo, double hi);

}  // namespace varodo_duz::scale

namespace varodo_duz {
using scale::LinearScale;
using scale::Scale;
}  // namespace varodo_duz
