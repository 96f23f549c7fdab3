/*
 * Turns the stored description of a figure into one of two results: a figure ready to draw, or the
 * text of a Python script that rebuilds it with matplotlib. Both paths go through the stored plots
 * in order and pick a branch by record type at compile time, so a new record kind does not compile
 * until each path handles it. The stored content is read and left unchanged, which lets the same
 * figure be rendered or exported again. Optional settings that are absent are skipped, leaving the
 * defaults of the builder or of matplotlib in force.
 */
#include "varodo_duz/stored.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "base/float_text.hpp"
#include "varodo_duz/plots/area.hpp"
#include "varodo_duz/plots/contour.hpp"
#include "varodo_duz/plots/error_bar.hpp"
#include "varodo_duz/plots/heatmap.hpp"
#include "varodo_duz/plots/pie.hpp"
#include "varodo_duz/plots/plot.hpp"
#include "varodo_duz/plots/polar.hpp"
#include "varodo_duz/plots/stat_plots.hpp"
#include "varodo_duz/plots/statistical.hpp"
#include "varodo_duz/plots/violin.hpp"
#include "voveve_zida/tensor/display.hpp"

namespace varodo_duz::stored {

// Keeps the text beside the parsed colour because the two outputs need different forms: builders
// take the colour, the script writes the text. The colour must be parsed before the text is moved
// into the result.
ColorText ColorText::parse(std::string text) {
  const Color c = Color::from_hex(text, "color");
  return ColorText{std::move(text), c};
}

// ---- the library figure ----

namespace {

// Depends on the template parameter, so a static_assert on it fires only if its branch is
// instantiated. A plain false there could be rejected even with every record kind handled.
template <class>
inline constexpr bool kAlwaysFalse = false;

// A copy of a stored column for the plot being built, made in runs with the
// host asked between them: every rendering copies the figure's values, and a
// figure can hold tens of millions.
Floats copied(const Floats& v) {
  // A run is 1,048,576 values, so a column of 2.5 million is copied in three runs with three
  // cancel checks.
  constexpr std::size_t kRun = std::size_t{1} << 20;
  Floats out;
  // Reserving the full size first keeps the inserts from reallocating, which would copy the
  // earlier runs again.
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); i += kRun) {
    base::check_cancel();
    // The min cuts the last run short, so the end iterator does not pass the end of the column.
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i),
               v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), i + kRun)));
  }
  return out;
}

// The setter is called on a moved builder and its result assigned back, so p is whole again before
// it is returned. Without a label the builder passes through with its own default.
template <class P>
P with_label(P p, const std::optional<std::string>& label) {
  if (label) p = std::move(p).label(*label);
  return p;
}
// Works as with_label does, handing over the parsed colour and not its text.
template <class P>
P with_color(P p, const std::optional<ColorText>& c) {
  if (c) p = std::move(p).color(c->color);
  return p;
}

