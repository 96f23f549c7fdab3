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

// A training step or an ONNX run frees tens of megabytes of temporaries and
// asks for the same sizes again on the next one. The allocator by default
// returns such blocks to the system (blocks beyond its mapping threshold,
// and a free top of its heap beyond twice that), so the next step faults in
// fresh zeroed pages for every one of them, about a sixth of a step's time.
// The first call fixes the mapping threshold at the allocator's own ceiling
// for it (32 MiB) and keeps up to 128 MiB free at the top of the heap, so
// freed temporaries are reused; later calls do nothing. Every network
// computation calls it; the values reached are the same either way.
void keep_freed_memory() noexcept;

}  // namespace ondrel_nn::buffer
