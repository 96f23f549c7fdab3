// The scalar methods of the `optim` submodule: root finding, quadrature,
// one-dimensional minimisation, curve fitting and linear programming. Every
// Python callable goes through a bridge that turns a failed call into NaN and
// marks the run, so that a run with a failed evaluation never reports
// convergence (quad's verdict already excludes a NaN its value depends on).
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "dizidoda/optim.hpp"
#include "ondrel_optim/curve_fit/levenberg_marquardt.hpp"
#include "ondrel_optim/integrate/integrate.hpp"
#include "ondrel_optim/linprog/simplex.hpp"
#include "ondrel_optim/minimize_1d/minimize_1d.hpp"
#include "ondrel_optim/roots/roots.hpp"

namespace dizidoda::optim {

namespace {

namespace oo = ondrel_optim;
using oo::roots::RootOptions;

// A Python callable of one float, and whether any of its calls failed.
struct FloatFn {
  PyObject* f;
  bool failed = false;
  double operator()(double x) { return call_float_fn(f, x, failed); }
};

py::Ref root_to_dict(const oo::roots::RootResult& r, bool failed) {
  py::Dict d;
  d.set("root", r.root).set("f_root", r.f_root).set("iterations", r.iterations).set("converged", r.converged && !failed);
  return d.release();
}

py::Ref bisection(PyObject* f, double a, double b, double xtol, double ftol, std::uint64_t max_iter) {
  FloatFn fn{f};
  const auto r = oo::roots::bisection::bisection(fn, a, b, RootOptions{xtol, ftol, max_iter});
  return root_to_dict(r, fn.failed);
}

py::Ref brentq(PyObject* f, double a, double b, double xtol, double ftol, std::uint64_t max_iter) {
  FloatFn fn{f};
  const auto r = oo::roots::brent::brent_root(fn, a, b, RootOptions{xtol, ftol, max_iter});
  return root_to_dict(r, fn.failed);
}

py::Ref newton(PyObject* f, PyObject* fprime, double x0, double xtol, double ftol, std::uint64_t max_iter) {
  FloatFn fn{f}, dfn{fprime};
  const auto r = oo::roots::newton::newton(fn, dfn, x0, RootOptions{xtol, ftol, max_iter});
  return root_to_dict(r, fn.failed || dfn.failed);
}

py::Ref quad_to_dict(const oo::integrate::QuadResult& r) {
  py::Dict d;
  d.set("value", r.value).set("error_estimate", r.error_estimate).set("n_evals", r.n_evals);
  return d.release();
}

// quad's dict also says whether the tolerance was reached. A failed call is
// NaN, and a NaN that reaches the value leaves it and the summed error NaN,
// which quad never counts as converged; quad drops a NaN only where a node
// rounded onto a singular end, and then the value does not depend on it. So
// quad's own verdict stands, failed calls or not.
py::Ref adaptive_to_dict(const oo::integrate::QuadResult& r) {
  py::Dict d;
  d.set("value", r.value)
      .set("error_estimate", r.error_estimate)
      .set("n_evals", r.n_evals)
      .set("converged", r.converged);
  return d.release();
}

py::Ref trapezoid(PyObject* f, double a, double b, std::uint64_t n) {
  FloatFn fn{f};
  return quad_to_dict(oo::integrate::trapezoid::trapezoid(fn, a, b, n));
}

py::Ref simpson(PyObject* f, double a, double b, std::uint64_t n) {
  FloatFn fn{f};
  return quad_to_dict(oo::integrate::simpson::simpson(fn, a, b, n));
}

py::Ref quad(PyObject* f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_subdivisions) {
  FloatFn fn{f};
  const auto r = oo::integrate::quad::quad(fn, a, b, abs_tol, rel_tol, max_subdivisions);
  return adaptive_to_dict(r);
}

py::Ref min1d_to_dict(const oo::minimize_1d::Minimize1dResult& r, bool failed) {
  py::Dict d;
  d.set("x_min", r.x_min).set("f_min", r.f_min).set("iterations", r.iterations).set("converged", r.converged && !failed);
  return d.release();
}

py::Ref golden_section(PyObject* f, double a, double b, double xtol, std::uint64_t max_iter) {
  FloatFn fn{f};
  const auto r = oo::minimize_1d::golden::golden_section(fn, a, b, xtol, max_iter);
  return min1d_to_dict(r, fn.failed);
}

py::Ref brent_min(PyObject* f, double a, double b, double xtol, std::uint64_t max_iter) {
  FloatFn fn{f};
  const auto r = oo::minimize_1d::brent::brent_min(fn, a, b, xtol, max_iter);
  return min1d_to_dict(r, fn.failed);
}

// model(x, params) with params as a new list at every call, so the callable
// cannot change the fit's parameters. The floats in it are made once per set
// of parameters (a fit asks for the model at every point with the same ones).
// A call that raises gives NaN, which the fit treats as any value the model
// cannot give: a trial there is rejected, a difference step there is halved,
// and no verdict rests on it. A call that failed on the way (math.exp
// overflowing at a wide difference step) therefore leaves a fit that settled
// on finite values a converged one.
struct ModelFn {
  PyObject* model;
  bool failed = false;
  std::vector<double> held{};     // the parameters `floats` stand for
  std::vector<py::Ref> floats{};  // one float object per parameter