// Makes the builder that matches the record's type and hands it to the caller, who owns it.
// Columns that can be very long go through copied, so a cancel request is noticed during the copy;
// categories, tables and the remaining values are passed on directly. Setters and fields are
// applied before the builder is moved to the heap.
std::unique_ptr<plot::PlotBuilder> builder_of(const StoredPlot& stored) {
  return std::visit(
      [](const auto& r) -> std::unique_ptr<plot::PlotBuilder> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, record::Line>) {
          auto p = with_color(with_label(LinePlot(copied(r.x), copied(r.y)), r.label), r.color);
          if (r.width) p = std::move(p).width(*r.width);
          return std::make_unique<LinePlot>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::Scatter>) {
          auto p = with_color(with_label(ScatterPlot(copied(r.x), copied(r.y)), r.label), r.color);
          if (r.size) p = std::move(p).size(*r.size);
          return std::make_unique<ScatterPlot>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::Bar>) {
          return std::make_unique<BarPlot>(with_color(with_label(BarPlot(r.categories, r.values), r.label), r.color));
        } else if constexpr (std::is_same_v<R, record::Histogram>) {
          return std::make_unique<Histogram>(with_color(with_label(Histogram(copied(r.data), r.bins), r.label), r.color));
        } else if constexpr (std::is_same_v<R, record::Area>) {
          return std::make_unique<AreaPlot>(with_color(with_label(AreaPlot(copied(r.x), copied(r.y)), r.label), r.color));
        } else if constexpr (std::is_same_v<R, record::Box>) {
          BoxPlotBuilder p(r.datasets);
          if (r.labels) p = std::move(p).labels(*r.labels);
          return std::make_unique<BoxPlotBuilder>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::Violin>) {
          // The record supplies the data sets alone, so bandwidth, grid size, inner box and
          // colours stay at the ViolinPlot defaults.
          return std::make_unique<ViolinPlot>(r.datasets);
        } else if constexpr (std::is_same_v<R, record::Heatmap>) {
          HeatmapBuilder p(r.data);
          if (r.x_labels) p = std::move(p).x_labels(*r.x_labels);
          if (r.y_labels) p = std::move(p).y_labels(*r.y_labels);
          p.show_values = r.show_values;
          return std::make_unique<HeatmapBuilder>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::Pie>) {
          PieChart p(r.values);
          if (r.labels) p = std::move(p).labels(*r.labels);
          return std::make_unique<PieChart>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::ErrorBar>) {
          return std::make_unique<ErrorBarPlot>(
              with_label(ErrorBarPlot(copied(r.x), copied(r.y), copied(r.y_err_low), copied(r.y_err_high)),
                         r.label));
        } else if constexpr (std::is_same_v<R, record::Contour>) {
          return std::make_unique<ContourPlot>(r.data, r.n_levels);
        } else if constexpr (std::is_same_v<R, record::Polar>) {
          return std::make_unique<PolarPlot>(with_label(PolarPlot(r.categories, r.values), r.label));
        } else if constexpr (std::is_same_v<R, record::Regression>) {
          RegressionPlot p(copied(r.x), copied(r.y));
          p.show_ci = r.show_ci;
          return std::make_unique<RegressionPlot>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::Residual>) {
          return std::make_unique<ResidualPlot>(copied(r.x), copied(r.y));
        } else if constexpr (std::is_same_v<R, record::QQ>) {
          return std::make_unique<QQPlot>(copied(r.data));
        } else if constexpr (std::is_same_v<R, record::CorrelationHeatmap>) {
          CorrelationHeatmap p(r.matrix);
          if (r.labels) p = std::move(p).labels(*r.labels);
          p.show_values = r.show_values;
          return std::make_unique<CorrelationHeatmap>(std::move(p));
        } else if constexpr (std::is_same_v<R, record::ConfidenceBand>) {
          return std::make_unique<ConfidenceBand>(with_label(ConfidenceBand(copied(r.x), copied(r.y_lower), copied(r.y_upper)), r.label));
        } else {
          // Reached at compile time by a record type without a branch above, which turns a
          // forgotten kind into a build error.
          static_assert(kAlwaysFalse<R>, "every record kind has a builder");
        }
      },
      stored);
}

}  // namespace

// Settles the axes completely, plots included, before moving them into the figure. Plots are added
// in stored order.
figure::Figure build_figure(const FigureContent& content) {
  // Only the exact text "dark" selects the dark theme; a missing theme or any other text gives the
  // light one. The same theme goes to both the axes and the figure, so the two agree.
  const Theme theme = content.theme && *content.theme == "dark" ? Theme::default_dark() : Theme::default_light();
  Axes axes = Axes().theme(theme);
  if (content.title) axes = std::move(axes).title(*content.title);
  if (content.x_label) axes = std::move(axes).x_label(*content.x_label);
  if (content.y_label) axes = std::move(axes).y_label(*content.y_label);
  // An unset grid leaves the value the axes already have, which is not the same as false.
  if (content.grid) axes.show_grid = *content.grid;
  for (const StoredPlot& p : content.plots) axes = std::move(axes).add_plot(builder_of(p));
  figure::Figure fig;
  fig.width = content.width;
  fig.height = content.height;
  return std::move(fig).theme(theme).plot(std::move(axes));
}

// Gives the number of plots and the size in the form "Figure(plots=2, ", then width, "x", height
// and a closing bracket. Plot data is not read, so the cost does not grow with it.
std::string repr_text(const FigureContent& content) {
  std::string out = "Figure(plots=";
  out += std::to_string(content.plots.size());
  out += ", ";
  voveve_zida::tensor::append_element(out, content.width);
  out += 'x';
  voveve_zida::tensor::append_element(out, content.height);
  out += ')';
  return out;
}

// ---- the matplotlib script ----

namespace {

// Python has no literal for the non-finite floats.
bool append_non_finite(std::string& out, double v) {
  // A false result means out is untouched, so plain and number can go on to write a finite value
  // in their own format.
  if (std::isnan(v)) out += "float('nan')";
  else if (v == std::numeric_limits<double>::infinity()) out += "float('inf')";
  else if (v == -std::numeric_limits<double>::infinity()) out += "-float('inf')";
  else return false;
  return true;
}

// Collects the script text in out, which every member appends to. Members write fragments without
// checking that they fit together, so the order of calls in write_record is what makes the Python
// valid.
struct Script {
  std::string out;
  // Counts the values written: a plot can hold millions.
  base::CancelCounter cancel;

