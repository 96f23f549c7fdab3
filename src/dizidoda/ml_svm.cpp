// The support-vector classes of `ml`.
#include <cstdint>
#include <string>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

using ondrel_ml::svm::Kernel;

namespace {


// Python passes gamma before degree, while Kernel::parse takes degree before gamma. Both are
// numbers that convert into each other, so swapping them would still compile.
PySVC new_svc(std::string kernel, double c, double gamma, std::uint32_t degree, double coef0) {
  return {ondrel_ml::svm::SVC(Kernel::parse(kernel, degree, gamma, coef0), c)};
}

PySVR new_svr(std::string kernel, double c, double epsilon, double gamma, std::uint32_t degree, double coef0) {
  return {ondrel_ml::svm::SVR(Kernel::parse(kernel, degree, gamma, coef0), c, epsilon)};
}


}  // namespace

}  // namespace dizidoda::ml

namespace ml = dizidoda::ml;

template <>
void dizidoda::py::define_class<ml::PySVC>(ClassBuilder<ml::PySVC>& c) {
  c.name("SVC");
  // A function pointer carries neither parameter names nor defaults, so this text has to follow
  // the parameter order of new_svc.
  c.doc("(kernel=\"rbf\", c=1.0, gamma=1.0, degree=3, coef0=0.0)",
        "Support Vector Classifier with configurable kernel ('linear', 'rbf', 'poly', 'sigmoid').");
  c.constructor<&ml::new_svc>();
  ml::add_fit_predict(c);
}

template <>
void dizidoda::py::define_class<ml::PySVR>(ClassBuilder<ml::PySVR>& c) {
  c.name("SVR");
  // Here epsilon sits between c and gamma, as in new_svr, so the SVC text cannot be reused.
  c.doc("(kernel=\"rbf\", c=1.0, epsilon=0.1, gamma=1.0, degree=3, coef0=0.0)",
        "Support Vector Regressor with configurable kernel and epsilon-insensitive loss.");
  c.constructor<&ml::new_svr>();
  ml::add_fit_predict(c);
}
