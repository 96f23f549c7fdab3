// The support-vector classes of `ml` and the kernel names they accept.
#include <cstdint>
#include <string>

#include "base/unicode.hpp"
#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

using ondrel_ml::MlError;
using ondrel_ml::svm::Kernel;

Kernel parse_kernel(const std::string& name, std::uint32_t degree, double gamma, double coef0) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "linear") return Kernel::linear();
  if (lower == "rbf") return Kernel::rbf(gamma);
  if (lower == "poly" || lower == "polynomial") return Kernel::poly(degree, gamma, coef0);
  if (lower == "sigmoid") return Kernel::sigmoid(gamma, coef0);
  py::value_error("kernel must be 'linear', 'rbf', 'poly', or 'sigmoid'");
}

namespace {


void require_positive_c(double c) {
  if (c <= 0.0) throw MlError::invalid_parameter("c", "must be positive");
}

PySVC new_svc(std::string kernel, double c, double gamma, std::uint32_t degree, double coef0) {
  const Kernel k = parse_kernel(kernel, degree, gamma, coef0);
  require_positive_c(c);
  return {ondrel_ml::svm::SVC(k, c)};
}

PySVR new_svr(std::string kernel, double c, double epsilon, double gamma, std::uint32_t degree, double coef0) {
  const Kernel k = parse_kernel(kernel, degree, gamma, coef0);
  require_positive_c(c);
  if (epsilon < 0.0) throw MlError::invalid_parameter("epsilon", "must be non-negative");
  return {ondrel_ml::svm::SVR(k, c, epsilon)};
}


}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PySVC>(ClassBuilder<ml::PySVC>& c) {
  c.name("SVC");
  c.doc("(kernel=\"rbf\", c=1.0, gamma=1.0, degree=3, coef0=0.0)",
        "Support Vector Classifier with configurable kernel ('linear', 'rbf', 'poly', 'sigmoid').");
  c.constructor<&ml::new_svc>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PySVR>(ClassBuilder<ml::PySVR>& c) {
  c.name("SVR");
  c.doc("(kernel=\"rbf\", c=1.0, epsilon=0.1, gamma=1.0, degree=3, coef0=0.0)",
        "Support Vector Regressor with configurable kernel and epsilon-insensitive loss.");
  c.constructor<&ml::new_svr>();
  ml::add_fit_predict(c);
}
