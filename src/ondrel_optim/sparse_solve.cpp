/*
 * Solves A x = b iteratively for a compressed-row matrix, with three loops built on one shared
 * setup. Start checks the sizes, scales the tolerance by the norm of b and forms the first
 * residual. Each loop then tests the residual it carries, multiplies by A and updates x and r in
 * Start's own buffers. A divisor that comes out exactly zero ends the loop early with converged
 * false, so no step divides by it. Whichever exit is taken, Start::result moves x out to the
 * caller.
 */
#include "ondrel_optim/sparse_solve.hpp"

#include <algorithm>
#include <cmath>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_optim::sparse_solve {

namespace {

template <class T>
T dot(std::span<const T> a, std::span<const T> b) {
  // The sum is kept in T, so float systems accumulate in float. b is read at a's indices and must
  // be at least as long.
  T s = T(0);
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

template <class T>
T norm(std::span<const T> v) {
  // The squares are summed unscaled: a double entry of 1e200 already gives infinity.
  return std::sqrt(dot(v, v));
}

// y = A x; the solvers' buffers always have the matrix's size.
template <class T>
void multiply(const CsrMatrix<T>& a, std::span<const T> x, std::span<T> y) {
  base::error::rewrap<OptimError>([&] { a.matvec_into(x, y); });
}

// y = A x and p·y, for the conjugate gradient steps.
template <class T>
T multiply_dot(const CsrMatrix<T>& a, std::span<const T> x, std::span<T> y) {
  return base::error::rewrap<OptimError>([&] { return a.matvec_dot_into(x, y); });
}

// The input tests every method runs first, and the shared start.
template <class T>
struct Start {
  // The order of the tests matters: once A is square and b matches it, b.size() can stand for the
  // size of x, r and every work vector.
  Start(const CsrMatrix<T>& a, std::span<const T> b, std::optional<std::span<const T>> x0, T tol) {
    if (a.nrows() != a.ncols()) throw OptimError::invalid_parameter("a", "matrix must be square");
    if (b.size() != a.nrows()) throw OptimError::invalid_parameter("b", "length must match matrix dimension");
    if (x0 && x0->size() != b.size()) throw OptimError::invalid_parameter("x0", "length must match matrix dimension");
    b_norm = norm(b);
    // With tol = 1e-6 and ‖b‖ = 50 the residual norm must fall below 5e-5. For b = 0 this is 0,
    // which no norm is below, hence the second clause of head_converged.
    tau = tol * b_norm;
    this->tol = tol;
    if (x0) x.assign(x0->begin(), x0->end());
    else x.assign(b.size(), T(0));
    r = compute_residual<T>(a, x, b);
  }

  // The test at the head of an iteration: relative to ‖b‖, or absolute for a
  // zero right-hand side.
  bool head_converged(T rho) const { return tau > rho || (b_norm == T(0) && rho < tol); }

  // Moves x out, so it may be called only once, as the solver returns; r stays usable.
  SparseSolveResult<T> result(std::uint64_t iterations, T rho, bool converged) {
    return SparseSolveResult<T>{std::move(x), iterations, rho, converged};
  }

  // The solvers hold raw pointers into x and r, so neither may be resized once a loop has begun.
  T b_norm, tau, tol;
  std::vector<T> x, r;
};

}  // namespace

template <class T>
JacobiPreconditioner<T>::JacobiPreconditioner(const CsrMatrix<T>& a) {
  const std::size_t n = std::min(a.nrows(), a.ncols());
  inv_diag.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<T> d = a.get(i, i);
    // A 1 leaves that residual component unscaled, where dividing by a zero diagonal would put an
    // infinity into z.
    inv_diag[i] = d && *d != T(0) ? T(1) / *d : T(1);
  }
}

template <class T>
void require_system(std::uint64_t n) {
  // An upper bound for the loops here: bicgstab, the largest, holds seven (x, r, r_hat, v, p, sv,
  // t). Stored matrix entries are not counted, since n does not tell their number.
  constexpr std::uint64_t kWorkVectors = 8;
  const std::uint64_t offsets = base::bytes_for(base::bytes_plus(n, 1), sizeof(std::size_t));
  base::require_memory(base::bytes_plus(offsets, base::bytes_for(base::bytes_for(n, sizeof(T)), kWorkVectors)),
                       "a sparse system of order n = " + std::to_string(n));
}

