// The `viz` submodule and the class Figure: plot methods append one record
// each (colours checked at the call), output methods build and render a
// library figure from the records, and the statistical functions return new
// one-plot figures.
#include "dizidoda/viz.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dizidoda::viz {

// The columns of a chart: any sequence but a str, of 2-tuples (name, floats).
struct ColumnList {
  std::vector<varodo_duz::chart::Column> columns;
};

}  // namespace dizidoda::viz

namespace dizidoda::py {

template <>
struct From<viz::ColumnList> {
  // Turns the Python argument of make_chart into columns, in the order given: [("a", [1, 2]),
  // ("b", [3, 4])] yields two columns, a then b. Repeated names and columns of unequal length are
  // not looked for here; they go on to Chart::from_columns.
  static viz::ColumnList convert(PyObject* o) {
    viz::ColumnList list;
    // The length only sizes the reservation; the number of columns comes from the iteration below.
    list.columns.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) {
      // The 2 is the tuple size that t[0] and t[1] rely on. An exception from any item leaves
      // convert, and the partly filled local list goes with it.
      PyObject* const* t = tuple_items(item, 2);
      list.columns.emplace_back(from_py<std::string>(t[0]), from_py<std::vector<double>>(t[1]));
    });
    return list;
  }
};

}  // namespace dizidoda::py

