#include "ondrel_optim/quadprog/active_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::quadprog::active_set {

namespace {

using Matrix = std::vector<std::vector<double>>;

// The method runs on the problem in scaled units (see `scale_problem`),
// where the constraint rows, H and c peak near 1 and x is measured in the
// problem's own length, so the tolerances below do not depend on the units
// of the data. Feasibility, activity and the ratio-test guard compare a
// constraint value with the magnitude of the terms that form it; a step is
// small against |x| plus the length |c| sets.
constexpr double kEps = 1e-10;
// A pivot below this, relative to the KKT matrix's largest entry, makes the
// system singular.
constexpr double kPivotMin = 1e-14;
constexpr int kMaxSweeps = 1000;
// Curvature below this (relative to H's largest entry) counts as zero, and so
// does a remainder this small in the orthogonalisations.
constexpr double kFreeTol = 1e-9;
// A returned optimum satisfies the caller's KKT conditions to this, relative
// to the scale of each condition (see `satisfies_kkt`).
constexpr double kCheckTolerance = 1e-9;

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

double norm_inf(std::span<const double> v) {
  double m = 0.0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

// Σ |a_j b_j|: the size of the terms whose rounding a dot product carries.
double dot_terms(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += std::fabs(a[k] * b[k]);
  return s;
}

// Whether a_k·x ≤ b_k fails by more than rounding of its terms.
bool violated(std::span<const double> a, double b, std::span<const double> x) {
  double s = 0.0, terms = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double t = a[k] * x[k];
    s += t, terms += std::fabs(t);
  }
  return s - b > kEps * (terms + std::fabs(b));
}

void check_shapes(const Matrix& h, const std::vector<double>& c, const Matrix& a_ub, const std::vector<double>& b_ub) {
  const std::size_t n = c.size();
  if (n == 0) throw OptimError::invalid_parameter("c", "must be non-empty");
  if (h.size() != n) throw OptimError::invalid_parameter("h", "must have n rows matching length of c");
  for (const auto& row : h)
    if (row.size() != n) throw OptimError::invalid_parameter("h", "all rows must have length n");
  if (b_ub.size() != a_ub.size())
    throw OptimError::invalid_parameter("b_ub", "length must match number of rows in a_ub");
  for (const auto& row : a_ub)
    if (row.size() != n) throw OptimError::invalid_parameter("a_ub", "all rows must have length equal to c");
}

bool all_finite(const std::vector<double>& v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

// A NaN fails every comparison the method makes, so a constraint with a NaN
// bound is never violated nor active, and a NaN in H or c leaves no step
// small enough to finish.
void check_finite(const Matrix& h, const std::vector<double>& c, const Matrix& a_ub, const std::vector<double>& b_ub) {
  for (const auto& row : h)
    if (!all_finite(row)) throw OptimError::invalid_parameter("h", "must hold finite values only");
  if (!all_finite(c)) throw OptimError::invalid_parameter("c", "must hold finite values only");
  for (const auto& row : a_ub)
    if (!all_finite(row)) throw OptimError::invalid_parameter("a_ub", "must hold finite values only");
  if (!all_finite(b_ub)) throw OptimError::invalid_parameter("b_ub", "must hold finite values only");
}

// The binary exponent of a finite nonzero v: |v| / 2^exponent(v) is in [1, 2).
int exponent(double v) { return std::ilogb(v); }

// The program in units where it is of size one, by powers of two (exact):
// x = 2^x_exp u, every constraint row divided by a power of two that brings
// its largest entry in u's units to [1, 2), and the objective multiplied by
// one that brings the larger of H's and c's largest entries there. u's unit
// is the problem's own length: the larger of the distance the bounds set
// (|b_i| / max_j |a_ij|) and the one the objective sets (max |c| / max |H|).
// Rows, objective or x given in other units (times 2^k) scale to the same
// program, and so take the same steps.
struct Scaled {
  Matrix h, a;
  std::vector<double> c, b;
  int x_exp = 0;
  // Row i of the scaled constraints is the caller's times 2^row_exp[i], the
  // scaled objective the caller's times 2^objective_exp: a multiplier of the
  // scaled program is the caller's times 2^(objective_exp - row_exp[i]).
  std::vector<int> row_exp;
  int objective_exp = 0;
};

Scaled scale_problem(const Matrix& h, const std::vector<double>& c, const Matrix& a, const std::vector<double>& b) {
  const std::size_t n = c.size(), m = a.size();
  base::require_memory(base::bytes_for(base::bytes_for(n, n + m), sizeof(double)),
                       "a scaled copy of a quadratic program of " + std::to_string(n) + " variables and " +
                           std::to_string(m) + " constraints");
  constexpr int kNone = std::numeric_limits<int>::min();
  auto top_exponent = [&](std::span<const double> v) {
    int top = kNone;
    for (double e : v)
      if (e != 0.0) top = std::max(top, exponent(e));
    return top;
  };
  std::vector<int> row_top(m);
  int length = kNone;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n);
    row_top[i] = top_exponent(a[i]);
    if (row_top[i] != kNone && b[i] != 0.0) length = std::max(length, exponent(b[i]) - row_top[i]);
  }
  int h_top = kNone;
  for (const auto& row : h) {
    cancel.add(n);
    h_top = std::max(h_top, top_exponent(row));
  }
  const int c_top = top_exponent(c);
  if (h_top != kNone && c_top != kNone) length = std::max(length, c_top - h_top);
  Scaled s;
  s.x_exp = length == kNone ? 0 : length;
  int objective_top = kNone;
  if (h_top != kNone) objective_top = h_top + 2 * s.x_exp;
  if (c_top != kNone) objective_top = std::max(objective_top, c_top + s.x_exp);
  const int objective_exp = objective_top == kNone ? 0 : -objective_top;
  s.objective_exp = objective_exp;
  s.row_exp.resize(m);

