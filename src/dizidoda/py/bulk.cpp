/*
 * Builds the int table up front, so lookups only lend references.
 */
#include "dizidoda/py/bulk.hpp"

namespace dizidoda::py {

IntCache::IntCache(std::size_t n) : ints_(n) {
  for (std::size_t i = 0; i < n; ++i) ints_[i] = to_py(i);
}

}  // namespace dizidoda::py
