#pragma once
// Epsilon-insensitive kernel support vector regression: one signed dual
// coefficient per sample, found by cyclic coordinate descent over the dense
// kernel matrix (at most max_iter sweeps), the intercept taken from the free
// coefficients.
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel_ml/svm/kernel.hpp"
#include "ondrel_ml/svm/svc.hpp"

namespace ondrel_ml::svm::svr {

using voveve_zida::Tensor;

class SVR {
 public:
  // tol 0.001, max_iter 1000. InvalidParameter unless c > 0 (`c`), then for
  // a negative or NaN `epsilon`.
  SVR(Kernel kernel, double c, double epsilon);

  void fit(const Tensor<double>& x, const Tensor<double>& y);
  // sum of dual_coef[k] * K(support vector k, row) in order, plus the intercept.
  Tensor<double> predict(const Tensor<double>& x) const;

  const std::optional<svc::Rows>& support_vectors() const noexcept { return support_vectors_; }
  const std::optional<std::vector<double>>& dual_coef() const noexcept { return dual_coef_; }
  double intercept() const noexcept { return intercept_; }

 private:
  Kernel kernel_;
  double c_;
  double epsilon_;
  double tol_ = 0.001;
  std::uint64_t max_iter_ = 1000;
  std::optional<svc::Rows> support_vectors_;
  std::optional<std::vector<double>> dual_coef_;
  double intercept_ = 0.0;
};

}  // namespace ondrel_ml::svm::svr

namespace ondrel_ml::svm {
using svr::SVR;
}  // namespace ondrel_ml::svm
