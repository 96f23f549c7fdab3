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
// The ratio test's feasibility tolerance (Harris): rows that block within a
// step that leaves every basic value above -kFeasibility compete for the
// pivot on the size of their entries.
constexpr double kFeasibility = 1e-9;
// Pivots without progress of the objective after which the basic values are
// perturbed (by kPerturbation to twice that) to leave a degenerate vertex
// that the pivots would otherwise circle.
constexpr std::uint64_t kStallPivots = 50;
constexpr double kPerturbation = 1e-7;
// Tableaus built afresh from the data before a solve gives up (see `linprog`).
constexpr int kAttempts = 5;
// A returned x satisfies the caller's program to this, relative to the
// scale of each bound and row (see `satisfies`).
constexpr double kCheckTolerance = 1e-9;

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

// The program as the pivots see it: the caller's data and the powers of two
// that scale it.
struct Program {
  const std::vector<double>& c;
  const std::vector<std::vector<double>>& a;
  const std::vector<double>& b;
  Scaling sc;
  std::vector<double> cost;  // scaled costs
  std::size_t m, n;
};

// What a phase ends with.
enum class Verdict { Optimal, Unbounded, Infeasible };

// Row-major (m + 1) x width; row m is the objective row, the last column the
// right-hand side. Columns: n decisions, m slacks, then one artificial per row
// whose basic value starts below zero.
struct Tableau {
  std::size_t m, n, width;
  std::size_t candidates;  // columns that may enter: decisions and slacks
  std::vector<double> t;
  std::vector<std::size_t> basis;
  std::uint64_t* pivots;  // simplex pivots of the whole solve, against the budget
  std::uint64_t* noise;   // the state of `perturb`'s sequence, shared by the solve's tableaus
  // Set when a pivot stepped by less than its row's ratio (see `optimise`) or
  // the bounds were perturbed: the tableau's values then belong to a program a
  // little apart from the caller's.
  bool shifted = false, perturbed = false;
  // The ratio test's rows that may block (entry above kPivotMin), in row
  // order, with their entry and ratio.
  struct Blocking {
    std::size_t row;
    double entry, ratio;
  };
  std::vector<Blocking> blocking{};
  // The slack and artificial columns a pivot sweeps one by one (see `pivot`).
  std::vector<std::size_t> sweep{};
  // A pivot sweeps the whole tableau.
  base::CancelCounter cancel{};

  double& at(std::size_t r, std::size_t c) { return t[r * width + c]; }
  double rhs(std::size_t r) const { return t[r * width + width - 1]; }

  // Gauss-Jordan step on (l, e); `count` for a simplex pivot, not one that
  // rebuilds the tableau for a given basis. A column where the pivot row
  // holds zero leaves every other row as it is (v - s·0 is v, up to the sign
  // of a zero entry, which no test reads). The slack and artificial columns
  // are mostly basic, and so zero there: when at most half of them are not,
  // those and the right-hand side are swept one by one after the decision
  // columns, each entry computed as the full sweep computes it.
  void pivot(std::size_t l, std::size_t e, bool count = true) {
    const double pv = at(l, e);
    double* prow = &t[l * width];
    for (std::size_t j = 0; j < width; ++j) prow[j] /= pv;
    sweep.clear();
    for (std::size_t j = n; j + 1 < width; ++j)
      if (prow[j] != 0.0) sweep.push_back(j);
    sweep.push_back(width - 1);
    const bool sparse = 2 * sweep.size() <= width - n;
    const std::size_t dense = sparse ? n : width;
    for (std::size_t i = 0; i <= m; ++i) {
      cancel.add(dense + (sparse ? sweep.size() : 0));
      if (i == l) continue;
      const double s = at(i, e);
      if (s == 0.0) continue;
      double* row = &t[i * width];
      for (std::size_t j = 0; j < dense; ++j) row[j] -= s * prow[j];
      if (sparse)
        for (const std::size_t j : sweep) row[j] -= s * prow[j];
    }
    basis[l] = e;
    if (count && ++*pivots == kPivotBudget) throw OptimError::convergence_failure(kPivotBudget);
  }