namespace dizidoda::viz {

namespace st = varodo_duz::stored;
namespace rec = varodo_duz::stored::record;
using Floats = st::Floats;
using Table = st::Table;
using Texts = st::Texts;
using OptText = std::optional<std::string>;

namespace {

// An absent colour stays absent in the record, so no default is chosen here. Text that is given is
// parsed at once, which ties a bad colour to the plot call and not to a later render.
std::optional<st::ColorText> color_of(OptText text) {
  if (!text) return std::nullopt;
  return st::ColorText::parse(std::move(*text));
}

// Records are appended in call order. The plot methods do this as their last step, so an exception
// while their arguments are prepared leaves the figure as it was.
void add(PyFigure& f, st::StoredPlot p) { f.content.plots.push_back(std::move(p)); }

// One-plot figures of the module functions, at the default size.
py::Ref figure_with(st::StoredPlot p) {
  // A default-constructed PyFigure supplies the size, because make is not involved. The result is
  // moved into a new Python object, so no figure of the caller is touched.
  PyFigure f;
  add(f, std::move(p));
  return py::wrap(std::move(f));
}

}  // namespace

// The defaults 800.0 and 600.0 stand in the signature text of the Figure binding, not here. Since
// figure_with bypasses this function, a change of default size also has to be made in PyFigure's
// own initial values.
PyFigure make(double width, double height) {
  PyFigure f;
  f.content.width = width;
  f.content.height = height;
  return f;
}

// ---- plot methods ----

void line_plot(PyFigure& f, Floats x, Floats y, OptText label, OptText color, std::optional<double> width) {
  // The colour is parsed before the record is built: if parse throws, the figure keeps exactly the
  // plots it had. The other methods that take a colour follow the same order.
  auto c = color_of(std::move(color));
  // The lengths of x and y are not compared here. An absent label, colour or width goes into the
  // record as absent.
  add(f, rec::Line{std::move(x), std::move(y), std::move(label), std::move(c), width});
}
void scatter_plot(PyFigure& f, Floats x, Floats y, OptText label, OptText color, std::optional<double> size) {
  auto c = color_of(std::move(color));
  add(f, rec::Scatter{std::move(x), std::move(y), std::move(label), std::move(c), size});
}
void bar_plot(PyFigure& f, Texts categories, Floats values, OptText label, OptText color) {
  auto c = color_of(std::move(color));
  add(f, rec::Bar{std::move(categories), std::move(values), std::move(label), std::move(c)});
}
void histogram(PyFigure& f, Floats data, std::uint64_t bins, OptText label, OptText color) {
  auto c = color_of(std::move(color));
  // The bin count is recorded as passed, with no lower limit applied at this point; 20 is used
  // when the Python caller leaves it out.
  add(f, rec::Histogram{std::move(data), bins, std::move(label), std::move(c)});
}
void boxplot(PyFigure& f, Table datasets, std::optional<Texts> labels) {
  // Labels that were not given stay distinct from an empty list, because the optional itself is
  // stored.
  add(f, rec::Box{std::move(datasets), std::move(labels)});
}
void violin_plot(PyFigure& f, Table datasets) { add(f, rec::Violin{std::move(datasets)}); }
void heatmap(PyFigure& f, Table data, std::optional<Texts> x_labels, std::optional<Texts> y_labels,
             bool show_values) {
  add(f, rec::Heatmap{std::move(data), std::move(x_labels), std::move(y_labels), show_values});
}
void pie_chart(PyFigure& f, Floats values, std::optional<Texts> labels) {
  add(f, rec::Pie{std::move(values), std::move(labels)});
}
void area_plot(PyFigure& f, Floats x, Floats y, OptText label, OptText color) {
  auto c = color_of(std::move(color));
  add(f, rec::Area{std::move(x), std::move(y), std::move(label), std::move(c)});
}
void error_bar_plot(PyFigure& f, Floats x, Floats y, Floats low, Floats high, OptText label) {
  // Four values of the same type follow one another, so the compiler would accept a swap of low
  // and high. Their order must match both the fields of the record and the signature in the
  // binding.
  add(f, rec::ErrorBar{std::move(x), std::move(y), std::move(low), std::move(high), std::move(label)});
}
void contour_plot(PyFigure& f, Table data, std::uint64_t n_levels) {
  add(f, rec::Contour{std::move(data), n_levels});
}
void polar_plot(PyFigure& f, Texts categories, Floats values, OptText label) {
  add(f, rec::Polar{std::move(categories), std::move(values), std::move(label)});
}
void regression_plot(PyFigure& f, Floats x, Floats y, bool show_ci) {
  // Adds the same record as regplot, but to an existing figure, so a regression can share a figure
  // with other plots.
  add(f, rec::Regression{std::move(x), std::move(y), show_ci});
}
void residual_plot(PyFigure& f, Floats x, Floats y) { add(f, rec::Residual{std::move(x), std::move(y)}); }
void qq_plot(PyFigure& f, Floats data) { add(f, rec::QQ{std::move(data)}); }
void correlation_heatmap(PyFigure& f, Table matrix, std::optional<Texts> labels, bool show_values) {
  // The matrix is taken ready-made; no correlation is computed here. The values are shown by
  // default, while heatmap hides them by default.
  add(f, rec::CorrelationHeatmap{std::move(matrix), std::move(labels), show_values});
}
void confidence_band(PyFigure& f, Floats x, Floats lower, Floats upper, OptText label) {
  // As in error_bar_plot, neighbouring arguments share a type: lower must come before upper, and
  // nothing here checks that it is the smaller.
  add(f, rec::ConfidenceBand{std::move(x), std::move(lower), std::move(upper), std::move(label)});
}

// ---- settings ----

void title(PyFigure& f, std::string t) { f.content.title = std::move(t); }
// Settings overwrite where plot methods append, so the last call wins. They may come before or
// after the plots, since the content is read only when output is asked for.
void x_label(PyFigure& f, std::string l) { f.content.x_label = std::move(l); }
void y_label(PyFigure& f, std::string l) { f.content.y_label = std::move(l); }
void grid(PyFigure& f, bool on) { f.content.grid = on; }
// The name is kept as plain text and, unlike a colour, is not checked at this call.
void theme(PyFigure& f, std::string name) { f.content.theme = std::move(name); }

// ---- output ----

std::string to_svg(const PyFigure& f) { return st::build_figure(f.content).to_svg(); }
// Each rendering builds a fresh library figure from the records and leaves them unchanged. More
// plots can therefore be added after an output call, and the next one will include them.
void save_svg(const PyFigure& f, std::string path) { st::build_figure(f.content).save_svg(path); }
std::string to_terminal(const PyFigure& f) { return st::build_figure(f.content).to_terminal(); }
// Works from the records directly, with no library figure built first, so a change made in
// build_figure does not reach the script by this path.
std::string to_matplotlib_script(const PyFigure& f) { return st::matplotlib_script(f.content); }

std::string figure_repr(const PyFigure& s) { return st::repr_text(s.content); }

// ---- Chart ----

namespace ch = varodo_duz::chart;

PyChart make_chart(ColumnList columns) { return PyChart{ch::Chart::from_columns(std::move(columns.columns))}; }
// A chart has one mark for all its data, so calling another mark method replaces the choice:
// mark_line followed by mark_bar leaves bars.
void mark_point(PyChart& c) { c.chart.mark = ch::MarkType::Point; }
void mark_line(PyChart& c) { c.chart.mark = ch::MarkType::Line; }
void mark_bar(PyChart& c) { c.chart.mark = ch::MarkType::Bar; }
void encode_x(PyChart& c, std::string field, std::string scale) {
  // The scale text is parsed while the new Encoding is being formed, so an exception there leaves
  // the earlier encoding in place. The field name is not matched against the columns here. A
  // second call replaces the first: "a" on linear, then "b" on log, leaves only "b" on log.
  c.chart.x = ch::Encoding{std::move(field), ch::parse_scale_type(scale)};
}
void encode_y(PyChart& c, std::string field, std::string scale) {
  c.chart.y = ch::Encoding{std::move(field), ch::parse_scale_type(scale)};
}
// Colour differs from the other three channels in its default scale, "ordinal" instead of
// "linear", which is set in the binding's signature.
void encode_color(PyChart& c, std::string field, std::string scale) {
  c.chart.color = ch::Encoding{std::move(field), ch::parse_scale_type(scale)};
}
void encode_size(PyChart& c, std::string field, std::string scale) {
  c.chart.size = ch::Encoding{std::move(field), ch::parse_scale_type(scale)};
}
void chart_title(PyChart& c, std::string t) { c.chart.title_text = std::move(t); }
void chart_width(PyChart& c, std::uint64_t w) { c.chart.width = w; }
void chart_height(PyChart& c, std::uint64_t h) { c.chart.height = h; }
std::string chart_to_svg(const PyChart& c) { return c.chart.to_svg(); }
// Unlike the other save methods, a failed write is an OSError.
void chart_save_svg(const PyChart& c, std::string path) {
  try {
    c.chart.save_svg(path);
  } catch (const varodo_duz::VizError& e) {
    // Only write failures change type. The bare throw passes every other VizError on as the same
    // exception object, so it is reported as it would be from chart_to_svg.
    if (e.kind() != varodo_duz::VizError::Kind::IoError) throw;
    py::raise(PyExc_OSError, e.message());
  }
}

// ---- Animation ----

PyAnimation make_animation(std::uint32_t width, std::uint32_t height) {
  return PyAnimation{varodo_duz::animation::Animation(width, height)};
}
// The empty braces are the frame's drawing content, so a call adds a blank frame with just a
// delay. The 16-bit type limits one delay to 65535 ms.
void add_frame(PyAnimation& a, std::uint16_t delay_ms) { a.animation.frames.push_back({{}, delay_ms}); }
void set_loop_count(PyAnimation& a, std::uint16_t n) { a.animation.loop_count = n; }
std::uint64_t frame_count(const PyAnimation& a) { return a.animation.frames.size(); }
py::Ref to_gif(const PyAnimation& a) {
  const std::vector<std::uint8_t> gif = a.animation.to_gif();
  // PyBytes_FromStringAndSize copies the bytes, so the local vector may be destroyed on return. It
  // gives a new reference, which steal takes over without adding another. The length is passed
  // explicitly because GIF data can contain zero bytes.
  return py::Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(gif.data()), static_cast<Py_ssize_t>(gif.size())));
}
void save_gif(const PyAnimation& a, std::string path) { a.animation.save_gif(path); }
std::string animation_repr(const PyAnimation& s) {
  // After three add_frame calls this reads "Animation(frames=3)".
  return "Animation(frames=" + std::to_string(s.animation.frames.size()) + ")";
}

