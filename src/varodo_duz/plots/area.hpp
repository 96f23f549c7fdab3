#pragma once
// The area plot: the region between a curve and a horizontal baseline.
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::area {

class AreaPlot final : public plot::PlotBuilder {
 public:
  AreaPlot(std::vector<double> x, std::vector<double> y);
  // Fill: the colour at alpha 128; line: the colour unchanged, 1.5 wide, solid.
  AreaPlot color(Color c) &&;
  AreaPlot label(std::string text) &&;

  plot::DataRange data_range() const override;
  // Per run of points with finite x and y (plot::finite_runs): the closed
  // region (curve, down to the baseline, back to the first point), then the
  // curve again when the plot has a line.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> x;
  std::vector<double> y;
  std::optional<std::string> label_text;
  std::optional<Stroke> line = Stroke{plot::kFirstPaletteColor, 1.5, std::nullopt};
  double baseline = 0.0;
  Color fill{31, 119, 180, 128};
};

}  // namespace varodo_duz::area

namespace varodo_duz {
using area::AreaPlot;
}  // namespace varodo_duz
