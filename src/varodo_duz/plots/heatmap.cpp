#include "varodo_duz/plots/heatmap.hpp"

#include <cmath>
#include <limits>

#include "varodo_duz/internal/cells.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::heatmap {

HeatmapBuilder::HeatmapBuilder(std::vector<std::vector<double>> d)
    : data(std::move(d)), color_map(ColorMap::sequential()) {}

HeatmapBuilder HeatmapBuilder::x_labels(std::vector<std::string> names) && {
  x_names = std::move(names);
  return std::move(*this);
}
HeatmapBuilder HeatmapBuilder::y_labels(std::vector<std::string> names) && {
  y_names = std::move(names);
  return std::move(*this);
}

plot::DataRange HeatmapBuilder::data_range() const {
  plot::DataRange r;
  const std::size_t rows = data.size(), cols = data.empty() ? 0 : data[0].size();
  if (cols > 0) r.x = plot::Range{-0.5, static_cast<double>(cols) - 0.5};
  if (rows > 0) r.y = plot::Range{-0.5, static_cast<double>(rows) - 0.5};
  return r;
}

std::vector<Element> HeatmapBuilder::build_elements(const Scale&, const Scale&, const Bounds& area) const {
  if (data.empty() || data[0].empty()) return {};
  // The colours spread over the finite cells; an infinite cell, like a NaN
  // one, has no value to colour.
  plot::FiniteExtent extent;
  for (const auto& row : data)
    for (double v : row) extent.add(v);
  const auto range = extent.range();
  const double vmin = range ? range->first : 0.0, vmax = range ? range->second : 1.0;
  // Values that do not spread (scale::is_flat) take the low end's colour; the
  // stand-in span follows their magnitude so that scaled data colours alike.
  const bool flat = scale::is_flat(vmin, vmax);
  const double flat_span = vmin == 0.0 ? 1.0 : std::fabs(vmin);
  const bool no_stops = color_map.colors.empty();
  return internal::cell_elements(data, area, show_values ? std::optional<int>(1) : std::nullopt,
                                 [&](double v) -> std::optional<Color> {
                                   if (no_stops) return std::nullopt;
                                   if (!std::isfinite(v)) v = std::numeric_limits<double>::quiet_NaN();
                                   return color_map.sample(flat ? (v - vmin) / flat_span
                                                                : scale::unit_fraction(v, vmin, vmax));
                                 });
}

}  // namespace varodo_duz::heatmap
