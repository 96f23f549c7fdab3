#pragma once
// What every binding file of the `optim` submodule shares: the mapping of the
// library's error, and the bridges through which the algorithms call Python
// callables.
//
// A callable that raises an Exception, or returns something that does not
// convert, does not stop the computation: the bridge reports a fixed value
// (NaN, a zero gradient) and notes the failure in the run's flag, so that the
// run never reports success. Any other exception (KeyboardInterrupt,
// SystemExit, an internal fault) ends the computation at once: the bridge
// throws py::Error with the exception still pending, and it reaches the caller
// unchanged.
#include <utility>
#include <vector>

#include "dizidoda/tensor.hpp"
#include "ondrel_optim/error.hpp"

namespace dizidoda::optim {

using voveve_zida::Tensor;

// A sequence of numbers, as f64 values.
struct Floats {
  std::vector<double> values;
};

// A sequence of exactly two numbers (a query point, a time span).
struct QueryPair {
  std::pair<double, double> xy;
};

// Call after a callable failed, with or without a pending exception: discards
// a pending Exception and sets `failed`; throws py::Error for any other
// exception, which stays pending.
void absorb_callable_failure(bool& failed);

// f(x) as a float; NaN when the call fails. `f` receives a new f64 Tensor
// holding a copy of x.
double call_scalar_fn(PyObject* f, const Tensor<double>& x, bool& failed);

// f(x) as an f64 tensor (other dtypes converted, the shape kept); zeros of x's
// shape when the call fails or its result is not a Tensor.
Tensor<double> call_grad_fn(PyObject* f, const Tensor<double>& x, bool& failed);

// f(x) for a float x, as a float; NaN when the call fails.
double call_float_fn(PyObject* f, double x, bool& failed);

// Adds bisection, brentq, newton, trapezoid, simpson and quad, in this order.
void add_roots_and_quadrature(py::Module& m);

// Adds golden_section and brent_min, in this order.
void add_minimize_1d(py::Module& m);

// Adds solve_ivp, euler, rk45 and bdf2, in this order.
void add_ode(py::Module& m);

// Adds curve_fit and linprog, in this order.
void add_fitting(py::Module& m);

// Adds quadprog, heat_equation_1d, wave_equation_1d, laplace_2d,
// conjugate_gradient, bicgstab and preconditioned_cg, in this order.
void add_solvers(py::Module& m);

// Adds interp1d, interp2d and the classes CubicSpline and BSpline, in this order.
void add_interpolation(py::Module& m);

}  // namespace dizidoda::optim

namespace dizidoda::py {

template <>
struct From<optim::Floats> {
  static optim::Floats convert(PyObject* o);
};

// ValueError "expected a sequence of length 2 (got {})" for another length.
template <>
struct From<optim::QueryPair> {
  static optim::QueryPair convert(PyObject* o);
};

}  // namespace dizidoda::py
