// A module that exposes the plotting library's element lists, plot kinds,
// axes, figure and renderers to the test suite (the Python API is not built
// on it). Elements travel as tuples:
//   ("line", x1, y1, x2, y2, stroke)          stroke = (color, width, dash|None)
//   ("rect", x, y, w, h, fill|None, stroke|None)
//   ("circle", cx, cy, r, fill|None, stroke|None)
//   ("text", x, y, text, style, anchor)       style = (family, size, color, bold, italic)
//   ("polyline", [(x, y), ...], stroke, fill|None)
//   ("group", [element, ...])
// with colours as (r, g, b, a).
#include <cstring>
#include <string>
#include <vector>

#include "dizidoda/py.hpp"
#include "varodo_duz/animation/animation.hpp"
#include "varodo_duz/animation/gif.hpp"
#include "varodo_duz/backend/bitmap.hpp"
#include "varodo_duz/chart/chart.hpp"
#include "varodo_duz/animation/lzw.hpp"
#include "varodo_duz/animation/quantize.hpp"
#include "varodo_duz/plots/area.hpp"
#include "varodo_duz/plots/contour.hpp"
#include "varodo_duz/plots/error_bar.hpp"
#include "varodo_duz/plots/heatmap.hpp"
#include "varodo_duz/plots/pie.hpp"
#include "varodo_duz/plots/polar.hpp"
#include "varodo_duz/plots/stat_plots.hpp"
#include "varodo_duz/plots/statistical.hpp"
#include "varodo_duz/plots/violin.hpp"
#include "varodo_duz/axes.hpp"
#include "varodo_duz/backend/svg.hpp"
#include "varodo_duz/backend/terminal.hpp"
#include "varodo_duz/color.hpp"
#include "varodo_duz/error.hpp"
#include "varodo_duz/figure.hpp"
#include "varodo_duz/plots/item_steps.hpp"
#include "varodo_duz/text/latex.hpp"
#include "varodo_duz/plots/plot.hpp"

namespace vd = varodo_duz;
namespace py = dizidoda::py;

