/*
 * Turns a set of plots and their styling into a flat list of drawing elements placed in canvas
 * coordinates. Rendering first settles one value range per axis, builds a linear scale and nice
 * ticks from it, and then hands the same scales to the plots, so data, grid and tick marks line
 * up. The chained setters work on an expiring object: they change it in place and move it into
 * their result. Element order in the list decides what lies on top.
 */
#include "varodo_duz/axes.hpp"

#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "varodo_duz/text/numtext.hpp"

namespace varodo_duz::axes {

namespace {

constexpr double kTickMark = 5.0;          // tick mark length
constexpr double kXLabelDrop = 17.0;       // x tick label baseline below the plot area
constexpr double kYLabelGap = 9.0;         // y tick label end left of the plot area
constexpr double kYLabelRaise = 4.0;       // y tick label baseline below the tick
constexpr double kTitleRise = 10.0;        // title baseline above the plot area
constexpr double kXAxisLabelDrop = 40.0;   // x label baseline below the plot area
constexpr double kYAxisLabelGap = 50.0;    // y label centre left of the plot area
constexpr double kTickFont = 10.0;
constexpr double kTitleFont = 14.0;
constexpr double kLabelFont = 12.0;
// Tick values within this distance of an integer are written as one.
constexpr double kIntegralTolerance = 1e-9;

// Receives the folded bounds from auto_ranges. A bound still infinite means no plot supplied a
// usable value, and the whole axis then becomes (0, 1). A flat range is widened so the scale has
// an extent to divide by: (3, 3) becomes (2.5, 3.5).
Range settle(double lo, double hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return {0.0, 1.0};
  if (scale::is_flat(lo, hi)) return {lo - 0.5, hi + 0.5};
  return {lo, hi};
}

Stroke solid(Color c, double width) { return Stroke{c, width, std::nullopt}; }

Element text_at(double x, double y, std::string s, Color c, double size, bool bold, TextAnchor anchor) {
  return element::Text{x, y, std::move(s), TextStyle{"sans-serif", size, c, bold, false}, anchor};
}

}  // namespace

Axes::Axes() : style(Theme::default_light()) {}

Axes Axes::theme(Theme t) && {
  style = std::move(t);
  return std::move(*this);
}
Axes Axes::title(std::string text) && {
  title_text = std::move(text);
  return std::move(*this);
}
Axes Axes::x_label(std::string text) && {
  x_label_text = std::move(text);
  return std::move(*this);
}
Axes Axes::y_label(std::string text) && {
  y_label_text = std::move(text);
  return std::move(*this);
}
// Takes ownership of the plot. The pointer must not be null, because range finding and rendering
// both dereference it unchecked.
Axes Axes::add_plot(std::unique_ptr<plot::PlotBuilder> p) && {
  plots.push_back(std::move(p));
  return std::move(*this);
}

AutoRanges Axes::auto_ranges() const {
  // Inverted infinities are the neutral start: the first real bound replaces them, and without
  // plots they reach settle unchanged.
  const double inf = std::numeric_limits<double>::infinity();
  double xlo = inf, xhi = -inf, ylo = inf, yhi = -inf;
  for (const auto& p : plots) {
    const plot::DataRange r = p->data_range();
    // fmin and fmax: a NaN bound never replaces the running value.
    if (r.x) {
      xlo = std::fmin(xlo, r.x->first);
      xhi = std::fmax(xhi, r.x->second);
    }
    if (r.y) {
      ylo = std::fmin(ylo, r.y->first);
      yhi = std::fmax(yhi, r.y->second);
    }
  }
  return {settle(xlo, xhi), settle(ylo, yhi)};
}

std::vector<Element> Axes::render_elements_with_overrides(const Bounds& b,
                                                          const AxisOverrides& overrides) const {
  const AutoRanges autos = auto_ranges();
  // A per-render override beats the range set on the axes, which beats the automatic one. Only the
  // automatic range has passed through settle; the other two reach the scale and the tick search
  // as given.
  const Range xr = overrides.x_range ? *overrides.x_range : x_range ? *x_range : autos.x;
  const Range yr = overrides.y_range ? *overrides.y_range : y_range ? *y_range : autos.y;
  const LinearScale xs(xr.first, xr.second);
  const LinearScale ys(yr.first, yr.second);
  const std::vector<double> xticks = scale::heckbert_nice_ticks(kXTicks, xr.first, xr.second);
  const std::vector<double> yticks = scale::heckbert_nice_ticks(kYTicks, yr.first, yr.second);
  const double left = b.x, top = b.y, right = left + b.width, bottom = top + b.height;
  const Color fg = style.foreground;

  std::vector<Element> out;
  out.emplace_back(element::Rect{b.x, b.y, b.width, b.height, style.background, std::nullopt});
  if (show_grid) {
    const Stroke grid = solid(style.grid_color, style.grid_width);
    for (double v : xticks) {
      const double px = plot::pixel_x(xs, b, v);
      out.emplace_back(element::Line{px, top, px, bottom, grid});
    }
    for (double v : yticks) {
      const double py = plot::pixel_y(ys, b, v);
      out.emplace_back(element::Line{left, py, right, py, grid});
    }
  }
  // Comes after the grid so that the frame covers the ends of the grid lines, and before the plots
  // so that data on the border stays visible.
  out.emplace_back(element::Rect{b.x, b.y, b.width, b.height, std::nullopt, solid(fg, 1.0)});
  if (show_x_ticks && !overrides.hide_x_ticks) {
    for (double v : xticks) {
      const double px = plot::pixel_x(xs, b, v);
      out.emplace_back(element::Line{px, bottom, px, bottom + kTickMark, solid(fg, 1.0)});
      out.push_back(text_at(px, bottom + kXLabelDrop, format_tick(v), fg, kTickFont, false, TextAnchor::Middle));
    }
  }
  if (show_y_ticks && !overrides.hide_y_ticks) {
    for (double v : yticks) {
      const double py = plot::pixel_y(ys, b, v);
      out.emplace_back(element::Line{left - kTickMark, py, left, py, solid(fg, 1.0)});
      out.push_back(text_at(left - kYLabelGap, py + kYLabelRaise, format_tick(v), fg, kTickFont, false,
                            TextAnchor::End));
    }
  }
  // Cancellation is tested before each plot, since building its elements may take long.
  for (const auto& p : plots) {
    base::check_cancel();
    std::vector<Element> els = p->build_elements(xs, ys, b);
    element::append_moved(out, els);
  }
  if (title_text)
    out.push_back(text_at(left + b.width / 2.0, top - kTitleRise, *title_text, fg, kTitleFont, true,
                          TextAnchor::Middle));
  if (x_label_text)
    out.push_back(text_at(left + b.width / 2.0, bottom + kXAxisLabelDrop, *x_label_text, fg, kLabelFont, false,
                          TextAnchor::Middle));
  if (y_label_text)
    out.push_back(text_at(left - kYAxisLabelGap, top + b.height / 2.0, *y_label_text, fg, kLabelFont, false,
                          TextAnchor::Middle));
  return out;
}

std::string format_tick(double v) {
  std::string out;
  // Has to precede the magnitude test, which would send zero to the exponent form. Negative zero
  // matches too and loses its sign.
  if (v == 0.0) return "0";
  const double mag = std::fabs(v);
  // NaN fails both magnitude comparisons, so the finiteness test is what routes it here.
  if (!std::isfinite(v) || mag < 0.001 || mag >= 1000000.0) {
    numtext::append_exponent2(out, v);
    return out;
  }
  const double nearest = std::round(v);
  // Absorbs rounding noise from tick arithmetic: 2.9999999999999996 is written as 3. The magnitude
  // limit above keeps the cast in range.
  if (std::fabs(v - nearest) < kIntegralTolerance) {
    numtext::append_int(out, static_cast<std::int64_t>(nearest));
    return out;
  }
  // Two decimals guarantee a point, which stops the stripping of zeros before the integer part:
  // 10.50 becomes 10.5, and 0.25 stays as it is.
  numtext::append_fixed(out, v, 2);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace varodo_duz::axes
