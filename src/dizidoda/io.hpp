#pragma once
// The `io` submodule is filled by one step per group of file formats, each in
// its own binding file; `register_module` calls them in the order of the
// submodule's function table.
#include "dizidoda/py.hpp"
#include "ondrel_io/error.hpp"

namespace dizidoda::io {

// Runs f, which opens or creates a file: an IoError it throws is an OSError
// with the system's text alone, without the "I/O error: " prefix.
template <class F>
auto os_text_only(F&& f) {
  try {
    return f();
  } catch (const ondrel_io::IoError& e) {
    py::raise(PyExc_OSError, e.message());
  }
}

// read_json, write_json
void add_json_functions(py::Module& m);
// read_excel, write_excel
void add_excel_functions(py::Module& m);
// read_parquet, write_parquet
void add_parquet_functions(py::Module& m);
// read_arrow, write_arrow
void add_arrow_functions(py::Module& m);
// read_sql
void add_sql_functions(py::Module& m);
// read_npy, write_npy, read_npz, write_npz
void add_npy_functions(py::Module& m);
// read_hdf5_dataset, write_hdf5_dataset, list_hdf5_datasets
void add_hdf5_functions(py::Module& m);
// read_orc, write_orc
void add_orc_functions(py::Module& m);
// read_avro, write_avro
void add_avro_functions(py::Module& m);

}  // namespace dizidoda::io