namespace viz_probe {

// ---- Python to library ----

py::Ref item(PyObject* seq, Py_ssize_t i) { return py::Ref::steal(PySequence_GetItem(seq, i)); }

// Reads one slot of a sequence as a T. The reference from item() is dropped on return, so T has to
// own its data: a std::string or a vector is fine, while a view into the Python object could
// dangle.
template <class T>
T item_as(PyObject* seq, Py_ssize_t i) {
  py::Ref r = item(seq, i);
  return py::from_py<T>(r.get());
}

// A dict entry, or null when absent.
PyObject* entry(PyObject* dict, const char* key) {
  // A missing dict and None both count as an empty one, so callers can hand over an optional
  // settings argument without checking it first.
  if (dict == nullptr || dict == Py_None) return nullptr;
  if (!PyDict_Check(dict)) py::conversion_error(dict, "dict");
  // The result is a borrowed reference: callers must not release it, and it is good only while the
  // dict keeps the entry. An entry whose value is None comes back as Py_None, not as null, which
  // lets some settings below tell "cleared" from "not given".
  return PyDict_GetItemString(dict, key);
}

// Gives an empty optional only when the dict or the key is missing. A key that is present with the
// value None still goes to from_py<T>, so None is not a general way to leave a setting out.
template <class T>
std::optional<T> entry_as(PyObject* dict, const char* key) {
  PyObject* o = entry(dict, key);
  if (!o) return std::nullopt;
  return py::from_py<T>(o);
}

// Reads a colour from exactly four byte-sized channels in the order r, g, b, a. Alpha is never
// filled in: (255, 0, 0) is refused, (255, 0, 0, 255) is opaque red.
vd::Color color_of(PyObject* o) {
  auto v = py::from_py<std::vector<std::uint8_t>>(o);
  if (v.size() != 4) py::value_error("a colour has four channels");
  return vd::Color{v[0], v[1], v[2], v[3]};
}

// Takes null as well as None for "no colour", so the result of entry() can be passed in directly.
std::optional<vd::Color> optional_color(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return color_of(o);
}

// Reads (color, width, dash). The dash slot is read on each call, so the tuple needs all three
// places, with None in the last for a stroke without a dash pattern.
vd::Stroke stroke_of(PyObject* o) {
  py::Ref c = item(o, 0);
  return vd::Stroke{color_of(c.get()), item_as<double>(o, 1), item_as<std::optional<std::vector<double>>>(o, 2)};
}

// Like optional_color, maps null and None to "no stroke"; anything else must be a full stroke
// tuple.
std::optional<vd::Stroke> optional_stroke(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return stroke_of(o);
}

// Matches the exact lower-case names that element_py writes. The function has no return after the
// last test, so it depends on value_error throwing.
vd::TextAnchor anchor_of(const std::string& s) {
  if (s == "start") return vd::TextAnchor::Start;
  if (s == "middle") return vd::TextAnchor::Middle;
  if (s == "end") return vd::TextAnchor::End;
  py::value_error("unknown anchor: " + s);
}

// Builds an element from its tagged tuple. Slot 0 holds the kind, and the kind fixes what each
// later slot means; a group calls back into this function for its children. element_py writes the
// same layout, so a new kind or field has to be added to both at the same positions.
vd::Element element_of(PyObject* o) {
  const std::string kind = item_as<std::string>(o, 0);
  // Indices count the tag, so the first number of an element is d(1), not d(0).
  auto d = [&](Py_ssize_t i) { return item_as<double>(o, i); };
  if (kind == "line") {
    py::Ref s = item(o, 5);
    return vd::element::Line{d(1), d(2), d(3), d(4), stroke_of(s.get())};
  }
  // The two kinds differ in how many numbers come before the paint. A rect has four, in slots 1 to
  // 4, which puts fill at 5 and stroke at 6; a circle has three, in slots 1 to 3, which puts fill
  // at 4 and stroke at 5.
  if (kind == "rect" || kind == "circle") {
    py::Ref f = item(o, kind == "rect" ? 5 : 4), s = item(o, kind == "rect" ? 6 : 5);
    if (kind == "rect") return vd::element::Rect{d(1), d(2), d(3), d(4), optional_color(f.get()), optional_stroke(s.get())};
    return vd::element::Circle{d(1), d(2), d(3), optional_color(f.get()), optional_stroke(s.get())};
  }
  if (kind == "text") {
    // The style is a tuple of its own, so the indices used on st below start again at 0 and have
    // no tag in front: family, size, color, bold, italic.
    py::Ref st = item(o, 4);
    py::Ref c = item(st.get(), 2);
    vd::TextStyle style{item_as<std::string>(st.get(), 0), item_as<double>(st.get(), 1), color_of(c.get()),
                        item_as<bool>(st.get(), 3), item_as<bool>(st.get(), 4)};
    return vd::element::Text{d(1), d(2), item_as<std::string>(o, 3), std::move(style),
                             anchor_of(item_as<std::string>(o, 5))};
  }
  if (kind == "polyline") {
    // Here the stroke comes before the fill, the other way round from rect and circle, and only
    // the fill may be None.
    py::Ref s = item(o, 2), f = item(o, 3);
    // Points are read as lists of any length and then checked one by one, so a point with one or
    // three coordinates raises an error instead of being cut or padded.
    auto pts = item_as<std::vector<std::vector<double>>>(o, 1);
    std::vector<std::pair<double, double>> points;
    for (auto& p : pts) {
      if (p.size() != 2) py::value_error("a point has two coordinates");
      points.emplace_back(p[0], p[1]);
    }
    return vd::element::Polyline{std::move(points), stroke_of(s.get()), optional_color(f.get())};
  }
  if (kind == "group") {
    vd::element::Group g;
    py::Ref children = item(o, 1);
    // Each child goes through element_of again, so groups may hold groups, with one level of
    // recursion for each level of nesting. Children keep their list order.
    py::for_each_item(children.get(), [&](PyObject* c) { g.children.push_back(element_of(c)); });
    return g;
  }
  py::value_error("unknown element kind: " + kind);
}

// Keeps the order of the Python list, which roundtrip relies on to give the elements back in the
// places they came from.
std::vector<vd::Element> elements_of(PyObject* o) {
  std::vector<vd::Element> out;
  py::for_each_item(o, [&](PyObject* e) { out.push_back(element_of(e)); });
  return out;
}

// Takes an origin and a size, not two corners: (10, 20, 100, 50) ends at x = 110 and y = 70.
vd::Bounds bounds_of(PyObject* o) {
  auto v = py::from_py<std::vector<double>>(o);
  if (v.size() != 4) py::value_error("bounds are (x, y, width, height)");
  return vd::Bounds{v[0], v[1], v[2], v[3]};
}

// Null and None both mean "no range given", which leaves the choice of a fallback to the caller.
// The two numbers are kept in the order they came in.
std::optional<vd::layout::Range> range_of(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  auto v = py::from_py<std::vector<double>>(o);
  if (v.size() != 2) py::value_error("a range is (low, high)");
  return vd::layout::Range{v[0], v[1]};
}

// ---- library to Python ----

py::Ref tuple(std::initializer_list<py::Ref> items) {
  // Slots start out null and are filled below without any release of an old item, which is right
  // only for a tuple made here and not yet seen by other code.
  py::Ref t = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over the reference it is given. The members of an initializer_list are
  // const and cannot be moved from, so each Ref is copied and the copy's reference is released
  // into the tuple, while the original drops its own as usual.
  for (const py::Ref& r : items) PyTuple_SET_ITEM(t.get(), i++, py::Ref(r).release());
  return t;
}

// Channels are widened to 64-bit integers before conversion, so they reach Python as plain numbers
// and not as characters. The order r, g, b, a is the one color_of reads.
py::Ref color_py(vd::Color c) {
  return tuple({py::to_py(std::int64_t{c.r}), py::to_py(std::int64_t{c.g}), py::to_py(std::int64_t{c.b}),
                py::to_py(std::int64_t{c.a})});
}
py::Ref optional_color_py(const std::optional<vd::Color>& c) { return c ? color_py(*c) : py::none(); }
py::Ref points_py(const std::vector<std::pair<double, double>>& pts) {
  // The list is made at its final length with null slots, and each index is then set once.
  // PyList_SET_ITEM takes over the reference, hence the release() on each tuple.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(pts.size())));
  for (std::size_t i = 0; i < pts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple({py::to_py(pts[i].first), py::to_py(pts[i].second)}).release());
  return list;
}
// Writes all three places, with None for a missing dash, since stroke_of reads all three.
py::Ref stroke_py(const vd::Stroke& s) {
  return tuple({color_py(s.color), py::to_py(s.width), s.dash ? py::to_py(*s.dash) : py::none()});
}
py::Ref optional_stroke_py(const std::optional<vd::Stroke>& s) { return s ? stroke_py(*s) : py::none(); }

// Declared ahead because elements_py and element_py call each other: a group's tuple holds a list
// of elements.
py::Ref element_py(const vd::Element& e);

py::Ref elements_py(const std::vector<vd::Element>& els) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(els.size())));
  for (std::size_t i = 0; i < els.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), element_py(els[i]).release());
  return list;
}

// The reverse of element_of, with the same tags and slot order, so a tuple made here can be read
// back. It tries the kinds one after another and treats whatever is left as a group.
py::Ref element_py(const vd::Element& e) {
  using namespace vd::element;
  auto f = [](double v) { return py::to_py(v); };
  if (auto* l = e.as<Line>()) return tuple({py::to_py("line"), f(l->x1), f(l->y1), f(l->x2), f(l->y2), stroke_py(l->stroke)});
  if (auto* r = e.as<Rect>())
    return tuple({py::to_py("rect"), f(r->x), f(r->y), f(r->width), f(r->height), optional_color_py(r->fill),
                  optional_stroke_py(r->stroke)});
  if (auto* c = e.as<Circle>())
    return tuple({py::to_py("circle"), f(c->cx), f(c->cy), f(c->r), optional_color_py(c->fill), optional_stroke_py(c->stroke)});
  if (auto* t = e.as<Text>()) {
    const TextStyle& s = t->style;
    // Any anchor other than Start and Middle is written as "end", so a further enum value would
    // need its own case here and in anchor_of.
    const char* anchor = t->anchor == TextAnchor::Start ? "start" : t->anchor == TextAnchor::Middle ? "middle" : "end";
    return tuple({py::to_py("text"), f(t->x), f(t->y), py::to_py(t->text),
                  tuple({py::to_py(s.font_family), f(s.font_size), color_py(s.color), py::to_py(s.bold), py::to_py(s.italic)}),
                  py::to_py(anchor)});
  }
  if (auto* p = e.as<Polyline>()) return tuple({py::to_py("polyline"), points_py(p->points), stroke_py(p->stroke), optional_color_py(p->fill)});
  // std::get throws std::bad_variant_access if the element is not a group either, so a new kind
  // without a branch above fails loudly instead of being written as something else.
  const auto& g = std::get<Group>(e.v);
  return tuple({py::to_py("group"), elements_py(g.children)});
}

