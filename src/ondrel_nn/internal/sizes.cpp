/*
 * Both refusals name the caller's numbers: one throws outright for a product that overflowed, the
 * other converts a count of doubles to bytes and lets require_memory decide.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "base/memory.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::sizes {

void too_many(std::size_t a, std::size_t b) {
  throw base::MemoryLimit("a buffer of " + std::to_string(a) + " x " + std::to_string(b) +
                          " values needs more than 2^64 bytes");
}

void check_fits(std::size_t count) {
  base::require_memory(base::bytes_for(count, sizeof(double)), "a buffer of " + std::to_string(count) + " values");
}

}  // namespace ondrel_nn::sizes
