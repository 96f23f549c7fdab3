/*
 * Builds and throws the exception that carries an internal fault's message and location.
 */
#include "base/fault.hpp"

#include <utility>

namespace base {

InternalFault::InternalFault(std::string message, SourceLocation where)
    : message_(std::move(message)), where_(where) {}

void fault(std::string message, SourceLocation where) {
  // Without `where`, the constructor's default would record this line, not the caller's.
  throw InternalFault(std::move(message), where);
}

}  // namespace base
