#pragma once
// A figure described by what was asked of it: one record per plot call plus
// the settings, from which a fresh library figure is built for every output.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varodo_duz/color.hpp"
#include "varodo_duz/figure.hpp"

namespace varodo_duz::stored {

using Floats = std::vector<double>;
using Table = std::vector<std::vector<double>>;
using Texts = std::vector<std::string>;

// A colour text as the user gave it, with its colour; made only from texts
// that parse, so a record never holds a colour it cannot draw.
struct ColorText {
  std::string text;
  Color color;
  // Throws VizError::InvalidParameter naming `color` (the argument of every
  // plot that takes one) when the text is no hex colour.
  static ColorText parse(std::string text);
};

namespace record {
struct Line { Floats x, y; std::optional<std::string> label; std::optional<ColorText> color; std::optional<double> width; };
struct Scatter { Floats x, y; std::optional<std::string> label; std::optional<ColorText> color; std::optional<double> size; };
struct Bar { Texts categories; Floats values; std::optional<std::string> label; std::optional<ColorText> color; };
struct Histogram { Floats data; std::uint64_t bins; std::optional<std::string> label; std::optional<ColorText> color; };
struct Box { Table datasets; std::optional<Texts> labels; };
struct Violin { Table datasets; };
struct Heatmap { Table data; std::optional<Texts> x_labels, y_labels; bool show_values; };
struct Pie { Floats values; std::optional<Texts> labels; };
struct Area { Floats x, y; std::optional<std::string> label; std::optional<ColorText> color; };
struct ErrorBar { Floats x, y, y_err_low, y_err_high; std::optional<std::string> label; };
struct Contour { Table data; std::uint64_t n_levels; };
struct Polar { Texts categories; Floats values; std::optional<std::string> label; };
struct Regression { Floats x, y; bool show_ci; };
struct Residual { Floats x, y; };
struct QQ { Floats data; };
struct CorrelationHeatmap { Table matrix; std::optional<Texts> labels; bool show_values; };
struct ConfidenceBand { Floats x, y_lower, y_upper; std::optional<std::string> label; };
}  // namespace record

// Alternatives in tag order.
using StoredPlot =
    std::variant<record::Line, record::Scatter, record::Bar, record::Histogram, record::Box, record::Violin,
                 record::Heatmap, record::Pie, record::Area, record::ErrorBar, record::Contour, record::Polar,
                 record::Regression, record::Residual, record::QQ, record::CorrelationHeatmap,
                 record::ConfidenceBand>;

struct FigureContent {
  std::vector<StoredPlot> plots;
  std::optional<std::string> title;
  std::optional<std::string> x_label;
  std::optional<std::string> y_label;
  // The name as given: exactly "dark" is the dark theme, anything else light.
  std::optional<std::string> theme;
  double width = 800.0;
  double height = 600.0;
  // Unset keeps the axes' own grid (on).
  std::optional<bool> grid;
};

// One axes with one plot per record, in record order, in the only cell of a
// figure of the description's size and theme.
figure::Figure build_figure(const FigureContent& content);

// "Figure(plots={n}, {width}x{height})", sizes in their shortest plain form.
std::string repr_text(const FigureContent& content);

// A Python script drawing a similar chart with matplotlib: lines joined by
// line feeds, no line feed after the last.
std::string matplotlib_script(const FigureContent& content);

}  // namespace varodo_duz::stored
