#include "base/fault.hpp"

#include <utility>

namespace base {

InternalFault::InternalFault(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void fault(std::string message, std::source_location where) {
  throw InternalFault(std::move(message), where);
}

}  // namespace base
