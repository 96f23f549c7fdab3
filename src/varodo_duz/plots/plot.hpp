#pragma once
// Plot kinds: each knows its data, reports the range it needs and turns
// itself into elements once the axes has fixed the scales and the plot area.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varodo_duz/color.hpp"
#include "varodo_duz/element.hpp"
#include "varodo_duz/layout.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::plot {

using layout::Range;

struct DataRange {
  std::optional<Range> x;
  std::optional<Range> y;
};

class PlotBuilder {
 public:
  virtual ~PlotBuilder() = default;
  // The ranges the plot asks of its axes; absent asks nothing of that axis.
  virtual DataRange data_range() const = 0;
  // The plot's elements in drawing order for the final scales and plot area.
  virtual std::vector<Element> build_elements(const Scale& x_scale, const Scale& y_scale,
                                              const Bounds& area) const = 0;
  // The legend label.
  virtual std::optional<std::string_view> label() const = 0;
};

// (smallest, largest) of the values with NaN ignored, present only when both
// are finite.
std::optional<Range> finite_extent(std::span<const double> values);

// Pixel position of a data value inside a plot area (y grows downward).
inline double pixel_x(const Scale& s, const Bounds& a, double v) { return a.x + s.transform(v) * a.width; }
inline double pixel_y(const Scale& s, const Bounds& a, double v) {
  return a.y + a.height - s.transform(v) * a.height;
}

// The legend label as the plot interface hands it out.
inline std::optional<std::string_view> label_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The plots' default colour, the first colour of the default cycle.
inline constexpr Color kFirstPaletteColor{31, 119, 180, 255};

class LinePlot final : public PlotBuilder {
 public:
  LinePlot(std::vector<double> x, std::vector<double> y);
  LinePlot label(std::string text) &&;
  LinePlot color(Color c) &&;
  LinePlot width(double w) &&;

  DataRange data_range() const override;
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> x;
  std::vector<double> y;
  Stroke stroke;
  std::optional<std::string> label_text;
};

class ScatterPlot final : public PlotBuilder {
 public:
  ScatterPlot(std::vector<double> x, std::vector<double> y);
  ScatterPlot label(std::string text) &&;
  ScatterPlot color(Color c) &&;
  ScatterPlot size(double r) &&;

  DataRange data_range() const override;
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> x;
  std::vector<double> y;
  // Circle radius in pixels.
  double size_px = 4.0;
  Color fill = kFirstPaletteColor;
  std::optional<std::string> label_text;
};

class BarPlot final : public PlotBuilder {
 public:
  BarPlot(std::vector<std::string> categories, std::vector<double> values);
  BarPlot label(std::string text) &&;
  // The bar fill; the outline is unchanged.
  BarPlot color(Color c) &&;

  DataRange data_range() const override;
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<std::string> categories;
  std::vector<double> values;
  // Bar width in category units (categories stand one unit apart).
  double bar_width = 0.8;
  Color fill = kFirstPaletteColor;
  std::optional<Stroke> stroke = Stroke{Color{0, 0, 0, 255}, 0.5, std::nullopt};
  std::optional<std::string> label_text;
};

struct Bins {
  std::vector<double> edges;
  std::vector<std::uint64_t> counts;
};

class Histogram final : public PlotBuilder {
 public:
  Histogram(std::vector<double> data, std::uint64_t bins);
  Histogram label(std::string text) &&;
  Histogram color(Color c) &&;

  // `bins` equal bins over [smallest, largest] (width 1 when all values are
  // equal); the largest value falls into the last bin, NaN values into none.
  // Both lists are empty without a number to count or with 0 bins.
  Bins compute_bins() const;

  DataRange data_range() const override;
  std::vector<Element> build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const override;
  std::optional<std::string_view> label() const override;

  std::vector<double> data;
  std::uint64_t bins;
  Color fill = kFirstPaletteColor;
  std::optional<Stroke> stroke = Stroke{Color{0, 0, 0, 255}, 0.5, std::nullopt};
  std::optional<std::string> label_text;
};

}  // namespace varodo_duz::plot

namespace varodo_duz {
using plot::BarPlot;
using plot::Histogram;
using plot::LinePlot;
using plot::PlotBuilder;
using plot::ScatterPlot;
}  // namespace varodo_duz
