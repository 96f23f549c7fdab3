// Interpolation in the `optim` submodule: the one-call functions interp1d and
// interp2d, and the classes CubicSpline and BSpline, which own their spline
// for life and lend it read-only to eval and eval_many.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/optim.hpp"
#include "ondrel_optim/interpolate/bspline.hpp"
#include "ondrel_optim/interpolate/cubic_spline.hpp"
#include "ondrel_optim/interpolate/interp.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace dizidoda::optim {

namespace oi = ondrel_optim::interpolate;

struct PyCubicSpline {
  oi::cubic_spline::CubicSpline spline;
};

struct PyBSpline {
  oi::bspline::BSpline spline;
};

}  // namespace dizidoda::optim

namespace dizidoda::py {

namespace {

std::optional<std::vector<double>> native_doubles(PyObject* o) {
  const auto b = Buffer::one_axis(o, PyBUF_RECORDS_RO);
  if (!b || !b->holds<double>("d")) return std::nullopt;
  return voveve_zida::tensor::buffer::generated<double>(b->size(), [&](std::size_t i) { return b->item<double>(i); });
}

}  // namespace

// Two kinds of argument are read in one pass that runs no Python code: lists
// and tuples of exact floats, the usual queries, and one-dimensional buffers
// of native doubles (numpy float64 arrays, array('d'), memoryviews), whose
// values are those the item-by-item conversion gives. Anything else goes
// through the float conversion of each item.
optim::Floats From<optim::Floats>::convert(PyObject* o) {
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n && PyFloat_CheckExact(items[i]); ++i) out.push_back(PyFloat_AS_DOUBLE(items[i]));
    if (out.size() == static_cast<std::size_t>(n)) return {std::move(out)};
  } else if (auto values = native_doubles(o)) {
    return {std::move(*values)};
  }
  return {From<std::vector<double>>::convert(o)};
}

optim::QueryPair From<optim::QueryPair>::convert(PyObject* o) {
  const Py_ssize_t n = sequence_length(o);
  if (n != 2) value_error("expected a sequence of length 2 (got " + std::to_string(n) + ")");
  // Both items are held before either converts: a conversion may run Python
  // code that changes the sequence.
  Ref x, y;
  if (PyList_Check(o) || PyTuple_Check(o)) {
    x = Ref::borrow(PySequence_Fast_GET_ITEM(o, 0));
    y = Ref::borrow(PySequence_Fast_GET_ITEM(o, 1));
  } else {
    x = Ref::steal(PySequence_GetItem(o, 0));
    y = Ref::steal(PySequence_GetItem(o, 1));
  }
  const double xv = From<double>::convert(x.get());
  return optim::QueryPair{{xv, From<double>::convert(y.get())}};
}

}  // namespace dizidoda::py

namespace dizidoda::optim {

namespace {

// The Python class is always the natural spline, clamped outside the knots;
// `boundary` is accepted for compatibility and does not change it.
PyCubicSpline make_cubic_spline(Floats xs, Floats ys, std::string /*boundary*/) {
  return PyCubicSpline{oi::cubic_spline::CubicSpline(xs.values, ys.values, oi::cubic_spline::SplineBoundary::natural(),
                                                     oi::ExtrapolateMode::Clamp)};
}
double cubic_eval(const PyCubicSpline& s, double x) { return s.spline.eval(x); }
py::Ref cubic_eval_many(const PyCubicSpline& s, Floats xs) { return py::to_py(s.spline.eval_many(xs.values)); }

PyBSpline make_bspline(Floats xs, Floats ys, std::uint64_t degree) {
  return PyBSpline{oi::bspline::BSpline::fit(xs.values, ys.values, degree, oi::ExtrapolateMode::Clamp)};
}
double bspline_eval(const PyBSpline& s, double x) { return s.spline.eval(x); }
py::Ref bspline_eval_many(const PyBSpline& s, Floats xs) { return py::to_py(s.spline.eval_many(xs.values)); }

py::Ref interp1d(Floats xs, Floats ys, Floats query, std::string method) {
  return py::to_py(oi::interp1d(xs.values, ys.values, query.values, oi::parse_interp1d_method(method)));
}

py::Ref interp2d(Floats xs, Floats ys, std::vector<Floats> zs, std::vector<QueryPair> query, std::string method) {
  const auto m = oi::parse_interp2d_method(method);
  std::vector<std::pair<double, double>> points(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) points[i] = query[i].xy;
  oi::Grid rows(zs.size());
  for (std::size_t i = 0; i < zs.size(); ++i) rows[i] = std::move(zs[i].values);
  return py::to_py(oi::interp2d(std::move(xs.values), std::move(ys.values), std::move(rows), points, m));
}

constexpr const char* kInterp1dDoc =
    "Interpolate 1-D data at the given `query` points.\n"
    "\n"
    "`method` can be `\"linear\"`, `\"cubic\"` (cubic spline), or `\"bspline\"`.\n"
    "Returns a list of interpolated values corresponding to `query`.";
constexpr const char* kInterp2dDoc =
    "Interpolate on a 2-D rectilinear grid.\n"
    "\n"
    "`xs` and `ys` are the grid coordinates; `zs` is a 2-D list (`zs[i][j]`\n"
    "corresponds to `(xs[i], ys[j])`).  `query` is a list of `[x, y]` pairs.\n"
    "`method` can be `\"bilinear\"` or `\"bicubic\"`.\n"
    "\n"
    "Returns a list of interpolated values.";

}  // namespace

void add_interpolation(py::Module& m) {
  m.add_function<&interp1d>("interp1d", "(xs, ys, query, method=\"linear\")", kInterp1dDoc);
  m.add_function<&interp2d>("interp2d", "(xs, ys, zs, query, method=\"bilinear\")", kInterp2dDoc);
  m.add_class<PyCubicSpline>();
  m.add_class<PyBSpline>();
}

}  // namespace dizidoda::optim

namespace dop = dizidoda::optim;

template <>
void dizidoda::py::define_class<dop::PyCubicSpline>(ClassBuilder<dop::PyCubicSpline>& c) {
  c.name("CubicSpline");
  c.doc("(xs, ys, boundary=\"natural\")", "A cubic spline interpolator fitted to the given data points.");
  c.constructor<&dop::make_cubic_spline>();
  c.method<&dop::cubic_eval>("eval", "($self, x)", "Evaluate the spline at a single point `x`.");
  c.method<&dop::cubic_eval_many>("eval_many", "($self, xs)",
                                  "Evaluate the spline at multiple points, returning a list of values.");
}

template <>
void dizidoda::py::define_class<dop::PyBSpline>(ClassBuilder<dop::PyBSpline>& c) {
  c.name("BSpline");
  c.doc("(xs, ys, degree=3)", "A B-spline interpolator.");
  c.constructor<&dop::make_bspline>();
  c.method<&dop::bspline_eval>("eval", "($self, x)", "Evaluate the B-spline at a single point.");
  c.method<&dop::bspline_eval_many>("eval_many", "($self, xs)", "Evaluate the B-spline at multiple points.");
}
