/*
 * Draws a figure by gathering the elements of its axes into one list and handing that list to the
 * SVG or terminal backend. render_all checks the sizes, lays down the background, works out shared
 * ranges and then renders each axes into its cell. The list order is the painting order, so the
 * background has to come first.
 */
#include "varodo_duz/figure.hpp"

#include <cmath>
#include <map>

#include "base/cancel.hpp"
#include "varodo_duz/backend/svg.hpp"
#include "varodo_duz/backend/terminal.hpp"
#include "varodo_duz/error.hpp"
#include "varodo_duz/internal/write_file.hpp"

namespace varodo_duz::figure {

namespace {

// The running union of the ranges in one column or row, with the cell that keeps its tick labels.
struct Shared {
  std::uint64_t edge;  // largest row (of a column) or smallest column (of a row)
  double lo;
  double hi;
};

// A bound moves only to a strictly smaller (larger) value, so NaN never
// replaces one.
void widen(Shared& s, const layout::Range& r) {
  if (r.first < s.lo) s.lo = r.first;
  if (r.second > s.hi) s.hi = r.second;
}

const char kNotASize[] = "must be a positive finite number of pixels";
const char kNoPlotArea[] = "leaves no room for a plot area inside the margins";

// A canvas without room for a plot area would be drawn with negative or
// non-numeric sizes, which no reader shows.
void check_size(const Figure& f) {
  if (!(std::isfinite(f.width) && f.width > 0.0)) throw VizError::invalid_parameter("width", kNotASize);
  if (!(std::isfinite(f.height) && f.height > 0.0)) throw VizError::invalid_parameter("height", kNotASize);
  for (const PlacedAxes& p : f.axes) {
    const Bounds b = f.layout.cell_bounds(p.row, p.col, f.width, f.height);
    // Written as a negation so that a NaN size is refused too. With the default layout a width of
    // 100 leaves 100 - 70 - 30 = 0 and is refused.
    if (!(b.width > 0.0)) throw VizError::invalid_parameter("width", kNoPlotArea);
    if (!(b.height > 0.0)) throw VizError::invalid_parameter("height", kNoPlotArea);
  }
}

}  // namespace

Figure::Figure() : style(Theme::default_light()) {}

Figure Figure::plot(Axes a) && {
  axes.push_back(PlacedAxes{0, 0, std::move(a)});
  return std::move(*this);
}

Figure Figure::theme(Theme t) && {
  style = std::move(t);
  return std::move(*this);
}

std::vector<Element> Figure::render_all() const {
  check_size(*this);
  std::vector<Element> out;
  out.emplace_back(element::Rect{0.0, 0.0, width, height, style.background, std::nullopt});
  std::vector<AxisOverrides> overrides(axes.size());
  if (share_x) {
    std::map<std::uint64_t, Shared> columns;
    for (const PlacedAxes& p : axes) {
      const layout::Range r = p.axes.auto_ranges().x;
      // The first axes of a column seeds the entry with its own range, and later ones widen it:
      // 0..10 and 5..20 become 0..20.
      auto [it, fresh] = columns.try_emplace(p.col, Shared{p.row, r.first, r.second});
      if (!fresh) {
        it->second.edge = std::max(it->second.edge, p.row);
        widen(it->second, r);
      }
    }
    // A second pass, because the range and the edge are final only once all axes have been seen.
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const Shared& s = columns.at(axes[i].col);
      overrides[i].x_range = layout::Range{s.lo, s.hi};
      // With axes in rows 0 and 1 the edge is 1, so row 0 hides its labels. Axes that share the
      // bottom cell all keep theirs.
      overrides[i].hide_x_ticks = axes[i].row < s.edge;
    }
  }
  if (share_y) {
    std::map<std::uint64_t, Shared> rows;
    for (const PlacedAxes& p : axes) {
      const layout::Range r = p.axes.auto_ranges().y;
      auto [it, fresh] = rows.try_emplace(p.row, Shared{p.col, r.first, r.second});
      if (!fresh) {
        // The smallest column wins here, since y labels stay on the left.
        it->second.edge = std::min(it->second.edge, p.col);
        widen(it->second, r);
      }
    }
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const Shared& s = rows.at(axes[i].row);
      overrides[i].y_range = layout::Range{s.lo, s.hi};
      overrides[i].hide_y_ticks = axes[i].col > s.edge;
    }
  }
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const Bounds b = layout.cell_bounds(axes[i].row, axes[i].col, width, height);
    std::vector<Element> els = axes[i].axes.render_elements_with_overrides(b, overrides[i]);
    element::append_moved(out, els);
    base::check_cancel();
  }
  return out;
}

std::string Figure::to_svg() const {
  std::vector<Element> elements = render_all();
  std::string text = backend::SvgBackend{}.render(elements, width, height);
  // Freed in runs that let the host cancel; leaving it to the destructor would free the whole list
  // in one uninterrupted step.
  element::release(elements);
  return text;
}

void Figure::save_svg(const std::string& path) const {
  // Rendering finishes before the file is opened, so a figure that fails to render leaves an
  // existing file untouched.
  const std::string text = to_svg();
  internal::write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string Figure::to_terminal() const {
  std::vector<Element> elements = render_all();
  std::string text = backend::TerminalBackend{kTerminalColumns, kTerminalRows}.render(elements, width, height);
  element::release(elements);
  return text;
}

}  // namespace varodo_duz::figure
