#pragma once
// Writing f64 tensors as datasets of the root group of a new HDF5 file, in the
// published layout of the subset the reader reads (superblock 0, version 1
// object headers with 8-byte aligned messages, one symbol table node and one
// B-tree leaf at their full capacity, contiguous little-endian data), so that
// other HDF5 programs open the files too. The file is written front to back
// in one pass: every address is known before the first byte goes out.
#include <map>
#include <string>

#include "ondrel_io/hdf5/stream.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_io::hdf5 {

using voveve_zida::tensor::Tensor;

// Throws IoError Format for a name or a tensor the file cannot hold: a name
// with "/" (datasets live in the root group only), an empty name or one with
// a NUL byte (neither could be read back), a tensor of more than 255 axes.
void check_dataset(const std::string& name, const Tensor<double>& tensor);

// The file for one dataset; checks it first, flushes the output last.
// Throws IoError.
void write_hdf5_dataset(Hdf5Output& out, const std::string& name, const Tensor<double>& tensor);

// The file for any number of datasets, in ascending byte order of the names.
void write_hdf5_datasets(Hdf5Output& out, const std::map<std::string, const Tensor<double>*>& tensors);

}  // namespace ondrel_io::hdf5