template <class T>
std::vector<T> sparse_matvec(const CsrMatrix<T>& a, std::span<const T> x) {
  std::vector<T> y(a.nrows());
  multiply(a, x, std::span<T>(y));
  return y;
}

template <class T>
std::vector<T> compute_residual(const CsrMatrix<T>& a, std::span<const T> x, std::span<const T> b) {
  std::vector<T> r = sparse_matvec(a, x);
  // In the solvers both lengths are equal, because Start has tested them before it calls this.
  const std::size_t n = std::min(r.size(), b.size());
  r.resize(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
  return r;
}

template <class T>
SparseSolveResult<T> conjugate_gradient(const CsrMatrix<T>& a, std::span<const T> b,
                                        std::optional<std::span<const T>> x0, T tol, std::uint64_t max_iter) {
  Start<T> s(a, b, x0, tol);
  const std::size_t n = b.size();
  T* x = s.x.data();
  T* r = s.r.data();
  // The first search direction is the residual itself; q receives A p.
  std::vector<T> p(s.r), q(n);
  T rr = dot<T>(s.r, s.r);
  for (std::uint64_t i = 0; i < max_iter; ++i) {
    base::check_cancel();
    const T rho = std::sqrt(rr);
    // i counts finished updates, so a start that already meets the tolerance returns 0 iterations.
    if (s.head_converged(rho)) return s.result(i, rho, true);
    const T d = multiply_dot<T>(a, p, q);
    // Also catches p = 0: with b = 0, no x0 and tol = 0, the head test fails and this exit avoids
    // 0/0. A NaN d passes, and the loop then runs to max_iter unconverged.
    if (d == T(0)) return s.result(i, rho, false);
    // For A = [2], b = [4] from zero: rr = 16, d = 4·8 = 32, alpha = 0.5, so x = 2 and r = 4 −
    // 0.5·8 = 0.
    const T alpha = rr / d;
    // x, r and the new r·r in one pass: each sum still runs in index order.
    T rr_new = T(0);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      r[k] -= alpha * q[k];
      rr_new += r[k] * r[k];
    }
    const T beta = rr_new / rr;
    for (std::size_t k = 0; k < n; ++k) p[k] = p[k] * beta + r[k];
    rr = rr_new;
  }
  // The last update has not been through a head test, so its residual is judged here. With
  // max_iter = 0 this judges the start.
  const T rho = std::sqrt(rr);
  return s.result(max_iter, rho, s.tau > rho);
}

template <class T>
SparseSolveResult<T> preconditioned_cg(const CsrMatrix<T>& a, std::span<const T> b,
                                       const JacobiPreconditioner<T>& preconditioner,
                                       std::optional<std::span<const T>> x0, T tol, std::uint64_t max_iter) {
  Start<T> s(a, b, x0, tol);
  const std::size_t n = b.size();
  T* x = s.x.data();
  T* r = s.r.data();
  // Must hold at least n entries, as one built from this same matrix does; the length is not
  // tested.
  const T* inv = preconditioner.inv_diag.data();
  std::vector<T> z(n), q(n);
  for (std::size_t k = 0; k < n; ++k) z[k] = r[k] * inv[k];
  std::vector<T> p(z);
  // For A = diag(2, 4), b = (2, 4) from zero: z = (1, 1), gamma = 6 and d = 6, so alpha = 1
  // reaches x = (1, 1) in one step.
  T gamma = dot<T>(s.r, z);
  // Kept beside gamma because the stopping test uses the plain residual norm, not the
  // preconditioned one.
  T rr = dot<T>(s.r, s.r);
  for (std::uint64_t i = 0; i < max_iter; ++i) {
    base::check_cancel();
    const T rho = std::sqrt(rr);
    if (s.head_converged(rho)) return s.result(i, rho, true);
    const T d = multiply_dot<T>(a, p, q);
    if (d == T(0)) return s.result(i, rho, false);
    const T alpha = gamma / d;
    // The updates, the preconditioned residual, r·z and the next head's r·r
    // in one pass; each sum still runs in index order.
    T gamma_new = T(0);
    // Summed afresh below; the head of the next iteration, or the final test, reads it.
    rr = T(0);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      r[k] -= alpha * q[k];
      z[k] = r[k] * inv[k];
      gamma_new += r[k] * z[k];
      rr += r[k] * r[k];
    }
    const T beta = gamma_new / gamma;
    for (std::size_t k = 0; k < n; ++k) p[k] = p[k] * beta + z[k];
    gamma = gamma_new;
  }
  const T rho = std::sqrt(rr);
  return s.result(max_iter, rho, s.tau > rho);
}

