#include "ondrel_optim/linprog/simplex.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::linprog::simplex {

namespace {

constexpr double kEps = 2.220446049250313e-16;
// A first phase that ends with a sum of artificial values above this
// (relative to the largest |b_i|, at least 1) proves the problem infeasible.
constexpr double kInfeasibleTolerance = 1e-9;
// An artificial variable left basic at level zero is pivoted out on any
// ordinary column whose entry in its row is larger than this.
constexpr double kDriveOutPivot = 1e-9;
// With a first phase the tableau carries rounding from the extra pivots, so
// both phases let a column enter only below -kPhaseThreshold times the
// largest cost magnitude (at least 1), and pivot only on entries above
// kPhasePivot: a reduced cost of -1e-16 or an entry of 4e-16 left by rounding
// must neither enter, nor be taken for an unbounded direction, nor be divided by.
constexpr double kPhaseThreshold = 1e-11;
constexpr double kPhasePivot = 1e-11;

// Row-major (m + 1) x width; row m is the objective row, the last column the
// right-hand side. Columns: n decisions, m slacks, then one artificial per row
// with a negative bound.
struct Tableau {
  std::size_t m, n, width;
  std::size_t candidates;  // columns that may enter: decisions and slacks
  std::vector<double> t;
  std::vector<std::size_t> basis;
  std::uint64_t pivots = 0;
  // A pivot sweeps the whole tableau.
  base::CancelCounter cancel{};

  double& at(std::size_t r, std::size_t c) { return t[r * width + c]; }
  double rhs(std::size_t r) const { return t[r * width + width - 1]; }

  void pivot(std::size_t l, std::size_t e) {
    const double pv = at(l, e);
    for (std::size_t j = 0; j < width; ++j) at(l, j) /= pv;
    for (std::size_t i = 0; i <= m; ++i) {
      cancel.add(width);
      if (i == l) continue;
      const double s = at(i, e);
      if (s == 0.0) continue;
      double* row = &t[i * width];
      const double* prow = &t[l * width];
      for (std::size_t j = 0; j < width; ++j) row[j] -= s * prow[j];
    }
    basis[l] = e;
    if (++pivots == kPivotBudget) throw OptimError::convergence_failure(kPivotBudget);
  }

  // Pivots until no column has a reduced cost below -threshold; a row takes
  // part in the ratio test when its entry exceeds min_pivot.
  void optimise(double threshold, double min_pivot) {
    for (;;) {
      base::check_cancel();
      std::size_t e = candidates;
      for (std::size_t j = 0; j < candidates; ++j)
        if (at(m, j) < -threshold) {
          e = j;
          break;
        }
      if (e == candidates) return;
      std::size_t leave = m;
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < m; ++i) {
        const double entry = at(i, e);
        if (entry > min_pivot) {
          const double ratio = rhs(i) / entry;
          if (ratio < best) {
            best = ratio;
            leave = i;
          }
        }
      }
      if (leave == m) throw OptimError::invalid_parameter("c", "problem is unbounded");
      pivot(leave, e);
    }
  }
};

// Phase one: minimise the sum of the artificial variables from the basis of
// slacks (rows with b_i >= 0) and artificials (the negated rows with b_i < 0).
void find_feasible_basis(Tableau& tb, const std::vector<double>& b) {
  const std::size_t m = tb.m;
  for (std::size_t j = 0; j < tb.width; ++j) tb.at(m, j) = 0.0;
  double scale = 1.0;
  for (std::size_t i = 0; i < m; ++i) {
    scale = std::fmax(scale, std::fabs(b[i]));
    if (tb.basis[i] < tb.candidates) continue;
    // The artificial's cost of 1 expressed through the non-basic columns.
    for (std::size_t j = 0; j < tb.width; ++j)
      if (j != tb.basis[i]) tb.at(m, j) -= tb.at(i, j);
  }
  double cost_scale = 1.0;
  for (std::size_t j = 0; j < tb.candidates; ++j) cost_scale = std::fmax(cost_scale, std::fabs(tb.at(m, j)));
  tb.optimise(kPhaseThreshold * cost_scale, kPhasePivot);
  if (-tb.rhs(m) > kInfeasibleTolerance * scale) throw OptimError::invalid_parameter("b_ub", "problem is infeasible");
  // Artificials still basic sit at level zero; move them out where an
  // ordinary column allows, so that the second phase starts from real columns.
  for (std::size_t i = 0; i < m; ++i) {
    if (tb.basis[i] < tb.candidates) continue;
    bool moved = false;
    for (std::size_t j = 0; j < tb.candidates && !moved; ++j)
      if (std::fabs(tb.at(i, j)) > kDriveOutPivot) {
        tb.pivot(i, j);
        moved = true;
      }
    // Otherwise the row repeats others up to rounding; clearing it keeps its
    // tiny entries from ever being chosen as pivots.
    if (!moved)
      for (std::size_t j = 0; j < tb.width; ++j)
        if (j != tb.basis[i]) tb.at(i, j) = 0.0;
  }
}

