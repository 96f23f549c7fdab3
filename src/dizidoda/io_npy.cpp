// The `io` functions for NPY files and NPZ archives. Each body converts its
// arguments, calls one reader or writer and wraps the tensors read; every
// argument check comes before any file is touched.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_io/npy/reader.hpp"
#include "ondrel_io/npy/writer.hpp"

namespace dizidoda::io {

using tensor::PyTensor;
using voveve_zida::Tensor;

namespace {

py::Ref read_npy(std::string path) { return tensor::wrap(ondrel_io::npy::read_npy_path(path)); }

void py_write_npy(const PyTensor& tensor, std::string path) {
  ondrel_io::npy::write_npy_path(path, tensor::as_f64(tensor));
}

py::Ref read_npz(std::string path) {
  auto tensors = ondrel_io::npy::read_npz_path(path);
  py::Ref dict = py::Ref::steal(PyDict_New());
  for (auto& [name, t] : tensors) {
    py::Ref key = py::to_py(name);
    py::Ref value = tensor::wrap(std::move(t));
    py::check(PyDict_SetItem(dict.get(), key.get(), value.get()));
  }
  return dict;
}

void py_write_npz(py::DictArg tensors, std::string path) {
  // f64 tensors are written from their own storage under a shared borrow;
  // the others are converted first.
  std::vector<py::Shared<PyTensor>> borrowed;
  std::vector<std::optional<Tensor<double>>> converted;
  std::vector<std::string> names;
  const auto n = static_cast<std::size_t>(PyDict_Size(tensors.dict));
  borrowed.reserve(n);
  converted.reserve(n);
  names.reserve(n);
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // Neither conversion runs Python code, so the dict cannot change under the walk.
  while (PyDict_Next(tensors.dict, &pos, &k, &v)) {
    names.push_back(py::from_py<std::string>(k));
    borrowed.push_back(py::borrow_instance<PyTensor>(v));
    const auto& data = borrowed.back()->data;
    converted.push_back(std::holds_alternative<Tensor<double>>(data) ? std::nullopt
                                                                     : std::optional(tensor::to_f64(data)));
  }
  std::vector<ondrel_io::npy::NamedTensor> named;
  named.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    named.push_back({std::move(names[i]), converted[i] ? &*converted[i] : &tensor::as_f64(*borrowed[i])});
  ondrel_io::npy::write_npz_path(path, std::move(named));
}

}  // namespace

void add_npy_functions(py::Module& m) {
  m.add_function<&read_npy>("read_npy", "(path)",
                            "Read a `.npy` file into a Tensor.\n\n"
                            "  t = od.io.read_npy(\"data.npy\")");
  m.add_function<&py_write_npy>("write_npy", "(tensor, path)",
                                "Write a Tensor to a `.npy` file.\n\n"
                                "  od.io.write_npy(tensor, \"output.npy\")");
  m.add_function<&read_npz>("read_npz", "(path)",
                            "Read a `.npz` archive into a dict of Tensors.\n\n"
                            "  tensors = od.io.read_npz(\"data.npz\")  # -> {\"arr_0\": Tensor, ...}");
  m.add_function<&py_write_npz>("write_npz", "(tensors, path)",
                                "Write a dict of Tensors to a `.npz` archive.\n\n"
                                "  od.io.write_npz({\"a\": tensor_a, \"b\": tensor_b}, \"output.npz\")");
}

}  // namespace dizidoda::io
