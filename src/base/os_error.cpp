#include "base/os_error.hpp"

#include <cstring>

namespace base {

// strerror is not required to be thread-safe; the GNU strerror_r returns the
// text (possibly a static one) instead of filling the buffer.
std::string os_error_text(int errnum) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(errnum, buf, sizeof buf);
#else
  const char* text = strerror_r(errnum, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace base
