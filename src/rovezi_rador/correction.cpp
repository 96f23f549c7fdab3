#include "rovezi_rador/correction.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"

namespace rovezi_rador::correction {

namespace {
// A NaN, an infinity or a value outside [0, 1] is no probability: adjusted,
// it would read as an ordinary p-value (1 at its own place, or below it when
// negative, and BH's running minimum would carry it to the others).
void require_p_values(std::span<const double> p) {
  if (p.empty()) throw StatsError::empty_input();
  regression::require_finite(p, "p_values");
  base::CancelCounter cancel;
  for (const double v : p) {
    cancel.add();
    if (v < 0.0 || v > 1.0) throw StatsError::invalid_parameter("p_values", "must lie in [0, 1]");
  }
}
}  // namespace

std::vector<double> benjamini_hochberg(std::span<const double> p) {
  require_p_values(p);
  const std::size_t m = p.size();
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  std::vector<double> out(m);
  const double fm = static_cast<double>(m);
  double running = 1.0;
  for (std::size_t r = m; r-- > 0;) {
    const std::size_t at = order[r];
    running = std::min(running, std::min(p[at] * fm / static_cast<double>(r + 1), 1.0));
    out[at] = running;
  }
  return out;
}

std::vector<double> bonferroni(std::span<const double> p) {
  require_p_values(p);
  const double m = static_cast<double>(p.size());
  std::vector<double> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = std::min(p[i] * m, 1.0);
  return out;
}

}  // namespace rovezi_rador::correction
