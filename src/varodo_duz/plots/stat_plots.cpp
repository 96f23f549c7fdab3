/*
 * Computes and draws four statistical charts: each plot derives its numbers from the raw data and
 * turns them into pixel elements in drawing order. least_squares feeds the residual and regression
 * plots, while normal_quantile serves both the Q-Q plot's theoretical values and the width of the
 * confidence band. Nothing is cached: ranges and elements are derived afresh on each call from the
 * public data fields, so they agree as long as those fields stay unchanged between the calls.
 */
#include "varodo_duz/plots/stat_plots.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "varodo_duz/internal/cells.hpp"
#include "varodo_duz/plots/statistical.hpp"
#include "varodo_duz/scale.hpp"

namespace varodo_duz::stat_plots {

namespace {

// Stands in for a deviation that is not a number (data with NaN or infinite
// values), so that those values still come out as infinities or NaNs.
constexpr double kTiny = 0x1p-52;
// These bounds keep normal_quantile finite: p = 0 or p = 1 would otherwise take the logarithm of
// 0.
constexpr double kPMin = 1e-12;
constexpr double kPMax = 0.999999999999;
// The fitted line and band run through this many steps (51 positions).
constexpr std::uint64_t kLineSteps = 50;
constexpr double kPointRadius = 3.0;

// The marker shared by the Q-Q, residual and regression plots, centred on a pixel position and
// without an outline.
Element point(double cx, double cy, Color fill) {
  return element::Circle{cx, cy, kPointRadius, fill, std::nullopt};
}

}  // namespace

double normal_quantile(double p) {
  constexpr double c0 = 2.515517, c1 = 0.802853, c2 = 0.010328;
  constexpr double d1 = 1.432788, d2 = 0.189269, d3 = 0.001308;
  // With p as the first argument of max and min, a NaN passes through both bounds and comes out as
  // NaN.
  p = std::max(p, kPMin);
  p = std::min(p, kPMax);
  const double q = p < 0.5 ? p : 1.0 - p;
  const double t = std::sqrt(-2.0 * std::log(q));
  const double x = t - (c0 + c1 * t + c2 * t * t) / (1.0 + d1 * t + d2 * t * t + d3 * t * t * t);
  return p < 0.5 ? -x : x;
}

// The half-step offset keeps the probabilities strictly between 0 and 1 for indices below n, and
// symmetric: n = 4 gives 0.125, 0.375, 0.625 and 0.875.
std::vector<double> normal_quantiles(std::uint64_t first, std::uint64_t end, std::uint64_t n) {
  std::vector<double> out;
  if (first >= end) return out;
  out.reserve(static_cast<std::size_t>(end - first));
  for (std::uint64_t i = first; i < end; ++i)
    out.push_back(normal_quantile((static_cast<double>(i) + 0.5) / static_cast<double>(n)));
  return out;
}

std::vector<std::pair<double, double>> regression_line_points(std::uint64_t first, std::uint64_t last, double x0,
                                                              double step, double slope, double intercept,
                                                              const Scale& xs, const Scale& ys, const Bounds& area) {
  std::vector<std::pair<double, double>> out;
  if (first > last) return out;
  out.reserve(static_cast<std::size_t>(last - first + 1));
  // The end is tested after the point is stored, so last is included and the counter cannot wrap
  // round even if last is the largest 64-bit value.
  for (std::uint64_t i = first;; ++i) {
    const double x = static_cast<double>(i) * step + x0;
    const double y = slope * x + intercept;
    out.emplace_back(plot::pixel_x(xs, area, x), plot::pixel_y(ys, area, y));
    if (i == last) break;
  }
  return out;
}

namespace {
// The binary exponent of the largest finite magnitude among the values (0
// when there is none): scaling by its inverse power of two brings them near 1
// exactly, so sums of squares neither underflow nor overflow and the results
// scale back bit for bit.
int magnitude_exponent(std::span<const double> values) {
  double m = 0.0;
  for (double v : values)
    if (std::isfinite(v)) m = std::fmax(m, std::fabs(v));
  // Values up to 1000 give 9, as 512 <= 1000 < 1024, and 1000 then scales to about 1.95. A list of
  // zeros also gives 0, because ilogb(0) is a special value and not a usable exponent.
  return m > 0.0 ? std::ilogb(m) : 0;
}
}  // namespace

std::optional<Fit> least_squares(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n != y.size() || n < 2) return std::nullopt;
  const int ex = magnitude_exponent(x), ey = magnitude_exponent(y);
  double sx = 0.0, sy = 0.0;
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  for (std::size_t i = 0; i < n; ++i) {
    sx += std::ldexp(x[i], -ex);
    sy += std::ldexp(y[i], -ey);
    // The spread is judged on the unscaled x. fmin and fmax skip a NaN, so the check below looks
    // for one in sx, which any NaN in x turns into NaN.
    xmin = std::fmin(xmin, x[i]);
    xmax = std::fmax(xmax, x[i]);
  }
  // x values with a NaN among them give a line of NaNs rather than none.
  if (!std::isnan(sx) && scale::is_flat(xmin, xmax)) return std::nullopt;
  const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // A second pass is needed because the deviations require the finished means; centring before
    // multiplying also loses less precision than subtracting large sums afterwards.
    const double dx = std::ldexp(x[i], -ex) - mx;
    sxy += dx * (std::ldexp(y[i], -ey) - my);
    sxx += dx * dx;
  }
  const double slope = sxy / sxx;
  // Undoes the scaling. The slope is y per x, so it takes the difference of the exponents: with ex
  // = 3 and ey = 5, a scaled slope of 1.5 becomes 6. sxx stays scaled, so code that divides by it
  // must scale its x distances by x_exp as well.
  return Fit{std::ldexp(slope, ey - ex), std::ldexp(my - mx * slope, ey), std::ldexp(mx, ex), sxx, ex, ey};
}