  s.h.assign(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n);
    for (std::size_t j = 0; j < n; ++j) s.h[i][j] = std::ldexp(h[i][j], 2 * s.x_exp + objective_exp);
  }
  s.c.resize(n);
  for (std::size_t j = 0; j < n; ++j) s.c[j] = std::ldexp(c[j], s.x_exp + objective_exp);
  s.a.assign(m, std::vector<double>(n));
  s.b.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n);
    // A row without coefficients only states 0 <= b_i: its bound keeps its sign at size one.
    const int row_exp = row_top[i] != kNone ? -(row_top[i] + s.x_exp) : (b[i] != 0.0 ? -exponent(b[i]) : 0);
    s.row_exp[i] = row_exp;
    for (std::size_t j = 0; j < n; ++j) s.a[i][j] = std::ldexp(a[i][j], row_exp + s.x_exp);
    s.b[i] = std::ldexp(b[i], row_exp);
  }
  return s;
}

// A point satisfying every constraint to within rounding of its terms, by
// cyclic projections onto the boundaries of violated constraints.
std::vector<double> feasible_start(const Matrix& a, const std::vector<double>& b, std::size_t n) {
  std::vector<double> x(n, 0.0);
  // The origin is tested without tolerance.
  bool origin_feasible = true;
  for (std::size_t k = 0; k < a.size() && origin_feasible; ++k) origin_feasible = dot(a[k], x) <= b[k];
  if (origin_feasible) return x;
  for (int sweep = 0;; ++sweep) {
    base::check_cancel();
    if (sweep == kMaxSweeps)
      throw OptimError::invalid_parameter("constraints", "could not find a feasible starting point");
    bool dirty = false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!violated(a[k], b[k], x)) continue;
      dirty = true;
      const double v = dot(a[k], x) - b[k];
      const double norm2 = dot(a[k], a[k]);
      if (norm2 > 0.0)
        for (std::size_t j = 0; j < n; ++j) x[j] -= (v / norm2) * a[k][j];
    }
    if (!dirty) return x;
  }
}

