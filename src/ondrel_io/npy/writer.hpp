#pragma once
// Writing f64 tensors as NPY files (version 1.0, little-endian f8, C order)
// and as NPZ archives of stored NPY members. Whatever the fields of either
// format cannot hold is refused with IoError InvalidHeader before the file is
// created: an NPY header over 65535 bytes, and, since no ZIP64 records are
// written, an archive of more than 65535 members, a member name over 65535
// bytes, or a member or an archive over 4 GiB.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_io::npy {

using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;

// Magic, version 1.0, header length and the header text of a little-endian
// f64 array of this shape, padded with spaces and a line feed so that the
// data start at a multiple of 64.
std::string build_npy_header(const Shape& shape);

// Creates or truncates the file and writes the tensor. Throws IoError.
void write_npy_path(const std::string& path, const Tensor<double>& tensor);

// One array to be written into an archive, borrowed for the call.
struct NamedTensor {
  std::string name;
  const Tensor<double>* tensor;
};

// Creates or truncates the file and writes one stored member "{name}.npy" per
// tensor, in ascending byte order of the names (names are expected to be
// distinct; members of equal names are all written). Names that are not ASCII
// are marked as UTF-8. Throws IoError.
void write_npz_path(const std::string& path, std::vector<NamedTensor> tensors);
void write_npz_path(const std::string& path, const std::map<std::string, Tensor<double>>& tensors);

}  // namespace ondrel_io::npy