py::Ref range_py(const std::optional<vd::layout::Range>& r) { return r ? py::to_py(*r) : py::none(); }

// ---- plot kinds from ("kind", {settings}) ----

template <class P>
void common(P& p, PyObject* s) {
  // Only a label that is present replaces the one the constructor left. The box, violin, contour
  // and plain heatmap branches do not call this, so a "label" among their settings has no effect.
  if (auto l = entry_as<std::string>(s, "label")) p.label_text = *l;
}

// Builds one plot from a (kind, settings) pair and hands its ownership to the caller. Each branch
// constructs the library type from its data keys and then touches only the settings that are
// present, so anything left out keeps the library's default. Keys that a kind does not look up are
// ignored without an error.
std::unique_ptr<vd::PlotBuilder> plot_of(PyObject* desc) {
  const std::string kind = item_as<std::string>(desc, 0);
  // Holds the settings dict for the whole call. The raw pointer s, and the borrowed entries read
  // through it, are valid only as long as this reference lives.
  py::Ref sref = item(desc, 1);
  PyObject* s = sref.get();
  // A missing data key gives an empty vector and no error here, so what a plot does without data
  // is left to the library and can be tested as such.
  auto list = [&](const char* key) { return entry_as<std::vector<double>>(s, key).value_or(std::vector<double>{}); };
  if (kind == "line") {
    vd::LinePlot p(list("x"), list("y"));
    common(p, s);
    // The setters are called on a moved-from p and their result is assigned back, so the setting
    // is lost if that assignment is dropped. Settings without such a setter are written straight
    // to the member.
    if (PyObject* c = entry(s, "color")) p = std::move(p).color(color_of(c));
    if (auto w = entry_as<double>(s, "width")) p = std::move(p).width(*w);
    // Comes after color and width on purpose of order: the whole stroke is assigned, so when
    // "stroke" is given it replaces whatever those two put in p.stroke. None is not accepted here,
    // as stroke_of needs a full tuple.
    if (PyObject* st = entry(s, "stroke")) p.stroke = stroke_of(st);
    return std::make_unique<vd::LinePlot>(std::move(p));
  }
  if (kind == "scatter") {
    vd::ScatterPlot p(list("x"), list("y"));
    common(p, s);
    if (PyObject* c = entry(s, "color")) p = std::move(p).color(color_of(c));
    if (auto r = entry_as<double>(s, "size")) p = std::move(p).size(*r);
    return std::make_unique<vd::ScatterPlot>(std::move(p));
  }
  if (kind == "bar") {
    vd::BarPlot p(entry_as<std::vector<std::string>>(s, "categories").value_or(std::vector<std::string>{}), list("values"));
    common(p, s);
    if (PyObject* c = entry(s, "color")) p = std::move(p).color(color_of(c));
    if (auto w = entry_as<double>(s, "bar_width")) p.bar_width = *w;
    // Three cases differ here: no "stroke" key keeps the default, None removes the stroke, and a
    // tuple sets it. Histogram's stroke and the area plot's line work the same way.
    if (PyObject* st = entry(s, "stroke")) p.stroke = optional_stroke(st);
    return std::make_unique<vd::BarPlot>(std::move(p));
  }
  if (kind == "histogram") {
    // Ten bins when the key is missing. A given number is passed on as it is, including 0.
    vd::Histogram p(list("data"), entry_as<std::uint64_t>(s, "bins").value_or(10));
    common(p, s);
    if (PyObject* c = entry(s, "color")) p = std::move(p).color(color_of(c));
    if (PyObject* st = entry(s, "stroke")) p.stroke = optional_stroke(st);
    return std::make_unique<vd::Histogram>(std::move(p));
  }
  if (kind == "area") {
    vd::AreaPlot p(list("x"), list("y"));
    common(p, s);
    if (PyObject* c = entry(s, "color")) p = std::move(p).color(color_of(c));
    if (auto b = entry_as<double>(s, "baseline")) p.baseline = *b;
    if (PyObject* l = entry(s, "line")) p.line = optional_stroke(l);
    // Set after color(), so an explicit fill has the last word over any fill that call derived
    // from the colour.
    if (PyObject* f = entry(s, "fill")) p.fill = color_of(f);
    return std::make_unique<vd::AreaPlot>(std::move(p));
  }
  // Reads a list of rows. The rows may differ in length, since nothing here compares them; a
  // missing key gives a table with no rows.
  auto table = [&](const char* key) {
    return entry_as<std::vector<std::vector<double>>>(s, key).value_or(std::vector<std::vector<double>>{});
  };
  // Unlike list and table, this keeps the optional, so a branch can tell labels that were not
  // given from an empty list of labels.
  auto texts = [&](const char* key) { return entry_as<std::vector<std::string>>(s, key); };
  if (kind == "errorbar") {
    vd::ErrorBarPlot p(list("x"), list("y"), list("low"), list("high"));
    common(p, s);
    if (auto w = entry_as<double>(s, "cap_width")) p.cap_width = *w;
    return std::make_unique<vd::ErrorBarPlot>(std::move(p));
  }
  if (kind == "band") {
    vd::ConfidenceBand p(list("x"), list("lower"), list("upper"));
    common(p, s);
    return std::make_unique<vd::ConfidenceBand>(std::move(p));
  }
  if (kind == "pie") {
    vd::PieChart p(list("values"));
    common(p, s);
    // The given colours replace the whole list instead of extending it, and they are collected
    // first, so a bad colour raises before p.colors is changed.
    if (PyObject* c = entry(s, "colors")) {
      std::vector<vd::Color> cs;
      py::for_each_item(c, [&](PyObject* o) { cs.push_back(color_of(o)); });
      p.colors = std::move(cs);
    }
    if (auto r = entry_as<double>(s, "inner_radius")) p.inner_radius = *r;
    return std::make_unique<vd::PieChart>(std::move(p));
  }
  if (kind == "polar") {
    vd::PolarPlot p(texts("categories").value_or(std::vector<std::string>{}), list("values"));
    common(p, s);
    return std::make_unique<vd::PolarPlot>(std::move(p));
  }
  if (kind == "box") {
    vd::BoxPlotBuilder p(table("datasets"));
    if (auto l = texts("labels")) p = std::move(p).labels(*l);
    return std::make_unique<vd::BoxPlotBuilder>(std::move(p));
  }
  if (kind == "violin") {
    vd::ViolinPlot p(table("datasets"));
    if (auto n = entry_as<std::uint64_t>(s, "n_points")) p.n_points = *n;
    if (auto b = entry_as<double>(s, "bandwidth")) p.bandwidth = *b;
    if (auto b = entry_as<bool>(s, "show_box")) p.show_box = *b;
    return std::make_unique<vd::ViolinPlot>(std::move(p));
  }
  if (kind == "contour") {
    // The level count falls back to 10, the same fallback as the histogram's bins.
    vd::ContourPlot p(table("z"), entry_as<std::uint64_t>(s, "n_levels").value_or(10));
    return std::make_unique<vd::ContourPlot>(std::move(p));
  }
  // Both kinds draw a matrix through a colour map, so they share the reading of "stops". They part
  // below because their builders are different types with different label setters.
  if (kind == "heatmap" || kind == "corr") {
    const bool corr = kind == "corr";
    std::unique_ptr<vd::PlotBuilder> out;
    // Left empty when there is no "stops" key, which keeps the map the builder starts with. An
    // empty list is different: it sets an optional that holds no colours, and that replaces the
    // map's stops.
    std::optional<std::vector<vd::Color>> stops;
    if (PyObject* c = entry(s, "stops")) {
      stops.emplace();
      py::for_each_item(c, [&](PyObject* o) { stops->push_back(color_of(o)); });
    }
    if (corr) {
      vd::CorrelationHeatmap p(table("data"));
      common(p, s);
      if (auto v = entry_as<bool>(s, "show_values")) p.show_values = *v;
      // A correlation matrix takes one list of labels, while the plain heatmap below has a setter
      // for each axis and gets the same list for both.
      if (auto l = texts("labels")) p = std::move(p).labels(*l);
      if (stops) p.color_map.colors = *stops;
      return std::make_unique<vd::CorrelationHeatmap>(std::move(p));
    }
    vd::HeatmapBuilder p(table("data"));
    if (auto v = entry_as<bool>(s, "show_values")) p.show_values = *v;
    if (auto l = texts("labels")) p = std::move(p).x_labels(*l).y_labels(*l);
    if (stops) p.color_map.colors = *stops;
    return std::make_unique<vd::HeatmapBuilder>(std::move(p));
  }
  if (kind == "qq") {
    vd::QQPlot p(list("data"));
    common(p, s);
    return std::make_unique<vd::QQPlot>(std::move(p));
  }
  if (kind == "residual") {
    vd::ResidualPlot p(list("x"), list("y"));
    common(p, s);
    return std::make_unique<vd::ResidualPlot>(std::move(p));
  }
  if (kind == "regression") {
    vd::RegressionPlot p(list("x"), list("y"));
    common(p, s);
    if (auto b = entry_as<bool>(s, "show_ci")) p.show_ci = *b;
    if (auto c = entry_as<double>(s, "confidence")) p.confidence = *c;
    return std::make_unique<vd::RegressionPlot>(std::move(p));
  }
  // Reached only when no branch matched. Like anchor_of, the function returns nothing after this
  // and depends on the throw.
  py::value_error("unknown plot kind: " + kind);
}

