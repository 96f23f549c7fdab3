#include "varodo_duz/plots/heatmap.hpp"

#include <cmath>
#include <limits>

#include "varodo_duz/internal/cells.hpp"

namespace varodo_duz::heatmap {

namespace {
constexpr double kFlat = 0x1p-52;
}  // namespace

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
  double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
  for (const auto& row : data)
    for (double v : row) {
      vmin = std::fmin(vmin, v);
      vmax = std::fmax(vmax, v);
    }
  if (!std::isfinite(vmin)) vmin = 0.0;
  if (!std::isfinite(vmax)) vmax = 1.0;
  const double span = std::fabs(vmax - vmin) < kFlat ? (vmin + 1.0) - vmin : vmax - vmin;
  const bool no_stops = color_map.colors.empty();
  return internal::cell_elements(data, area, show_values ? std::optional<int>(1) : std::nullopt,
                                 [&](double v) -> std::optional<Color> {
                                   if (no_stops) return std::nullopt;
                                   return color_map.sample((v - vmin) / span);
                                 });
}

}  // namespace varodo_duz::heatmap
