#include "rovezi_rador/correction.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/order.hpp"

namespace rovezi_rador::correction {

namespace {
// min(v, 1) with NaN counted as 1.
double capped(double v) { return std::isnan(v) ? 1.0 : std::min(v, 1.0); }
}  // namespace

std::vector<double> benjamini_hochberg(std::span<const double> p) {
  if (p.empty()) throw StatsError::empty_input();
  const std::size_t m = p.size();
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto by_p = [&](std::size_t a, std::size_t b) { return p[a] < p[b]; };
  if (internal::has_nan(p)) internal::stable_merge_sort(order, by_p);
  else std::stable_sort(order.begin(), order.end(), by_p);
  std::vector<double> out(m);
  const double fm = static_cast<double>(m);
  double running = 1.0;
  for (std::size_t r = m; r-- > 0;) {
    const std::size_t at = order[r];
    running = std::min(running, capped(p[at] * fm / static_cast<double>(r + 1)));
    out[at] = running;
  }
  return out;
}

std::vector<double> bonferroni(std::span<const double> p) {
  if (p.empty()) throw StatsError::empty_input();
  const double m = static_cast<double>(p.size());
  std::vector<double> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = capped(p[i] * m);
  return out;
}

}  // namespace rovezi_rador::correction