// Only the exact text "dark" selects the dark theme. No name, or any other name, gives the light
// one without an error.
vd::Theme theme_of(const std::optional<std::string>& name) {
  return name && *name == "dark" ? vd::Theme::default_dark() : vd::Theme::default_light();
}

// Builds axes from a list of plot descriptions and a settings dict that may be None. It serves
// both the axes probe and each cell of a figure, so the same keys work in both.
vd::Axes axes_of(PyObject* plots, PyObject* s) {
  vd::Axes a;
  // Plots are added in list order, and each add_plot takes over the plot that plot_of made.
  py::for_each_item(plots, [&](PyObject* p) { a = std::move(a).add_plot(plot_of(p)); });
  // The key is tested first because theme_of turns "no name" into the light theme; without the
  // test, leaving the key out would overwrite the theme that Axes starts with.
  if (entry(s, "theme")) a = std::move(a).theme(theme_of(entry_as<std::string>(s, "theme")));
  if (auto t = entry_as<std::string>(s, "title")) a = std::move(a).title(*t);
  if (auto t = entry_as<std::string>(s, "x_label")) a = std::move(a).x_label(*t);
  if (auto t = entry_as<std::string>(s, "y_label")) a = std::move(a).y_label(*t);
  if (auto g = entry_as<bool>(s, "show_grid")) a.show_grid = *g;
  if (auto g = entry_as<bool>(s, "show_x_ticks")) a.show_x_ticks = *g;
  if (auto g = entry_as<bool>(s, "show_y_ticks")) a.show_y_ticks = *g;
  // Assigned whether or not the key is there: a missing key and None both leave the range unset,
  // so it is not fixed by the settings.
  a.x_range = range_of(entry(s, "x_range"));
  a.y_range = range_of(entry(s, "y_range"));
  return a;
}

// Reads the grid from the same dict that holds a figure's other settings. Row and column counts
// and spacing keep their defaults when missing, while the ratios are always assigned and become
// unset without their keys.
vd::Layout layout_of(PyObject* s) {
  vd::Layout l;
  if (auto v = entry_as<std::uint64_t>(s, "rows")) l.rows = *v;
  if (auto v = entry_as<std::uint64_t>(s, "cols")) l.cols = *v;
  l.row_ratios = entry_as<std::vector<double>>(s, "row_ratios");
  l.col_ratios = entry_as<std::vector<double>>(s, "col_ratios");
  if (auto v = entry_as<double>(s, "spacing")) l.spacing = *v;
  return l;
}

