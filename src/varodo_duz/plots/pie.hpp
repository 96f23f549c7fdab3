#pragma once
// The pie (or ring) chart: one filled sector per positive value, drawn into
// the plot area directly, clockwise from 12 o'clock.
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::pie {

// Points along each sector's arc, both ends included, less one.
inline constexpr std::size_t kArcSteps = 20;

class PieChart final : public plot::PlotBuilder {
 public:
  explicit PieChart(std::vector<double> values);
  // Slice names: kept with the plot, not drawn.
  PieChart labels(std::vector<std::string> names) &&;

  // Always (0, 1) on both axes.
  plot::DataRange data_range() const override;
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> values;
  std::optional<std::vector<std::string>> slice_labels;
  // Slice k takes colour k modulo the list length; absent or empty takes the
  // default colour cycle.
  std::optional<std::vector<Color>> colors;
  std::optional<std::string> label_text;
  // Radius of the hole as a fraction of the outer radius; 0 draws a full disc.
  double inner_radius = 0.0;
};

}  // namespace varodo_duz::pie

namespace varodo_duz {
using pie::PieChart;
}  // namespace varodo_duz
