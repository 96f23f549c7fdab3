#include "base/file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace base::file {

namespace {

Opened open_checked(const std::string& path, int flags) noexcept {
  Opened r;
  if (path.find('\0') != std::string::npos) {
    r.nul_in_path = true;
    return r;
  }
  do {
    r.fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (r.fd < 0 && errno == EINTR);
  if (r.fd < 0) r.os_error = errno;
  return r;
}

}  // namespace

Opened open_for_reading(const std::string& path) noexcept { return open_checked(path, O_RDONLY); }

Opened create_for_writing(const std::string& path) noexcept {
  return open_checked(path, O_WRONLY | O_CREAT | O_TRUNC);
}

}  // namespace base::file
