#include "ondrel_io/hdf5/stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_io::hdf5 {

namespace {

// Large reads are staged through a block that stays in the L2 cache and
// appended from there, so the result is written once (no zero-fill first).
constexpr std::size_t kStageBytes = std::size_t{1} << 18;
// Without a known size, byte strings grow with the data that actually arrive.
constexpr std::size_t kGrowBytes = std::size_t{1} << 16;
// Values read between two questions to the host (Ctrl-C), a whole number of stages.
constexpr std::size_t kCancelValues = std::size_t{1} << 21;
static_assert(kCancelValues % (kStageBytes / 8) == 0);

bool fits(std::optional<std::uint64_t> size, std::uint64_t offset, std::uint64_t n) {
  if (!size) return true;
  return offset <= *size && n <= *size - offset;
}

}  // namespace

void fail_short() { throw IoError::io_other("failed to fill whole buffer"); }

Hdf5Input Hdf5Input::from_fd(int fd) {
  Hdf5Input in;
  in.fd_ = fd;
  in.buf_ = std::make_unique<std::uint8_t[]>(kBufferSize);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) in.size_ = static_cast<std::uint64_t>(st.st_size);
  return in;
}

Hdf5Input Hdf5Input::from_memory(std::span<const std::uint8_t> bytes) {
  Hdf5Input in;
  in.memory_ = bytes.data();
  in.size_ = bytes.size();
  return in;
}

Hdf5Input::Hdf5Input(Hdf5Input&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      memory_(o.memory_),
      size_(o.size_),
      base_(o.base_),
      window_offset_(o.window_offset_),
      window_len_(o.window_len_),
      buf_(std::move(o.buf_)) {}

Hdf5Input::~Hdf5Input() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Hdf5Input::pread_some(std::uint64_t offset, void* dst, std::size_t n) {
  // Offsets beyond what off_t holds lie past every file's end.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return file::pread_some(fd_, dst, n, offset);
}

void Hdf5Input::read_direct(std::uint64_t offset, void* dst, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    const std::size_t got = pread_some(offset, p, std::min(n, kCancelValues * 8));
    if (got == 0) fail_short();
    if (got < n) base::check_cancel();
    p += got;
    offset += got;
    n -= got;
  }
}

void Hdf5Input::read_at(std::uint64_t offset, void* dst, std::size_t n) {
  if (n == 0) return;
  if (!fits(size(), offset, n)) fail_short();
  // Past every file's end when the sum overflows (only without a known size).
  if (__builtin_add_overflow(offset, base_, &offset)) fail_short();
  if (memory_) {
    std::memcpy(dst, memory_ + offset, n);
    return;
  }
  if (offset >= window_offset_ && offset - window_offset_ <= window_len_ &&
      n <= window_len_ - (offset - window_offset_)) {
    std::memcpy(dst, buf_.get() + (offset - window_offset_), n);
    return;
  }
  if (n >= kBufferSize) return read_direct(offset, dst, n);
  // Refill the window at `offset` (metadata is read mostly forwards).
  window_offset_ = offset;
  window_len_ = 0;
  while (window_len_ < kBufferSize) {
    const std::size_t got = pread_some(offset + window_len_, buf_.get() + window_len_, kBufferSize - window_len_);
    if (got == 0) break;
    window_len_ += got;
  }
  if (window_len_ < n) fail_short();
  std::memcpy(dst, buf_.get(), n);
}

std::string Hdf5Input::read_bytes(std::uint64_t offset, std::uint64_t n) {
  if (!fits(size(), offset, n)) fail_short();
  std::string out;
  if (size_) {
    out.resize(static_cast<std::size_t>(n));
    read_at(offset, out.data(), out.size());
    return out;
  }
  for (std::uint64_t done = 0; done < n;) {
    if (done % (kGrowBytes << 8) == 0) base::check_cancel();
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kGrowBytes));
    const std::size_t at = out.size();
    out.resize(at + step);
    read_at(offset + done, out.data() + at, step);
    done += step;
  }
  return out;
}

std::vector<double> Hdf5Input::read_f64(std::uint64_t offset, std::size_t n, bool big_endian) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), std::uint64_t{8}, &bytes)) fail_short();
  if (!fits(size(), offset, bytes)) fail_short();
  std::vector<double> out;
  if (size_) out = voveve_zida::tensor::buffer::reserved<double>(n);
  std::vector<double> stage(std::min(n, kStageBytes / 8));
  for (std::size_t done = 0; done < n;) {
    // A stage is read and copied in well under a millisecond; a dataset of
    // gigabytes takes seconds.
    if (done % kCancelValues == 0) base::check_cancel();
    const std::size_t m = std::min(n - done, stage.size());
    read_at(offset + 8 * static_cast<std::uint64_t>(done), stage.data(), m * 8);
    if (big_endian)
      for (std::size_t i = 0; i < m; ++i)
        stage[i] = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(stage[i])));
    out.insert(out.end(), stage.data(), stage.data() + m);
    done += m;
  }
  return out;
}

}  // namespace ondrel_io::hdf5
