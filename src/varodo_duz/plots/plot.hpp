#pragma once
// Plot kinds: each knows its data, reports the range it needs and turns
// itself into elements once the axes has fixed the scales and the plot area.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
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

// The running (smallest, largest) of the finite values added, absent without
// one: an axis spans what can be drawn, and infinities and NaN are left out
// of a drawing.
class FiniteExtent {
 public:
  void add(double v) noexcept {
    const bool finite = std::isfinite(v);
    lo_ = finite && v < lo_ ? v : lo_;
    hi_ = finite && v > hi_ ? v : hi_;
  }
  std::optional<Range> range() const noexcept {
    if (!(lo_ <= hi_)) return std::nullopt;
    return Range{lo_, hi_};
  }

 private:
  double lo_ = std::numeric_limits<double>::infinity();
  double hi_ = -std::numeric_limits<double>::infinity();
};

// FiniteExtent of the values.
std::optional<Range> finite_extent(std::span<const double> values);

// Indices [begin, end) of consecutive points.
struct Run {
  std::size_t begin;
  std::size_t end;
};

// The maximal runs of indices below the shortest column's length where every
// column holds a finite value, in order. Lines, areas and bands are drawn run
// by run, so a value that is missing leaves a gap rather than a stroke or a
// fill across it.
std::vector<Run> finite_runs(std::initializer_list<std::span<const double>> columns);

// Pixel position of a data value inside a plot area (y grows downward).
inline double pixel_x(const Scale& s, const Bounds& a, double v) { return a.x + s.transform(v) * a.width; }
inline double pixel_y(const Scale& s, const Bounds& a, double v) {
  return a.y + a.height - s.transform(v) * a.height;
}

// The pixel points of (x[i], y[i]) for i in the run.
std::vector<std::pair<double, double>> pixel_points(std::span<const double> x, std::span<const double> y, Run run,
                                                    const Scale& xs, const Scale& ys, const Bounds& area);

// The legend label as the plot interface hands it out.
inline std::optional<std::string_view> label_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The plots' default colour, the first colour of the default cycle.
inline constexpr Color kFirstPaletteColor{31, 119, 180, 255};

// One polyline per run of points with finite x and y (finite_runs); one
// empty polyline when there is none.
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

  // `bins` equal bins over the finite values' [smallest, largest] (width 1
  // when that range is flat, scale::is_flat); the largest value falls into
  // the last bin, infinities and NaN into none. Both lists are empty without
  // a finite value to count or with 0 bins.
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
