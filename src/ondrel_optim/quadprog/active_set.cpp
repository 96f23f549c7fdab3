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

// Feasibility, projection, activity and ratio-test tolerance; the step test
// compares ‖p‖² with its square.
constexpr double kEps = 1e-10;
constexpr double kPivotMin = 1e-14;
constexpr int kMaxSweeps = 1000;
// Curvature below this (relative to H's largest entry) counts as zero, and so
// does a remainder this small in the orthogonalisations.
constexpr double kFreeTol = 1e-9;

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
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

// A point satisfying every constraint to within ε, by cyclic projections onto
// the boundaries of violated constraints.
std::vector<double> feasible_start(const Matrix& a, const std::vector<double>& b, std::size_t n) {
  std::vector<double> x(n, 0.0);
  // The origin is tested without tolerance; a comparison with NaN fails.
  bool origin_feasible = true;
  for (std::size_t k = 0; k < a.size() && origin_feasible; ++k) origin_feasible = dot(a[k], x) <= b[k];
  if (origin_feasible) return x;
  for (int sweep = 0;; ++sweep) {
    base::check_cancel();
    if (sweep == kMaxSweeps)
      throw OptimError::invalid_parameter("constraints", "could not find a feasible starting point");
    bool dirty = false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      const double v = dot(a[k], x) - b[k];
      if (!(v > kEps)) continue;
      dirty = true;
      const double norm2 = dot(a[k], a[k]);
      if (norm2 > kEps)
        for (std::size_t j = 0; j < n; ++j) x[j] -= (v / norm2) * a[k][j];
    }
    if (!dirty) return x;
  }
}

// Solves the augmented system m (N rows of N + 1) by Gaussian elimination with
// partial pivoting; false when a pivot falls below 1e-14. Not voveve_zida's LU
// solver: a singular KKT system is a case the iteration handles, not an error,
// and the LU's pivot floor and order of operations would move the iterates.
bool eliminate(std::vector<double>& m, std::size_t N, std::vector<double>& z) {
  const std::size_t w = N + 1;
  auto at = [&](std::size_t r, std::size_t c) -> double& { return m[r * w + c]; };
  base::CancelCounter cancel;
  for (std::size_t o = 0; o < N; ++o) {
    cancel.add((N - o) * (w - o));
    std::size_t pivot = o;
    double largest = std::fabs(at(o, o));
    for (std::size_t r = o + 1; r < N; ++r) {
      const double v = std::fabs(at(r, o));
      if (v > largest) largest = v, pivot = r;
    }
    if (largest < kPivotMin) return false;
    if (pivot != o) std::swap_ranges(&at(o, 0), &at(o, 0) + w, &at(pivot, 0));
    for (std::size_t r = o + 1; r < N; ++r) {
      const double f = at(r, o) / at(o, o);
      for (std::size_t j = o; j <= N; ++j) at(r, j) -= f * at(o, j);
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
Matrix orthonormal_basis(const Matrix& rows, double tol) {
  Matrix basis;
  for (std::vector<double> v : rows) {
    for (const auto& q : basis) {
      const double t = dot(q, v);
      for (std::size_t j = 0; j < v.size(); ++j) v[j] -= t * q[j];
    }
    const double norm = std::sqrt(dot(v, v));
    if (!(norm > tol)) continue;
    for (double& e : v) e /= norm;
    basis.push_back(std::move(v));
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
                           double scale) {
  const std::size_t n = h.size();
  Matrix rows;
  for (std::size_t r : working) rows.push_back(unit(a_ub[r]));
  FreeSubspace out{orthonormal_basis(rows, kFreeTol), Matrix(n, std::vector<double>(n))};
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

// −g less its components on the working rows and on the range of the
// curvature: a direction along which the objective falls linearly, or a
// vector near zero when there is none.
std::vector<double> flat_descent(const FreeSubspace& s, const std::vector<double>& g) {
  Matrix rows = s.constraints;
  rows.insert(rows.end(), s.curvature.begin(), s.curvature.end());
  const Matrix basis = orthonormal_basis(rows, kFreeTol);
  std::vector<double> d(g.size());
  for (std::size_t j = 0; j < g.size(); ++j) d[j] = -g[j];
  project_out(basis, d);
  return d;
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
    const double ad = dot(a[l], d);
    if (ad > kEps) {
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

QuadprogResult quadprog(const Matrix& h, const std::vector<double>& c, const Matrix& a_ub,
                        const std::vector<double>& b_ub, std::uint64_t max_iter) {
  check_shapes(h, c, a_ub, b_ub);
  const std::size_t n = c.size(), m = a_ub.size();
  std::vector<double> x = feasible_start(a_ub, b_ub, n);

  std::vector<std::size_t> working;
  for (std::size_t k = 0; k < m; ++k)
    if (std::fabs(dot(a_ub[k], x) - b_ub[k]) < kEps) working.push_back(k);

  double scale = 1.0;
  for (const auto& row : h)
    for (double v : row) scale = std::max(scale, std::fabs(v));
  auto stop = [&](std::uint64_t iteration, bool converged, const char* message) {
    const double fun = objective(h, c, x);
    return QuadprogResult{std::move(x), fun, iteration, converged, message};
  };

  // H is tested on the working subspace where the answer rests on it: along
  // each step, where the KKT system is singular, and where the run ends.
  auto negative_curvature = [&](const std::vector<double>& d) {
    double curvature = 0.0;
    for (std::size_t i = 0; i < n; ++i) curvature += d[i] * dot(h[i], d);
    return curvature < -kFreeTol * scale * dot(d, d);
  };

  std::vector<double> g(n), kkt, z, p(n);
  for (std::uint64_t iteration = 1; iteration <= max_iter; ++iteration) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) g[i] = dot(h[i], x) + c[i];

    // [H Aᵀ; A 0] [p; λ] = [−g; 0] for the working set's rows A.
    const std::size_t k = working.size(), N = n + k, w = N + 1;
    base::require_memory(base::bytes_for(base::bytes_for(N, w), sizeof(double)),
                         "a KKT system of " + std::to_string(N) + " rows");
    kkt.assign(N * w, 0.0);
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
    if (!eliminate(kkt, N, z)) {
      // A singular system: with a descent direction of zero curvature the
      // objective falls linearly up to the first constraint in the way, and
      // without one the problem is unbounded. Otherwise there is no direction
      // and no multipliers.
      const FreeSubspace free = free_subspace(h, a_ub, working, scale);
      if (!positive_semidefinite(free.curvature, kFreeTol)) return stop(iteration, false, kNotConvexMessage);
      const std::vector<double> d = flat_descent(free, g);
      if (std::sqrt(dot(d, d)) > kFreeTol * std::max(1.0, std::sqrt(dot(g, g)))) {
        if (!advance(a_ub, b_ub, working, x, d, std::numeric_limits<double>::infinity()))
          return stop(iteration, false, kUnboundedMessage);
        continue;
      }
      z.assign(N, 0.0);
    }
    std::copy_n(z.begin(), n, p.begin());

    bool finished = false;
    if (dot(p, p) < kEps * kEps) {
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
      return stop(iteration, convex, convex ? kConvergedMessage : kNotConvexMessage);
    }
  }
  throw OptimError::convergence_failure(max_iter);
}

}  // namespace ondrel_optim::quadprog::active_set
