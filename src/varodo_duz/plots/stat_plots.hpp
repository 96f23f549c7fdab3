#pragma once
// Statistical plot kinds: the normal Q-Q plot, the residual and regression
// plots of a least-squares line, and the correlation heat map.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varodo_duz/plots/plot.hpp"

namespace varodo_duz::stat_plots {

// The standard normal quantile of p by the rational approximation 26.2.23 of
// Abramowitz and Stegun (error below 4.5e-4), p clamped to [1e-12, 1 - 1e-12].
double normal_quantile(double p);

// normal_quantile((i + 0.5) / n) for i in [first, end): the theoretical
// quantiles of the i-th smallest of n values.
std::vector<double> normal_quantiles(std::uint64_t first, std::uint64_t end, std::uint64_t n);

// One pixel point per index in [first, last]: x = i·step + x0 and
// y = slope·x + intercept through the scales into the plot area.
std::vector<std::pair<double, double>> regression_line_points(std::uint64_t first, std::uint64_t last, double x0,
                                                              double step, double slope, double intercept,
                                                              const Scale& xs, const Scale& ys, const Bounds& area);

// The least-squares line y = slope·x + intercept; absent unless x and y have
// one common length of at least 2 and the x values spread (scale::is_flat).
// The sums run on x and y scaled by powers of two (x_exp, y_exp) so that they
// neither underflow nor overflow: sxx is the sum of squares of x·2^-x_exp.
struct Fit {
  double slope, intercept, mean_x, sxx;
  int x_exp, y_exp;
};
std::optional<Fit> least_squares(std::span<const double> x, std::span<const double> y);

struct Quantiles {
  std::vector<double> theoretical;
  std::vector<double> sample;
};

class QQPlot final : public plot::PlotBuilder {
 public:
  explicit QQPlot(std::vector<double> data);

  // The values sorted and standardised (population deviation) against the
  // normal quantiles of their ranks; values that do not spread
  // (scale::is_flat) all stand at 0.
  static Quantiles compute_quantiles(std::span<const double> data);

  // The same range on both axes: the finite extent of both lists together.
  plot::DataRange data_range() const override;
  // The dashed diagonal, then one point per value in ascending order.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return plot::label_view(label_text); }

  std::vector<double> data;
  std::optional<std::string> label_text;
  Color point_color = plot::kFirstPaletteColor;
  Color line_color{255, 0, 0, 255};
};

class ResidualPlot final : public plot::PlotBuilder {
 public:
  ResidualPlot(std::vector<double> x, std::vector<double> y);

  // Fitted values along x, residuals along y; nothing without a fit.
  plot::DataRange data_range() const override;
  // The dashed zero line across the plot area, then one point per pair.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return plot::label_view(label_text); }

  std::vector<double> x;
  std::vector<double> y;
  std::optional<std::string> label_text;
  Color point_color = plot::kFirstPaletteColor;
  Color zero_line_color{128, 128, 128, 255};
};

class RegressionPlot final : public plot::PlotBuilder {
 public:
  RegressionPlot(std::vector<double> x, std::vector<double> y);

  // The data's own extents; the line and band do not widen them.
  plot::DataRange data_range() const override;
  // The points, the fitted line over 51 positions from the smallest to the
  // largest x, then the confidence band of the mean response (normal
  // quantile) when shown.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return plot::label_view(label_text); }

  std::vector<double> x;
  std::vector<double> y;
  std::optional<std::string> label_text;
  double confidence = 0.95;
  Color point_color = plot::kFirstPaletteColor;
  Color line_color{255, 0, 0, 255};
  Color band_color{255, 0, 0, 50};
  bool show_ci = true;
};

class CorrelationHeatmap final : public plot::PlotBuilder {
 public:
  explicit CorrelationHeatmap(std::vector<std::vector<double>> matrix);
  // Variable names: kept with the plot, not drawn.
  CorrelationHeatmap labels(std::vector<std::string> names) &&;

  // Both axes (-0.5, n - 0.5) for n rows.
  plot::DataRange data_range() const override;
  // Cells coloured on the fixed range [-1, 1]; values written with two
  // decimals. A map without stops leaves the cells unfilled.
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override { return plot::label_view(label_text); }

  std::vector<std::vector<double>> matrix;
  ColorMap color_map;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> label_text;
  bool show_values = true;
};

}  // namespace varodo_duz::stat_plots

namespace varodo_duz {
using stat_plots::CorrelationHeatmap;
using stat_plots::QQPlot;
using stat_plots::RegressionPlot;
using stat_plots::ResidualPlot;
}  // namespace varodo_duz