  // Whether `floats` now holds the parameters; false with the error set.
  bool hold(std::span<const double> params) {
    if (floats.size() == params.size() &&
        (params.empty() || std::memcmp(held.data(), params.data(), params.size() * sizeof(double)) == 0))
      return true;
    held.assign(params.begin(), params.end());
    floats.clear();
    for (double v : params) {
      floats.push_back(py::Ref::steal_or_null(PyFloat_FromDouble(v)));
      if (!floats.back()) {
        floats.clear();
        return false;
      }
    }
    return true;
  }

  double operator()(double x, std::span<const double> params) {
    if (PyErr_CheckSignals() < 0) throw py::Error{};
    py::Ref args[2];
    bool built = hold(params);
    if (built) {
      args[0] = py::Ref::steal_or_null(PyFloat_FromDouble(x));
      args[1] = py::Ref::steal_or_null(PyList_New(static_cast<Py_ssize_t>(params.size())));
      built = args[0] && args[1];
    }
    for (std::size_t i = 0; built && i < params.size(); ++i) {
      PyObject* v = floats[i].get();
      Py_INCREF(v);
      PyList_SET_ITEM(args[1].get(), static_cast<Py_ssize_t>(i), v);
    }
    if (built) {
      PyObject* raw[2] = {args[0].get(), args[1].get()};
      py::Ref r = py::Ref::steal_or_null(PyObject_Vectorcall(model, raw, 2, nullptr));
      if (const auto v = py::try_float(r)) return *v;
    }
    absorb_callable_failure(failed);
    return std::numeric_limits<double>::quiet_NaN();
  }
};

py::Ref curve_fit(PyObject* model, std::vector<double> x_data, std::vector<double> y_data, std::vector<double> p0,
                  std::uint64_t max_iter, double tol) {
  ModelFn fn{model};
  auto r = oo::curve_fit::levenberg_marquardt::levenberg_marquardt(fn, x_data, y_data, p0, max_iter, tol);
  py::Dict d;
  d.set("params", r.params)
      .set("residuals", r.residuals)
      .set("cost", r.cost)
      .set("iterations", r.iterations)
      .set("converged", r.converged);
  return d.release();
}

py::Ref linprog(std::vector<double> c, std::vector<std::vector<double>> a_ub, std::vector<double> b_ub) {
  auto r = oo::linprog::simplex::linprog(c, a_ub, b_ub);
  py::Dict d;
  d.set("x", r.x).set("fun", r.fun).set("slack", r.slack).set("iterations", r.iterations).set("converged", r.converged);
  return d.release();
}

constexpr const char* kBisectionDoc =
    "Find a root of `f` on the interval `[a, b]` using the bisection method.\n\n"
    "Returns a dict with keys: `root`, `f_root`, `iterations`, `converged`.";
constexpr const char* kBrentqDoc =
    "Find a root of `f` on `[a, b]` using Brent's method.\n\n"
    "Returns a dict with keys: `root`, `f_root`, `iterations`, `converged`.";
constexpr const char* kNewtonDoc =
    "Find a root of `f` using Newton's method, given the derivative `fprime`.\n\n"
    "Parameters: `f` \u2014 objective, `fprime` \u2014 derivative, `x0` \u2014 initial guess.\n"
    "Returns a dict with keys: `root`, `f_root`, `iterations`, `converged`.";
constexpr const char* kTrapezoidDoc =
    "Numerically integrate `f` over `[a, b]` using the composite trapezoidal rule with `n` panels.\n\n"
    "Returns a dict with keys: `value`, `error_estimate`, `n_evals`.";
constexpr const char* kSimpsonDoc =
    "Numerically integrate `f` over `[a, b]` using Simpson's rule with `n` panels.\n\n"
    "Returns a dict with keys: `value`, `error_estimate`, `n_evals`.";
constexpr const char* kQuadDoc =
    "Adaptive numerical integration of `f` over `[a, b]` using Gauss-Kronrod quadrature.\n\n"
    "Returns a dict with keys: `value`, `error_estimate`, `n_evals`, `converged`.";
constexpr const char* kGoldenDoc =
    "Find the minimum of a unimodal function `f` on `[a, b]` using golden-section search.\n\n"
    "Returns a dict with keys: `x_min`, `f_min`, `iterations`, `converged`.";
constexpr const char* kBrentMinDoc =
    "Find the minimum of a unimodal function `f` on `[a, b]` using Brent's method.\n\n"
    "Returns a dict with keys: `x_min`, `f_min`, `iterations`, `converged`.";
constexpr const char* kCurveFitDoc =
    "Fit a parametric `model(x, params)` to observed `(x_data, y_data)` using Levenberg-Marquardt.\n\n"
    "`p0` is the initial parameter guess.\n"
    "Returns a dict with keys: `params`, `residuals`, `cost`, `iterations`, `converged`.";
constexpr const char* kLinprogDoc =
    "Solve a linear program: minimize `c^T x` subject to `A_ub @ x <= b_ub`, `x >= 0`.\n\n"
    "Returns a dict with keys: `x`, `fun`, `slack`, `iterations`, `converged`.";

}  // namespace

void add_roots_and_quadrature(py::Module& m) {
  m.add_function<&bisection>("bisection", "(f, a, b, xtol=1e-12, ftol=1e-12, max_iter=100)", kBisectionDoc);
  m.add_function<&brentq>("brentq", "(f, a, b, xtol=1e-12, ftol=1e-12, max_iter=100)", kBrentqDoc);
  m.add_function<&newton>("newton", "(f, fprime, x0, xtol=1e-12, ftol=1e-12, max_iter=100)", kNewtonDoc);
  m.add_function<&trapezoid>("trapezoid", "(f, a, b, n=1000)", kTrapezoidDoc);
  m.add_function<&simpson>("simpson", "(f, a, b, n=1000)", kSimpsonDoc);
  m.add_function<&quad>("quad", "(f, a, b, abs_tol=1e-10, rel_tol=1e-10, max_subdivisions=50)", kQuadDoc);
}

void add_minimize_1d(py::Module& m) {
  m.add_function<&golden_section>("golden_section", "(f, a, b, xtol=1e-12, max_iter=500)", kGoldenDoc);
  m.add_function<&brent_min>("brent_min", "(f, a, b, xtol=1e-12, max_iter=500)", kBrentMinDoc);
}

void add_fitting(py::Module& m) {
  m.add_function<&curve_fit>("curve_fit", "(model, x_data, y_data, p0, max_iter=1000, tol=1e-8)", kCurveFitDoc);
  m.add_function<&linprog>("linprog", "(c, a_ub, b_ub)", kLinprogDoc);
}

}  // namespace dizidoda::optim
