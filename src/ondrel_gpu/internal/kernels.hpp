#pragma once
// The WGSL source of each kernel family, embedded at build time.
#include <string_view>

namespace ondrel_gpu::kernels {

// The text of kernels/<family>.wgsl; empty for an unknown family.
std::string_view source(std::string_view family);

}  // namespace ondrel_gpu::kernels
