#pragma once
// Heat maps: a matrix drawn as a grid of coloured cells filling the plot
// area, row 0 at the top, optionally with each value written in its cell.
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::heatmap {

class HeatmapBuilder final : public plot::PlotBuilder {
 public:
  explicit HeatmapBuilder(std::vector<std::vector<double>> data);
  // Column and row names: kept with the plot, not drawn.
  HeatmapBuilder x_labels(std::vector<std::string> names) &&;
  HeatmapBuilder y_labels(std::vector<std::string> names) &&;

  // x: (-0.5, c - 0.5) for c columns of the first row; y: (-0.5, r - 0.5).
  plot::DataRange data_range() const override;
  // Colours scaled between the matrix's smallest and largest values; values
  // written with one decimal. A map without stops leaves the cells unfilled.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return std::nullopt; }

  std::vector<std::vector<double>> data;
  ColorMap color_map;
  std::optional<std::vector<std::string>> x_names;
  std::optional<std::vector<std::string>> y_names;
  bool show_values = false;
};

}  // namespace varodo_duz::heatmap

namespace varodo_duz {
using heatmap::HeatmapBuilder;
}  // namespace varodo_duz
