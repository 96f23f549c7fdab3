// The solvers of the `optim` submodule: initial-value ODEs (solve_ivp, euler,
// rk45, bdf2), quadratic programming (quadprog) and the sparse iterative
// solvers (conjugate_gradient, bicgstab, preconditioned_cg). Every Python callable goes through a bridge that turns a failed
// call into a fixed value and marks the run, so that a run with a failed
// evaluation never reports success.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/unicode.hpp"
#include "dizidoda/optim.hpp"
#include "ondrel_optim/ode/bdf.hpp"
#include "ondrel_optim/ode/euler.hpp"
#include "ondrel_optim/ode/rk45.hpp"
#include "ondrel_optim/quadprog/active_set.hpp"
#include "ondrel_optim/sparse_solve.hpp"

namespace dizidoda::optim {

// A sequence of non-negative integers (matrix indices).
struct Indices {
  std::vector<std::size_t> values;
};

}  // namespace dizidoda::optim

namespace dizidoda::py {

namespace {

// Native integer formats of 4 and 8 bytes, signed or not.
bool native_integer(const char* f, Py_ssize_t itemsize) {
  if (f == nullptr || (itemsize != 4 && itemsize != 8)) return false;
  std::string_view s(f);
  if (!s.empty() && (s[0] == '@' || s[0] == '=' || s[0] == '<')) s.remove_prefix(1);
  return s.size() == 1 && std::string_view("iIlLqQ").find(s[0]) != std::string_view::npos;
}

template <class I>
bool read_indices(const Py_buffer& view, std::vector<std::size_t>& out) {
  const char* p = static_cast<const char*>(view.buf);
  for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
    I v;
    std::memcpy(&v, p + i * view.strides[0], sizeof v);
    if constexpr (std::is_signed_v<I>)
      if (v < 0) return false;
    out.push_back(static_cast<std::size_t>(v));
  }
  return true;
}

// A one-dimensional buffer of native integers (numpy int32/int64 arrays,
// array('l')) read in one pass; nothing when the object is not one or holds a
// negative value, which the item-by-item conversion then refuses.
std::optional<std::vector<std::size_t>> native_indices(PyObject* o) {
  if (!PyObject_CheckBuffer(o)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<std::size_t>> out;
  if (view.ndim == 1 && native_integer(view.format, view.itemsize)) {
    std::vector<std::size_t> values;
    values.reserve(static_cast<std::size_t>(view.shape[0]));
    const char kind = view.format[std::strlen(view.format) - 1];
    const bool is_signed = kind == 'i' || kind == 'l' || kind == 'q';
    bool ok;
    if (view.itemsize == 4) ok = is_signed ? read_indices<std::int32_t>(view, values) : read_indices<std::uint32_t>(view, values);
    else ok = is_signed ? read_indices<std::int64_t>(view, values) : read_indices<std::uint64_t>(view, values);
    if (ok) out = std::move(values);
  }
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

template <>
struct From<optim::Indices> {
  static optim::Indices convert(PyObject* o) {
    if (auto values = native_indices(o)) return {std::move(*values)};
    std::vector<std::size_t> out;
    out.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) { out.push_back(From<std::uint64_t>::convert(item)); });
    return {std::move(out)};
  }
};

}  // namespace dizidoda::py

namespace dizidoda::optim {

namespace {

namespace oo = ondrel_optim;
namespace ode = ondrel_optim::ode;

template <class Run>
auto mapped(Run&& run) {
  try {
    return run();
  } catch (const oo::OptimError& e) {
    opt_err(e);
  }
}

[[noreturn]] void wrong_length(std::size_t expected, std::size_t got) {
  py::value_error("expected a sequence of length " + std::to_string(expected) + " (got " + std::to_string(got) +
                  ")");
}

// f(t, y) with y as a new list of floats at every call. The result may be any
// sequence but a str; its first n items are the derivative, and a shorter one
// is refused with ValueError. A call that raises or gives something that does
// not convert yields n NaN values.
struct OdeRhs {
  PyObject* f;
  bool failed = false;
  std::vector<double> values;  // the converted result, kept between calls

  void operator()(double t, std::span<const double> y, std::span<double> out) {
    const std::size_t n = y.size();
    if (convert(call(t, y))) {
      if (values.size() < n) wrong_length(n, values.size());
      std::copy_n(values.begin(), n, out.begin());
      return;
    }
    absorb_callable_failure(failed);
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
  }