// axes_list: [(row, col, plots, axes settings), ...]
vd::Figure figure_of(PyObject* axes_list, PyObject* s) {
  vd::Figure f;
  // Tested first for the same reason as in axes_of. This theme goes to the figure; a cell's own
  // "theme" is read separately from that cell's settings.
  if (entry(s, "theme")) f = std::move(f).theme(theme_of(entry_as<std::string>(s, "theme")));
  if (auto w = entry_as<double>(s, "width")) f.width = *w;
  if (auto h = entry_as<double>(s, "height")) f.height = *h;
  f.layout = layout_of(s);
  // A missing key turns sharing off here, instead of keeping the figure's default as width and
  // height do.
  f.share_x = entry_as<bool>(s, "share_x").value_or(false);
  f.share_y = entry_as<bool>(s, "share_y").value_or(false);
  py::for_each_item(axes_list, [&](PyObject* t) {
    // All four slots of an entry are read, so a cell without settings needs None in the last one.
    // Both references have to live until axes_of has returned, as it works on the raw pointers.
    py::Ref plots = item(t, 2), settings = item(t, 3);
    f.axes.push_back(vd::figure::PlacedAxes{item_as<std::uint64_t>(t, 0), item_as<std::uint64_t>(t, 1),
                                            axes_of(plots.get(), settings.get())});
  });
  return f;
}

// ---- functions ----

std::string svg(PyObject* elements, double width, double height) {
  return vd::backend::SvgBackend{}.render(elements_of(elements), width, height);
}
std::string terminal(PyObject* elements, double width, double height, std::uint64_t cols, std::uint64_t rows) {
  return vd::backend::TerminalBackend{cols, rows}.render(elements_of(elements), width, height);
}
// Passes the elements through both directions of conversion and no renderer, so a difference from
// the input points at element_of or element_py.
py::Ref roundtrip(PyObject* elements) { return elements_py(elements_of(elements)); }
std::string xml_escape(std::string text) { return vd::backend::SvgBackend::xml_escape(text); }
py::Ref from_hex(std::string text) { return color_py(vd::Color::from_hex(text)); }
std::string svg_color(PyObject* color) { return color_of(color).to_svg_color(); }
// Gives a list of (r, g, b, a) tuples; the palette, the colour maps and the themes all return
// their colours in this form.
py::Ref colors_py(const std::vector<vd::Color>& colors) {
  std::vector<py::Ref> out;
  for (vd::Color c : colors) out.push_back(color_py(c));
  return py::to_py(out);
}
py::Ref palette() { return colors_py(vd::color::default_palette()); }
py::Ref colormap(std::string name) {
  // Only "sequential" is matched by name; any other text gives the diverging map.
  return colors_py(name == "sequential" ? vd::ColorMap::sequential().colors : vd::ColorMap::diverging().colors);
}
py::Ref sample(PyObject* stops, double t) {
  // Builds a map from the caller's stops, in list order, and passes t on unchanged, so the
  // handling of values outside the map's span is that of ColorMap::sample.
  vd::ColorMap m;
  py::for_each_item(stops, [&](PyObject* c) { m.colors.push_back(color_of(c)); });
  return color_py(m.sample(t));
}
std::vector<double> nice_ticks(std::uint64_t count, double lo, double hi) {
  return vd::scale::heckbert_nice_ticks(count, lo, hi);
}
py::Ref linear(double lo, double hi, double v) {
  const vd::LinearScale s(lo, hi);
  // Calling through a Scale reference tests the functions the way code that knows only the base
  // type uses them. The pair holds the transform of v and, separately, the inverse of v, not the
  // inverse of the transformed value.
  const vd::Scale& base = s;
  return py::to_py(std::pair{base.transform(v), base.inverse(v)});
}
std::string format_tick(double v) { return vd::axes::format_tick(v); }
bool contains_math(std::string text) { return vd::latex::contains_math(text); }
py::Ref latex(std::string text) {
  namespace lx = vd::latex;
  std::vector<py::Ref> out;
  // Turns each parsed segment into a tuple whose first item names its type. A fraction carries two
  // texts, numerator and denominator, and the others one. A segment type without a branch here
  // would be left out of the list, so a new one needs a case of its own.
  for (const auto& seg : lx::parse(text)) {
    if (auto* p = std::get_if<lx::Plain>(&seg)) out.push_back(tuple({py::to_py("plain"), py::to_py(p->text)}));
    else if (auto* i = std::get_if<lx::Italic>(&seg)) out.push_back(tuple({py::to_py("italic"), py::to_py(i->text)}));
    else if (auto* u = std::get_if<lx::Superscript>(&seg)) out.push_back(tuple({py::to_py("sup"), py::to_py(u->text)}));
    else if (auto* d = std::get_if<lx::Subscript>(&seg)) out.push_back(tuple({py::to_py("sub"), py::to_py(d->text)}));
    else if (auto* sym = std::get_if<lx::Symbol>(&seg)) {
      // A symbol holds a character code and not a text, so it is encoded as UTF-8 before it
      // becomes a Python string. A Greek letter such as U+03B1, for example, takes two bytes.
      std::string ch;
      lx::append_utf8(ch, sym->ch);
      out.push_back(tuple({py::to_py("symbol"), py::to_py(ch)}));
    } else if (auto* f = std::get_if<lx::Fraction>(&seg)) {
      out.push_back(tuple({py::to_py("frac"), py::to_py(f->numerator), py::to_py(f->denominator)}));
    }
  }
  return py::to_py(out);
}
// Builds one plot on its own, without axes around it. The ranges passed in set the scales used for
// drawing, while the "x_range" and "y_range" in the result are what the plot reports about its own
// data; the two need not agree.
py::Ref plot(PyObject* desc, PyObject* bounds, PyObject* x_range, PyObject* y_range) {
  auto p = plot_of(desc);
  // Without a range the scale runs from 0 to 1 and not over the data, so the elements of a plot
  // with x from 0 to 10 are built on a scale that covers only its first tenth.
  const auto xr = range_of(x_range).value_or(vd::layout::Range{0.0, 1.0});
  const auto yr = range_of(y_range).value_or(vd::layout::Range{0.0, 1.0});
  const vd::plot::DataRange r = p->data_range();
  const auto label = p->label();
  return py::Dict()
      .set("x_range", range_py(r.x))
      .set("y_range", range_py(r.y))
      .set("label", label ? py::to_py(*label) : py::none())
      .set("elements", elements_py(p->build_elements(vd::LinearScale(xr.first, xr.second),
                                                     vd::LinearScale(yr.first, yr.second), bounds_of(bounds))))
      .release();
}
py::Ref histogram_bins(std::vector<double> data, std::uint64_t bins) {
  const vd::plot::Bins b = vd::Histogram(std::move(data), bins).compute_bins();
  // The edges and the counts come back as a pair of lists, edges first.
  return py::to_py(std::pair{b.edges, b.counts});
}
// Renders one set of axes. A range can come in by two ways: "x_range" in settings is stored in the
// axes, while "x_range" in overrides applies to this one rendering only. Both dicts may be None.
py::Ref axes(PyObject* plots, PyObject* bounds, PyObject* settings, PyObject* overrides) {
  const vd::Axes ax = axes_of(plots, settings);
  vd::AxisOverrides o;
  o.x_range = range_of(entry(overrides, "x_range"));
  o.y_range = range_of(entry(overrides, "y_range"));
  o.hide_x_ticks = entry_as<bool>(overrides, "hide_x_ticks").value_or(false);
  o.hide_y_ticks = entry_as<bool>(overrides, "hide_y_ticks").value_or(false);
  // auto_ranges is not given the overrides, so "auto" reports the same ranges whatever they say,
  // and a test can compare them with the elements that were drawn.
  const vd::axes::AutoRanges r = ax.auto_ranges();
  return py::Dict()
      .set("auto", std::pair{r.x, r.y})
      .set("elements", elements_py(ax.render_elements_with_overrides(bounds_of(bounds), o)))
      .release();
}
py::Ref figure(PyObject* axes_list, PyObject* settings) {
  // All three outputs come from this one constant figure, so differences between them are down to
  // the renderers and not to how the figure was built.
  const vd::Figure f = figure_of(axes_list, settings);
  return py::Dict()
      .set("elements", elements_py(f.render_all()))
      .set("svg", f.to_svg())
      .set("terminal", f.to_terminal())
      .release();
}
void save_svg(PyObject* axes_list, PyObject* settings, std::string path) {
  figure_of(axes_list, settings).save_svg(path);
}
// Returns x, y, width and height, the order bounds_of reads, so a result can be used as the bounds
// of plot or axes. Row and col are passed on unchecked by this function.
std::vector<double> cell_bounds(PyObject* layout, std::uint64_t row, std::uint64_t col, double width, double height) {
  const vd::Bounds b = layout_of(layout).cell_bounds(row, col, width, height);
  return {b.x, b.y, b.width, b.height};
}
py::Ref theme(std::string name) {
  const vd::Theme t = theme_of(name);
  return py::Dict()
      .set("palette", colors_py(t.palette))
      .set("font", tuple({py::to_py(t.font.font_family), py::to_py(t.font.font_size), color_py(t.font.color),
                          py::to_py(t.font.bold), py::to_py(t.font.italic)}))
      .set("grid_width", t.grid_width)
      .set("background", color_py(t.background))
      .set("foreground", color_py(t.foreground))
      .set("grid_color", color_py(t.grid_color))
      .release();
}
py::Ref project_points(std::vector<double> xs, std::vector<double> ys, double x_lo, double x_hi, double y_lo,
                       double y_hi, double left, double width, double top, double height) {
  // Points are made from pairs of xs[i] and ys[i], so columns of unequal length are refused before
  // the library sees them.
  if (xs.size() != ys.size()) py::value_error("columns of different lengths");
  // Filled by position with eight values of the same type, so swapping two of them still compiles.
  // The ranges come as low and high, but the pixel area as a start and a size: left then width,
  // top then height.
  const vd::item_steps::Projection p{x_lo, x_hi, y_lo, y_hi, left, width, top, height};
  return points_py(vd::item_steps::project_points(xs, ys, p));
}

