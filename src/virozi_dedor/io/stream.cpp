#include "virozi_dedor/io/internal/stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/error.hpp"

namespace virozi_dedor::io::stream {

namespace {

int checked(const base::file::Opened& r) {
  if (r.nul_in_path) throw ImageError::io("file name contained an unexpected NUL byte");
  if (r.cancelled) throw base::Cancelled();
  if (!r.ok()) throw ImageError::io_os(r.os_error);
  return r.fd;
}

// Reads above this size grow their buffer as the bytes arrive when the file's
// size is unknown (pipes, devices), from a first block of this size filled a
// piece at a time, so a lying header cannot make the reader touch memory the
// file never fills.
constexpr std::uint64_t kGrowStep = std::uint64_t{1} << 26;
constexpr std::uint64_t kGrowPiece = std::uint64_t{1} << 20;

// The most one read() moves: between calls a cancel check runs, so reading
// gigabytes (or an endless pipe) stops on Ctrl-C. Writes go through
// base::file::write_pieces.
constexpr std::size_t kCallBytes = std::size_t{1} << 26;

}  // namespace

[[noreturn]] void short_read() { throw ImageError::io("failed to fill whole buffer"); }

void reserve_growing(std::vector<std::uint8_t>& out, std::uint64_t need, std::uint64_t total, const std::string& what) {
  if (need <= out.capacity()) return;
  const std::uint64_t doubled = std::max<std::uint64_t>(kGrowStep, std::uint64_t{2} * out.capacity());
  const std::uint64_t room = std::min(total, std::max(need, doubled));
  base::require_memory(room, what);
  out.reserve(static_cast<std::size_t>(room));
}

Reader::Reader(const std::string& path) : fd_(checked(base::file::open_for_reading(path))) {
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Reader::raw_read(std::uint8_t* dst, std::size_t n) {
  base::check_cancel();
  // A signal that wakes the wait asks the host: Ctrl-C stops a read that gets no data.
  const base::file::Transfer r = base::file::read_some(fd_, dst, std::min(n, kCallBytes));
  switch (r.outcome) {
    case base::file::Transfer::moved: break;
    case base::file::Transfer::cancelled: throw base::Cancelled();
    case base::file::Transfer::failed: throw ImageError::io_os(r.os_error);
  }
  consumed_ += r.n;
  return r.n;
}

bool Reader::refill() {
  pos_ = 0;
  end_ = raw_read(buf_, kBufferSize);
  return end_ > 0;
}

void Reader::read_exact(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return;  // dst may then be null
  const std::size_t buffered = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_ + pos_, buffered);
  pos_ += buffered;
  dst += buffered;
  n -= buffered;
  if (n == 0) return;
  if (n >= kBufferSize) {
    // Large reads bypass the buffer.
    while (n > 0) {
      const std::size_t got = raw_read(dst, n);
      if (got == 0) short_read();
      dst += got;
      n -= got;
    }
    return;
  }
  while (n > 0) {
    if (!refill()) short_read();
    const std::size_t take = std::min(n, end_);
    std::memcpy(dst, buf_, take);
    pos_ = take;
    dst += take;
    n -= take;
  }
}

void Reader::skip(std::uint64_t n) {
  std::uint8_t scratch[kBufferSize];
  while (n > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBufferSize));
    read_exact(scratch, take);
    n -= take;
  }
}

bool Reader::may_hold(std::uint64_t n) const {
  if (!size_) return true;
  const std::uint64_t left = (*size_ > consumed_ ? *size_ - consumed_ : 0) + (end_ - pos_);
  return n <= left;
}

std::vector<std::uint8_t> Reader::read_vector(std::uint64_t n, const std::string& what) {
  if (!may_hold(n)) short_read();
  std::vector<std::uint8_t> out;
  if (size_ || n <= kGrowStep) {
    out.resize(static_cast<std::size_t>(n));
    read_exact(out.data(), out.size());
    return out;
  }
  // Filled a piece at a time, so that only bytes that came are touched.
  while (out.size() < n) {
    const std::size_t at = out.size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, kGrowPiece));
    reserve_growing(out, at + take, n, what);
    out.resize(at + take);
    read_exact(out.data() + at, take);
  }
  return out;
}

Writer::Writer(const std::string& path) {
  const base::file::Opened f = base::file::create_for_writing(path);
  fd_ = checked(f);
  out_ = base::file::WriteOut(f.replaced);
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::raw_write(const std::uint8_t* src, std::size_t n) {
  base::check_cancel();
  const base::file::WriteResult r = base::file::write_pieces(fd_, src, n, out_);
  switch (r.outcome) {
    case base::file::WriteResult::all: return;
    case base::file::WriteResult::cancelled: throw base::Cancelled();
    case base::file::WriteResult::took_nothing: throw ImageError::io("failed to write whole buffer");
    case base::file::WriteResult::failed: throw ImageError::io_os(r.os_error);
  }
}

void Writer::flush() {
  raw_write(buf_, len_);
  len_ = 0;
}

void Writer::write(const std::uint8_t* src, std::size_t n) {
  if (n == 0) return;  // src may then be null
  if (len_ + n <= kBufferSize) {
    std::memcpy(buf_ + len_, src, n);
    len_ += n;
    return;
  }
  flush();
  if (n >= kBufferSize) {
    raw_write(src, n);
    return;
  }
  std::memcpy(buf_, src, n);
  len_ = n;
}

void Writer::close() {
  flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw ImageError::io_os(errno);
}

}  // namespace virozi_dedor::io::stream
