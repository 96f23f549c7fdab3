/*
 * Draws the region between a curve and a horizontal baseline. The data is split into runs, and
 * each run gives a closed, filled polyline, followed by the curve alone when a line is set.
 * Elements are painted in list order, so the curve lies over its region.
 */
#include "varodo_duz/plots/area.hpp"

#include <algorithm>
#include <cmath>

namespace varodo_duz::area {

AreaPlot::AreaPlot(std::vector<double> x_, std::vector<double> y_) : x(std::move(x_)), y(std::move(y_)) {}

AreaPlot AreaPlot::color(Color c) && {
  // The fill takes a fixed alpha of 128 whatever c.a is; the line keeps the alpha of `c`.
  fill = Color{c.r, c.g, c.b, 128};
  line = Stroke{c, 1.5, std::nullopt};
  return std::move(*this);
}

AreaPlot AreaPlot::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}

plot::DataRange AreaPlot::data_range() const {
  plot::DataRange r{plot::finite_extent(x), plot::finite_extent(y)};
  // A baseline that cannot be drawn leaves the data's ends in place.
  if (r.y && std::isfinite(baseline))
    r.y = plot::Range{std::fmin(r.y->first, baseline), std::fmax(r.y->second, baseline)};
  return r;
}

std::vector<Element> AreaPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  const std::vector<plot::Run> runs = plot::finite_runs({x, y});
  std::vector<Element> out;
  out.reserve(2 * runs.size());
  const double yb = plot::pixel_y(ys, area, baseline);
  // Without a line the region has an invisible outline: transparent, width 0.
  const Stroke outline = line.value_or(Stroke{Color{0, 0, 0, 0}, 0.0, std::nullopt});
  for (const plot::Run& r : runs) {
    std::vector<std::pair<double, double>> curve = plot::pixel_points(x, y, r, xs, ys, area);
    std::vector<std::pair<double, double>> region;
    region.reserve(curve.size() + 3);
    region = curve;
    // Down to the baseline at the right end, back along it and up to the start: (10,5), (20,8)
    // with yb = 40 adds (20,40), (10,40), (10,5).
    region.emplace_back(curve.back().first, yb);
    region.emplace_back(curve.front().first, yb);
    region.push_back(curve.front());
    out.emplace_back(element::Polyline{std::move(region), outline, fill});
    // The curve is moved only now, after the region has copied its points.
    if (line) out.emplace_back(element::Polyline{std::move(curve), *line, std::nullopt});
  }
  return out;
}

std::optional<std::string_view> AreaPlot::label() const {
  if (!label_text) return std::nullopt;
  // The view points into label_text and holds only while that string is unchanged.
  return std::string_view(*label_text);
}

}  // namespace varodo_duz::area
