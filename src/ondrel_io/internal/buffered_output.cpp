#include "ondrel_io/internal/buffered_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::internal {

BufferedOutput BufferedOutput::to_fd(int fd, bool replaced) {
  BufferedOutput out;
  out.fd_ = fd;
  out.out_ = base::file::WriteOut(replaced);
  out.buf_ = std::make_unique<std::uint8_t[]>(kBufferSize);
  return out;
}

BufferedOutput BufferedOutput::to_memory(std::string& sink) {
  BufferedOutput out;
  out.sink_ = &sink;
  return out;
}

BufferedOutput::BufferedOutput(BufferedOutput&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), out_(std::move(o.out_)), sink_(o.sink_), len_(std::exchange(o.len_, 0)), buf_(std::move(o.buf_)) {}

BufferedOutput::~BufferedOutput() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (const IoError&) {
    // Whatever could not be written is lost, as the failure reported first says.
  } catch (const base::Cancelled&) {
    // The call is being stopped: what is left unwritten is dropped.
  }
  ::close(fd_);
}

namespace {
// Bytes handed to the system or the sink between two questions to the host
// (Ctrl-C): a few milliseconds of writing.
constexpr std::size_t kCancelBytes = std::size_t{4} << 20;
}  // namespace

void BufferedOutput::write_all(const std::uint8_t* p, std::size_t n) {
  file::write_all(fd_, std::string_view(reinterpret_cast<const char*>(p), n), out_);
}

void BufferedOutput::write(const void* src, std::size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(src);
  if (sink_) {
    for (std::size_t i = 0; i < n; i += kCancelBytes) {
      if (i != 0) base::check_cancel();
      sink_->append(reinterpret_cast<const char*>(p) + i, std::min(kCancelBytes, n - i));
    }
    return;
  }
  if (n > kBufferSize - len_) {
    flush();
    if (n >= kBufferSize) return write_all(p, n);
  }
  std::memcpy(buf_.get() + len_, p, n);
  len_ += n;
}

void BufferedOutput::flush() {
  if (sink_ || fd_ < 0) return;
  const std::size_t n = std::exchange(len_, 0);
  write_all(buf_.get(), n);
}

}  // namespace ondrel_io::internal
