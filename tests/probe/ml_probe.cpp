// A module that exposes the machine-learning library's vector distances and
// kernels to the test suite; the Python API reaches them only through the
// neighbour indexes and support-vector models.
#include <cstdint>
#include <string>
#include <vector>

#include "dizidoda/py.hpp"
#include "ondrel_ml/neighbors/distance.hpp"
#include "ondrel_ml/svm/kernel.hpp"

namespace py = dizidoda::py;

namespace ml_probe {

namespace nd = ondrel_ml::neighbors::distance;
using ondrel_ml::svm::Kernel;

// metric: the encoding 0 (L2), 1 (cosine), 2 (dot), 3 (Hamming).
double distance(std::vector<double> a, std::vector<double> b, std::uint8_t metric) {
  if (metric > 3) py::value_error("metric code out of range");
  return nd::compute_distance(a, b, static_cast<nd::DistanceMetric>(metric));
}

// kind: "linear", "rbf", "poly" or "sigmoid".
double kernel(std::string kind, std::vector<double> a, std::vector<double> b, double gamma, double coef0,
              std::uint32_t degree) {
  Kernel k;
  if (kind == "linear") k = Kernel::linear();
  else if (kind == "rbf") k = Kernel::rbf(gamma);
  else if (kind == "poly") k = Kernel::poly(degree, gamma, coef0);
  else if (kind == "sigmoid") k = Kernel::sigmoid(gamma, coef0);
  else py::value_error("unknown kernel");
  return k.compute(a, b);
}

}  // namespace ml_probe

static PyModuleDef ml_probe_def = {PyModuleDef_HEAD_INIT, "_ml_probe", nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__ml_probe(void) {
  namespace mp = ml_probe;
  PyObject* raw = PyModule_Create(&ml_probe_def);
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  bool ok = py::guard<bool>(false, [&] {
    m.add_function<&mp::distance>("distance", "(a, b, metric)", "Distance of two vectors by metric code.");
    m.add_function<&mp::kernel>("kernel", "(kind, a, b, gamma=1.0, coef0=0.0, degree=3)", "Kernel of two vectors.");
    return true;
  });
  return ok ? py::Ref::borrow(m.get()).release() : nullptr;
}