 private:
  py::Ref call(double t, std::span<const double> y) {
    py::Ref time = py::Ref::steal_or_null(PyFloat_FromDouble(t));
    py::Ref state = py::Ref::steal_or_null(PyList_New(static_cast<Py_ssize_t>(y.size())));
    if (!time || !state) return {};
    for (std::size_t i = 0; i < y.size(); ++i) {
      PyObject* v = PyFloat_FromDouble(y[i]);
      if (!v) return {};
      PyList_SET_ITEM(state.get(), static_cast<Py_ssize_t>(i), v);
    }
    PyObject* args[2] = {time.get(), state.get()};
    return py::Ref::steal_or_null(PyObject_Vectorcall(f, args, 2, nullptr));
  }

  static bool item(PyObject* o, std::vector<double>& out) {
    const double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  }

  // Whether r (null after a failed call) converted into `values`.
  bool convert(const py::Ref& r) {
    values.clear();
    if (!r) return false;
    PyObject* o = r.get();
    if (PyList_Check(o) || PyTuple_Check(o)) {
      // The size is re-read at every item: a conversion may run Python code
      // that shrinks a list.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
        py::Ref v = py::Ref::borrow(PySequence_Fast_GET_ITEM(o, i));
        if (!item(v.get(), values)) return false;
      }
      return true;
    }
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return false;
    const Py_ssize_t len = PySequence_Size(o);
    if (len < 0) return false;
    for (Py_ssize_t i = 0; i < len; ++i) {
      py::Ref v = py::Ref::steal_or_null(PySequence_GetItem(o, i));
      if (!v || !item(v.get(), values)) return false;
    }
    return true;
  }
};

py::Ref ode_to_dict(const ode::OdeResult& r, bool failed) {
  py::Ref states = py::list_of(r.size(), [&](std::size_t i) {
    const auto y = r.state(i);
    return py::list_of(y.size(), [&](std::size_t j) { return py::to_py(y[j]); });
  });
  py::Dict d;
  d.set("t", r.t).set("y", std::move(states)).set("n_evals", r.n_evals).set("n_steps", r.n_steps);
  d.set("success", r.success && !failed);
  return d.release();
}

enum class OdeMethod { Euler, Rk45, Bdf2 };

py::Ref solve(OdeMethod method, PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol,
              std::uint64_t max_steps) {
  OdeRhs rhs{f};
  ode::OdeOptions options;
  options.atol = atol;
  options.rtol = rtol;
  options.max_steps = max_steps;
  const ode::OdeResult r = mapped([&] {
    switch (method) {
      case OdeMethod::Euler:
        return ode::euler::euler(rhs, t_span.xy, y0.values, options);
      case OdeMethod::Rk45:
        return ode::rk45::rk45(rhs, t_span.xy, y0.values, options);
      case OdeMethod::Bdf2:
        break;
    }
    return ode::bdf::bdf2(rhs, t_span.xy, y0.values, options);
  });
  return ode_to_dict(r, rhs.failed);
}

py::Ref solve_ivp(PyObject* f, QueryPair t_span, Floats y0, std::string method, double atol, double rtol,
                  std::uint64_t max_steps) {
  std::string name;
  base::unicode::CaseMapper().append_lower(name, method);
  OdeMethod m;
  if (name == "euler") m = OdeMethod::Euler;
  else if (name == "rk45") m = OdeMethod::Rk45;
  else if (name == "bdf2" || name == "bdf") m = OdeMethod::Bdf2;
  else py::value_error("method must be 'euler', 'rk45', or 'bdf2'");
  return solve(m, f, t_span, std::move(y0), atol, rtol, max_steps);
}

py::Ref euler(PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol, std::uint64_t max_steps) {
  return solve(OdeMethod::Euler, f, t_span, std::move(y0), atol, rtol, max_steps);
}
py::Ref rk45(PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol, std::uint64_t max_steps) {
  return solve(OdeMethod::Rk45, f, t_span, std::move(y0), atol, rtol, max_steps);
}
py::Ref bdf2(PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol, std::uint64_t max_steps) {
  return solve(OdeMethod::Bdf2, f, t_span, std::move(y0), atol, rtol, max_steps);
}

using Rows = std::vector<std::vector<double>>;

py::Ref quadprog(Rows h, std::vector<double> c, Rows a_ub, std::vector<double> b_ub, std::uint64_t max_iter) {
  const auto r = mapped([&] { return oo::quadprog::active_set::quadprog(h, c, a_ub, b_ub, max_iter); });
  py::Dict d;
  d.set("x", r.x).set("fun", r.fun).set("iterations", r.iterations).set("converged", r.converged);
  return d.release();
}

constexpr const char* kQuadprogDoc =
    "Solve a convex quadratic program: minimize `0.5 x^T H x + c^T x`\n"
    "subject to `A_ub @ x <= b_ub`.\n\n"
    "Returns a dict with keys: `x`, `fun`, `iterations`, `converged`.";

namespace ss = ondrel_optim::sparse_solve;
using Csr = voveve_zida::linalg::sparse::CsrMatrix<double>;
using Start = std::optional<std::span<const double>>;

enum class Krylov { ConjugateGradient, PreconditionedCg, Bicgstab };

// The matrix is n × n from the triplets; their errors are the tensor core's,
// raised with its own text.
template <Krylov Method>
py::Ref sparse_solve(std::uint64_t n, Indices a_rows, Indices a_cols, Floats a_vals, Floats b,
                     std::optional<Floats> x0, std::uint64_t max_iter, double tol) {
  const Csr a = Csr::from_triplets(n, n, std::move(a_rows.values), std::move(a_cols.values), std::move(a_vals.values));
  const Start start = x0 ? Start(x0->values) : std::nullopt;
  const auto r = mapped([&] {
    if constexpr (Method == Krylov::ConjugateGradient)
      return ss::conjugate_gradient<double>(a, b.values, start, tol, max_iter);
    else if constexpr (Method == Krylov::PreconditionedCg)
      return ss::preconditioned_cg<double>(a, b.values, ss::JacobiPreconditioner<double>(a), start, tol, max_iter);
    else
      return ss::bicgstab<double>(a, b.values, start, tol, max_iter);
  });
  py::Dict d;
  d.set("x", r.x).set("iterations", r.iterations).set("residual_norm", r.residual_norm).set("converged", r.converged);
  return d.release();
}

constexpr const char* kSparseSignature = "(n, a_rows, a_cols, a_vals, b, x0=None, max_iter=1000, tol=1e-10)";
constexpr const char* kSparseReturns =
    "`a_rows`, `a_cols`, `a_vals` describe the sparse matrix in COO (triplet)\n"
    "format.  Returns a dict with keys: `x`, `iterations`, `residual_norm`,\n"
    "`converged`.";
const std::string kConjugateGradientDoc =
    std::string("Solve a sparse symmetric positive-definite system `Ax = b` using\nthe Conjugate Gradient method.\n\n") +
    kSparseReturns;
const std::string kBicgstabDoc =
    std::string("Solve a general (non-symmetric) sparse system `Ax = b` using BiCGSTAB.\n\n") + kSparseReturns;
const std::string kPreconditionedCgDoc = std::string(
                                             "Solve `Ax = b` using the Preconditioned Conjugate Gradient method\n"
                                             "with Jacobi (diagonal) preconditioning.\n\n") +
                                         kSparseReturns;

constexpr const char* kOdeReturns = "Returns a dict with keys: `t`, `y`, `n_evals`, `n_steps`, `success`.";
const std::string kSolveIvpDoc = std::string(
                                     "Solve an initial-value ODE problem: y'(t) = f(t, y), y(t0) = y0.\n\n"
                                     "`method` can be `\"euler\"`, `\"rk45\"`, or `\"bdf2\"`.\n") +
                                 kOdeReturns;
const std::string kEulerDoc = std::string("Solve an ODE using the forward Euler method.\n\n") + kOdeReturns;
const std::string kRk45Doc =
    std::string("Solve an ODE using the Dormand-Prince RK4(5) adaptive method.\n\n") + kOdeReturns;
const std::string kBdf2Doc =
    std::string("Solve an ODE using the BDF-2 implicit method (suited for stiff systems).\n\n") + kOdeReturns;
constexpr const char* kOdeSignature = "(f, t_span, y0, atol=1e-6, rtol=1e-3, max_steps=10000)";

}  // namespace

void add_ode(py::Module& m) {
  m.add_function<&solve_ivp>("solve_ivp", "(f, t_span, y0, method=\"rk45\", atol=1e-6, rtol=1e-3, max_steps=10000)",
                             kSolveIvpDoc);
  m.add_function<&euler>("euler", kOdeSignature, kEulerDoc);
  m.add_function<&rk45>("rk45", kOdeSignature, kRk45Doc);
  m.add_function<&bdf2>("bdf2", kOdeSignature, kBdf2Doc);
}

void add_solvers(py::Module& m) {
  m.add_function<&quadprog>("quadprog", "(h, c, a_ub, b_ub, max_iter=200)", kQuadprogDoc);
  m.add_function<&sparse_solve<Krylov::ConjugateGradient>>("conjugate_gradient", kSparseSignature,
                                                           kConjugateGradientDoc);
  m.add_function<&sparse_solve<Krylov::Bicgstab>>("bicgstab", kSparseSignature, kBicgstabDoc);
  m.add_function<&sparse_solve<Krylov::PreconditionedCg>>("preconditioned_cg", kSparseSignature,
                                                          kPreconditionedCgDoc);
}

}  // namespace dizidoda::optim