// Solves the augmented system m (N rows of N + 1) by Gaussian elimination with
// partial pivoting; false when a pivot falls below kPivotMin times `size`, the
// matrix's largest entry. Not voveve_zida's LU solver: a singular KKT system
// is a case the iteration handles, not an error, and the LU's pivot floor and
// order of operations would move the iterates.
bool eliminate(std::vector<double>& m, std::size_t N, double size, std::vector<double>& z) {
  const std::size_t w = N + 1;
  auto at = [&](std::size_t r, std::size_t c) -> double& { return m[r * w + c]; };
  const double floor = kPivotMin * size;
  base::CancelCounter cancel;
  for (std::size_t o = 0; o < N; ++o) {
    cancel.add((N - o) * (w - o));
    std::size_t pivot = o;
    double largest = std::fabs(at(o, o));
    for (std::size_t r = o + 1; r < N; ++r) {
      const double v = std::fabs(at(r, o));
      if (v > largest) largest = v, pivot = r;
    }
    if (!(largest >= floor) || largest == 0.0) return false;
    if (pivot != o) std::swap_ranges(&at(o, 0), &at(o, 0) + w, &at(pivot, 0));
    const double* top = &at(o, 0);
    for (std::size_t r = o + 1; r < N; ++r) {
      double* row = &at(r, 0);
      const double f = row[o] / top[o];
      for (std::size_t j = o; j <= N; ++j) row[j] -= f * top[j];
    }
  }
  z.assign(N, 0.0);
  for (std::size_t i = N; i-- > 0;) {
    double s = at(i, N);
    for (std::size_t j = i + 1; j < N; ++j) s -= at(i, j) * z[j];
    z[i] = s / at(i, i);
  }
  return true;
}

// An orthonormal basis of the span of `rows` by modified Gram-Schmidt; a row
// whose remainder is below `tol` adds nothing. The rows come scaled to norms
// of order one.
// `kept`, when given, marks the rows that added a vector.
Matrix orthonormal_basis(const Matrix& rows, double tol, std::vector<bool>* kept = nullptr) {
  Matrix basis;
  if (kept) kept->assign(rows.size(), false);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<double> v = rows[r];
    for (const auto& q : basis) {
      const double t = dot(q, v);
      for (std::size_t j = 0; j < v.size(); ++j) v[j] -= t * q[j];
    }
    const double norm = std::sqrt(dot(v, v));
    if (!(norm > tol)) continue;
    for (double& e : v) e /= norm;
    basis.push_back(std::move(v));
    if (kept) (*kept)[r] = true;
  }
  return basis;
}

// v less its components along the orthonormal `basis`.
void project_out(const Matrix& basis, std::vector<double>& v) {
  for (const auto& q : basis) {
    const double t = dot(q, v);
    for (std::size_t j = 0; j < v.size(); ++j) v[j] -= t * q[j];
  }
}

std::vector<double> unit(std::vector<double> v) {
  const double norm = std::sqrt(dot(v, v));
  if (norm > 0.0)
    for (double& e : v) e /= norm;
  return v;
}

// Whether the symmetric m is positive semi-definite to within tol, by
// Cholesky elimination on the largest remaining diagonal: once no diagonal
// exceeds tol, what remains must vanish.
bool positive_semidefinite(Matrix m, double tol) {
  const std::size_t n = m.size();
  std::vector<bool> left(n, true);
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t p = n;
    for (std::size_t i = 0; i < n; ++i)
      if (left[i] && (p == n || m[i][i] > m[p][p])) p = i;
    if (!(m[p][p] > tol)) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (left[i] && left[j] && !(std::fabs(m[i][j]) <= tol)) return false;
      return true;
    }
    left[p] = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!left[i]) continue;
      const double f = m[i][p] / m[p][p];
      for (std::size_t j = 0; j < n; ++j)
        if (left[j]) m[i][j] -= f * m[p][j];
    }
  }
  return true;
}

