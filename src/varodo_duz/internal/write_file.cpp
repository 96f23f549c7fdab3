/*
 * Writes a byte span to a path and turns each way of failing into an exception. Cancellation
 * becomes base::Cancelled, other failures VizError::IoError. The descriptor is closed on the
 * failure path before throwing, and r.os_error already holds the write's error, so that close
 * cannot overwrite it.
 */
#include "varodo_duz/internal/write_file.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"
#include "varodo_duz/error.hpp"

namespace varodo_duz::internal {

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const base::file::Opened f = base::file::create_for_writing(path);
  if (f.nul_in_path) throw error::VizError::io("file name contained an unexpected NUL byte");
  if (f.cancelled) throw base::Cancelled();
  if (!f.ok()) throw error::VizError::io(base::os_error_text(f.os_error));
  base::file::WriteOut out(f.replaced);
  const base::file::WriteResult r = base::file::write_pieces(f.fd, bytes.data(), bytes.size(), out);
  if (!r.ok()) {
    ::close(f.fd);
    switch (r.outcome) {
      case base::file::WriteResult::cancelled: throw base::Cancelled();
      case base::file::WriteResult::took_nothing: throw error::VizError::io("failed to write whole buffer");
      default: throw error::VizError::io(base::os_error_text(r.os_error));
    }
  }
  // Some systems report a failed write only at close, so its result counts as well.
  if (::close(f.fd) != 0) throw error::VizError::io(base::os_error_text(errno));
}

}  // namespace varodo_duz::internal
