#pragma once
// Reading NPY files and NPZ archives (ZIP files of stored NPY members) into
// f64 tensors. Every length, shape and offset read from a file is compared
// with the bytes the file holds before anything is allocated for it.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_io::npy {

using voveve_zida::tensor::Shape;
using voveve_zida::tensor::Tensor;

// The parsed header dictionary of an NPY file.
struct NpyHeader {
  std::string descr;           // element descriptor such as "<f8"
  bool fortran_order = false;  // column-major element order
  Shape shape;                 // empty for a 0-d array
};

// Parses the header dictionary without evaluating it; throws IoError
// InvalidHeader ("invalid shape dimension: {}", "missing 'descr' in .npy
// header", "missing 'shape' in .npy header", a fortran_order other than True
// or False, a dictionary without its closing brace).
NpyHeader parse_npy_header(std::string_view text);

// The elements of a column-major array of this shape, in row-major order.
// data.size() must equal the shape's element count.
std::vector<double> fortran_to_c_order(std::span<const double> data, const Shape& shape);

// The array of the NPY file at `path` (versions 1.0, 2.0 and 3.0; little-
// and big-endian f8, f4, i8, i4; C or Fortran order) as f64 in row-major
// order; a 0-d array (shape ()) comes back as a 0-d tensor. Throws IoError.
Tensor<double> read_npy_path(const std::string& path);

// The arrays of the NPZ archive at `path`, by member name without a final
// ".npy"; a later member of the same name replaces an earlier one. Only
// stored (uncompressed) members are read. A member that is not an NPY file
// (no magic bytes: a readme beside the arrays) is left out, unless its name
// ends in ".npy", which makes it an array that cannot be read. Throws IoError.
std::map<std::string, Tensor<double>> read_npz_path(const std::string& path);

}  // namespace ondrel_io::npy