// ---- numeric helpers of the statistical kinds ----
std::vector<double> normal_quantiles(std::uint64_t first, std::uint64_t end, std::uint64_t n) {
  return vd::stat_plots::normal_quantiles(first, end, n);
}
std::vector<double> gaussian_kde(std::vector<double> grid, std::vector<double> data, double inv, double factor) {
  return vd::violin::gaussian_kde(grid, data, inv, factor);
}
std::vector<double> box_outliers(std::vector<double> values, double low, double high) {
  return vd::statistical::box_outliers(values, low, high);
}
py::Ref mean_box_colors(std::vector<std::vector<std::vector<std::uint8_t>>> boxes) {
  using vd::animation::quantize::Rgb;
  // Three levels of nesting: boxes, the pixels of a box, the channels of a pixel. Each pixel is
  // checked for exactly three channels, as there is no alpha here, unlike in color_of.
  std::vector<std::vector<Rgb>> b;
  for (const auto& box : boxes) {
    // The reference stays valid only until the next emplace_back, which may move the boxes; it is
    // used within this one pass and no longer.
    auto& out = b.emplace_back();
    for (const auto& p : box) {
      if (p.size() != 3) py::value_error("a pixel has three channels");
      out.push_back(Rgb{p[0], p[1], p[2]});
    }
  }
  std::vector<std::vector<std::uint8_t>> colors;
  for (const Rgb& c : vd::animation::quantize::mean_box_colors(b)) colors.push_back({c[0], c[1], c[2]});
  return py::to_py(colors);
}
py::Ref regression_line_points(std::uint64_t first, std::uint64_t last, double x0, double step, double slope,
                               double intercept, PyObject* x_range, PyObject* y_range, PyObject* bounds) {
  // Both ranges are required and must be (low, high) pairs: there is no 0 to 1 fallback as in
  // plot().
  const auto xr = *range_of(x_range);
  const auto yr = *range_of(y_range);
  return points_py(vd::stat_plots::regression_line_points(first, last, x0, step, slope, intercept,
                                                          vd::LinearScale(xr.first, xr.second),
                                                          vd::LinearScale(yr.first, yr.second), bounds_of(bounds)));
}
// Raises the plotting error of the named kind, for the texts that reach Python.
void viz_error(std::string kind) {
  // Each branch throws with fixed arguments, so a test can compare the exact text that arrives in
  // Python. The module's error table maps VizError to ValueError whatever its kind, which leaves
  // the message as the way to tell the kinds apart.
  if (kind == "empty") throw vd::VizError::empty_input();
  if (kind == "dimension") throw vd::VizError::dimension_mismatch(3, 2);
  if (kind == "parameter") throw vd::VizError::invalid_parameter("x", "x encoding is required");
  if (kind == "render") throw vd::VizError::render("field 'a' not found in data row");
  if (kind == "io") throw vd::VizError::io("No such file or directory (os error 2)");
  if (kind == "frames") throw vd::VizError::no_frames();
  if (kind == "latex") throw vd::VizError::latex("unclosed brace");
  // Wraps an error of the tensor library in a plotting error, to show how the inner message reads
  // once it has passed through both.
  if (kind == "core") throw vd::VizError::core(voveve_zida::error::CoreError::invalid_shape({3, 4, 1}, "shape product does not match data length"));
  py::value_error("unknown error kind: " + kind);
}
py::Ref qq_quantiles(std::vector<double> data) {
  const auto q = vd::QQPlot::compute_quantiles(data);
  return py::to_py(std::pair{q.theoretical, q.sample});
}

