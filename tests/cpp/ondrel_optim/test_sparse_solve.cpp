// What Python cannot reach in the sparse solvers: the f32 element type, a
// matrix that is not square, and the product's length check.
#include <gtest/gtest.h>

#include <vector>

#include "ondrel_optim/error.hpp"
#include "ondrel_optim/sparse_solve.hpp"

namespace {

using ondrel_optim::OptimError;
using namespace ondrel_optim::sparse_solve;

// Checks the iterative sparse solvers in single precision and the refusal of mismatched shapes.
// The helper builds a matrix with 4 on the diagonal and -1 beside it; it is symmetric and
// diagonally dominant, hence positive definite, as conjugate gradients require. Each off-diagonal
// pair is added once, from its upper row, so the last row adds only its diagonal entry.
template <class T>
CsrMatrix<T> tridiagonal(std::size_t n) {
  std::vector<std::size_t> rows, cols;
  std::vector<T> vals;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(i), cols.push_back(i), vals.push_back(T(4));
    if (i + 1 < n) {
      rows.push_back(i), cols.push_back(i + 1), vals.push_back(T(-1));
      rows.push_back(i + 1), cols.push_back(i), vals.push_back(T(-1));
    }
  }
  return CsrMatrix<T>::from_triplets(n, n, rows, cols, vals);
}

TEST(SparseSolve, SinglePrecisionSolvesToItsTolerance) {
  const CsrMatrix<float> a = tridiagonal<float>(50);
  const std::vector<float> b(50, 1.0f);
  // The braced list compiles only because the three solvers return the same type.
  for (const auto& r : {conjugate_gradient<float>(a, b, std::nullopt, 1e-5f, 100),
                        preconditioned_cg<float>(a, b, JacobiPreconditioner<float>(a), std::nullopt, 1e-5f, 100),
                        bicgstab<float>(a, b, std::nullopt, 1e-5f, 100)}) {
    EXPECT_TRUE(r.converged);
    // The solution is multiplied back and compared with b, so the check does not rest on the
    // solver's own converged flag.
    const std::vector<float> ax = sparse_matvec<float>(a, r.x);
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(ax[i], 1.0f, 1e-4f);
  }
}

TEST(SparseSolve, NonSquareMatrixIsRefused) {
  const auto a = CsrMatrix<double>::from_triplets(2, 3, {0, 1}, {0, 1}, {1.0, 1.0});
  const std::vector<double> b{1.0, 1.0};
  try {
    conjugate_gradient<double>(a, b, std::nullopt, 1e-10, 10);
    FAIL();
  } catch (const OptimError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `a`: matrix must be square");
  }
  // The preconditioner covers the first min(nrows, ncols) rows.
  EXPECT_EQ(JacobiPreconditioner<double>(a).inv_diag, (std::vector<double>{1.0, 1.0}));
}

TEST(SparseSolve, ProductOfAnotherLengthIsACoreError) {
  const CsrMatrix<double> a = tridiagonal<double>(3);
  const std::vector<double> x{1.0, 2.0};
  try {
    sparse_matvec<double>(a, x);
    FAIL();
  } catch (const OptimError& e) {
    EXPECT_EQ(e.kind(), OptimError::Kind::CoreError);
    // rfind with position 0 is a prefix test; the wording after the prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("core error: ", 0), 0u);
  }
  // With x all ones the rows give 4 - 1 = 3, 4 - 2 = 2 and 3, which is exactly b, so the residual
  // is zero without rounding.
  EXPECT_EQ(compute_residual<double>(a, std::vector<double>{1.0, 1.0, 1.0}, std::vector<double>{3.0, 2.0, 3.0}),
            (std::vector<double>{0.0, 0.0, 0.0}));
}

}  // namespace
