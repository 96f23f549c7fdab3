#pragma once
// One plot area of a figure: its plots, theme, title and axis labels, drawn
// as background, grid, frame, ticks, plots and texts.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varodo_duz/layout.hpp"
#include "varodo_duz/plots/plot.hpp"
#include "varodo_duz/style.hpp"

namespace varodo_duz::axes {

using layout::Range;

// Tick counts asked of the nice-tick service along each axis.
inline constexpr std::uint64_t kXTicks = 8;
inline constexpr std::uint64_t kYTicks = 6;

struct AutoRanges {
  Range x;
  Range y;
};

class Axes {
 public:
  Axes();

  Axes theme(Theme t) &&;
  Axes title(std::string text) &&;
  Axes x_label(std::string text) &&;
  Axes y_label(std::string text) &&;
  Axes add_plot(std::unique_ptr<plot::PlotBuilder> p) &&;
  template <std::derived_from<plot::PlotBuilder> P>
  Axes add_plot(P p) && {
    return std::move(*this).add_plot(std::make_unique<P>(std::move(p)));
  }

  // From the plots' data alone: the union of their ranges, (0, 1) for an
  // axis without finite data, widened by 0.5 on both sides when flat
  // (scale::is_flat).
  AutoRanges auto_ranges() const;

  std::vector<Element> render_elements_with_overrides(const Bounds& bounds,
                                                      const AxisOverrides& overrides) const;

  std::optional<Range> x_range;
  std::optional<Range> y_range;
  std::vector<std::unique_ptr<plot::PlotBuilder>> plots;
  Theme style;
  std::optional<std::string> title_text;
  std::optional<std::string> x_label_text;
  std::optional<std::string> y_label_text;
  bool show_grid = true;
  bool show_x_ticks = true;
  bool show_y_ticks = true;
};

// The text of a tick label: "0", "1.23e6", "5.00e-4", "3", "0.25", "10.5".
std::string format_tick(double v);

}  // namespace varodo_duz::axes

namespace varodo_duz {
using axes::Axes;
}  // namespace varodo_duz
