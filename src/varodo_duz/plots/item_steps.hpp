#pragma once
// The per-item steps of the bar plot, the histogram and the chart: one
// rectangle per bar or bin, one pixel point per chart row.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varodo_duz/element.hpp"
#include "varodo_duz/layout.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::item_steps {

// What every rectangle of one call shares.
struct RectStyle {
  Color fill;
  const std::optional<Stroke>* stroke;
};

// Bar i of value v, `wp` pixels wide, centred on data x = i, from the row of
// 0 up to the row of v (a negative height below the base).
element::Rect bar_step(const Scale& sx, const Scale& sy, const Bounds& area, double wp,
                       const RectStyle& style, std::uint64_t i, double v);

// Bin k between edges k and k + 1, from the row of 0 up to the row of count c.
element::Rect bin_step(const Scale& sx, const Scale& sy, const Bounds& area,
                       std::span<const double> edges, const RectStyle& style, std::size_t k,
                       std::uint64_t c);

struct Projection {
  double x_lo, x_hi;  // the x domain
  double y_lo, y_hi;
  double left, width;  // the plot area in pixels
  double top, height;
};

// One pixel point per row: the domain's low end on the left or bottom edge,
// a flat domain (scale::is_flat) in the middle. Needs xs and ys of equal
// length.
std::vector<std::pair<double, double>> project_points(std::span<const double> xs,
                                                      std::span<const double> ys, const Projection& p);

}  // namespace varodo_duz::item_steps
