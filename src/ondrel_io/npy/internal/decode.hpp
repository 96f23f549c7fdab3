#pragma once
// One NPY array from an input: shared by the file and the archive readers.
#include "ondrel_io/npy/internal/stream.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_io::npy::internal {

// Reads magic, version, header and elements from the read position on; the
// input's window bounds every length the header declares.
voveve_zida::tensor::Tensor<double> decode_npy(Input& in);

}  // namespace ondrel_io::npy::internal
