#pragma once
// Internal faults: broken invariants of the system's own code (never user errors).
// The Python boundary reports them on standard error and raises the
// BaseException-derived InternalFault class; they never crash the process.
#include <exception>
#include <source_location>
#include <string>

namespace base {

class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message,
                         std::source_location where = std::source_location::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Throws an InternalFault recording the caller's source location.
[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

// Checks an internal invariant; a false condition is an internal fault.
inline void ensure(bool condition, const char* message,
                   std::source_location where = std::source_location::current()) {
  if (!condition) fault(message, where);
}

}  // namespace base