// ---- module functions ----

py::Ref regplot(Floats x, Floats y, bool show_ci) {
  // The module functions build the same records as the Figure methods of like purpose, so a new
  // field in such a record has to be filled in both places.
  return figure_with(rec::Regression{std::move(x), std::move(y), show_ci});
}
py::Ref residplot(Floats x, Floats y) { return figure_with(rec::Residual{std::move(x), std::move(y)}); }
py::Ref qqplot(Floats data) { return figure_with(rec::QQ{std::move(data)}); }
py::Ref corrplot(Table matrix, std::optional<Texts> labels, bool show_values) {
  return figure_with(rec::CorrelationHeatmap{std::move(matrix), std::move(labels), show_values});
}

// The submodule is filled first and attached last, because the move gives m away: anything to be
// registered must be added before attach.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("viz");
  m.add_class<PyFigure>();
  m.add_class<PyChart>();
  m.add_class<PyAnimation>();
  // The defaults exist only in these signature texts, as the C++ functions declare none. Names are
  // listed in the order of the C++ parameters and must stay so when a parameter is added or moved.
  m.add_function<&regplot>("regplot", "(x, y, show_ci=True)", "");
  m.add_function<&residplot>("residplot", "(x, y)", "");
  m.add_function<&qqplot>("qqplot", "(data)", "");
  m.add_function<&corrplot>("corrplot", "(matrix, labels=None, show_values=True)", "");
  parent.attach(std::move(m));
}

}  // namespace dizidoda::viz

