#pragma once
// Internal faults: broken invariants of the system's own code (never user errors).
// The Python boundary reports them on standard error and raises the
// BaseException-derived InternalFault class; they never crash the process.
#include <exception>
#include <string>

#include "base/source_location.hpp"

namespace base {

class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message,
                         SourceLocation where = SourceLocation::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const SourceLocation& where() const noexcept { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

// Throws an InternalFault recording the caller's source location.
[[noreturn]] void fault(std::string message,
                        SourceLocation where = SourceLocation::current());

// Checks an internal invariant; a false condition is an internal fault.
inline void ensure(bool condition, const char* message,
                   SourceLocation where = SourceLocation::current()) {
  if (!condition) fault(message, where);
}

}  // namespace base