  // Copies its argument unchanged, so it is for fixed Python fragments; stored strings go through
  // text instead.
  Script& operator<<(std::string_view s) {
    out += s;
    return *this;
  }
  // For single settings such as the figure size, line width and marker size. List values use
  // number, which formats finite values with a different routine.
  void plain(double v) {
    if (!append_non_finite(out, v)) voveve_zida::tensor::append_element(out, v);
  }
  void number(double v) {
    if (!append_non_finite(out, v)) base::float_text::append_debug(out, v);
  }
  // An empty column gives "[]". The separator goes before every value but the first, so there is
  // no trailing comma.
  void list(const Floats& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      cancel.add();
      if (i) out += ", ";
      number(v[i]);
    }
    out += ']';
  }
  // Writes a list of lists, row by row. The cancel counting happens in list, once per value.
  void table(const Table& t) {
    out += '[';
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i) out += ", ";
      list(t[i]);
    }
    out += ']';
  }
  // Labels, titles, categories and colours all come through here to be written as Python string
  // literals.
  void text(std::string_view s) { base::escape::append_python_literal(out, s); }
  void texts(const Texts& t) {
    out += '[';
    for (std::size_t i = 0; i < t.size(); ++i) {
      cancel.add();
      if (i) out += ", ";
      text(t[i]);
    }
    out += ']';
  }
  void count(std::uint64_t n) { out += std::to_string(n); }
  void line(std::string_view s) {
    out += s;
    out += '\n';
  }
  // Brings its own leading comma, so it must follow an argument that is already written. An absent
  // label writes nothing and leaves the call well formed.
  void label(const std::optional<std::string>& l) {
    if (l) {
      out += ", label=";
      text(*l);
    }
  }
  // Carries its own leading comma, as label does. A stored "ff0000" is written as "#ff0000", while
  // "#ff0000" stays as it is.
  void color(const std::optional<ColorText>& c) {
    if (!c) return;
    out += ", color=";
    // matplotlib reads hex colours only after a "#".
    text(c->text.starts_with('#') ? c->text : "#" + c->text);
  }
  // Writes two lists with a comma between them and none after, so it also serves for the pair of
  // error columns inside yerr.
  void xy(const Floats& x, const Floats& y) {
    list(x);
    out += ", ";
    list(y);
  }
};

// Whether the record draws a legend entry in the script.
bool has_legend_label(const StoredPlot& p) {
  // The kinds listed are those whose branch in write_record calls label, and the two must be kept
  // in step by hand: a new labelled kind falls into the else without a build error. Polar records
  // can hold a label but count as false, since their script line is a comment.
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, record::Line> || std::is_same_v<R, record::Scatter> ||
                      std::is_same_v<R, record::Bar> || std::is_same_v<R, record::Histogram> ||
                      std::is_same_v<R, record::Area> || std::is_same_v<R, record::ErrorBar> ||
                      std::is_same_v<R, record::ConfidenceBand>)
          return r.label.has_value();
        else
          return false;
      },
      p);
}

