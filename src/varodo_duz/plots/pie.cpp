/*
 * Approximates each sector by a polygon whose share of the full turn is its value's share of the
 * total. One pass sums the positive values, then a second walks them in order while a running
 * start angle places each sector where the last one ended. The scales are ignored; only the plot
 * area sets centre and radius.
 */
#include "varodo_duz/plots/pie.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace varodo_duz::pie {

PieChart::PieChart(std::vector<double> v) : values(std::move(v)) {}

PieChart PieChart::labels(std::vector<std::string> names) && {
  slice_labels = std::move(names);
  return std::move(*this);
}

plot::DataRange PieChart::data_range() const { return {plot::Range{0.0, 1.0}, plot::Range{0.0, 1.0}}; }

std::vector<Element> PieChart::build_elements(const Scale&, const Scale&, const Bounds& area) const {
  std::vector<Element> out;
  double total = 0.0;
  // The comparison also drops NaN. Values {3, -1, 1} total 4 and get sweeps of 270 and 90 degrees.
  for (double v : values)
    if (v > 0.0) total += v;
  if (!(total > 0.0)) return out;
  const std::vector<Color> palette =
      colors && !colors->empty() ? *colors : color::default_palette();
  const double outer = std::min(area.width, area.height) / 2.0;
  const double inner = inner_radius * outer;
  const double cx = area.x + area.width / 2.0;
  const double cy = area.y + area.height / 2.0;
  // With rows growing downward, -pi/2 points up and increasing angles run clockwise.
  double start = -std::numbers::pi / 2.0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double v = values[k];
    if (!(v > 0.0)) continue;
    const double sweep = v / total * (2.0 * std::numbers::pi);
    std::vector<std::pair<double, double>> pts;
    // 42 points for a ring, 23 for a disc with its centre at both ends.
    pts.reserve(inner > 0.0 ? 2 * (kArcSteps + 1) : kArcSteps + 3);
    auto angle = [&](std::size_t b) { return start + (static_cast<double>(b) / static_cast<double>(kArcSteps)) * sweep; };
    if (inner > 0.0) {
      for (std::size_t b = 0; b <= kArcSteps; ++b)
        pts.emplace_back(cx + outer * std::cos(angle(b)), cy + outer * std::sin(angle(b)));
      // The inner arc runs backwards so that the outline does not cross itself.
      for (std::size_t b = kArcSteps + 1; b-- > 0;)
        pts.emplace_back(cx + inner * std::cos(angle(b)), cy + inner * std::sin(angle(b)));
    } else {
      pts.emplace_back(cx, cy);
      for (std::size_t b = 0; b <= kArcSteps; ++b)
        pts.emplace_back(cx + outer * std::cos(angle(b)), cy + outer * std::sin(angle(b)));
      pts.emplace_back(cx, cy);
    }
    // k also counts skipped values, so colours stay tied to positions: in {3, 0, 1} the last slice
    // takes colour 2.
    out.emplace_back(element::Polyline{std::move(pts), Stroke{Color{255, 255, 255, 255}, 1.0, std::nullopt},
                                       palette[k % palette.size()]});
    // angle() reads start by reference, so this must follow the points.
    start += sweep;
  }
  return out;
}

std::optional<std::string_view> PieChart::label() const { return plot::label_view(label_text); }

}  // namespace varodo_duz::pie
