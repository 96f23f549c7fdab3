#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.hpp"

namespace base::file {

namespace {

// Runs the system call `call` until it is not interrupted by a signal, or
// until the host asks to stop after an interruption.
template <class Call>
Transfer transfer(Call&& call) noexcept {
  for (;;) {
    const ssize_t r = call();
    if (r >= 0) return {Transfer::moved, static_cast<std::size_t>(r), 0};
    if (errno != EINTR) return {Transfer::failed, 0, errno};
    if (cancel_requested()) return {Transfer::cancelled, 0, 0};
  }
}

}  // namespace

Opened open_with(const std::string& path, int flags) noexcept {
  Opened r;
  if (path.find('\0') != std::string::npos) {
    r.nul_in_path = true;
    return r;
  }
  // A Ctrl-C that came just before the call is answered here: once the open
  // waits, only a signal that arrives during the wait interrupts it.
  if (cancel_requested()) {
    r.cancelled = true;
    return r;
  }
  for (;;) {
    r.fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (r.fd >= 0) return r;
    if (errno != EINTR) break;
    if (cancel_requested()) {
      r.cancelled = true;
      return r;
    }
  }
  r.os_error = errno;
  return r;
}

Opened open_for_reading(const std::string& path) noexcept { return open_with(path, O_RDONLY); }

Opened create_for_writing(const std::string& path) noexcept {
  // Whether the open truncates a file only decides whether its writer hands
  // the bytes to the disk as it goes (WriteOut): a file that comes or goes in
  // between costs nothing but that. An empty file counts: it is truncated,
  // and written out at its close, all the same.
  struct stat before {};
  const bool existed =
      path.find('\0') == std::string::npos && ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  Opened r = open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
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

Transfer read_some(int fd, void* dst, std::size_t n) noexcept {
  return transfer([&] { return ::read(fd, dst, n); });
}

Transfer pread_some(int fd, void* dst, std::size_t n, std::uint64_t offset) noexcept {
  return transfer([&] { return ::pread(fd, dst, n, static_cast<off_t>(offset)); });
}

Transfer pwrite_some(int fd, const void* src, std::size_t n, std::uint64_t offset) noexcept {
  return transfer([&] { return ::pwrite(fd, src, n, static_cast<off_t>(offset)); });
}

}  // namespace base::file