// The curvature of the objective on the subspace the working set leaves free:
// H's symmetric part, projected on both sides and scaled by `scale`.
struct FreeSubspace {
  Matrix constraints;  // orthonormal basis of the working rows
  Matrix curvature;    // P S P / scale, S = (H + Hᵀ) / 2, P the projector
};

FreeSubspace free_subspace(const Matrix& h, const Matrix& a_ub, const std::vector<std::size_t>& working,
                           double scale, std::vector<bool>* independent = nullptr) {
  const std::size_t n = h.size();
  Matrix rows;
  for (std::size_t r : working) rows.push_back(unit(a_ub[r]));
  FreeSubspace out{orthonormal_basis(rows, kFreeTol, independent), Matrix(n, std::vector<double>(n))};
  Matrix& m = out.curvature;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) m[i][j] = 0.5 * (h[i][j] + h[j][i]) / scale;
    project_out(out.constraints, m[i]);  // row i of S P
  }
  std::vector<double> col(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) col[i] = m[i][j];
    project_out(out.constraints, col);
    for (std::size_t i = 0; i < n; ++i) m[i][j] = col[i];
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) m[i][j] = m[j][i] = 0.5 * (m[i][j] + m[j][i]);
  return out;
}

// An orthonormal basis of the range of the curvature, which lies in the free
// subspace: the directions along which the objective curves.
Matrix curved_directions(const FreeSubspace& s) {
  Matrix rows = s.constraints;
  rows.insert(rows.end(), s.curvature.begin(), s.curvature.end());
  Matrix basis = orthonormal_basis(rows, kFreeTol);
  basis.erase(basis.begin(), basis.begin() + static_cast<std::ptrdiff_t>(s.constraints.size()));
  return basis;
}

// −g less its components on the working rows and on the curved directions:
// a direction along which the objective falls linearly, or a vector near
// zero when there is none.
std::vector<double> flat_descent(const FreeSubspace& s, const Matrix& curved, const std::vector<double>& g) {
  std::vector<double> d(g.size());
  for (std::size_t j = 0; j < g.size(); ++j) d[j] = -g[j];
  project_out(s.constraints, d);
  project_out(curved, d);
  return d;
}

// Solves the k x k system m w = r in place of its augmented copy; false when singular.
bool solve_small(const Matrix& m, const std::vector<double>& r, std::vector<double>& w) {
  const std::size_t k = r.size();
  std::vector<double> aug(k * (k + 1));
  double size = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    std::copy(m[i].begin(), m[i].end(), aug.begin() + static_cast<std::ptrdiff_t>(i * (k + 1)));
    aug[i * (k + 1) + k] = r[i];
    size = std::max(size, norm_inf(m[i]));
  }
  return k == 0 ? (w.clear(), true) : eliminate(aug, k, size, w);
}

