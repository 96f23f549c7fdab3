#include <cstdint>
#include <limits>

#include "base/memory.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::sizes {

void check_fits(std::size_t count) {
  if (!base::fits_in_memory(mul(count, sizeof(double)))) throw std::bad_alloc();
}

}  // namespace ondrel_nn::sizes
