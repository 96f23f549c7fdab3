#pragma once
// Krylov solvers for A x = b with A in compressed-row form: the conjugate
// gradient method (symmetric positive-definite A), the same with a Jacobi
// preconditioner, and the stabilised bi-conjugate gradient method (general A).
// None tests symmetry or definiteness: each runs its iteration and reports
// what happened. The tolerance is relative to ‖b‖; not converging is a result
// with `converged` false, never an error. Dot products and norms are plain
// sums in index order. Each iteration checks for Ctrl-C.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "voveve_zida/linalg/sparse.hpp"

namespace ondrel_optim::sparse_solve {

using voveve_zida::linalg::sparse::CsrMatrix;

template <class T>
struct SparseSolveResult {
  std::vector<T> x;
  // Iterations done; see the exits of each method.
  std::uint64_t iterations = 0;
  // The norm of the residual the method carries by its recurrences (never
  // recomputed from x).
  T residual_norm = T(0);
  bool converged = false;
};

// The inverse diagonal of a matrix, one entry per row for its first
// min(nrows, ncols) rows: 1/d for a stored diagonal d ≠ 0, and 1 for a stored
// zero or a row without a diagonal entry.
template <class T>
struct JacobiPreconditioner {
  explicit JacobiPreconditioner(const CsrMatrix<T>& a);
  std::vector<T> inv_diag;
};

// A x as a new vector; a length of x other than ncols is CoreError.
template <class T>
std::vector<T> sparse_matvec(const CsrMatrix<T>& a, std::span<const T> x);

// b − A x over the first min(nrows, len(b)) positions.
template <class T>
std::vector<T> compute_residual(const CsrMatrix<T>& a, std::span<const T> x, std::span<const T> b);

// Refuses (MemoryLimit) a system of order n whose matrix row offsets and the
// work vectors of a solver (at most eight of n entries) lie beyond the memory
// budget; a caller that builds the matrix from a declared order asks first.
template <class T>
void require_system(std::uint64_t n);

// Each raises InvalidParameter when A is not square (`a`), when b's length
// differs from A's size (`b`) and when x0's differs from b's (`x0`); an absent
// x0 starts from zeros.
template <class T>
SparseSolveResult<T> conjugate_gradient(const CsrMatrix<T>& a, std::span<const T> b,
                                        std::optional<std::span<const T>> x0, T tol, std::uint64_t max_iter);
template <class T>
SparseSolveResult<T> preconditioned_cg(const CsrMatrix<T>& a, std::span<const T> b,
                                       const JacobiPreconditioner<T>& preconditioner,
                                       std::optional<std::span<const T>> x0, T tol, std::uint64_t max_iter);
template <class T>
SparseSolveResult<T> bicgstab(const CsrMatrix<T>& a, std::span<const T> b, std::optional<std::span<const T>> x0,
                              T tol, std::uint64_t max_iter);

}  // namespace ondrel_optim::sparse_solve