// ---- QQPlot ----

QQPlot::QQPlot(std::vector<double> d) : data(std::move(d)) {}

Quantiles QQPlot::compute_quantiles(std::span<const double> values) {
  Quantiles q;
  const std::size_t n = values.size();
  if (n == 0) return q;
  std::vector<double> s = statistical::sorted_copy(values);
  // A NaN may sort anywhere: values with one are standardised (to NaNs).
  const bool any_nan = std::any_of(s.begin(), s.end(), [](double v) { return std::isnan(v); });
  if (!any_nan && scale::is_flat(s.front(), s.back())) {
    s.assign(n, 0.0);
  } else {
    // Standardised values do not depend on the data's scale: work near 1.
    const int e = magnitude_exponent(s);
    // Sorting order and the final ratios are unaffected, since mean and deviation scale by the
    // same factor.
    for (double& v : s) v = std::ldexp(v, -e);
    double sum = 0.0;
    for (double v : s) sum += v;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double v : s) ss += (v - mean) * (v - mean);
    double sd = std::sqrt(ss / static_cast<double>(n));
    // The negated comparison catches a NaN deviation as well as 0.
    if (!(sd > 0.0)) sd = kTiny;
    // For {1, 3} the sample becomes -1 and 1, to be set against theoretical values of about -0.67
    // and 0.67.
    for (double& v : s) v = (v - mean) / sd;
  }
  q.sample = std::move(s);
  // Index i means the same rank in both lists, which build_elements relies on when it pairs them.
  q.theoretical = normal_quantiles(0, n, n);
  return q;
}

namespace {
std::optional<plot::Range> joint_extent(const Quantiles& q) {
  plot::FiniteExtent e;
  for (double v : q.theoretical) e.add(v);
  for (double v : q.sample) e.add(v);
  return e.range();
}
}  // namespace