// Where the KKT system is singular but the objective falls along no flat
// direction, the subproblem's minimisers form a flat set: the step to the
// nearest one (along the curved directions only) and the multipliers that
// balance the gradient there in the least-squares sense, as [p; λ] in z.
// False when either small system is singular after all.
bool nearest_minimiser(const Matrix& h, const Matrix& a_ub, const std::vector<std::size_t>& working,
                       const Matrix& curved, const std::vector<double>& g, std::vector<double>& z) {
  const std::size_t n = g.size(), r = curved.size(), k = working.size();
  // p = V w with (Vᵀ H V) w = −Vᵀ g.
  Matrix vhv(r, std::vector<double>(r));
  std::vector<double> rhs(r), hv(n), w;
  for (std::size_t j = 0; j < r; ++j) {
    for (std::size_t i = 0; i < n; ++i) hv[i] = dot(h[i], curved[j]);
    for (std::size_t i = 0; i < r; ++i) vhv[i][j] = dot(curved[i], hv);
    rhs[j] = -dot(curved[j], g);
  }
  if (!solve_small(vhv, rhs, w)) return false;
  z.assign(n + k, 0.0);
  for (std::size_t j = 0; j < r; ++j)
    for (std::size_t i = 0; i < n; ++i) z[i] += w[j] * curved[j][i];
  // (A Aᵀ) λ = −A (g + H p) for the working rows A.
  std::vector<double> residual(n);
  for (std::size_t i = 0; i < n; ++i) residual[i] = g[i] + dot(h[i], std::span<const double>(z.data(), n));
  Matrix gram(k, std::vector<double>(k));
  rhs.assign(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) gram[i][j] = dot(a_ub[working[i]], a_ub[working[j]]);
    rhs[i] = -dot(a_ub[working[i]], residual);
  }
  if (!solve_small(gram, rhs, w)) return false;
  std::copy(w.begin(), w.end(), z.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

// Moves x along d by at most `limit` steps, stopping at the first constraint
// outside the working set that d runs into, which joins the working set.
// False, with x unmoved, when no constraint stops an unlimited move.
bool advance(const Matrix& a, const std::vector<double>& b, std::vector<std::size_t>& working,
             std::vector<double>& x, const std::vector<double>& d, double limit) {
  double alpha = limit;
  std::size_t blocking = a.size();
  for (std::size_t l = 0; l < a.size(); ++l) {
    if (std::find(working.begin(), working.end(), l) != working.end()) continue;
    // d must move towards the constraint by more than the rounding of a·d.
    const double ad = dot(a[l], d);
    if (ad > 0.0 && ad > kEps * dot_terms(a[l], d)) {
      const double t = (b[l] - dot(a[l], x)) / ad;
      if (t < alpha) alpha = t, blocking = l;
    }
  }
  if (blocking == a.size() && std::isinf(alpha)) return false;
  const double step = alpha < 0.0 ? 0.0 : alpha;
  for (std::size_t j = 0; j < x.size(); ++j) x[j] += step * d[j];
  if (blocking != a.size()) working.push_back(blocking);
  return true;
}

// Whether x and the working rows' multipliers (of the scaled program, in
// `lambda`) satisfy the caller's KKT conditions, each to kCheckTolerance of its
// own scale in the caller's units: every row a_i·x <= b_i against
// |b_i| + Σ_j |a_ij| (|x_j| + L), L the problem's length; stationarity
// H x + c + Σ λ_r a_r = 0, each component against the size of its terms at x
// and at a point of length L; complementarity, a working row with a positive
// multiplier holding with equality to the same scale as feasibility; and no
// negative multiplier.
bool satisfies_kkt(const Matrix& h, const std::vector<double>& c, const Matrix& a, const std::vector<double>& b,
                   const Scaled& scaled, const std::vector<double>& x, const std::vector<std::size_t>& working,
                   std::span<const double> lambda) {
  const std::size_t n = c.size();
  const double length = std::ldexp(1.0, scaled.x_exp);
  auto row_check = [&](std::size_t i, bool active) {
    double acc = 0.0, size = std::fabs(b[i]);
    for (std::size_t j = 0; j < n; ++j) {
      acc += a[i][j] * x[j];
      if (a[i][j] != 0.0) size += std::fabs(a[i][j]) * (std::fabs(x[j]) + length);
    }
    const double gap = acc - b[i];
    return active ? std::fabs(gap) <= kCheckTolerance * size : gap <= kCheckTolerance * size;
  };
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < a.size(); ++i) {
    cancel.add(n);
    if (!row_check(i, false)) return false;
  }
  std::vector<double> multiplier(working.size());
  for (std::size_t r = 0; r < working.size(); ++r) {
    if (!(lambda[r] >= 0.0)) return false;
    multiplier[r] = std::ldexp(lambda[r], scaled.row_exp[working[r]] - scaled.objective_exp);
    if (multiplier[r] > 0.0 && !row_check(working[r], true)) return false;
  }
  for (std::size_t j = 0; j < n; ++j) {
    cancel.add(n + working.size());
    double sum = c[j], size = std::fabs(c[j]);
    for (std::size_t k = 0; k < n; ++k) {
      sum += h[j][k] * x[k];
      if (h[j][k] != 0.0) size += std::fabs(h[j][k]) * (std::fabs(x[k]) + length);
    }
    for (std::size_t r = 0; r < working.size(); ++r) {
      const double t = multiplier[r] * a[working[r]][j];
      sum += t, size += std::fabs(t);
    }
    if (!(std::fabs(sum) <= kCheckTolerance * size)) return false;
  }
  return true;
}

}  // namespace

