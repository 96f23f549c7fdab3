// Interpolation in the `optim` submodule: the one-call functions interp1d and
// interp2d, and the classes CubicSpline and BSpline, which own their spline
// for life and lend it read-only to eval and eval_many.
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/optim.hpp"
#include "ondrel_optim/interpolate/bspline.hpp"
#include "ondrel_optim/interpolate/cubic_spline.hpp"
#include "ondrel_optim/interpolate/interp.hpp"

namespace dizidoda::optim {

namespace oi = ondrel_optim::interpolate;

struct PyCubicSpline {
  oi::cubic_spline::CubicSpline spline;
};

struct PyBSpline {
  oi::bspline::BSpline spline;
};

// One query point of interp2d: a sequence of exactly two numbers.
struct QueryPair {
  std::pair<double, double> xy;
};

}  // namespace dizidoda::optim

namespace dizidoda::py {

template <>
struct From<optim::QueryPair> {
  static optim::QueryPair convert(PyObject* o) {
    const Py_ssize_t n = sequence_length(o);
    if (n != 2) value_error("expected a sequence of length 2 (got " + std::to_string(n) + ")");
    auto item = [o](Py_ssize_t i) { return From<double>::convert(Ref::steal(PySequence_GetItem(o, i)).get()); };
    const double x = item(0);
    return optim::QueryPair{{x, item(1)}};
  }
};

}  // namespace dizidoda::py

namespace dizidoda::optim {

namespace {

// The Python class is always the natural spline, clamped outside the knots;
// `boundary` is accepted for compatibility and does not change it.
PyCubicSpline make_cubic_spline(std::vector<double> xs, std::vector<double> ys, std::string /*boundary*/) {
  return PyCubicSpline{oi::cubic_spline::CubicSpline(xs, ys, oi::cubic_spline::SplineBoundary::natural(),
                                                     oi::ExtrapolateMode::Clamp)};
}
double cubic_eval(const PyCubicSpline& s, double x) { return s.spline.eval(x); }
py::Ref cubic_eval_many(const PyCubicSpline& s, std::vector<double> xs) { return py::to_py(s.spline.eval_many(xs)); }

PyBSpline make_bspline(std::vector<double> xs, std::vector<double> ys, std::uint64_t degree) {
  return PyBSpline{oi::bspline::BSpline::fit(xs, ys, degree, oi::ExtrapolateMode::Clamp)};
}
double bspline_eval(const PyBSpline& s, double x) { return s.spline.eval(x); }
py::Ref bspline_eval_many(const PyBSpline& s, std::vector<double> xs) { return py::to_py(s.spline.eval_many(xs)); }

py::Ref interp1d(std::vector<double> xs, std::vector<double> ys, std::vector<double> query, std::string method) {
  const auto m = oi::interp1d_method_named(method);
  if (!m) py::value_error("method must be 'linear', 'cubic', or 'bspline'");
  return py::to_py(oi::interp1d(xs, ys, query, *m));
}

py::Ref interp2d(std::vector<double> xs, std::vector<double> ys, std::vector<std::vector<double>> zs,
                 std::vector<QueryPair> query, std::string method) {
  const auto m = oi::interp2d_method_named(method);
  if (!m) py::value_error("method must be 'bilinear' or 'bicubic'");
  std::vector<std::pair<double, double>> points(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) points[i] = query[i].xy;
  return py::to_py(oi::interp2d(std::move(xs), std::move(ys), std::move(zs), points, *m));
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