template <class T>
SparseSolveResult<T> bicgstab(const CsrMatrix<T>& a, std::span<const T> b, std::optional<std::span<const T>> x0,
                              T tol, std::uint64_t max_iter) {
  Start<T> s(a, b, x0, tol);
  const std::size_t n = b.size();
  T* x = s.x.data();
  T* r = s.r.data();
  // A fixed copy of the first residual: r changes in place, while every rho_new and e is taken
  // against this one.
  const std::vector<T> r_hat(s.r);
  std::vector<T> v(n, T(0)), p(n, T(0)), sv(n), t(n);
  // With these ones and the zero v and p, the first beta is rho_new and the first p is simply r.
  T rho_old = T(1), alpha = T(1), omega = T(1);
  for (std::uint64_t i = 0; i < max_iter; ++i) {
    base::check_cancel();
    const T rho = norm<T>(s.r);
    if (s.head_converged(rho)) return s.result(i, rho, true);
    const T rho_new = dot<T>(r_hat, s.r);
    // rho_new is the next iteration's divisor as rho_old, so a zero cannot be carried on.
    if (rho_new == T(0)) return s.result(i, rho, false);
    const T beta = (alpha / omega) * (rho_new / rho_old);
    for (std::size_t k = 0; k < n; ++k) p[k] = (p[k] - omega * v[k]) * beta + r[k];
    multiply<T>(a, p, v);
    const T e = dot<T>(r_hat, v);
    // With A = [0 1; −1 0], b = (1, 0) and no x0, v = (0, −1) and e = 0 at once: x stays zero,
    // with 0 iterations.
    if (e == T(0)) return s.result(i, rho, false);
    alpha = rho_new / e;
    for (std::size_t k = 0; k < n; ++k) sv[k] = r[k] - alpha * v[k];
    const std::uint64_t done = i + 1;
    const T s_norm = norm<T>(sv);
    // sv is the residual after the alpha half of the step. If it is small enough, x takes that
    // half alone and the iteration counts as done.
    if (s.tau > s_norm) {
      for (std::size_t k = 0; k < n; ++k) x[k] += alpha * p[k];
      return s.result(done, s_norm, true);
    }
    multiply<T>(a, sv, t);
    const T tt = dot<T>(t, t);
    // This omega minimises ‖sv − omega·t‖; a zero t leaves nothing to minimise over.
    omega = tt != T(0) ? dot<T>(t, sv) / tt : T(0);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      x[k] += omega * sv[k];
      r[k] = sv[k] - omega * t[k];
    }
    // Tested after the update so that x and the reported residual include this step; the next beta
    // would divide by omega.
    if (omega == T(0)) return s.result(done, norm<T>(s.r), false);
    rho_old = rho_new;
  }
  const T rho = norm<T>(s.r);
  return s.result(max_iter, rho, s.tau > rho);
}

// The header only declares these templates, so another element type needs its own instantiation
// here.
#define ONDREL_SPARSE_SOLVE(T)                                                                                    \
  template struct JacobiPreconditioner<T>;                                                                        \
  template void require_system<T>(std::uint64_t);                                                                 \
  template std::vector<T> sparse_matvec(const CsrMatrix<T>&, std::span<const T>);                                 \
  template std::vector<T> compute_residual(const CsrMatrix<T>&, std::span<const T>, std::span<const T>);          \
  template SparseSolveResult<T> conjugate_gradient(const CsrMatrix<T>&, std::span<const T>,                       \
                                                   std::optional<std::span<const T>>, T, std::uint64_t);          \
  template SparseSolveResult<T> preconditioned_cg(const CsrMatrix<T>&, std::span<const T>,                        \
                                                  const JacobiPreconditioner<T>&, std::optional<std::span<const T>>, \
                                                  T, std::uint64_t);                                              \
  template SparseSolveResult<T> bicgstab(const CsrMatrix<T>&, std::span<const T>,                                 \
                                         std::optional<std::span<const T>>, T, std::uint64_t);
ONDREL_SPARSE_SOLVE(double)
ONDREL_SPARSE_SOLVE(float)
#undef ONDREL_SPARSE_SOLVE

}  // namespace ondrel_optim::sparse_solve
