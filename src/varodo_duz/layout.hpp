#pragma once
// The grid of plot cells inside a figure's margins.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace varodo_duz::layout {

// A pixel rectangle: the plot area of one cell.
struct Bounds {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

using Range = std::pair<double, double>;

// What a figure imposes on one axes when axes share their ranges.
struct AxisOverrides {
  std::optional<Range> x_range;
  std::optional<Range> y_range;
  bool hide_x_ticks = false;
  bool hide_y_ticks = false;
};

struct Layout {
  // Relative heights of the rows and widths of the columns; absent means
  // equal. A row or column past the end of its list weighs 1.0.
  std::optional<std::vector<double>> row_ratios;
  std::optional<std::vector<double>> col_ratios;
  // A grid size of 0 counts as 1.
  std::uint64_t rows = 1;
  std::uint64_t cols = 1;
  double margin_top = 50.0;
  double margin_right = 30.0;
  double margin_bottom = 60.0;
  double margin_left = 70.0;
  double spacing = 20.0;

  Bounds cell_bounds(std::uint64_t row, std::uint64_t col, double width, double height) const;
};

}  // namespace varodo_duz::layout

namespace varodo_duz {
using layout::AxisOverrides;
using layout::Bounds;
using layout::Layout;
}  // namespace varodo_duz
