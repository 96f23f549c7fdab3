#pragma once
// Initial-value problems y'(t) = f(t, y), y(t0) = y0, for a state of n f64
// values: the types the three solvers share (euler.hpp, rk45.hpp, bdf.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ondrel_optim/function_ref.hpp"

namespace ondrel_optim::ode {

// The right-hand side: writes f(t, y) into `out`, which has y's length. A
// right-hand side that cannot give that many values throws; the solvers never
// inspect the values, so non-finite entries flow into the arithmetic.
using RhsFn = FunctionRef<void(double t, std::span<const double> y, std::span<double> out)>;
// A terminal event g(t, y): the run stops once g reaches zero or changes sign.
using EventFn = FunctionRef<double(double t, std::span<const double> y)>;

struct OdeOptions {
  std::optional<double> step;  // Euler and BDF2: the fixed step; RK45: the first step
  double atol = 1e-6;          // RK45 only
  double rtol = 1e-3;          // RK45 only
  std::uint64_t max_steps = 10000;  // RK45 and BDF2
  std::optional<EventFn> event;
};

struct OdeResult {
  std::vector<double> t;  // recorded times, t[0] = t0
  // The recorded states, one row of `n` values per entry of t, row-major.
  std::vector<double> y;
  std::size_t n = 0;
  std::uint64_t n_evals = 0;
  std::uint64_t n_steps = 0;
  bool success = true;  // a failed run is an error, never a result

  std::span<const double> state(std::size_t i) const { return {y.data() + i * n, n}; }
  std::size_t size() const noexcept { return t.size(); }
};

}  // namespace ondrel_optim::ode
