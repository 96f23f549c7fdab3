/*
 * Computes pixel geometry one bar, bin or row at a time and keeps no state between calls. The
 * rectangle steps map through the plot's scales, while project_points carries its own linear
 * mapping in a Projection.
 */
#include "varodo_duz/plots/item_steps.hpp"

#include <cmath>

#include "varodo_duz/plots/plot.hpp"
#include "base/cancel.hpp"
#include "base/fault.hpp"

namespace varodo_duz::item_steps {

element::Rect bar_step(const Scale& sx, const Scale& sy, const Bounds& area, double wp,
                       const RectStyle& style, std::uint64_t i, double v) {
  const double cx = plot::pixel_x(sx, area, static_cast<double>(i));
  const double ty = plot::pixel_y(sy, area, v);
  const double yb = plot::pixel_y(sy, area, 0.0);
  // style.stroke is dereferenced, so it must point at an optional, though that may be empty. With
  // the base at row 200, a top at row 150 gives height 50 and one at row 230 gives -30.
  return element::Rect{cx - wp * 0.5, ty, wp, yb - ty, style.fill, *style.stroke};
}

element::Rect bin_step(const Scale& sx, const Scale& sy, const Bounds& area,
                       std::span<const double> edges, const RectStyle& style, std::size_t k,
                       std::uint64_t c) {
  // Needs k + 1 < edges.size(); a histogram has one more edge than counts.
  const double xl = plot::pixel_x(sx, area, edges[k]);
  const double xr = plot::pixel_x(sx, area, edges[k + 1]);
  const double ty = plot::pixel_y(sy, area, static_cast<double>(c));
  const double yb = plot::pixel_y(sy, area, 0.0);
  return element::Rect{xl, ty, xr - xl, yb - ty, style.fill, *style.stroke};
}

std::vector<std::pair<double, double>> project_points(std::span<const double> xs,
                                                      std::span<const double> ys, const Projection& p) {
  base::ensure(xs.size() == ys.size(), "chart columns hold one value per row");
  std::vector<std::pair<double, double>> out;
  out.reserve(xs.size());
  const bool flat_x = scale::is_flat(p.x_lo, p.x_hi);
  const bool flat_y = scale::is_flat(p.y_lo, p.y_hi);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < xs.size(); ++r) {
    cancel.add();
    const double fx = flat_x ? 0.5 : scale::unit_fraction(xs[r], p.x_lo, p.x_hi);
    const double fy = flat_y ? 0.5 : scale::unit_fraction(ys[r], p.y_lo, p.y_hi);
    // Pixel rows grow downward, so y is measured up from the bottom edge: top 10, height 100 and
    // fy 0.25 give row 85.
    out.emplace_back(fx * p.width + p.left, (p.top + p.height) - fy * p.height);
  }
  return out;
}

}  // namespace varodo_duz::item_steps
