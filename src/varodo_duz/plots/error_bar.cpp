/*
 * Turns uncertainty data into pixel elements in two forms: separate bars with caps, and filled
 * outlines. For both classes data_range gives the extent in data units, and build_elements maps
 * the same lists to pixels through the scales it receives. The y extents come from the indices
 * that all lists share, whereas the x extent covers the whole x list. Bars are made for each
 * shared index, while the band is split wherever plot::finite_runs ends a run.
 */
#include "varodo_duz/plots/error_bar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"

namespace varodo_duz::error_bar {

namespace {

// (smallest finite low_i, largest finite high_i) over i < n, when both exist.
template <class Low, class High>
std::optional<plot::Range> paired_extent(std::size_t n, Low low, High high) {
  // The two sides are filtered independently, so an index with only one finite end still counts:
  // lows {1, NaN} and highs {NaN, 5} give (1, 5).
  plot::FiniteExtent lows, highs;
  for (std::size_t i = 0; i < n; ++i) {
    lows.add(low(i));
    highs.add(high(i));
  }
  const auto l = lows.range(), h = highs.range();
  // Half a range is never returned: ErrorBarPlot falls back to its own scan, while ConfidenceBand
  // reports no y range.
  if (!l || !h) return std::nullopt;
  return plot::Range{l->first, h->second};
}

}  // namespace

ErrorBarPlot::ErrorBarPlot(std::vector<double> x_, std::vector<double> y_, std::vector<double> lo,
                           std::vector<double> hi)
    : x(std::move(x_)), y(std::move(y_)), y_err_low(std::move(lo)), y_err_high(std::move(hi)) {}

ErrorBarPlot ErrorBarPlot::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}

plot::DataRange ErrorBarPlot::data_range() const {
  // The lambdas below index three lists without a check, so they rely on i staying under this
  // minimum.
  const std::size_t m = std::min({x.size(), y.size(), y_err_low.size(), y_err_high.size()});
  auto low = [&](std::size_t i) { return y[i] - y_err_low[i]; };
  auto high = [&](std::size_t i) { return y[i] + y_err_high[i]; };
  if (auto both = paired_extent(m, low, high)) return {plot::finite_extent(x), both};
  // One side has no finite end at all (every low or every high error NaN):
  // the values themselves and the ends that exist set the range.
  plot::FiniteExtent ys;
  // With y = 2, a NaN low error and a high error of 1, the extent sees 2, NaN and 3 and yields (2,
  // 3).
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add();
    ys.add(y[i]);
    ys.add(low(i));
    ys.add(high(i));
  }
  return {plot::finite_extent(x), ys.range()};
}

std::vector<Element> ErrorBarPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  const std::size_t m = std::min({x.size(), y.size(), y_err_low.size(), y_err_high.size()});
  std::vector<Element> out;
  if (m == 0) return out;
  out.reserve(3 * m);
  // Applied after the mapping to pixels, so caps keep their size whatever the x scale: a width of
  // 6 reaches 3 pixels to each side.
  const double h = cap_width / 2.0;
  // Bar i takes up elements 3i to 3i + 2.
  for (std::size_t i = 0; i < m; ++i) {
    const double px = plot::pixel_x(xs, area, x[i]);
    const double ylo = plot::pixel_y(ys, area, y[i] - y_err_low[i]);
    const double yhi = plot::pixel_y(ys, area, y[i] + y_err_high[i]);
    out.emplace_back(element::Line{px, ylo, px, yhi, stroke});
    out.emplace_back(element::Line{px - h, ylo, px + h, ylo, stroke});
    out.emplace_back(element::Line{px - h, yhi, px + h, yhi, stroke});
  }
  return out;
}

std::optional<std::string_view> ErrorBarPlot::label() const { return plot::label_view(label_text); }

ConfidenceBand::ConfidenceBand(std::vector<double> x_, std::vector<double> lo, std::vector<double> hi)
    : x(std::move(x_)), y_lower(std::move(lo)), y_upper(std::move(hi)) {}

ConfidenceBand ConfidenceBand::label(std::string text) && {
  label_text = std::move(text);
  return std::move(*this);
}

plot::DataRange ConfidenceBand::data_range() const {
  const std::size_t m = std::min({x.size(), y_lower.size(), y_upper.size()});
  return {plot::finite_extent(x),
          paired_extent(m, [&](std::size_t i) { return y_lower[i]; }, [&](std::size_t i) { return y_upper[i]; })};
}

std::vector<Element> ConfidenceBand::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  const std::vector<plot::Run> runs = plot::finite_runs({x, y_lower, y_upper});
  std::vector<Element> out;
  out.reserve(runs.size());
  base::CancelCounter cancel;
  for (const plot::Run& r : runs) {
    std::vector<std::pair<double, double>> pts;
    // Both curves plus the closing point: a run of 4 gives 9 points.
    pts.reserve(2 * (r.end - r.begin) + 1);
    for (std::size_t j = r.begin; j < r.end; ++j) {
      cancel.add();
      pts.emplace_back(plot::pixel_x(xs, area, x[j]), plot::pixel_y(ys, area, y_upper[j]));
    }
    // The test comes before the decrement, so the body sees r.end - 1 down to r.begin, and the
    // unsigned index does not wrap when r.begin is 0.
    for (std::size_t j = r.end; j-- > r.begin;) {
      cancel.add();
      pts.emplace_back(plot::pixel_x(xs, area, x[j]), plot::pixel_y(ys, area, y_lower[j]));
    }
    // finite_runs only records runs of at least one point, so front() exists.
    pts.push_back(pts.front());
    out.emplace_back(element::Polyline{std::move(pts), Stroke{Color{0, 0, 0, 0}, 0.0, std::nullopt}, fill});
  }
  return out;
}

std::optional<std::string_view> ConfidenceBand::label() const { return plot::label_view(label_text); }

}  // namespace varodo_duz::error_bar
