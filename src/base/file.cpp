#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.hpp"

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
  // Whether the open truncates a file only decides whether its writer hands
  // the bytes to the disk as it goes (WriteOut): a file that comes or goes in
  // between costs nothing but that. An empty file counts: it is truncated,
  // and written out at its close, all the same.
  struct stat before {};
  const bool existed =
      path.find('\0') == std::string::npos && ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  Opened r = open_checked(path, O_WRONLY | O_CREAT | O_TRUNC);
  r.replaced = r.ok() && existed;
  return r;
}

void WriteOut::wrote(int fd, std::size_t n) noexcept {
  constexpr std::uint64_t kSpan = std::uint64_t{8} << 20;
  end_ += n;
  if (!on_ || end_ - handed_ < kSpan) return;
  // Only a start: the system writes what it refuses here at the close.
  const auto from = static_cast<off_t>(handed_), length = static_cast<off_t>(end_ - handed_);
  if (::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR) on_ = false;
  handed_ = end_;
}

WriteResult write_pieces(int fd, const void* bytes, std::size_t n, WriteOut& out, std::size_t piece) noexcept {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min(n, piece));
    if (w < 0) {
      if (errno != EINTR) return {WriteResult::failed, errno};
    } else if (w == 0) {
      // A device that takes nothing would otherwise be retried forever.
      return {WriteResult::took_nothing, 0};
    } else {
      p += w;
      n -= static_cast<std::size_t>(w);
      out.wrote(fd, static_cast<std::size_t>(w));
    }
    if (n > 0 && cancel_requested()) return {WriteResult::cancelled, 0};
  }
  return {};
}

}  // namespace base::file
