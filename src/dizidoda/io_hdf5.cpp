// The `io` functions for HDF5 files. The bindings open and create the files
// themselves, so a file that cannot be opened or created reports the system's
// text alone, without the "I/O error: " prefix; the dataset name and the
// tensor are checked before the file is created, so a refused call leaves an
// existing file untouched.
#include <string>
#include <utility>

#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "ondrel_io/hdf5/reader.hpp"
#include "ondrel_io/hdf5/writer.hpp"

namespace dizidoda::io {

using ondrel_io::hdf5::Hdf5Input;
using ondrel_io::hdf5::Hdf5Output;
using tensor::PyTensor;

namespace {

Hdf5Input open_input(const std::string& path) {
  return Hdf5Input::from_fd(os_text_only([&] { return ondrel_io::file::open_for_reading(path); }));
}

py::Ref read_hdf5_dataset(std::string path, std::string dataset_path) {
  Hdf5Input in = open_input(path);
  return tensor::wrap(ondrel_io::hdf5::read_hdf5_dataset(in, dataset_path));
}

void py_write_hdf5_dataset(const PyTensor& tensor, std::string path, std::string dataset_path) {
  const auto& t = tensor::as_f64(tensor);
  ondrel_io::hdf5::check_dataset(dataset_path, t);
  const base::file::Opened f = os_text_only([&] { return ondrel_io::file::create_file(path); });
  Hdf5Output out = Hdf5Output::to_fd(f.fd, f.replaced);
  ondrel_io::hdf5::write_hdf5_dataset(out, dataset_path, t);
}

py::Ref list_hdf5_datasets(std::string path) {
  Hdf5Input in = open_input(path);
  return py::to_py(ondrel_io::hdf5::list_hdf5_datasets(in));
}

}  // namespace

void add_hdf5_functions(py::Module& m) {
  m.add_function<&read_hdf5_dataset>("read_hdf5_dataset", "(path, dataset_path)",
                                     "Read a single dataset from an HDF5 file into a Tensor.\n\n"
                                     "  t = od.io.read_hdf5_dataset(\"data.h5\", \"/group/dataset\")");
  m.add_function<&py_write_hdf5_dataset>("write_hdf5_dataset", "(tensor, path, dataset_path)",
                                         "Write a Tensor as a dataset in an HDF5 file.\n\n"
                                         "  od.io.write_hdf5_dataset(tensor, \"data.h5\", \"/group/dataset\")");
  m.add_function<&list_hdf5_datasets>("list_hdf5_datasets", "(path)",
                                      "List all dataset paths in an HDF5 file.\n\n"
                                      "  datasets = od.io.list_hdf5_datasets(\"data.h5\")  # -> [\"/group/ds1\", ...]");
}

}  // namespace dizidoda::io
