#pragma once
// Large result buffers of the layers. A buffer of several megabytes is mapped
// fresh by the allocator on every pass, and first-touch faults on small pages
// cost more than the arithmetic that fills it; asking for huge pages before
// the first touch makes those faults rare. Small buffers are plain vectors.
#include <cstddef>
#include <vector>

namespace ondrel_nn::buffer {

// n doubles, all 0.0.
std::vector<double> zeros(std::size_t n);

}  // namespace ondrel_nn::buffer
