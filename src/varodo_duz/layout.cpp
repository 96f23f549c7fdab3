#include "varodo_duz/layout.hpp"

namespace varodo_duz::layout {

namespace {

struct Span {
  double start;
  double size;
};

double ratio_at(const std::vector<double>& ratios, std::uint64_t k) {
  return k < ratios.size() ? ratios[k] : 1.0;
}

// One axis of the grid: `usable` pixels shared by `count` cells from
// `origin` on, `spacing` between neighbours.
Span cell_span(std::uint64_t index, std::uint64_t count, const std::optional<std::vector<double>>& ratios,
               double origin, double extent, double margin_far, double spacing) {
  if (count == 0) count = 1;
  double usable = extent - origin - margin_far;
  if (count > 1) usable -= static_cast<double>(count - 1) * spacing;
  if (!ratios) {
    const double size = usable / static_cast<double>(count);
    return {origin + static_cast<double>(index) * (size + spacing), size};
  }
  const std::vector<double>& r = *ratios;
  double total = 0.0;
  for (double v : r) total += v;
  for (std::uint64_t k = r.size(); k < count; ++k) total += 1.0;
  double start = origin;
  // Columns before `index` that lie past the ratio list weigh 1.0 each; their
  // sum is closed-form so that a huge index costs nothing.
  const std::uint64_t listed = index < r.size() ? index : r.size();
  for (std::uint64_t k = 0; k < listed; ++k) start += r[k] * usable / total + spacing;
  if (index > listed) start += static_cast<double>(index - listed) * (1.0 * usable / total + spacing);
  return {start, usable * ratio_at(r, index) / total};
}

}  // namespace

Bounds Layout::cell_bounds(std::uint64_t row, std::uint64_t col, double width, double height) const {
  const Span x = cell_span(col, cols, col_ratios, margin_left, width, margin_right, spacing);
  const Span y = cell_span(row, rows, row_ratios, margin_top, height, margin_bottom, spacing);
  return Bounds{x.start, y.start, x.size, y.size};
}

}  // namespace varodo_duz::layout
