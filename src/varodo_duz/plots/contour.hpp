#pragma once
// Contour lines of a regular grid by marching squares: equally spaced levels
// between the grid's extremes, each in its own colour. Column j lies at x = j
// and row i at y = i.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::contour {

class ContourPlot final : public plot::PlotBuilder {
 public:
  ContourPlot(std::vector<std::vector<double>> z, std::uint64_t n_levels);

  // x: (0, columns - 1) with two columns or more; y: (0, rows - 1) likewise.
  plot::DataRange data_range() const override;
  // The segments of level 0 in cell order, then of level 1, and so on; a cell
  // with a corner missing (a row shorter than the first) has none. Throws
  // std::bad_alloc at once when the segments could not all be held.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return plot::label_view(label_text); }

  // z[i][j] at row i, column j; the first row's length is the column count.
  std::vector<std::vector<double>> z;
  ColorMap color_map;
  std::optional<std::string> label_text;
  std::uint64_t n_levels;
  double line_width = 1.0;
};

}  // namespace varodo_duz::contour

namespace varodo_duz {
using contour::ContourPlot;
}  // namespace varodo_duz
