/*
 * Turns a list of values into a radar chart: light grey spokes from the centre of the plot area,
 * then one closed polygon over them. The geometry comes from the area and the values alone, so
 * build_elements ignores both scales and the range reported to the axes is fixed.
 */
#include "varodo_duz/plots/polar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace varodo_duz::polar {

namespace {
// The polygon fills this share of the half of the shorter side.
constexpr double kRadiusShare = 0.85;
}  // namespace

PolarPlot::PolarPlot(std::vector<std::string> c, std::vector<double> v) : categories(std::move(c)), values(std::move(v)) {}

PolarPlot PolarPlot::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}

plot::DataRange PolarPlot::data_range() const { return {plot::Range{0.0, 1.0}, plot::Range{0.0, 1.0}}; }

std::vector<Element> PolarPlot::build_elements(const Scale&, const Scale&, const Bounds& area) const {
  std::vector<Element> out;
  const std::size_t n = std::min(categories.size(), values.size());
  if (n == 0) return out;
  // fmax passes over NaN, so vmax stays at minus infinity only when no value exceeds that, and the
  // check below then draws nothing.
  double vmax = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) vmax = std::fmax(vmax, values[k]);
  if (!(vmax > 0.0 && vmax < std::numeric_limits<double>::infinity())) return out;
  const double radius = std::min(area.width, area.height) / 2.0 * kRadiusShare;
  const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
  const double cx = area.x + area.width / 2.0;
  const double cy = area.y + area.height / 2.0;
  // Starts straight up and, as pixel y grows downward, runs clockwise: with n = 4, j = 1 gives
  // angle 0, the spoke pointing right.
  auto angle = [&](std::size_t j) { return static_cast<double>(j) * step - std::numbers::pi / 2.0; };
  out.reserve(n + 1);
  const Stroke spoke{Color{211, 211, 211, 255}, 0.5, std::nullopt};
  for (std::size_t j = 0; j < n; ++j)
    out.emplace_back(element::Line{cx, cy, cx + radius * std::cos(angle(j)), cy + radius * std::sin(angle(j)), spoke});
  std::vector<std::pair<double, double>> pts;
  pts.reserve(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    // NaN values sit at the centre.
    const double t = std::clamp(std::isnan(values[k]) ? 0.0 : values[k] / vmax, 0.0, 1.0);
    // Negative values also end at the centre: {2, 4, -1} gives t = 0.5, 1 and 0.
    pts.emplace_back(cx + radius * t * std::cos(angle(k)), cy + radius * t * std::sin(angle(k)));
  }
  // Repeats the first vertex to close the outline.
  pts.push_back(pts.front());
  out.emplace_back(element::Polyline{std::move(pts), stroke, fill});
  return out;
}

std::optional<std::string_view> PolarPlot::label() const { return plot::label_view(label_text); }

}  // namespace varodo_duz::polar