  // Adds to every basic value a distinct amount of kPerturbation to
  // 2 kPerturbation (a fixed sequence, so that runs repeat, which goes on
  // where the last perturbation of the solve ended), which separates the
  // ties of a degenerate vertex.
  void perturb() {
    for (std::size_t i = 0; i < m; ++i) {
      // splitmix64
      std::uint64_t z = (*noise += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
      at(i, width - 1) += kPerturbation * (1.0 + u);
    }
    perturbed = true;
  }

  // Pivots until no column has a reduced cost below -threshold; false when a
  // column that may enter has no entry above kPivotMin (an unbounded
  // direction). The leaving row comes from Harris' two-pass ratio test: a
  // basic value below zero is rounding of zero and blocks at once; pass one
  // finds the largest step that leaves every basic value above
  // -kFeasibility, pass two takes, among the rows that block within that
  // step, the one with the largest entry (the lowest row among equal ones),
  // so that a tie or a near tie never pivots on a small entry that may be
  // rounding. The step is the smallest ratio, so no basic value goes below
  // zero: a leaving row whose own ratio is larger has its value lowered to
  // the step, which marks the tableau as shifted. Each run of kStallPivots
  // pivots without progress perturbs the values.
  bool optimise(double threshold) {
    double last = rhs(m);
    std::uint64_t stall = 0;
    for (;;) {
      base::check_cancel();
      if (rhs(m) > last) {
        last = rhs(m), stall = 0;
      } else if (++stall >= kStallPivots) {
        perturb();
        stall = 0;
      }
      std::size_t e = candidates;
      for (std::size_t j = 0; j < candidates; ++j)
        if (at(m, j) < -threshold) {
          e = j;
          break;
        }
      if (e == candidates) return true;
      // Pass one: the smallest ratio and the largest step within the
      // tolerance, over the rows that may block, which are kept with their
      // entries and ratios for pass two.
      constexpr double kInf = std::numeric_limits<double>::infinity();
      double bound = kInf, step = kInf;
      blocking.clear();
      const double* column = &t[e];
      for (std::size_t i = 0; i < m; ++i) {
        const double entry = column[i * width];
        if (!(entry > kPivotMin)) continue;
        // One division per row, and no minimum waiting on one: the ratios
        // only rank the rows, and the leaving row's own ratio is its step
        // unless a smaller one sets it.
        const double inverse = 1.0 / entry, value = rhs(i) > 0.0 ? rhs(i) : 0.0;
        const double ratio = value * inverse, reach = (value + kFeasibility) * inverse;
        blocking.push_back({i, entry, ratio});
        step = ratio < step ? ratio : step;
        bound = reach < bound ? reach : bound;
      }
      if (bound == kInf) return false;
      std::size_t leave = m;
      double largest = 0.0, own = kInf;
      for (const Blocking& b : blocking)
        if (b.ratio <= bound && b.entry > largest) largest = b.entry, leave = b.row, own = b.ratio;
      if (own > step) {
        at(leave, width - 1) = step * at(leave, e);
        shifted = true;
      } else if (rhs(leave) < 0.0) {
        at(leave, width - 1) = 0.0;
      }
      pivot(leave, e);
    }
  }
};

// The tableau of the scaled program at the slack basis (`basis` null) or at
// a given basis. The slack basis stores a row with a negative bound negated,
// with an artificial variable as its basic column. A given basis is brought
// in from the program's data by Gauss-Jordan steps with partial pivoting:
// this refactorisation drops the rounding that earlier pivots left. A basic
// slack keeps its own row; each basic decision column takes, among the rows
// still free, the one where its entry is largest, and a column without an
// entry above kPivotMin there leaves the basis to the slack of a free row, so
// that the basis stays regular. A row whose basic value then lies below
// -kFeasibility gets an artificial variable as above; one within it is zero.
Tableau build(const Program& p, const std::vector<std::size_t>* basis, std::uint64_t* pivots,
              std::uint64_t* noise) {
  const std::size_t m = p.m, n = p.n;
  const Scaling& sc = p.sc;
  auto scaled_row = [&](Tableau& tb, std::size_t i, double sign) {
    for (std::size_t j = 0; j < n; ++j) tb.at(i, j) = times_pow2(sign * p.a[i][j], sc.row[i] + sc.col[j]);
    tb.at(i, n + i) = sign;
    tb.at(i, tb.width - 1) = times_pow2(sign * p.b[i], sc.row[i] - sc.rhs);
  };
  auto allocate = [&](std::size_t artificials) {
    // m + 1 rows of n + m + artificials + 1 columns, each term below 2^62.
    base::require_memory(base::bytes_for(base::bytes_for(m + 1, n + m + artificials + 1), sizeof(double)),
                         "a simplex tableau of " + std::to_string(m + 1) + " x " +
                             std::to_string(n + m + artificials + 1) + " entries");
    Tableau tb{m, n, n + m + artificials + 1, n + m, {}, std::vector<std::size_t>(m), pivots, noise};
    tb.t.assign((m + 1) * tb.width, 0.0);
    tb.blocking.reserve(m);
    tb.sweep.reserve(tb.width);
    return tb;
  };
  if (basis == nullptr) {
    std::size_t artificials = 0;
    for (double bi : p.b)
      if (bi < 0.0) ++artificials;
    Tableau tb = allocate(artificials);
    for (std::size_t i = 0, next = n + m; i < m; ++i) {
      const double sign = p.b[i] < 0.0 ? -1.0 : 1.0;
      scaled_row(tb, i, sign);
      if (sign < 0.0) {
        tb.at(i, next) = 1.0;
        tb.basis[i] = next++;
      } else {
        tb.basis[i] = n + i;
      }
    }
    return tb;
  }
  Tableau plain = allocate(0);
  for (std::size_t i = 0; i < m; ++i) {
    scaled_row(plain, i, 1.0);
    plain.basis[i] = n + i;
  }
  std::vector<bool> taken(m, false);
  for (std::size_t col : *basis)
    if (col >= n && col < n + m) taken[col - n] = true;
  for (std::size_t col : *basis) {
    if (col >= n) continue;
    std::size_t best = m;
    double largest = kPivotMin;
    for (std::size_t i = 0; i < m; ++i)
      if (!taken[i] && std::fabs(plain.at(i, col)) > largest) largest = std::fabs(plain.at(i, col)), best = i;
    if (best == m) continue;
    plain.pivot(best, col, false);
    taken[best] = true;
  }
  std::size_t artificials = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (plain.rhs(i) < -kFeasibility) ++artificials;
    else if (plain.rhs(i) < 0.0) plain.at(i, plain.width - 1) = 0.0;
  }
  if (artificials == 0) return plain;
  Tableau tb = allocate(artificials);
  for (std::size_t i = 0, next = n + m; i < m; ++i) {
    const double sign = plain.rhs(i) < 0.0 ? -1.0 : 1.0;
    for (std::size_t j = 0; j < n + m; ++j) tb.at(i, j) = sign * plain.at(i, j);
    tb.at(i, tb.width - 1) = sign * plain.rhs(i);
    if (sign < 0.0) {
      tb.at(i, next) = 1.0;
      tb.basis[i] = next++;
    } else {
      tb.basis[i] = plain.basis[i];
    }
  }
  return tb;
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

// Phase one: minimise the sum of the artificial variables from the basis of
// slacks and artificials. Infeasible when the sum stays above
// kInfeasibleTolerance relative to the largest basic value (at least 1).
Verdict find_feasible_basis(Tableau& tb) {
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
  // The sum of the artificials is bounded below by 0: no unbounded direction.
  tb.optimise(kPhaseThreshold * cost_scale);
  if (-tb.rhs(m) > kInfeasibleTolerance * scale) return Verdict::Infeasible;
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
  return Verdict::Optimal;
}

// Both phases on a tableau from `build`.
Verdict solve_tableau(Tableau& tb, const Program& p) {
  const bool artificials = tb.width > tb.n + tb.m + 1;
  if (artificials && find_feasible_basis(tb) == Verdict::Infeasible) return Verdict::Infeasible;
  price_out(tb, p.cost);
  double threshold = kEps;
  // With a first phase the tableau carries rounding from the extra pivots.
  if (artificials) {
    double cost_scale = 1.0;
    for (double cj : p.cost) cost_scale = std::fmax(cost_scale, std::fabs(cj));
    threshold = kPhaseThreshold * cost_scale;
  }
  return tb.optimise(threshold) ? Verdict::Optimal : Verdict::Unbounded;
}

// Whether x satisfies the caller's program: x_j >= 0 and a_i·x <= b_i, each
// up to kCheckTolerance of its own scale in the caller's units. x_j's scale
// is its unit in the scaled program (where the bounds and the entries peak
// near 1); a row's is |b_i| + Σ_j |a_ij| (|x_j| + unit_j), what its terms at
// x and at a point of unit size add to. Fills the slacks.
bool satisfies(const Program& p, const std::vector<double>& x, std::vector<double>& slack) {
  auto unit = [&](std::size_t j) { return std::ldexp(1.0, p.sc.col[j] + p.sc.rhs); };
  for (std::size_t j = 0; j < p.n; ++j)
    if (x[j] < 0.0 && x[j] < -kCheckTolerance * unit(j)) return false;
  bool ok = true;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < p.m; ++i) {
    cancel.add(p.n);
    double acc = 0.0;
    for (std::size_t j = 0; j < p.n; ++j) acc += p.a[i][j] * x[j];
    slack[i] = p.b[i] - acc;
    // The scale is needed only for a row that x exceeds.
    if (acc - p.b[i] <= 0.0) continue;
    double size = std::fabs(p.b[i]);
    for (std::size_t j = 0; j < p.n; ++j)
      if (p.a[i][j] != 0.0) size += std::fabs(p.a[i][j]) * (std::fabs(x[j]) + unit(j));
    if (!(acc - p.b[i] <= kCheckTolerance * size)) ok = false;
  }
  return ok;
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