// Appends the complete lines for one record, ending in a newline so that the next record starts on
// a fresh line. Positional arguments come first and the optional keywords after them, as Python
// requires.
void write_record(Script& s, const StoredPlot& p) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, record::Line>) {
          s << "ax.plot(";
          s.xy(r.x, r.y);
          s.label(r.label);
          s.color(r.color);
          // The comma operator puts both writes under the one if, left to right. As two statements
          // without braces, the number would be written even when no width is set.
          if (r.width) s << ", linewidth=", s.plain(*r.width);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Scatter>) {
          s << "ax.scatter(";
          s.xy(r.x, r.y);
          s.label(r.label);
          s.color(r.color);
          if (r.size) s << ", s=", s.plain(*r.size);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Bar>) {
          s << "ax.bar(";
          s.texts(r.categories);
          s << ", ";
          s.list(r.values);
          s.label(r.label);
          s.color(r.color);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Histogram>) {
          s << "ax.hist(";
          s.list(r.data);
          s << ", bins=";
          s.count(r.bins);
          s.label(r.label);
          s.color(r.color);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Box>) {
          s << "ax.boxplot(";
          s.table(r.datasets);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Violin>) {
          s << "ax.violinplot(";
          s.table(r.datasets);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Heatmap>) {
          s << "ax.imshow(";
          s.table(r.data);
          // With 'auto' the cells stretch to fill the axes; imshow otherwise keeps them square.
          s.line(", aspect='auto')");
        } else if constexpr (std::is_same_v<R, record::Pie>) {
          s << "ax.pie(";
          s.list(r.values);
          if (r.labels) s << ", labels=", s.texts(*r.labels);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Area>) {
          // With one curve given, matplotlib fills down to zero, its default second boundary.
          s << "ax.fill_between(";
          s.xy(r.x, r.y);
          s.label(r.label);
          s.color(r.color);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::ErrorBar>) {
          s << "ax.errorbar(";
          s.xy(r.x, r.y);
          // matplotlib reads a pair of lists as the distances below and above each point, so the
          // low column has to come first.
          s << ", yerr=[";
          s.xy(r.y_err_low, r.y_err_high);
          s << "]";
          s.label(r.label);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Contour>) {
          s << "ax.contour(";
          s.table(r.data);
          s << ", levels=";
          s.count(r.n_levels);
          s.line(")");
        } else if constexpr (std::is_same_v<R, record::Polar>) {
          // The script creates one ordinary axes up front, which cannot hold a polar plot, so a
          // Python comment takes the place of a call.
          s.line("# Polar plot (use plt.subplot(projection='polar'))");
        } else if constexpr (std::is_same_v<R, record::Regression>) {
          s << "ax.scatter(";
          s.xy(r.x, r.y);
          s.line(")");
          s.line("# Add regression line manually");
        } else if constexpr (std::is_same_v<R, record::Residual>) {
          s << "ax.scatter(";
          s.xy(r.x, r.y);
          s.line(")");
          s.line("ax.axhline(0, color='gray', linestyle='--')");
        } else if constexpr (std::is_same_v<R, record::QQ>) {
          // Importing next to the use means scripts without a QQ plot do not need scipy. Two such
          // plots repeat the import, which Python permits.
          s.line("from scipy import stats");
          s << "stats.probplot(";
          s.list(r.data);
          s.line(", plot=ax)");
        } else if constexpr (std::is_same_v<R, record::CorrelationHeatmap>) {
          s << "ax.imshow(";
          s.table(r.matrix);
          s.line(", cmap='coolwarm', aspect='auto')");
        } else if constexpr (std::is_same_v<R, record::ConfidenceBand>) {
          s << "ax.fill_between(";
          // fill_between takes x, the lower edge and the upper edge by position, so xy covers the
          // first two and list adds the third.
          s.xy(r.x, r.y_lower);
          s << ", ";
          s.list(r.y_upper);
          s << ", alpha=0.3";
          s.label(r.label);
          s.line(")");
        } else {
          static_assert(kAlwaysFalse<R>, "every record kind has a script line");
        }
      },
      p);
}

}  // namespace

// Writes the script in the order Python must run it: import, figure and axes, plots, then titles,
// grid and legend, and last the layout and show calls. The legend call has to follow the plots,
// because matplotlib gathers the labels that exist at that moment.
std::string matplotlib_script(const FigureContent& content) {
  Script s;
  s.line("import matplotlib.pyplot as plt");
  s.line("");
  s << "fig, ax = plt.subplots(figsize=(";
  // figsize is in inches, and the division assumes 100 pixels to the inch: a width of 800 becomes
  // 8.
  s.plain(content.width / 100.0);
  s << ", ";
  s.plain(content.height / 100.0);
  s.line("))");
  bool legend = false;
  for (const StoredPlot& p : content.plots) {
    write_record(s, p);
    // One labelled record is enough to ask for a legend. Without any, the call is left out, since
    // matplotlib warns about a legend with no labelled entries.
    legend = legend || has_legend_label(p);
  }
  // All three writes hang on the if through the comma operator, so a missing title leaves no stray
  // bracket behind.
  if (content.title) s << "ax.set_title(", s.text(*content.title), s.line(")");
  if (content.x_label) s << "ax.set_xlabel(", s.text(*content.x_label), s.line(")");
  if (content.y_label) s << "ax.set_ylabel(", s.text(*content.y_label), s.line(")");
  // Three cases: true and false are written out, while an unset grid writes nothing and leaves the
  // choice to matplotlib.
  if (content.grid) s.line(*content.grid ? "ax.grid(True)" : "ax.grid(False)");
  if (legend) s.line("ax.legend()");
  s.line("plt.tight_layout()");
  // Written with << and not line, so the script ends without a newline.
  s << "plt.show()";
  // A member of a local is not moved implicitly on return; without the move, a text that may hold
  // millions of values would be copied.
  return std::move(s.out);
}

}  // namespace varodo_duz::stored
