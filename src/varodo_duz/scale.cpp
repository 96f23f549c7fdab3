#include "varodo_duz/scale.hpp"

#include <cmath>
#include <new>

namespace varodo_duz::scale {

namespace {

double nice_range_factor(double f) {
  if (f <= 1.0) return 1.0;
  if (f <= 2.0) return 2.0;
  if (f <= 5.0) return 5.0;
  return 10.0;
}

double nice_step_factor(double f) {
  if (f < 1.5) return 1.0;
  if (f < 3.0) return 2.0;
  if (f < 7.0) return 5.0;
  return 10.0;
}

// 2^27 candidate values (1 GiB of ticks).
constexpr double kMaxWalk = 134217728.0;

}  // namespace

bool is_flat(double lo, double hi) {
  const double width = std::fabs(hi - lo);
  return width <= kEpsilon * std::fmax(std::fabs(lo), std::fabs(hi)) && std::isfinite(width);
}

double LinearScale::transform(double v) const {
  if (flat_) return 0.5;
  return unit_fraction(v, min_, max_);
}

double LinearScale::inverse(double t) const { return t * (max_ - min_) + min_; }

std::vector<double> LinearScale::nice_ticks(std::uint64_t count) const {
  return heckbert_nice_ticks(count, min_, max_);
}

std::vector<double> heckbert_nice_ticks(std::uint64_t count, double lo, double hi) {
  std::vector<double> out;
  if (count == 0 || !(lo < hi)) return out;
  const double range = hi - lo;
  const double e1 = std::floor(std::log10(range));
  const double nice_range = nice_range_factor(range / std::pow(10.0, e1)) * std::pow(10.0, e1);
  const double d = nice_range / static_cast<double>(count);
  const double e2 = std::floor(std::log10(d));
  const double step = nice_step_factor(d / std::pow(10.0, e2)) * std::pow(10.0, e2);
  const double half = step / 2.0;
  const double start = std::floor(lo / step) * step;
  const double stop = std::ceil(hi / step) * step + half;
  // A range wider than the largest double makes the step infinite: every
  // quantity below is then NaN or infinite and no value qualifies.
  if (!std::isfinite(start) || !std::isfinite(stop) || !(step > 0.0)) return out;
  // Caps the result at 4 * count + 2 values without overflowing a huge count.
  const std::uint64_t cap = count > (UINT64_MAX - 2) / 4 ? UINT64_MAX : 4 * count + 2;
  // A tick count far beyond anything drawable (a step below the float's
  // resolution over the range) would fill memory value by value: refuse it up
  // front as the allocation it amounts to.
  const double walk = (stop - start) / step;
  if (!(walk < kMaxWalk)) throw std::bad_alloc();
  // The walk is bounded by the cap and by the values that can qualify; a step
  // too small to move v (a span near the float's resolution) stops it.
  for (double v = start; v <= stop && out.size() < cap;) {
    if (lo - half <= v && v <= hi + half) out.push_back(std::round(v / step) * step);
    const double next = v + step;
    if (!(next > v)) break;
    v = next;
  }
  return out;
}

}  // namespace varodo_duz::scale
