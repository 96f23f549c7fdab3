#include "ondrel_optim/linprog/simplex.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::linprog::simplex {

namespace {

// Every threshold below applies to the equilibrated tableau (see `Scaling`),
// where the constraint entries, the costs and the bounds each peak near 1, so
// each is relative to the scale of the data it is compared with.
constexpr double kEps = 2.220446049250313e-16;
// A first phase that ends with a sum of artificial values above this
// (relative to the largest |b_i|, at least 1) proves the problem infeasible.
constexpr double kInfeasibleTolerance = 1e-9;
// An artificial variable left basic at level zero is pivoted out on any
// ordinary column whose entry in its row is larger than this.
constexpr double kDriveOutPivot = 1e-9;
// An entry of the scaled tableau at or below kPivotMin is rounding left by
// earlier pivots (an entry of 4e-16 where exact arithmetic gives 0): it is
// never divided by, nor taken for a direction that leaves the problem
// unbounded. With a first phase the tableau carries rounding from the extra
// pivots, so both phases also let a column enter only below -kPhaseThreshold
// times the largest cost magnitude (at least 1), where a reduced cost of
// -1e-16 must not enter; without one, any reduced cost below -eps enters.
constexpr double kPivotMin = 1e-11;
constexpr double kPhaseThreshold = 1e-11;

// The binary exponent of a finite nonzero v: |v| / 2^exponent(v) is in [1, 2).
// Read from the bits, as every entry of the program is read.
int exponent(double v) {
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff);
  return biased != 0 ? biased - 1023 : std::ilogb(v);  // subnormals through ilogb
}

// v 2^k, exactly as std::ldexp gives it (a product with a power of two is
// rounded once, like ldexp), without a library call per entry of the tableau.
double times_pow2(double v, int k) {
  if (k < -1022 || k > 1023) return std::ldexp(v, k);
  return v * std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// Powers of two that bring the program to units where the constraint
// entries, the costs and the bounds each peak near 1:
//   a''_ij = a_ij 2^(row_i + col_j),  b''_i = b_i 2^(row_i - rhs),
//   c''_j = c_j 2^(col_j + cost),     x_j = u_j 2^(col_j + rhs),
// and the objective of u is the objective of x times 2^(cost - rhs). Scaling
// by powers of two is exact, and every pivot of the scaled tableau computes
// the scaled value of the unscaled one, so only the threshold tests see the
// difference: they are no longer fixed in the units of the data.
struct Scaling {
  std::vector<int> row, col;
  int rhs = 0, cost = 0;
};

// The exponents of the constraint matrix bordered by the bounds (column n)
// and the costs (row m), read once for the scaling passes. The border takes
// part in the first passes: a row and the columns it alone holds could
// otherwise take their scale in any split between them, and a split that
// leaves the row's bound far below the others would hide its infeasibility.
struct Exponents {
  static constexpr std::int16_t kZero = std::numeric_limits<std::int16_t>::min();
  std::size_t rows, cols;  // m + 1 and n + 1
  std::vector<std::int16_t> e;

  Exponents(const std::vector<double>& c, const std::vector<std::vector<double>>& a, const std::vector<double>& b)
      : rows(a.size() + 1), cols(c.size() + 1) {
    base::require_memory(base::bytes_for(base::bytes_for(rows, cols), sizeof(std::int16_t)),
                         "the scaling exponents of a " + std::to_string(rows) + " x " + std::to_string(cols) +
                             " linear program");
    e.assign(rows * cols, kZero);
    auto put = [&](std::size_t i, std::size_t j, double v) {
      // A finite nonzero double's exponent lies in [-1074, 1023].
      if (v != 0.0) e[i * cols + j] = static_cast<std::int16_t>(exponent(v));
    };
    base::CancelCounter cancel;
    for (std::size_t i = 0; i + 1 < rows; ++i) {
      cancel.add(cols);
      for (std::size_t j = 0; j + 1 < cols; ++j) put(i, j, a[i][j]);
      put(i, cols - 1, b[i]);
    }
    for (std::size_t j = 0; j + 1 < cols; ++j) put(rows - 1, j, c[j]);
  }
};

// One pass over the rows (or the columns): each line's scale is chosen from
// the exponents of its nonzero entries under the other direction's current
// scales, either to centre their range (geometric) or to bring the largest
// to [1, 2). Lines without a nonzero entry keep their scale; without the
// border, the last row and column neither take part nor move. Returns the
// largest move.
int scale_pass(const Exponents& x, std::vector<int>& row, std::vector<int>& col, bool rows, bool geometric,
               bool border) {
  constexpr int kHigh = std::numeric_limits<int>::max() / 2, kLow = -kHigh;
  const std::size_t nr = border ? x.rows : x.rows - 1, nc = border ? x.cols : x.cols - 1;
  std::vector<int>& own = rows ? row : col;
  const std::vector<int>& other = rows ? col : row;
  std::vector<int> lo(own.size(), kHigh), hi(own.size(), kLow);
  // Branch-free over the entries: a zero entry contributes nothing to either end.
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < nr; ++i) {
    cancel.add(nc);
    const std::int16_t* line = &x.e[i * x.cols];
    if (rows) {
      int l = kHigh, h = kLow;
      for (std::size_t j = 0; j < nc; ++j) {
        const bool zero = line[j] == Exponents::kZero;
        const int e = line[j] + other[j];
        l = std::min(l, zero ? kHigh : e), h = std::max(h, zero ? kLow : e);
      }
      lo[i] = l, hi[i] = h;
    } else {
      for (std::size_t j = 0; j < nc; ++j) {
        const bool zero = line[j] == Exponents::kZero;
        const int e = line[j] + other[i];
        lo[j] = std::min(lo[j], zero ? kHigh : e), hi[j] = std::max(hi[j], zero ? kLow : e);
      }
    }
  }
  int moved = 0;
  for (std::size_t k = 0; k < (rows ? nr : nc); ++k) {
    if (hi[k] < lo[k]) continue;
    // Exponents and scales stay within some tens of thousands: no overflow.
    const int v = geometric ? -((lo[k] + hi[k]) >> 1) : -hi[k];
    moved = std::max(moved, std::abs(v - own[k]));
    own[k] = v;
  }
  return moved;
}