plot::DataRange QQPlot::data_range() const {
  const Quantiles q = compute_quantiles(data);
  if (q.sample.empty()) return {};
  const auto r = joint_extent(q);
  // One shared range lets the reference line run from (smallest, smallest) to (largest, largest)
  // within both axes.
  return {r, r};
}

std::vector<Element> QQPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  const Quantiles q = compute_quantiles(data);
  if (q.sample.empty()) return out;
  const plot::Range r = joint_extent(q).value_or(plot::Range{-3.0, 3.0});
  out.reserve(q.sample.size() + 1);
  // This is the line y = x in data units; a sample close to normal gathers along it.
  out.emplace_back(element::Line{plot::pixel_x(xs, area, r.first), plot::pixel_y(ys, area, r.first),
                                 plot::pixel_x(xs, area, r.second), plot::pixel_y(ys, area, r.second),
                                 Stroke{line_color, 1.5, std::vector<double>{6.0, 3.0}}});
  for (std::size_t i = 0; i < q.sample.size(); ++i)
    out.push_back(point(plot::pixel_x(xs, area, q.theoretical[i]), plot::pixel_y(ys, area, q.sample[i]), point_color));
  return out;
}

// ---- ResidualPlot ----

ResidualPlot::ResidualPlot(std::vector<double> x_, std::vector<double> y_) : x(std::move(x_)), y(std::move(y_)) {}

plot::DataRange ResidualPlot::data_range() const {
  const auto fit = least_squares(x, y);
  // A fit also guarantees that x and y have the same length, so the loop below can index both by
  // x.size().
  if (!fit) return {};
  std::vector<double> fitted(x.size()), resid(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    fitted[i] = fit->slope * x[i] + fit->intercept;
    resid[i] = y[i] - fitted[i];
  }
  return {plot::finite_extent(fitted), plot::finite_extent(resid)};
}

std::vector<Element> ResidualPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  const auto fit = least_squares(x, y);
  if (!fit) return out;
  out.reserve(x.size() + 1);
  // Residuals of a least-squares line on finite data sum to zero apart from rounding, so this line
  // passes among the points. It takes its height from the y scale but spans the area's full width
  // whatever the x scale is.
  const double y0 = plot::pixel_y(ys, area, 0.0);
  out.emplace_back(element::Line{area.x, y0, area.x + area.width, y0,
                                 Stroke{zero_line_color, 1.0, std::vector<double>{5.0, 3.0}}});
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double fitted = fit->slope * x[i] + fit->intercept;
    // Points stand at their fitted value, not at their x, matching the range reported by
    // data_range.
    out.push_back(point(plot::pixel_x(xs, area, fitted), plot::pixel_y(ys, area, y[i] - fitted), point_color));
  }
  return out;
}

// ---- RegressionPlot ----

RegressionPlot::RegressionPlot(std::vector<double> x_, std::vector<double> y_) : x(std::move(x_)), y(std::move(y_)) {}

plot::DataRange RegressionPlot::data_range() const { return {plot::finite_extent(x), plot::finite_extent(y)}; }

