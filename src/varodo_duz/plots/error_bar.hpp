#pragma once
// The uncertainty of values along x: vertical error bars with caps, and a
// filled band between a lower and an upper curve.
#include <optional>
#include <string>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::error_bar {

class ErrorBarPlot final : public plot::PlotBuilder {
 public:
  ErrorBarPlot(std::vector<double> x, std::vector<double> y, std::vector<double> y_err_low,
               std::vector<double> y_err_high);
  ErrorBarPlot label(std::string text) &&;

  plot::DataRange data_range() const override;
  // Per bar (lists cut to the shortest): the bar, the lower cap, the upper cap.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> x;
  std::vector<double> y;
  // Distances from y to the bar's ends; a negative one moves that end past y.
  std::vector<double> y_err_low;
  std::vector<double> y_err_high;
  Stroke stroke{Color{0, 0, 0, 255}, 1.0, std::nullopt};
  std::optional<std::string> label_text;
  // Full cap width in pixels.
  double cap_width = 6.0;
};

class ConfidenceBand final : public plot::PlotBuilder {
 public:
  ConfidenceBand(std::vector<double> x, std::vector<double> y_lower, std::vector<double> y_upper);
  ConfidenceBand label(std::string text) &&;

  plot::DataRange data_range() const override;
  // Per run of points with finite x, lower and upper values
  // (plot::finite_runs), one closed outline without a visible stroke: the
  // upper curve left to right, the lower curve back, and the first upper
  // point again.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> x;
  std::vector<double> y_lower;
  std::vector<double> y_upper;
  std::optional<std::string> label_text;
  Color fill{31, 119, 180, 64};
};

}  // namespace varodo_duz::error_bar

namespace varodo_duz {
using error_bar::ConfidenceBand;
using error_bar::ErrorBarPlot;
}  // namespace varodo_duz