Scaling equilibrate(const std::vector<double>& c, const std::vector<std::vector<double>>& a,
                    const std::vector<double>& b) {
  const std::size_t m = a.size(), n = c.size();
  // Rows and columns of the bordered matrix alternately centred on their
  // entries' geometric range first, until no scale moves by more than one
  // (the rounded centres may swap between neighbours for ever): equilibrating
  // only by the largest entries leaves a column given in other units (x_j in
  // micrometres beside the rest in metres) holding entries far below the
  // thresholds in the rows it dominates. Then the rows and columns of the
  // constraints alone are brought to a largest entry in [1, 2).
  const Exponents x(c, a, b);
  std::vector<int> row(m + 1, 0), col(n + 1, 0);
  constexpr int kGeometricPasses = 20;
  for (int pass = 0; pass < kGeometricPasses; ++pass) {
    base::check_cancel();
    const int rows_moved = scale_pass(x, row, col, true, true, true);
    if (std::max(rows_moved, scale_pass(x, row, col, false, true, true)) <= 1) break;
  }
  scale_pass(x, row, col, true, false, false);
  scale_pass(x, row, col, false, false, false);
  row.pop_back(), col.pop_back();
  Scaling s{std::move(row), std::move(col), 0, 0};

  constexpr int kNone = std::numeric_limits<int>::min();
  std::vector<bool> zero_row(m, true), zero_col(n, true);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (a[i][j] != 0.0) zero_row[i] = zero_col[j] = false;
  int top = kNone;
  for (std::size_t i = 0; i < m; ++i)
    if (!zero_row[i] && b[i] != 0.0) top = std::max(top, exponent(b[i]) + s.row[i]);
  if (top != kNone) s.rhs = top;
  top = kNone;
  for (std::size_t j = 0; j < n; ++j)
    if (!zero_col[j] && c[j] != 0.0) top = std::max(top, exponent(c[j]) + s.col[j]);
  if (top != kNone) s.cost = -top;
  // A row without coefficients only states 0 <= b_i, and a column without
  // coefficients only adds its cost: each is brought to magnitude 1 by
  // itself, so that neither its sign nor a tiny value is lost beside the rest.
  for (std::size_t i = 0; i < m; ++i)
    if (zero_row[i] && b[i] != 0.0) s.row[i] = s.rhs - exponent(b[i]);
  for (std::size_t j = 0; j < n; ++j)
    if (zero_col[j] && c[j] != 0.0) s.col[j] = -s.cost - exponent(c[j]);
  return s;
}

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
void find_feasible_basis(Tableau& tb) {
  const std::size_t m = tb.m;
  for (std::size_t j = 0; j < tb.width; ++j) tb.at(m, j) = 0.0;
  double scale = 1.0;
  for (std::size_t i = 0; i < m; ++i) {
    scale = std::fmax(scale, std::fabs(tb.rhs(i)));
    if (tb.basis[i] < tb.candidates) continue;
    // The artificial's cost of 1 expressed through the non-basic columns.
    for (std::size_t j = 0; j < tb.width; ++j)
      if (j != tb.basis[i]) tb.at(m, j) -= tb.at(i, j);
  }
  double cost_scale = 1.0;
  for (std::size_t j = 0; j < tb.candidates; ++j) cost_scale = std::fmax(cost_scale, std::fabs(tb.at(m, j)));
  tb.optimise(kPhaseThreshold * cost_scale, kPivotMin);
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

// The objective row of the scaled costs over the current basis.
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
  const Scaling sc = equilibrate(c, a_ub, b_ub);
  std::vector<double> cost(n);
  for (std::size_t j = 0; j < n; ++j) cost[j] = times_pow2(c[j], sc.col[j] + sc.cost);
  Tableau tb{m, n, n + m + artificials + 1, n + m, {}, std::vector<std::size_t>(m), 0};
  tb.t.assign((m + 1) * tb.width, 0.0);
  for (std::size_t i = 0, next = n + m; i < m; ++i) {
    // A row with a negative bound is stored negated, with an artificial
    // variable as its basic column.
    const double sign = b_ub[i] < 0.0 ? -1.0 : 1.0;
    for (std::size_t j = 0; j < n; ++j) tb.at(i, j) = times_pow2(sign * a_ub[i][j], sc.row[i] + sc.col[j]);
    tb.at(i, n + i) = sign;
    tb.at(i, tb.width - 1) = times_pow2(sign * b_ub[i], sc.row[i] - sc.rhs);
    if (sign < 0.0) {
      tb.at(i, next) = 1.0;
      tb.basis[i] = next++;
    } else {
      tb.basis[i] = n + i;
    }
  }
  if (artificials > 0) {
    find_feasible_basis(tb);
    price_out(tb, cost);
    double cost_scale = 1.0;
    for (double cj : cost) cost_scale = std::fmax(cost_scale, std::fabs(cj));
    tb.optimise(kPhaseThreshold * cost_scale, kPivotMin);
  } else {
    for (std::size_t j = 0; j < n; ++j) tb.at(m, j) = cost[j];
    tb.optimise(kEps, kPivotMin);
  }

  LinprogResult res{std::vector<double>(n, 0.0), std::vector<double>(m), 0.0, tb.pivots, true};
  for (std::size_t i = 0; i < m; ++i)
    if (tb.basis[i] < n) res.x[tb.basis[i]] = std::ldexp(tb.rhs(i), sc.col[tb.basis[i]] + sc.rhs);
  res.fun = std::ldexp(-tb.rhs(m), sc.rhs - sc.cost);
  // Unscaling is exact unless the optimum lies beyond the range of f64.
  for (double v : res.x)
    if (!std::isfinite(v)) throw OptimError::non_finite("linprog solution");
  if (!std::isfinite(res.fun)) throw OptimError::non_finite("linprog solution");
  for (std::size_t i = 0; i < m; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc += a_ub[i][j] * res.x[j];
    res.slack[i] = b_ub[i] - acc;
  }
  return res;
}

}  // namespace ondrel_optim::linprog::simplex