std::vector<Element> RegressionPlot::build_elements(const Scale& xs, const Scale& ys, const Bounds& area) const {
  std::vector<Element> out;
  const std::size_t n = x.size();
  if (n == 0 || n != y.size()) return out;
  out.reserve(n + 2);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(point(plot::pixel_x(xs, area, x[i]), plot::pixel_y(ys, area, y[i]), point_color));
  // The points are already in the list, so they are drawn even when no line can be fitted, for
  // example with a single pair or with x values that do not spread.
  const auto fit = least_squares(x, y);
  if (!fit) return out;
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  for (double v : x) xmin = std::fmin(xmin, v), xmax = std::fmax(xmax, v);
  // x from 0 to 10 gives steps of 0.2, and index 50 lands on the largest x.
  const double step = (xmax - xmin) / static_cast<double>(kLineSteps);
  out.emplace_back(element::Polyline{
      regression_line_points(0, kLineSteps, xmin, step, fit->slope, fit->intercept, xs, ys, area),
      Stroke{line_color, 2.0, std::nullopt}, std::nullopt});
  if (!show_ci) return out;
  // The band's half width runs on residuals and x distances scaled like the
  // fit's sums, and is scaled back at the end.
  double sse = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = std::ldexp(y[i] - (fit->slope * x[i] + fit->intercept), -fit->y_exp);
    sse += r * r;
  }
  // Two degrees of freedom go to slope and intercept, hence n - 2. Raising n to at least 3 keeps
  // the divisor at 1 when there are only two points.
  const double s = std::sqrt(sse / static_cast<double>(std::max<std::size_t>(n, 3) - 2));
  // The interval is two-sided, so a confidence of 0.95 leaves 0.025 in each tail and asks for the
  // quantile at 0.975, about 1.96.
  const double zq = normal_quantile(1.0 - (1.0 - confidence) / 2.0);
  // The upper edge fills indices 0 to 50 from left to right and the lower edge 51 to 101 from
  // right to left, so the outline goes round the band without crossing itself.
  std::vector<std::pair<double, double>> band(2 * (kLineSteps + 1));
  for (std::uint64_t k = 0; k <= kLineSteps; ++k) {
    const double u = xmin + static_cast<double>(k) * step;
    const double yhat = fit->slope * u + fit->intercept;
    // Scaled by the same exponent as sxx, so that the ratio of the two below does not depend on
    // the unit of x.
    const double dx = std::ldexp(u - fit->mean_x, -fit->x_exp);
    // At mean_x only 1/n remains under the root, so the band is narrowest there and widens towards
    // both ends.
    const double half =
        std::ldexp(zq * s * std::sqrt(dx * dx / fit->sxx + 1.0 / static_cast<double>(n)), fit->y_exp);
    const double px = plot::pixel_x(xs, area, u);
    band[k] = {px, plot::pixel_y(ys, area, yhat + half)};
    band[band.size() - 1 - k] = {px, plot::pixel_y(ys, area, yhat - half)};
  }
  // Added last, the band lies over the points and the line, which show through only while
  // band_color is translucent.
  out.emplace_back(element::Polyline{std::move(band), Stroke{band_color, 0.0, std::nullopt}, band_color});
  return out;
}

// ---- CorrelationHeatmap ----

CorrelationHeatmap::CorrelationHeatmap(std::vector<std::vector<double>> m)
    : matrix(std::move(m)), color_map(ColorMap::diverging()) {}

CorrelationHeatmap CorrelationHeatmap::labels(std::vector<std::string> n) && {
  names = std::move(n);
  return std::move(*this);
}

// Cells are centred on whole numbers and reach half a unit to each side: 3 rows give -0.5 to 2.5.
// The row count sets both axes, and column counts are not consulted.
plot::DataRange CorrelationHeatmap::data_range() const {
  if (matrix.empty()) return {};
  const plot::Range r{-0.5, static_cast<double>(matrix.size()) - 0.5};
  return {r, r};
}

// The scales are ignored: cells are laid out from the area alone.
std::vector<Element> CorrelationHeatmap::build_elements(const Scale&, const Scale&, const Bounds& area) const {
  if (matrix.empty() || matrix[0].empty()) return {};
  const bool no_stops = color_map.colors.empty();
  return internal::cell_elements(matrix, area, show_values ? std::optional<int>(2) : std::nullopt,
                                 [&](double v) -> std::optional<Color> {
                                   if (no_stops) return std::nullopt;
                                   // Maps -1, 0 and 1 to positions 0, 0.5 and 1 of the colour map;
                                   // values beyond either end take the colour of that end.
                                   return color_map.sample((std::clamp(v, -1.0, 1.0) + 1.0) / 2.0);
                                 });
}

}  // namespace varodo_duz::stat_plots