  Program p{c, a_ub, b_ub, equilibrate(c, a_ub, b_ub), std::vector<double>(n), m, n};
  for (std::size_t j = 0; j < n; ++j) p.cost[j] = times_pow2(c[j], p.sc.col[j] + p.sc.cost);
  LinprogResult res{std::vector<double>(n, 0.0), std::vector<double>(m), 0.0, 0, true};
  // Each attempt runs both phases on a tableau built afresh from the data, the
  // first at the slack basis, the next at the basis the previous one ended
  // with. An attempt's verdict stands when it is reached on the tableau as
  // built (no pivot since), or from values of the caller's own program (not
  // shifted or perturbed) whose x passes `satisfies`; otherwise the next
  // attempt refactorises. The last attempt's verdict stands unless its x
  // fails the check, which is a convergence failure: a point that does not
  // satisfy the program is never returned as optimal.
  std::vector<std::size_t> basis;
  std::uint64_t noise = 0x9e3779b97f4a7c15ULL;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool last = attempt + 1 == kAttempts;
    Tableau tb = build(p, attempt == 0 ? nullptr : &basis, &res.iterations, &noise);
    const std::uint64_t before = res.iterations;
    const Verdict v = solve_tableau(tb, p);
    const bool pivoted = res.iterations > before;
    const bool apart = tb.perturbed || tb.shifted;
    basis = tb.basis;
    if (v != Verdict::Optimal) {
      if (!pivoted || last) {
        if (v == Verdict::Unbounded) throw OptimError::invalid_parameter("c", "problem is unbounded");
        throw OptimError::invalid_parameter("b_ub", "problem is infeasible");
      }
      continue;
    }
    if (apart && pivoted && !last) continue;
    std::fill(res.x.begin(), res.x.end(), 0.0);
    for (std::size_t i = 0; i < m; ++i)
      if (tb.basis[i] < n) res.x[tb.basis[i]] = std::ldexp(tb.rhs(i), p.sc.col[tb.basis[i]] + p.sc.rhs);
    res.fun = std::ldexp(-tb.rhs(m), p.sc.rhs - p.sc.cost);
    // Unscaling is exact unless the optimum lies beyond the range of f64.
    for (double v_j : res.x)
      if (!std::isfinite(v_j)) throw OptimError::non_finite("linprog solution");
    if (!std::isfinite(res.fun)) throw OptimError::non_finite("linprog solution");
    if (satisfies(p, res.x, res.slack)) return res;
  }
  throw OptimError::convergence_failure(res.iterations);
}

}  // namespace ondrel_optim::linprog::simplex
