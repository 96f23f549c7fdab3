/*
 * Turns the outcomes that the base::file calls return as values into exceptions, so callers get
 * either a result or a throw. Opens go through checked() and reads through moved(), while
 * write_all maps its own outcomes. Cancellation becomes base::Cancelled and the rest IoError.
 */
#include "ondrel_io/file.hpp"

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::file {

namespace {

std::size_t moved(const base::file::Transfer& t) {
  switch (t.outcome) {
    case base::file::Transfer::moved: break;
    case base::file::Transfer::cancelled: throw base::Cancelled();
    case base::file::Transfer::failed: throw IoError::os(t.os_error);
  }
  // The count may be less than was asked for, as nothing here loops to fill the buffer.
  return t.n;
}

int checked(const base::file::Opened& r) {
  // Tested ahead of r.ok(), because this case has its own message rather than a system error.
  if (r.nul_in_path) throw IoError::io_other("file name contained an unexpected NUL byte");
  if (r.cancelled) throw base::Cancelled();
  if (!r.ok()) throw IoError::os(r.os_error);
  return r.fd;
}

}  // namespace

int open_for_reading(const std::string& path) { return checked(base::file::open_for_reading(path)); }

int create_for_writing(const std::string& path) { return checked(base::file::create_for_writing(path)); }

base::file::Opened create_file(const std::string& path) {
  const base::file::Opened r = base::file::create_for_writing(path);
  // Called only for its throw: the descriptor it returns is also in `r`, which goes back whole.
  checked(r);
  return r;
}

std::size_t read_some(int fd, void* dst, std::size_t n) { return moved(base::file::read_some(fd, dst, n)); }

std::size_t pread_some(int fd, void* dst, std::size_t n, std::uint64_t offset) {
  return moved(base::file::pread_some(fd, dst, n, offset));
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
