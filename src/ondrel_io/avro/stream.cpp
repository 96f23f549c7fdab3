/*
 * Buffers bytes for the Avro reading code behind a window of three pointers: begin_ to cur_ has
 * been handed out, cur_ to end_ is still unread. Reads drain the window and call refill, which for
 * a descriptor loads the next chunk and for memory reports the end. consumed_ counts the windows
 * already dropped, so the position is consumed_ plus the offset in the current one.
 */
#include "ondrel_io/avro/stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::avro {

AvroInput AvroInput::from_fd(int fd) {
  AvroInput in;
  in.fd_ = fd;
  in.buf_ = std::make_unique<std::uint8_t[]>(kBufferSize);
  in.cur_ = in.end_ = in.begin_ = in.buf_.get();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The position is taken into account: the file may have been read from.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // A 100-byte file already read up to byte 30 gives 70. If the seek fails or the position lies
    // past the end, the size stays unknown.
    if (at >= 0 && at <= st.st_size) in.size_ = static_cast<std::uint64_t>(st.st_size - at);
  }
  return in;
}

AvroInput AvroInput::from_memory(std::span<const std::uint8_t> bytes) {
  AvroInput in;
  in.memory_ = true;
  in.size_ = bytes.size();
  in.begin_ = in.cur_ = bytes.data();
  in.end_ = bytes.data() + bytes.size();
  return in;
}

// The window pointers can be copied because moving buf_ keeps its heap block in place. Setting the
// source's fd_ to -1 keeps its destructor from closing the descriptor.
AvroInput::AvroInput(AvroInput&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      memory_(o.memory_),
      size_(o.size_),
      consumed_(o.consumed_),
      cur_(o.cur_),
      end_(o.end_),
      begin_(o.begin_),
      failure_errno_(o.failure_errno_),
      buf_(std::move(o.buf_)) {}

AvroInput::~AvroInput() {
  if (fd_ >= 0) ::close(fd_);
}

bool AvroInput::refill() {
  failure_errno_ = 0;
  if (memory_) return false;
  // Must run before the pointers are reset. A failed read leaves an empty window, so calling again
  // adds nothing twice.
  consumed_ += static_cast<std::uint64_t>(end_ - begin_);
  cur_ = end_ = begin_ = buf_.get();
  const base::file::Transfer r = base::file::read_some(fd_, buf_.get(), kBufferSize);
  switch (r.outcome) {
    case base::file::Transfer::moved: break;
    case base::file::Transfer::cancelled: throw base::Cancelled();
    case base::file::Transfer::failed: failure_errno_ = r.os_error; return false;
  }
  end_ = begin_ + r.n;
  return r.n > 0;
}

// On false, the bytes before the end have already been copied and consumed.
bool AvroInput::read_exact(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  for (;;) {
    const std::size_t take = std::min(n, static_cast<std::size_t>(end_ - cur_));
    if (take > 0) std::memcpy(out, cur_, take);
    cur_ += take;
    out += take;
    n -= take;
    if (n == 0) return true;
    if (!refill()) return false;
  }
}

std::optional<std::uint64_t> AvroInput::remaining() const noexcept {
  if (!size_) return std::nullopt;
  const std::uint64_t at = consumed_ + static_cast<std::uint64_t>(cur_ - begin_);
  // Clamped to 0 because a file that grows while being read can take the position past the
  // recorded size.
  return *size_ > at ? *size_ - at : 0;
}

std::string AvroInput::failure() const {
  return failure_errno_ == 0 ? std::string("failed to fill whole buffer") : base::os_error_text(failure_errno_);
}

}  // namespace ondrel_io::avro
