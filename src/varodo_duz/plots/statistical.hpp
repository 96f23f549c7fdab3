#pragma once
// Box-and-whisker plots, and the order statistics they share with violins.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::statistical {

// An ascending copy under a stable merge sort; NaN ties with every value, so
// it stays where the merges leave it and never faults the sort.
std::vector<double> sorted_copy(std::span<const double> values);

// The value at fraction p of sorted values (at least one), interpolated
// linearly between neighbouring order statistics.
double quantile(std::span<const double> sorted, double p);

// The values strictly below `low` or strictly above `high`, in input order
// (NaN never qualifies).
std::vector<double> box_outliers(std::span<const double> values, double low, double high);

class BoxPlotBuilder final : public plot::PlotBuilder {
 public:
  explicit BoxPlotBuilder(std::vector<std::vector<double>> datasets);
  // Names of the data sets: kept with the plot, not drawn.
  BoxPlotBuilder labels(std::vector<std::string> names) &&;

  // x: (-0.5, n - 0.5) for n data sets; y: the finite extent of every value.
  plot::DataRange data_range() const override;
  // Per non-empty data set k, centred on x = k: box, median, lower whisker
  // and cap, upper whisker and cap, outlier circles ascending.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return std::nullopt; }

  std::vector<std::vector<double>> datasets;
  std::optional<std::vector<std::string>> box_labels;
  Stroke stroke{Color{0, 0, 0, 255}, 1.0, std::nullopt};
  std::optional<Color> fill = plot::kFirstPaletteColor;
};

// The ranges every multi-data-set kind reports: x one unit per data set
// around its index, y the finite extent over all values.
plot::DataRange datasets_range(const std::vector<std::vector<double>>& datasets);

}  // namespace varodo_duz::statistical

namespace varodo_duz {
using statistical::BoxPlotBuilder;
}  // namespace varodo_duz
