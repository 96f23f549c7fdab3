// The extension's one exported symbol and the module initialisation, which adds
// the top-level classes, functions and submodules in their fixed order.
#include <atomic>
#include <cstdint>

#include "base/cpu.hpp"
#include "dizidoda/frame.hpp"
#include "dizidoda/ml.hpp"
#include "dizidoda/py.hpp"
#include "dizidoda/stats.hpp"
#include "dizidoda/tensor.hpp"
#include "dizidoda/viz.hpp"

namespace dizidoda {

void install_library_errors();

namespace linalg {
void register_module(py::Module& parent);
}
namespace fft {
void register_module(py::Module& parent);
}
namespace random {
void register_module(py::Module& parent);
}
namespace io {
void register_module(py::Module& parent);
}
namespace stats {
void register_module(py::Module& parent);
}
namespace ml {
void register_module(py::Module& parent);
}
namespace optim {
void register_module(py::Module& parent);
}
namespace nn {
void register_module(py::Module& parent);
}
namespace signal {
void register_module(py::Module& parent);
}
namespace image {
void register_module(py::Module& parent);
}
namespace nlp {
void register_module(py::Module& parent);
}
namespace graph {
void register_module(py::Module& parent);
}
namespace sym {
void register_module(py::Module& parent);
}
namespace rl {
void register_module(py::Module& parent);
}
namespace gpu {
void register_module(py::Module& parent);
}
namespace viz {
void register_module(py::Module& parent);
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Python module: `import dizidoda._native`\n\nThe public API is re-exported through "
    "`python/dizidoda/__init__`\nso users write `import dizidoda as od`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* cached_module = nullptr;  // set once, after a complete initialisation

// Adds everything to the module, in order; the first failing step throws.
void initialise(py::Module& m) {
  install_library_errors();
  py::install_cancel_check();
  // The instruction-set cap is read now, so that a DIZIDODA_CPU that names no
  // level is reported at import rather than in the middle of a first call.
  static_cast<void>(base::cpu::has_sse41());
  m.add_class<tensor::PyTensor>();
  m.add_class<frame::PyDataFrame>();
  m.add_class<frame::PyLazyFrame>();
  m.add_class<frame::PySeries>();
  stats::add_summary_functions(m);
  // The same type objects as ml.LinearRegression and ml.KMeans.
  m.add_class<ml::PyLinearRegression>();
  m.add_class<ml::PyKMeans>();
  m.add_class<viz::PyFigure>();
  linalg::register_module(m);
  fft::register_module(m);
  random::register_module(m);
  io::register_module(m);
  stats::register_module(m);
  ml::register_module(m);
  optim::register_module(m);
  nn::register_module(m);
  signal::register_module(m);
  image::register_module(m);
  nlp::register_module(m);
  graph::register_module(m);
  sym::register_module(m);
  rl::register_module(m);
  gpu::register_module(m);
  viz::register_module(m);
}

PyObject* entry() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "dizidoda._native does not support sub-interpreters: it is already loaded in another "
                    "interpreter of this process");
    return nullptr;
  }
  if (cached_module) return Py_NewRef(cached_module);
  PyObject* raw = PyModule_Create2(&module_def, PYTHON_API_VERSION);
  if (!raw) return nullptr;
  py::Module m(py::Ref::steal(raw));
  bool ok = py::guard<bool>(false, [&] {
    initialise(m);
    return true;
  });
  if (!ok) return nullptr;  // the partly filled module is released with m
  if (!cached_module) cached_module = Py_NewRef(m.get());
  return Py_NewRef(cached_module);
}

}  // namespace

}  // namespace dizidoda

PyMODINIT_FUNC PyInit__native(void) { return dizidoda::entry(); }
