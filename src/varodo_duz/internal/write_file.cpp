#include "varodo_duz/internal/write_file.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "varodo_duz/error.hpp"

namespace varodo_duz::internal {

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const base::file::Opened f = base::file::create_for_writing(path);
  if (f.nul_in_path) throw error::VizError::io("file name contained an unexpected NUL byte");
  if (!f.ok()) throw error::VizError::io(base::os_error_text(f.os_error));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(f.fd);
      throw error::VizError::io(base::os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(f.fd) != 0) throw error::VizError::io(base::os_error_text(errno));
}

}  // namespace varodo_duz::internal
