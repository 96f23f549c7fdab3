#include "ondrel_io/file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "ondrel_io/error.hpp"

namespace ondrel_io::file {

namespace {

int open_checked(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    throw IoError::io_other("file name contained an unexpected NUL byte");
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw IoError::os(errno);
  return fd;
}

}  // namespace

int open_for_reading(const std::string& path) { return open_checked(path, O_RDONLY); }

int create_for_writing(const std::string& path) { return open_checked(path, O_WRONLY | O_CREAT | O_TRUNC); }

}  // namespace ondrel_io::file
