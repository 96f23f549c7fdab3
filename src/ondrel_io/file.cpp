#include "ondrel_io/file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::file {

namespace {

int checked(const base::file::Opened& r) {
  if (r.nul_in_path) throw IoError::io_other("file name contained an unexpected NUL byte");
  if (!r.ok()) throw IoError::os(r.os_error);
  return r.fd;
}

}  // namespace

int open_for_reading(const std::string& path) { return checked(base::file::open_for_reading(path)); }

int create_for_writing(const std::string& path) { return checked(base::file::create_for_writing(path)); }

base::file::Opened create_file(const std::string& path) {
  const base::file::Opened r = base::file::create_for_writing(path);
  checked(r);
  return r;
}

void write_all(int fd, std::string_view bytes, base::file::WriteOut& out) {
  // Bytes handed to the system between two questions to the host: a few
  // milliseconds of writing.
  constexpr std::size_t kCancelBytes = std::size_t{4} << 20;
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), std::min(bytes.size(), kCancelBytes));
    if (w < 0) {
      if (errno == EINTR) {
        base::check_cancel();
        continue;
      }
      throw IoError::os(errno);
    }
    // A device that takes nothing would otherwise be retried forever.
    if (w == 0) throw IoError::io_other("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(w));
    out.wrote(fd, static_cast<std::size_t>(w));
    if (!bytes.empty()) base::check_cancel();
  }
}

}  // namespace ondrel_io::file