// The objective row of c over the current basis.
void price_out(Tableau& tb, const std::vector<double>& c) {
  const std::size_t m = tb.m;
  for (std::size_t j = 0; j < tb.width; ++j) tb.at(m, j) = j < tb.n ? c[j] : 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double s = tb.at(m, tb.basis[i]);
    if (s == 0.0) continue;
    for (std::size_t j = 0; j < tb.width; ++j) tb.at(m, j) -= s * tb.at(i, j);
  }
}

bool all_finite(const std::vector<double>& v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

}  // namespace

LinprogResult linprog(const std::vector<double>& c, const std::vector<std::vector<double>>& a_ub,
                      const std::vector<double>& b_ub) {
  const std::size_t n = c.size(), m = a_ub.size();
  if (m > 0 && b_ub.size() != m) throw OptimError::invalid_parameter("b_ub", "length must match number of rows in a_ub");
  for (const auto& row : a_ub)
    if (row.size() != n) throw OptimError::invalid_parameter("a_ub", "all rows must have length equal to c");
  // A NaN or an infinity fails every comparison the pivoting rules make, so
  // the tableau would end looking optimal.
  if (!all_finite(c)) throw OptimError::invalid_parameter("c", "must hold finite values only");
  for (const auto& row : a_ub)
    if (!all_finite(row)) throw OptimError::invalid_parameter("a_ub", "must hold finite values only");
  if (!all_finite(b_ub)) throw OptimError::invalid_parameter("b_ub", "must hold finite values only");
  if (m == 0) {
    for (double cj : c)
      if (!(cj >= 0.0)) throw OptimError::invalid_parameter("c", "problem is unbounded (no constraints and negative cost)");
    return {std::vector<double>(n, 0.0), {}, 0.0, 0, true};
  }

  std::size_t artificials = 0;
  for (double bi : b_ub)
    if (bi < 0.0) ++artificials;
  // m + 1 rows of n + m + artificials + 1 columns, each term below 2^62.
  base::require_memory(base::bytes_for(base::bytes_for(m + 1, n + m + artificials + 1), sizeof(double)),
                       "a simplex tableau of " + std::to_string(m + 1) + " x " +
                           std::to_string(n + m + artificials + 1) + " entries");
  Tableau tb{m, n, n + m + artificials + 1, n + m, {}, std::vector<std::size_t>(m), 0};
  tb.t.assign((m + 1) * tb.width, 0.0);
  for (std::size_t i = 0, next = n + m; i < m; ++i) {
    // A row with a negative bound is stored negated, with an artificial
    // variable as its basic column.
    const double sign = b_ub[i] < 0.0 ? -1.0 : 1.0;
    for (std::size_t j = 0; j < n; ++j) tb.at(i, j) = sign * a_ub[i][j];
    tb.at(i, n + i) = sign;
    tb.at(i, tb.width - 1) = sign * b_ub[i];
    if (sign < 0.0) {
      tb.at(i, next) = 1.0;
      tb.basis[i] = next++;
    } else {
      tb.basis[i] = n + i;
    }
  }
  if (artificials > 0) {
    find_feasible_basis(tb, b_ub);
    price_out(tb, c);
    double cost_scale = 1.0;
    for (double cj : c) cost_scale = std::fmax(cost_scale, std::fabs(cj));
    tb.optimise(kPhaseThreshold * cost_scale, kPhasePivot);
  } else {
    for (std::size_t j = 0; j < n; ++j) tb.at(m, j) = c[j];
    tb.optimise(kEps, kEps);
  }

  LinprogResult res{std::vector<double>(n, 0.0), std::vector<double>(m), 0.0, tb.pivots, true};
  for (std::size_t i = 0; i < m; ++i)
    if (tb.basis[i] < n) res.x[tb.basis[i]] = tb.rhs(i);
  res.fun = -tb.rhs(m);
  for (std::size_t i = 0; i < m; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc += a_ub[i][j] * res.x[j];
    res.slack[i] = b_ub[i] - acc;
  }
  return res;
}

}  // namespace ondrel_optim::linprog::simplex