// Gives a view of the bytes object's own buffer without copying. The caller must keep o alive, and
// a view that has to outlast it must be copied, as gif_encode does.
std::span<const std::uint8_t> bytes_of(PyObject* o) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  // On an object that is not bytes, the call sets a Python exception and returns -1; throwing
  // py::Error carries that exception on instead of replacing it. Asking for the length also allows
  // zero bytes inside the data, which are common in pixels and indices.
  if (PyBytes_AsStringAndSize(o, &data, &n) != 0) throw py::Error{};
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)};
}
// Copies the vector into a new bytes object. The length is passed explicitly, so zero bytes do not
// end the data early, and an empty vector gives an empty bytes object.
py::Ref bytes_py(const std::vector<std::uint8_t>& v) {
  return py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}
py::Ref lzw_encode(std::uint8_t min_code_size, PyObject* indices) {
  // Each input byte is one colour index. The view is read during the call, while the caller's
  // argument is still alive.
  return bytes_py(vd::animation::lzw::lzw_encode(min_code_size, bytes_of(indices)));
}
// (palette as [(r, g, b)], indices as bytes, transparent index or None)
py::Ref median_cut(PyObject* rgba, std::uint64_t max_colors) {
  const auto q = vd::animation::quantize::median_cut(bytes_of(rgba), max_colors);
  std::vector<std::vector<std::uint8_t>> palette;
  for (const auto& c : q.palette) palette.push_back({c[0], c[1], c[2]});
  // The transparent index is widened to a 64-bit integer so that it arrives as a Python number;
  // None means that no palette entry stands for transparency.
  return tuple({py::to_py(palette), bytes_py(q.indices), q.transparent ? py::to_py(std::uint64_t{*q.transparent}) : py::none()});
}
// frames: [(rgba bytes, delay_cs)]
py::Ref gif_encode(std::uint16_t width, std::uint16_t height, PyObject* frames, std::uint16_t loop_count) {
  std::vector<vd::animation::gif::GifFrame> fs;
  const Py_ssize_t n = PySequence_Size(frames);
  // PySequence_Size returns -1 with an exception set when the object has no length. Without this
  // test the loop would run zero times and encode no frames while that exception was still
  // pending.
  if (n < 0) throw py::Error{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref f = item(frames, i);
    py::Ref raster = item(f.get(), 0);
    const auto px = bytes_of(raster.get());
    // px points into raster, which is released at the end of this pass, so the pixels are copied
    // into the frame here. The encoder runs only after the loop, when the views would no longer be
    // valid.
    fs.push_back({std::vector<std::uint8_t>(px.begin(), px.end()), item_as<std::uint16_t>(f.get(), 1)});
  }
  return bytes_py(vd::animation::gif::GifEncoder{width, height}.encode(fs, loop_count));
}
py::Ref bitmap(PyObject* elements, std::uint32_t width, std::uint32_t height, PyObject* background) {
  vd::backend::BitmapBackend b;
  // With None the backend keeps the background it was constructed with.
  if (background != Py_None) b.background = color_of(background);
  return bytes_py(b.render_rgba(elements_of(elements), width, height));
}
// frames: [(elements, delay_ms)]; `path` None gives the bytes, else saves.
py::Ref animation(std::uint32_t width, std::uint32_t height, PyObject* frames, std::uint16_t loop_count, PyObject* path) {
  vd::animation::Animation a(width, height);
  a.loop_count = loop_count;
  const Py_ssize_t n = PySequence_Size(frames);
  if (n < 0) throw py::Error{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref f = item(frames, i);
    py::Ref els = item(f.get(), 0);
    // The delay is in milliseconds here but in hundredths of a second in gif_encode, so half a
    // second is 500 in this function and 50 in that one.
    a = std::move(a).add_frame(elements_of(els.get()), item_as<std::uint16_t>(f.get(), 1));
  }
  // The return type depends on path: bytes when it is None, otherwise the file is written and None
  // is returned.
  if (path == Py_None) return bytes_py(a.to_gif());
  a.save_gif(py::from_py<std::string>(path));
  return py::none();
}
// A chart of any mark kind: marks "point", "line", "bar", "area", "circle",
// "rule", "text"; color and size name fields or are None.
std::string chart_svg(PyObject* column_list, std::string mark,
                      std::string x, std::string y, std::optional<std::string> color, std::optional<std::string> size) {
  namespace ch = vd::chart;
  // Built on the first call and kept for later ones. A new mark kind needs a row here before a
  // test can name it.
  static const std::vector<std::pair<std::string, ch::MarkType>> kinds = {
      {"point", ch::MarkType::Point}, {"line", ch::MarkType::Line},     {"bar", ch::MarkType::Bar},
      {"area", ch::MarkType::Area},   {"circle", ch::MarkType::Circle}, {"rule", ch::MarkType::Rule},
      {"text", ch::MarkType::Text}};
  std::vector<ch::Column> columns;
  const Py_ssize_t n = PySequence_Size(column_list);
  if (n < 0) throw py::Error{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref col = item(column_list, i);
    // Each column is a (name, values) pair with numeric values only; x, y, color and size refer to
    // columns by these names.
    columns.emplace_back(item_as<std::string>(col.get(), 0), item_as<std::vector<double>>(col.get(), 1));
  }
  auto c = ch::Chart::from_columns(std::move(columns)).encode_x(x, ch::ScaleType::Linear).encode_y(y, ch::ScaleType::Linear);
  // A mark that is not in the table matches nothing and raises no error, so the chart keeps the
  // mark it started with.
  for (const auto& [name, kind] : kinds)
    if (name == mark) c.mark = kind;
  // The colour field is read as ordinal, so its numbers act as categories, while size uses a
  // linear scale. None leaves the chart without that encoding.
  if (color) c = std::move(c).encode_color(*color, ch::ScaleType::Ordinal);
  if (size) c = std::move(c).encode_size(*size, ch::ScaleType::Linear);
  return c.to_svg();
}

}  // namespace viz_probe

