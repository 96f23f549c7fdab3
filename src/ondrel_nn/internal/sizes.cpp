#include <unistd.h>

#include <cstdint>
#include <limits>

#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::sizes {

void check_fits(std::size_t count) {
  static const std::uint64_t physical = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                 : std::numeric_limits<std::uint64_t>::max();
  }();
  if (mul(count, sizeof(double)) > physical) throw std::bad_alloc();
}

}  // namespace ondrel_nn::sizes
