#include "ondrel_io/file.hpp"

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
  const base::file::WriteResult r = base::file::write_pieces(fd, bytes.data(), bytes.size(), out);
  switch (r.outcome) {
    case base::file::WriteResult::all: return;
    case base::file::WriteResult::cancelled: throw base::Cancelled();
    case base::file::WriteResult::took_nothing: throw IoError::io_other("failed to write whole buffer");
    case base::file::WriteResult::failed: throw IoError::os(r.os_error);
  }
}

}  // namespace ondrel_io::file
