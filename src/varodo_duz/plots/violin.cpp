/*
 * Draws violins: a density is estimated over an even grid from a data set's smallest to its
 * largest value, scaled so that its peak fills the body's half width, and mirrored around the data
 * set's centre. Empty sets draw nothing, and flat ones get a short tick instead of a body.
 * Sorting, quantiles and axis ranges come from the statistical helpers, so violins and box plots
 * report the same ranges for the same data.
 */
#include "varodo_duz/plots/violin.hpp"

#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "varodo_duz/plots/statistical.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::violin {

namespace {
constexpr double kSqrtTwoPi = 2.5066282746310002;
// Widest half of a body, and of the inner box relative to it.
constexpr double kBodyHalf = 0.4;
constexpr double kBoxShare = 0.15;
// In pixels: it is added to the centre after scaling, so the tick keeps its length at any axis
// width.
constexpr double kTickHalf = 5.0;
}  // namespace

std::vector<double> gaussian_kde(std::span<const double> grid, std::span<const double> data, double inv_bandwidth,
                                 double factor) {
  std::vector<double> out(grid.size());
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < grid.size(); ++j) {
    // The extra one makes a grid point count as work even when data is empty.
    cancel.add(data.size() + 1);
    const double x = grid[j];
    double sum = 0.0;
    for (double d : data) {
      const double u = (x - d) * inv_bandwidth;
      sum += std::exp(-0.5 * u * u);
    }
    out[j] = factor * sum;
  }
  return out;
}

ViolinPlot::ViolinPlot(std::vector<std::vector<double>> d) : datasets(std::move(d)) {}

plot::DataRange ViolinPlot::data_range() const { return statistical::datasets_range(datasets); }

std::vector<Element> ViolinPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  auto Y = [&](double v) { return plot::pixel_y(ys, area, v); };
  const double hw = (xs.transform(kBodyHalf) - xs.transform(-kBodyHalf)) * area.width / 2.0;
  for (std::size_t k = 0; k < datasets.size(); ++k) {
    if (datasets[k].empty()) continue;
    const std::vector<double> s = statistical::sorted_copy(datasets[k]);
    const double cx = plot::pixel_x(xs, area, static_cast<double>(k));
    const double lo = s.front(), span = s.back() - s.front();
    if (scale::is_flat(lo, s.back())) {
      out.emplace_back(element::Line{cx - kTickHalf, Y(lo), cx + kTickHalf, Y(lo), stroke});
      continue;
    }
    const std::size_t np = n_points;
    std::vector<double> grid(np);
    // With one point this divides by zero: grid[0] and its density become NaN, and the peak test
    // below skips the data set.
    const double step = span / (static_cast<double>(np) - 1.0);
    for (std::size_t j = 0; j < np; ++j) grid[j] = lo + static_cast<double>(j) * step;
    const double n = static_cast<double>(s.size());
    const std::vector<double> dens = gaussian_kde(grid, s, 1.0 / bandwidth, 1.0 / (n * bandwidth * kSqrtTwoPi));
    double dmax = -std::numeric_limits<double>::infinity();
    for (double d : dens) dmax = std::fmax(dmax, d);
    // fmax ignores NaN, so the peak stays at minus infinity when the grid is empty or no density
    // is a number. Stopping here also keeps pts.front() off an empty vector and the divisions off
    // a zero peak.
    if (!(dmax > 0.0)) continue;
    std::vector<std::pair<double, double>> pts;
    pts.reserve(2 * np + 1);
    // Dividing by the data set's own peak gives the bodies equal greatest widths, so widths do not
    // compare between data sets. The outline runs up the right side, down the left and back to its
    // first point: 50 grid points give 101 vertices.
    for (std::size_t j = 0; j < np; ++j) pts.emplace_back(cx + dens[j] / dmax * hw, Y(grid[j]));
    for (std::size_t j = np; j-- > 0;) pts.emplace_back(cx - dens[j] / dmax * hw, Y(grid[j]));
    pts.push_back(pts.front());
    out.emplace_back(element::Polyline{std::move(pts), stroke, fill});
    if (show_box) {
      const double q1 = statistical::quantile(s, 0.25), med = statistical::quantile(s, 0.5),
                   q3 = statistical::quantile(s, 0.75);
      const double bw = kBoxShare * hw;
      out.emplace_back(element::Rect{cx - bw, Y(q3), 2.0 * bw, Y(q1) - Y(q3), Color{255, 255, 255, 255},
                                     Stroke{Color{0, 0, 0, 255}, 1.0, std::nullopt}});
      out.emplace_back(element::Line{cx - bw, Y(med), cx + bw, Y(med), Stroke{Color{0, 0, 0, 255}, 2.0, std::nullopt}});
    }
  }
  return out;
}

}  // namespace varodo_duz::violin