namespace dv = dizidoda::viz;

// Each signature lists, after $self, the C++ parameters that follow the PyFigure reference, in the
// same order. A default of None belongs to a std::optional parameter. The Python names may differ
// from the C++ ones, as y_err_low does from low, so renaming one in the text changes the keyword
// callers use.
template <>
void dizidoda::py::define_class<dv::PyFigure>(ClassBuilder<dv::PyFigure>& c) {
  c.name("Figure");
  c.doc("(width=800.0, height=600.0)", "");
  c.constructor<&dv::make>();
  c.method<&dv::line_plot>("line_plot", "($self, x, y, label=None, color=None, width=None)", "");
  c.method<&dv::scatter_plot>("scatter_plot", "($self, x, y, label=None, color=None, size=None)", "");
  c.method<&dv::bar_plot>("bar_plot", "($self, categories, values, label=None, color=None)", "");
  c.method<&dv::histogram>("histogram", "($self, data, bins=20, label=None, color=None)", "");
  c.method<&dv::boxplot>("boxplot", "($self, datasets, labels=None)", "");
  c.method<&dv::violin_plot>("violin_plot", "($self, datasets)", "");
  c.method<&dv::heatmap>("heatmap", "($self, data, x_labels=None, y_labels=None, show_values=False)", "");
  c.method<&dv::pie_chart>("pie_chart", "($self, values, labels=None)", "");
  c.method<&dv::area_plot>("area_plot", "($self, x, y, label=None, color=None)", "");
  c.method<&dv::error_bar_plot>("error_bar_plot", "($self, x, y, y_err_low, y_err_high, label=None)", "");
  c.method<&dv::contour_plot>("contour_plot", "($self, data, n_levels=10)", "");
  c.method<&dv::polar_plot>("polar_plot", "($self, categories, values, label=None)", "");
  c.method<&dv::regression_plot>("regression_plot", "($self, x, y, show_ci=True)", "");
  c.method<&dv::residual_plot>("residual_plot", "($self, x, y)", "");
  c.method<&dv::qq_plot>("qq_plot", "($self, data)", "");
  c.method<&dv::correlation_heatmap>("correlation_heatmap", "($self, matrix, labels=None, show_values=True)", "");
  c.method<&dv::confidence_band>("confidence_band", "($self, x, y_lower, y_upper, label=None)", "");
  c.method<&dv::title>("title", "($self, t)", "");
  c.method<&dv::x_label>("x_label", "($self, l)", "");
  c.method<&dv::y_label>("y_label", "($self, l)", "");
  c.method<&dv::grid>("grid", "($self, on)", "");
  c.method<&dv::theme>("theme", "($self, name)", "");
  // Methods without arguments pass one text, the description, and no signature; those with
  // arguments pass the signature first and the description second.
  c.method<&dv::to_svg>("to_svg", "");
  c.method<&dv::save_svg>("save_svg", "($self, path)", "");
  c.method<&dv::to_terminal>("to_terminal", "");
  c.method<&dv::to_matplotlib_script>(
      "to_matplotlib_script",
      "Generate a matplotlib Python script string that reproduces this figure.\n\nThe returned string is valid "
      "Python that uses matplotlib to create a\nfigure equivalent to the current PyFigure state.");
  c.repr<&dv::figure_repr>();
}

