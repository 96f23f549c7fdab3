#pragma once
// Convex quadratic programs: minimise 0.5 xᵀHx + cᵀx subject to A_ub x ≤ b_ub,
// by a primal active-set method on dense data. A feasible start comes from
// cyclic projections onto violated half-spaces; each iteration then solves
// the equality-constrained subproblem of the working set through its KKT
// system, drops the constraint with the most negative multiplier, or steps
// towards the subproblem's minimiser as far as the other constraints allow.
// H must be positive semi-definite on the subspace the working set leaves
// free: a step of negative curvature, or a final or singular subproblem whose
// reduced H is not, ends the run as not convex. Where the KKT system is
// singular, a descent direction of zero curvature is followed to the next
// constraint, and none there means the problem is unbounded; without one, the
// step goes to the nearest of the subproblem's minimisers, with least-squares
// multipliers. Either failure ends the run with `converged` false and a
// message saying which. A finish is checked against the caller's own KKT
// conditions (feasibility, stationarity, complementarity, signs of the
// multipliers), each relative to its own scale; a point that fails them ends
// with `converged` false too.
#include <cstdint>
#include <string>
#include <vector>

namespace ondrel_optim::quadprog::active_set {

struct QuadprogResult {
  std::vector<double> x;
  double fun = 0.0;
  std::uint64_t iterations = 0;  // the finishing iteration included
  bool converged = false;        // false when the problem is not convex or is unbounded
  std::string message;           // what ended the run
};

inline constexpr const char* kConvergedMessage = "optimal solution found";
inline constexpr const char* kNotConvexMessage =
    "the problem is not convex: H is not positive semi-definite on the working subspace";
inline constexpr const char* kUncheckedMessage =
    "the solution does not satisfy the optimality conditions to working accuracy";
inline constexpr const char* kUnboundedMessage = "the problem is unbounded: the objective decreases without limit along a feasible direction";

// 0.5 Σ_i Σ_j (h_ij x_i) x_j + Σ_k c_k x_k, rows outer, in index order.
double objective(const std::vector<std::vector<double>>& h, const std::vector<double>& c,
                 const std::vector<double>& x);

// Raises InvalidParameter for inconsistent shapes, for a value that is not
// finite in H, c, the constraints or their bounds, and (`constraints`) when
// 1000 projection sweeps find no feasible point; ConvergenceFailure when
// max_iter iterations (0 included) do not finish; NonFinite when the solution
// lies beyond the range of f64. The answer does not depend on the units of
// x, of the objective or of each constraint.
QuadprogResult quadprog(const std::vector<std::vector<double>>& h, const std::vector<double>& c,
                        const std::vector<std::vector<double>>& a_ub, const std::vector<double>& b_ub,
                        std::uint64_t max_iter);

}  // namespace ondrel_optim::quadprog::active_set
