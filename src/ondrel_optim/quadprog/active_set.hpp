#pragma once
// Convex quadratic programs: minimise 0.5 xᵀHx + cᵀx subject to A_ub x ≤ b_ub,
// by a primal active-set method on dense data. A feasible start comes from
// cyclic projections onto violated half-spaces; each iteration then solves
// the equality-constrained subproblem of the working set through its KKT
// system, drops the constraint with the most negative multiplier, or steps
// towards the subproblem's minimiser as far as the other constraints allow.
// Convexity is assumed, not tested.
#include <cstdint>
#include <vector>

namespace ondrel_optim::quadprog::active_set {

struct QuadprogResult {
  std::vector<double> x;
  double fun = 0.0;
  std::uint64_t iterations = 0;  // the finishing iteration included
  bool converged = false;        // true in every returned result
};

// 0.5 Σ_i Σ_j (h_ij x_i) x_j + Σ_k c_k x_k, rows outer, in index order.
double objective(const std::vector<std::vector<double>>& h, const std::vector<double>& c,
                 const std::vector<double>& x);

// Raises InvalidParameter for inconsistent shapes and (`constraints`) when
// 1000 projection sweeps find no feasible point; ConvergenceFailure when
// max_iter iterations (0 included) do not finish.
QuadprogResult quadprog(const std::vector<std::vector<double>>& h, const std::vector<double>& c,
                        const std::vector<std::vector<double>>& a_ub, const std::vector<double>& b_ub,
                        std::uint64_t max_iter);

}  // namespace ondrel_optim::quadprog::active_set
