#pragma once
// Linear programs: minimise c·x subject to A_ub·x <= b_ub and x >= 0, by the
// tableau simplex method with one slack per row, the lowest-index entering
// rule and Harris' two-pass ratio test (the minimum ratio; among rows that
// block within a feasibility tolerance, the largest entry). Rows with a
// negative bound first go through a phase that finds a feasible basis with
// the same rules. A returned x satisfies the caller's rows and bounds, each
// to its own scale; an answer that does not is solved again from the data
// refactorised at the basis reached. A returned result is always optimal.
#include <cstdint>
#include <vector>

namespace ondrel_optim::linprog::simplex {

struct LinprogResult {
  std::vector<double> x;
  std::vector<double> slack;  // b_i - a_i·x, recomputed from the inputs
  double fun = 0.0;
  std::uint64_t iterations = 0;  // pivots, both phases together
  bool converged = false;        // true in every returned result
};

// At most this many pivots; reaching it raises ConvergenceFailure.
inline constexpr std::uint64_t kPivotBudget = 10000;

// Raises InvalidParameter for inconsistent shapes, for a value that is not
// finite in the cost, the constraints or their bounds, for a negative cost
// without constraints, for an unbounded problem and (`b_ub`) for an
// infeasible one; ConvergenceFailure when the pivot budget runs out or no
// refactorisation gives a point that satisfies the program;
// NonFinite when the optimum lies beyond the range of f64. The pivots run on
// the program rescaled by powers of two, so the answer does not depend on the
// units of the rows, the costs or the variables.
LinprogResult linprog(const std::vector<double>& c, const std::vector<std::vector<double>>& a_ub,
                      const std::vector<double>& b_ub);

}  // namespace ondrel_optim::linprog::simplex
