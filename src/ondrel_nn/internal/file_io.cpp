/*
 * Moves bytes between callers and a file descriptor through one fixed-size buffer per object,
 * bypassing it for large transfers. A writer collects small writes and hands them on when the next
 * one does not fit, so a write's success is settled only by `finish`. A reader drains its buffer
 * before asking the system for more, and for regular files counts the bytes left so that callers
 * can bound their allocations. Failures come back as false, cancellation as an exception.
 */
#include "ondrel_nn/internal/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"

namespace ondrel_nn::internal {

static_assert(std::endian::native == std::endian::little, "the file formats are read and written as stored");

FileWriter::FileWriter(const std::string& path) : FileWriter(base::file::create_for_writing(path)) {}

FileWriter::FileWriter(const base::file::Opened& f) : fd_(f.fd), os_error_(f.os_error), out_(f.replaced) {
  if (f.cancelled) throw base::Cancelled();
  if (fd_ >= 0) buf_.reserve(kFileBuffer);
}

// Closes the file only if `finish` did not get to it; bytes still in the buffer are then dropped,
// not written.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::write_through(const char* p, std::size_t n) {
  const base::file::WriteResult r = base::file::write_pieces(fd_, p, n, out_);
  if (r.outcome == base::file::WriteResult::cancelled) throw base::Cancelled();
  if (r.outcome == base::file::WriteResult::failed) os_error_ = r.os_error;
  return r.ok();
}

bool FileWriter::write(const void* bytes, std::size_t n) {
  if (n == 0) return true;
  const char* p = static_cast<const char*>(bytes);
  // An exact fit stays buffered. With 8000 bytes held, 192 more fill the buffer to 8192, while 500
  // more first send the 8000 out and are then buffered alone.
  if (buf_.size() + n <= kFileBuffer) {
    buf_.insert(buf_.end(), p, p + n);
    return true;
  }
  if (!buf_.empty()) {
    if (!write_through(buf_.data(), buf_.size())) return false;
    buf_.clear();
  }
  // The older bytes have left the buffer by now, so going straight to the system keeps the file in
  // order.
  if (n >= kFileBuffer) return write_through(p, n);
  buf_.insert(buf_.end(), p, p + n);
  return true;
}

// Needs an open file. The descriptor is closed even when the last write fails, and a cancellation
// thrown by that write leaves closing to the destructor.
bool FileWriter::finish() {
  bool good = write_through(buf_.data(), buf_.size());
  buf_.clear();
  if (::close(fd_) != 0) {
    // The first failure is the cause; a close after it only repeats it.
    if (good) os_error_ = errno;
    good = false;
  }
  // Set even after a failed close, so the destructor does not close the same number again.
  fd_ = -1;
  return good;
}

std::string FileWriter::failure(std::string_view what) const {
  std::string text(what);
  if (os_error_ != 0) text += ": " + base::os_error_text(os_error_);
  return text;
}

FileReader::FileReader(const std::string& path) : FileReader(base::file::open_for_reading(path)) {}

FileReader::FileReader(const base::file::Opened& f) : fd_(f.fd) {
  if (f.cancelled) throw base::Cancelled();
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    // Counts from the current offset, not from the start of the file. If the size or offset can't
    // be had, remaining_ stays empty, which means unknown.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at >= 0 && st.st_size >= at) remaining_ = static_cast<std::uint64_t>(st.st_size - at);
  }
  buf_.resize(kFileBuffer);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::may_hold(std::uint64_t n) const noexcept {
  if (!remaining_) return true;
  // remaining_ excludes what is already buffered, so that is added back. After reading 4 bytes of
  // a 10000-byte file through a full buffer, 1808 remain in the file and 8188 in the buffer: 9996.
  return n <= *remaining_ + (end_ - pos_);
}

// Up to n bytes from the system; 0 at the end of the file or on failure.
std::size_t FileReader::fill(char* out, std::size_t n) {
  const base::file::Transfer r = base::file::read_some(fd_, out, n);
  if (r.outcome == base::file::Transfer::cancelled) throw base::Cancelled();
  if (!r.ok()) return 0;
  // A file that grows while it is read is still never read past the bytes
  // that the allocation bounds counted on.
  if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, r.n);
  return r.n;
}

// On false, part of `out` may already be overwritten and those bytes are consumed.
bool FileReader::read(void* out, std::size_t n) {
  // An empty vector's data() may be null, which memcpy may not see even for 0 bytes.
  if (n == 0) return true;
  char* dst = static_cast<char*>(out);
  const std::size_t buffered = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, buffered);
  pos_ += buffered;
  dst += buffered;
  n -= buffered;
  while (n > 0) {
    if (n >= kFileBuffer) {
      // Reached only with the buffer drained, so no earlier bytes are skipped. A short transfer
      // just loops, and a rest below the buffer size goes through the buffer.
      const std::size_t got = fill(dst, n);
      if (got == 0) return false;
      dst += got;
      n -= got;
      continue;
    }
    pos_ = 0;
    end_ = fill(buf_.data(), kFileBuffer);
    if (end_ == 0) return false;
    const std::size_t take = std::min(n, end_);
    std::memcpy(dst, buf_.data(), take);
    pos_ = take;
    dst += take;
    n -= take;
  }
  return true;
}

}  // namespace ondrel_nn::internal
