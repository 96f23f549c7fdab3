/*
 * Turns data sets into box-and-whisker shapes in pixels, and supplies the sorting, quantile,
 * outlier and range helpers behind them. build_elements works on a sorted copy of one data set at
 * a time: the quartiles give the fences, the fences pick the whisker ends, and the whisker ends
 * pick the outliers. quantile reads its input by position, so callers must sort first and pass at
 * least one value.
 */
#include "varodo_duz/plots/statistical.hpp"

#include <cmath>
#include <limits>

#include "base/sort.hpp"

namespace varodo_duz::statistical {

namespace {
// Whiskers reach this many interquartile ranges beyond the box.
constexpr double kWhiskerReach = 1.5;
// Box half width and cap half width in data units.
constexpr double kBoxHalf = 0.3;
constexpr double kOutlierRadius = 3.0;
}  // namespace

std::vector<double> sorted_copy(std::span<const double> values) {
  std::vector<double> s(values.begin(), values.end());
  base::sort::stable_merge_sort(s, [](double a, double b) { return a < b; });
  return s;
}

// The position (n - 1) * p splits into an index and a fraction that weights the two neighbours.
// For {1, 2, 3, 10} and p = 0.25 the position is 0.75, giving 1 * 0.25 + 2 * 0.75 = 1.75.
double quantile(std::span<const double> s, double p) {
  const std::size_t n = s.size();
  if (n == 1) return s[0];
  const double pos = static_cast<double>(n - 1) * p;
  const double fk = std::floor(pos);
  const auto k = static_cast<std::size_t>(fk);
  const double f = pos - fk;
  // At p = 1 the index is the last one, and s[k + 1] would read past the end.
  return k + 1 < n ? s[k] * (1.0 - f) + s[k + 1] * f : s[k];
}

std::vector<double> box_outliers(std::span<const double> values, double low, double high) {
  std::vector<double> out;
  for (double v : values)
    if (v < low || v > high) out.push_back(v);
  return out;
}

plot::DataRange datasets_range(const std::vector<std::vector<double>>& datasets) {
  plot::DataRange r;
  if (datasets.empty()) return r;
  r.x = plot::Range{-0.5, static_cast<double>(datasets.size()) - 0.5};
  plot::FiniteExtent e;
  for (const auto& d : datasets)
    for (double v : d) e.add(v);
  r.y = e.range();
  return r;
}

BoxPlotBuilder::BoxPlotBuilder(std::vector<std::vector<double>> d) : datasets(std::move(d)) {}

BoxPlotBuilder BoxPlotBuilder::labels(std::vector<std::string> names) && {
  box_labels = std::move(names);
  return std::move(*this);
}

plot::DataRange BoxPlotBuilder::data_range() const { return datasets_range(datasets); }

std::vector<Element> BoxPlotBuilder::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  // Subtracting two transforms cancels the scale's offset and leaves the full box width, hence the
  // halving.
  const double hw = (xs.transform(kBoxHalf) - xs.transform(-kBoxHalf)) * area.width / 2.0;
  auto Y = [&](double v) { return plot::pixel_y(ys, area, v); };
  const Stroke median_stroke{Color{0, 0, 0, 255}, 2.0, std::nullopt};
  for (std::size_t k = 0; k < datasets.size(); ++k) {
    if (datasets[k].empty()) continue;
    const std::vector<double> s = sorted_copy(datasets[k]);
    const double q1 = quantile(s, 0.25), med = quantile(s, 0.5), q3 = quantile(s, 0.75);
    const double iqr = q3 - q1;
    const double lower_fence = q1 - kWhiskerReach * iqr;
    const double upper_fence = q3 + kWhiskerReach * iqr;
    // For {1, 2, 3, 4, 100} the quartiles are 2 and 4 and the fences -1 and 7, so the whiskers end
    // at 1 and 4. The end values stand in when NaN quartiles let no value pass.
    double lw = s.front();
    for (double v : s)
      if (v >= lower_fence) {
        lw = v;
        break;
      }
    double uw = s.back();
    for (std::size_t i = s.size(); i-- > 0;)
      if (s[i] <= upper_fence) {
        uw = s[i];
        break;
      }
    const double cx = plot::pixel_x(xs, area, static_cast<double>(k));
    out.emplace_back(element::Rect{cx - hw, Y(q3), 2.0 * hw, Y(q1) - Y(q3), fill, stroke});
    out.emplace_back(element::Line{cx - hw, Y(med), cx + hw, Y(med), median_stroke});
    out.emplace_back(element::Line{cx, Y(q1), cx, Y(lw), stroke});
    out.emplace_back(element::Line{cx - hw / 2.0, Y(lw), cx + hw / 2.0, Y(lw), stroke});
    out.emplace_back(element::Line{cx, Y(q3), cx, Y(uw), stroke});
    out.emplace_back(element::Line{cx - hw / 2.0, Y(uw), cx + hw / 2.0, Y(uw), stroke});
    // In sorted data nothing lies between a whisker end and its fence, so the whisker ends select
    // the same values as the fences would.
    for (double v : box_outliers(s, lw, uw))
      out.emplace_back(element::Circle{cx, Y(v), kOutlierRadius, std::nullopt, stroke});
  }
  return out;
}

}  // namespace varodo_duz::statistical
