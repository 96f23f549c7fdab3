#pragma once
// The library's own weight file: the values and shapes of a list of
// parameters, restored by position. Layout, all integers u64 little-endian
// unless noted: "ODNN", version (u32, 1), tensor count N, then per tensor
// ndim, the ndim sizes and the elements as f64 in row-major order.
#include <string>
#include <vector>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::persist {

inline constexpr std::uint32_t kWeightFileVersion = 1;

// Writes each variable's current value; every NaN is stored as the quiet NaN
// 0x7FF8000000000000, every other value bit for bit. Failures are
// InvalidParameter "io"; a failure part-way leaves the partial file.
void save_weights(const std::string& path, const std::vector<Variable>& params);

// The stored tensors in file order. InvalidParameter "io" when the file
// cannot be read, ends early or announces more than it holds; "file" for a
// wrong magic; "version" for a version above 1.
std::vector<variable::Tensor> load_weights(const std::string& path);

}  // namespace ondrel_nn::persist