template <>
void dizidoda::py::define_class<dv::PyAnimation>(ClassBuilder<dv::PyAnimation>& c) {
  c.name("Animation");
  c.doc("(width, height)",
        "Animation builder for creating GIF animations from plot frames.\n\nAdd frames as SVG strings (from "
        "Figure/Chart renders) with a per-frame\ndelay, then encode to GIF.");
  c.constructor<&dv::make_animation>();
  c.method<&dv::add_frame>("add_frame", "($self, delay_ms)",
                           "Add a frame consisting of drawing elements with the given delay in milliseconds.\n\n"
                           "`elements_json` is currently unused \u2014 frames are added as blank canvases.\n"
                           "For practical use, build frames via the bitmap backend.");
  // The count arrives as a 16-bit unsigned value, so 65535 is the largest finite number of loops
  // that can be asked for.
  c.method<&dv::set_loop_count>("set_loop_count", "($self, n)", "Set the loop count (0 = infinite loop).");
  c.method<&dv::frame_count>("frame_count", "Return the number of frames added so far.");
  c.method<&dv::to_gif>("to_gif", "Encode the animation as GIF bytes.");
  c.method<&dv::save_gif>("save_gif", "($self, path)", "Write the animation to a GIF file.");
  c.repr<&dv::animation_repr>();
}

template <>
void dizidoda::py::define_class<dv::PyChart>(ClassBuilder<dv::PyChart>& c) {
  c.name("Chart");
  c.doc("(columns)",
        "Declarative chart builder over named numeric columns.\n\nBuild a chart by chaining `.mark_point()`, "
        "`.encode_x()`, `.encode_y()`,\netc., then render with `.to_svg()` or `.save_svg()`.");
  c.constructor<&dv::make_chart>();
  c.method<&dv::mark_point>("mark_point", "Set the mark type to point (scatter).");
  c.method<&dv::mark_line>("mark_line", "Set the mark type to line.");
  c.method<&dv::mark_bar>("mark_bar", "Set the mark type to bar.");
  c.method<&dv::encode_x>("encode_x", "($self, field, scale=\"linear\")",
                          "Encode the x channel with the given field name and scale type.\n\n`scale` can be "
                          "`\"linear\"`, `\"log\"`, `\"ordinal\"`, or `\"temporal\"`.");
  c.method<&dv::encode_y>("encode_y", "($self, field, scale=\"linear\")",
                          "Encode the y channel with the given field name and scale type.");
  c.method<&dv::encode_color>("encode_color", "($self, field, scale=\"ordinal\")",
                              "Encode the color channel with the given field name and scale type.");
  c.method<&dv::encode_size>("encode_size", "($self, field, scale=\"linear\")",
                             "Encode the size channel with the given field name and scale type.");
  // The keyword here is title, though the C++ parameter is t; the Figure method of the same name
  // uses t as its keyword.
  c.method<&dv::chart_title>("title", "($self, title)", "Set the chart title.");
  c.method<&dv::chart_width>("width", "($self, w)", "Set the chart width in pixels.");
  c.method<&dv::chart_height>("height", "($self, h)", "Set the chart height in pixels.");
  c.method<&dv::chart_to_svg>("to_svg", "Render the chart to an SVG string.");
  c.method<&dv::chart_save_svg>("save_svg", "($self, path)", "Render the chart to an SVG file.");
  // Jupyter looks for this method name when it displays an object. It is bound to the same
  // function as to_svg, so a notebook shows what to_svg returns.
  c.method<&dv::chart_to_svg>("_repr_svg_", "Jupyter SVG rendering.");
  // The text is fixed and reads nothing from the chart, so no borrow of the object is needed to
  // produce it.
  c.repr("Chart(...)", ReprBorrow::none);
}
