#pragma once
// The top of the plotting model: a canvas holding axes in the cells of a
// grid layout, rendered to one element list and from there to SVG or
// terminal text.
#include <cstdint>
#include <string>
#include <vector>

#include "varodo_duz/axes.hpp"
#include "varodo_duz/layout.hpp"
#include "varodo_duz/style.hpp"

namespace varodo_duz::figure {

// The terminal text of a figure is this many character cells.
inline constexpr std::uint64_t kTerminalColumns = 80;
inline constexpr std::uint64_t kTerminalRows = 24;

struct PlacedAxes {
  std::uint64_t row;
  std::uint64_t col;
  Axes axes;
};

class Figure {
 public:
  Figure();

  // Appends the axes in cell (0, 0).
  Figure plot(Axes a) &&;
  // Replaces the figure's theme (the axes keep their own).
  Figure theme(Theme t) &&;

  // The canvas background, then every axes' elements in insertion order.
  // Throws VizError::InvalidParameter ("width" or "height") for a canvas side
  // that is not a positive finite number, then for a side that leaves an
  // axes' cell no plot area inside the layout's margins and spacing.
  std::vector<Element> render_all() const;
  std::string to_svg() const;
  // Throws VizError::IoError when the file cannot be written.
  void save_svg(const std::string& path) const;
  std::string to_terminal() const;

  // Drawn in this order; several axes may share a cell.
  std::vector<PlacedAxes> axes;
  Theme style;
  Layout layout;
  double width = 800.0;
  double height = 600.0;
  // Axes in one column share their x range (only the bottom one keeps its x
  // tick labels); axes in one row share their y range (only the left one
  // keeps its y tick labels).
  bool share_x = false;
  bool share_y = false;
};

}  // namespace varodo_duz::figure

namespace varodo_duz {
using figure::Figure;
}  // namespace varodo_duz
