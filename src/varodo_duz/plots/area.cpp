#include "varodo_duz/plots/area.hpp"

#include <algorithm>
#include <cmath>

namespace varodo_duz::area {

AreaPlot::AreaPlot(std::vector<double> x_, std::vector<double> y_) : x(std::move(x_)), y(std::move(y_)) {}

AreaPlot AreaPlot::color(Color c) && {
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
  // fmin and fmax leave the data's ends in place when the baseline is NaN.
  if (r.y) r.y = plot::Range{std::fmin(r.y->first, baseline), std::fmax(r.y->second, baseline)};
  return r;
}

std::vector<Element> AreaPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  const std::size_t n = std::min(x.size(), y.size());
  if (n == 0) return out;
  std::vector<std::pair<double, double>> curve;
  curve.reserve(n);
  for (std::size_t i = 0; i < n; ++i) curve.emplace_back(plot::pixel_x(xs, area, x[i]), plot::pixel_y(ys, area, y[i]));
  const double yb = plot::pixel_y(ys, area, baseline);
  std::vector<std::pair<double, double>> region;
  region.reserve(n + 3);
  region = curve;
  region.emplace_back(curve.back().first, yb);
  region.emplace_back(curve.front().first, yb);
  region.push_back(curve.front());
  // Without a line the region has an invisible outline: transparent, width 0.
  Stroke outline = line.value_or(Stroke{Color{0, 0, 0, 0}, 0.0, std::nullopt});
  out.emplace_back(element::Polyline{std::move(region), std::move(outline), fill});
  if (line) out.emplace_back(element::Polyline{std::move(curve), *line, std::nullopt});
  return out;
}

std::optional<std::string_view> AreaPlot::label() const {
  if (!label_text) return std::nullopt;
  return std::string_view(*label_text);
}

}  // namespace varodo_duz::area
