#pragma once
// The radar chart: one spoke per category and a closed polygon whose vertex
// on each spoke sits at the value's fraction of the largest value.
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::polar {

class PolarPlot final : public plot::PlotBuilder {
 public:
  PolarPlot(std::vector<std::string> categories, std::vector<double> values);
  PolarPlot label(std::string text) &&;

  // Always (0, 1) on both axes.
  plot::DataRange data_range() const override;
  // The spokes, then the polygon; nothing unless the largest value is
  // positive and finite.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  // Only their number is used.
  std::vector<std::string> categories;
  std::vector<double> values;
  Stroke stroke{plot::kFirstPaletteColor, 1.5, std::nullopt};
  std::optional<std::string> label_text;
  std::optional<Color> fill = Color{31, 119, 180, 80};
};

}  // namespace varodo_duz::polar

namespace varodo_duz {
using polar::PolarPlot;
}  // namespace varodo_duz