// Static because the module object keeps a pointer to it for as long as it lives. The method table
// is null since the functions are added one by one in the init function, and the size of 0 means
// that no per-module state is allocated.
static PyModuleDef viz_probe_def = {PyModuleDef_HEAD_INIT, "_viz_probe", nullptr, 0, nullptr,
                                    nullptr, nullptr, nullptr, nullptr};

// The interpreter looks this function up by name: PyInit_ followed by the module name.
// "_viz_probe" starts with an underscore itself, hence the two in a row, and renaming the module
// means changing both.
PyMODINIT_FUNC PyInit__viz_probe(void) {
  namespace vp = viz_probe;
  PyObject* raw = PyModule_Create(&viz_probe_def);
  // PyModule_Create has already set the exception, so returning null is enough to make the import
  // fail with it.
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  // Registration runs inside guard because a C++ exception must not leave this function and run
  // through the interpreter's C code. ok is true only if the body reached its end.
  bool ok = py::guard<bool>(false, [&] {
    // Ties VizError to Python's ValueError, for viz_error as well as for errors that the library
    // raises in the other functions.
    py::install_error_table({py::error_row<vd::VizError>(PyExc_ValueError)});
    m.add_function<&vp::svg>("svg", "(elements, width, height)", "SVG document of an element list.");
    // The C++ functions have no default arguments; values such as cols=80 and rows=24 stand only
    // in this signature text. Its parameters have to follow the order of the C++ ones.
    m.add_function<&vp::terminal>("terminal", "(elements, width, height, cols=80, rows=24)", "Braille text of an element list.");
    m.add_function<&vp::roundtrip>("roundtrip", "(elements)", "Elements through the library and back.");
    m.add_function<&vp::xml_escape>("xml_escape", "(text)", "Text escaped for XML.");
    m.add_function<&vp::from_hex>("from_hex", "(text)", "Colour of a hex text.");
    m.add_function<&vp::svg_color>("svg_color", "(color)", "SVG text of a colour.");
    m.add_function<&vp::palette>("palette", "()", "The default colour cycle.");
    m.add_function<&vp::colormap>("colormap", "(name)", "Stops of a named colour map.");
    m.add_function<&vp::sample>("sample", "(stops, t)", "Colour of a map at t.");
    m.add_function<&vp::nice_ticks>("nice_ticks", "(count, lo, hi)", "Nice tick values.");
    m.add_function<&vp::linear>("linear", "(lo, hi, v)", "Linear scale transform and inverse of v.");
    m.add_function<&vp::format_tick>("format_tick", "(v)", "Tick label text.");
    m.add_function<&vp::contains_math>("contains_math", "(text)", "Whether a text holds markup.");
    m.add_function<&vp::latex>("latex", "(text)", "Markup segments.");
    m.add_function<&vp::plot>("plot", "(desc, bounds, x_range=None, y_range=None)", "One plot kind's range, label and elements.");
    m.add_function<&vp::histogram_bins>("histogram_bins", "(data, bins)", "Histogram edges and counts.");
    m.add_function<&vp::axes>("axes", "(plots, bounds, settings=None, overrides=None)", "Axes ranges and elements.");
    m.add_function<&vp::figure>("figure", "(axes, settings=None)", "Figure elements, SVG and terminal text.");
    m.add_function<&vp::save_svg>("save_svg", "(axes, settings, path)", "Write a figure's SVG.");
    m.add_function<&vp::cell_bounds>("cell_bounds", "(layout, row, col, width, height)", "Layout cell bounds.");
    m.add_function<&vp::theme>("theme", "(name)", "A built-in theme.");
    m.add_function<&vp::project_points>("project_points", "(xs, ys, x_lo, x_hi, y_lo, y_hi, left, width, top, height)",
                                        "Chart point projection.");
    m.add_function<&vp::normal_quantiles>("normal_quantiles", "(first, end, n)", "Normal quantiles of ranks.");
    m.add_function<&vp::gaussian_kde>("gaussian_kde", "(grid, data, inv_bandwidth, factor)", "Kernel densities.");
    m.add_function<&vp::box_outliers>("box_outliers", "(values, low, high)", "Values beyond the whiskers.");
    m.add_function<&vp::mean_box_colors>("mean_box_colors", "(boxes)", "Mean colour of each box.");
    m.add_function<&vp::regression_line_points>(
        "regression_line_points", "(first, last, x0, step, slope, intercept, x_range, y_range, bounds)",
        "Pixel points of a fitted line.");
    m.add_function<&vp::viz_error>("viz_error", "(kind)", "Raise a plotting error of one kind.");
    m.add_function<&vp::qq_quantiles>("qq_quantiles", "(data)", "Theoretical and sample quantiles.");
    m.add_function<&vp::lzw_encode>("lzw_encode", "(min_code_size, indices)", "GIF LZW code stream of index bytes.");
    m.add_function<&vp::median_cut>("median_cut", "(rgba, max_colors)", "Palette, indices and transparent index.");
    m.add_function<&vp::bitmap>("bitmap", "(elements, width, height, background=None)", "RGBA bytes of an element list.");
    m.add_function<&vp::animation>("animation", "(width, height, frames, loop_count=0, path=None)",
                                   "GIF bytes of element frames, or save them.");
    m.add_function<&vp::chart_svg>("chart_svg", "(columns, mark, x, y, color=None, size=None)",
                                   "SVG of a chart with any mark kind.");
    m.add_function<&vp::gif_encode>("gif_encode", "(width, height, frames, loop_count)", "GIF file of RGBA frames.");
    return true;
  });
  // m gives up its reference when it goes out of scope here, while the interpreter expects one of
  // its own. Borrowing takes a second reference and release() hands it over; without that, the
  // module could be gone before the import finished.
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