double objective(const Matrix& h, const std::vector<double>& c, const std::vector<double>& x) {
  const std::size_t n = x.size();
  double quad = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) quad += (h[i][j] * x[i]) * x[j];
  double lin = 0.0;
  for (std::size_t k = 0; k < n; ++k) lin += c[k] * x[k];
  return 0.5 * quad + lin;
}

QuadprogResult quadprog(const Matrix& h_in, const std::vector<double>& c_in, const Matrix& a_in,
                        const std::vector<double>& b_in, std::uint64_t max_iter) {
  check_shapes(h_in, c_in, a_in, b_in);
  check_finite(h_in, c_in, a_in, b_in);
  const std::size_t n = c_in.size(), m = a_in.size();
  // From here on x, h, c, a_ub and b_ub are in the scaled units.
  const Scaled scaled = scale_problem(h_in, c_in, a_in, b_in);
  const Matrix &h = scaled.h, &a_ub = scaled.a;
  const std::vector<double>&c = scaled.c, &b_ub = scaled.b;
  std::vector<double> x = feasible_start(a_ub, b_ub, n);

  // The working set starts with the active constraints whose rows are
  // independent of those before them: a repeated or implied row would make
  // every KKT system singular.
  std::vector<std::size_t> working;
  {
    std::vector<std::size_t> active;
    Matrix rows;
    for (std::size_t k = 0; k < m; ++k)
      if (std::fabs(dot(a_ub[k], x) - b_ub[k]) <= kEps * (dot_terms(a_ub[k], x) + std::fabs(b_ub[k])))
        active.push_back(k), rows.push_back(unit(a_ub[k]));
    std::vector<bool> kept;
    orthonormal_basis(rows, kFreeTol, &kept);
    for (std::size_t r = 0; r < active.size(); ++r)
      if (kept[r]) working.push_back(active[r]);
  }

  double h_size = 0.0;
  for (const auto& row : h) h_size = std::max(h_size, norm_inf(row));
  const double scale = std::max(1.0, h_size), c_size = norm_inf(c);
  std::vector<double> row_size(m);
  for (std::size_t k = 0; k < m; ++k) row_size[k] = norm_inf(a_ub[k]);
  auto stop = [&](std::uint64_t iteration, bool converged, const char* message) {
    for (double& v : x) v = std::ldexp(v, scaled.x_exp);
    // Unscaling is exact unless the point lies beyond the range of f64.
    for (double v : x)
      if (!std::isfinite(v)) throw OptimError::non_finite("quadprog solution");
    const double fun = objective(h_in, c_in, x);
    return QuadprogResult{std::move(x), fun, iteration, converged, message};
  };

  // H is tested on the working subspace where the answer rests on it: along
  // each step, where the KKT system is singular, and where the run ends.
  auto negative_curvature = [&](const std::vector<double>& d) {
    double curvature = 0.0;
    for (std::size_t i = 0; i < n; ++i) curvature += d[i] * dot(h[i], d);
    return curvature < -kFreeTol * scale * dot(d, d);
  };

  std::vector<double> g(n), g_terms(n), kkt, z, p(n);
  for (std::uint64_t iteration = 1; iteration <= max_iter; ++iteration) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) g[i] = dot(h[i], x) + c[i];

    // [H Aᵀ; A 0] [p; λ] = [−g; 0] for the working set's rows A.
    const std::size_t k = working.size(), N = n + k, w = N + 1;
    base::require_memory(base::bytes_for(base::bytes_for(N, w), sizeof(double)),
                         "a KKT system of " + std::to_string(N) + " rows");
    kkt.assign(N * w, 0.0);
    double kkt_size = h_size;
    for (std::size_t r : working) kkt_size = std::max(kkt_size, row_size[r]);
    for (std::size_t i = 0; i < n; ++i) {
      std::copy(h[i].begin(), h[i].end(), kkt.begin() + static_cast<std::ptrdiff_t>(i * w));
      kkt[i * w + N] = -g[i];
    }
    for (std::size_t r = 0; r < k; ++r) {
      const auto& a = a_ub[working[r]];
      for (std::size_t i = 0; i < n; ++i) {
        kkt[i * w + n + r] = a[i];
        kkt[(n + r) * w + i] = a[i];
      }
    }
    if (!eliminate(kkt, N, kkt_size, z)) {
      // A singular system. A working row that depends on the others adds
      // nothing to the subproblem and leaves it. Otherwise, with a descent
      // direction of zero curvature the objective falls linearly up to the
      // first constraint in the way, and without one the problem is
      // unbounded; with neither, the subproblem's minimisers form a flat set
      // and the step goes to the nearest.
      std::vector<bool> independent;
      const FreeSubspace free = free_subspace(h, a_ub, working, scale, &independent);
      if (free.constraints.size() < k) {
        std::size_t kept = 0;
        for (std::size_t r = 0; r < k; ++r)
          if (independent[r]) working[kept++] = working[r];
        working.resize(kept);
        continue;
      }
      if (!positive_semidefinite(free.curvature, kFreeTol)) return stop(iteration, false, kNotConvexMessage);
      const Matrix curved = curved_directions(free);
      const std::vector<double> d = flat_descent(free, curved, g);
      // The size of the terms that form g, whose rounding d may carry.
      for (std::size_t i = 0; i < n; ++i) g_terms[i] = dot_terms(h[i], x) + std::fabs(c[i]);
      if (std::sqrt(dot(d, d)) > kFreeTol * std::sqrt(dot(g_terms, g_terms))) {
        if (!advance(a_ub, b_ub, working, x, d, std::numeric_limits<double>::infinity()))
          return stop(iteration, false, kUnboundedMessage);
        continue;
      }
      // Both systems are positive definite up to the tolerances that chose
      // the directions, so neither is expected to fail.
      if (!nearest_minimiser(h, a_ub, working, curved, g, z)) throw OptimError::convergence_failure(iteration);
    }
    std::copy_n(z.begin(), n, p.begin());

    bool finished = false;
    if (norm_inf(p) <= kEps * (norm_inf(x) + c_size)) {
      // The most negative multiplier; the first of equal ones wins.
      std::size_t drop = k;
      double lowest = 0.0;
      for (std::size_t r = 0; r < k; ++r)
        if (z[n + r] < lowest) lowest = z[n + r], drop = r;
      if (drop == k) finished = true;
      else working.erase(working.begin() + static_cast<std::ptrdiff_t>(drop));
    } else {
      if (negative_curvature(p)) return stop(iteration, false, kNotConvexMessage);
      advance(a_ub, b_ub, working, x, p, 1.0);
    }
    if (finished) {
      const bool convex = positive_semidefinite(free_subspace(h, a_ub, working, scale).curvature, kFreeTol);
      if (!convex) return stop(iteration, false, kNotConvexMessage);
      QuadprogResult r = stop(iteration, true, kConvergedMessage);
      // A point that fails the caller's own conditions is never reported as the optimum.
      if (!satisfies_kkt(h_in, c_in, a_in, b_in, scaled, r.x, working, std::span<const double>(z).subspan(n, k)))
        r.converged = false, r.message = kUncheckedMessage;
      return r;
    }
  }
  throw OptimError::convergence_failure(max_iter);
}

}  // namespace ondrel_optim::quadprog::active_set
