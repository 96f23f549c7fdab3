#include "ondrel_io/npy/internal/stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "base/cancel.hpp"
#include "base/little_endian.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::npy::internal {

namespace {

// Growth step for inputs of unknown size: memory follows the data that
// actually arrives instead of the length the header claims.
constexpr std::size_t kGrowthStep = std::size_t{1} << 20;

}  // namespace

constexpr std::string_view kShort = "failed to fill whole buffer";

void fail_short() { throw IoError::io_other(std::string(kShort)); }

void fail_short(const std::string& member) {
  throw IoError::io_other(std::string(kShort) + " (entry: " + member + ")");
}

// A member's raw deflate stream, read from the file at its own offset so that
// the input's buffer and position serve the inflated bytes alone.
class Input::Inflater {
 public:
  Inflater(Input& input, std::uint64_t offset, std::uint64_t compressed)
      : input_(input), next_(offset), left_(compressed) {
    // Raw deflate (negative window bits): a ZIP member carries no zlib header.
    const int rc = inflateInit2(&z_, -MAX_WBITS);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) damaged();
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Exactly n inflated bytes, or fail_short() when the stream or its
  // compressed bytes end first.
  void read(unsigned char* dst, std::size_t n) {
    while (n > 0) {
      if (ended_) input_.fail_short();
      if (z_.avail_in == 0 && left_ > 0) refill();
      const auto step = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
      z_.next_out = dst;
      z_.avail_out = step;
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = step - z_.avail_out;
      dst += got;
      n -= got;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // No progress: only the end of the compressed bytes stops a stream
        // that has output room.
        if (z_.avail_in == 0 && left_ == 0) input_.fail_short();
      } else if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (rc != Z_OK) {
        damaged();
      }
    }
  }

 private:
  void refill() {
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(left_, sizeof compressed_));
    input_.read_at(next_, compressed_, got);
    next_ += got;
    left_ -= got;
    z_.next_in = compressed_;
    z_.avail_in = static_cast<uInt>(got);
  }

  [[noreturn]] void damaged() const {
    throw IoError::invalid_header("deflated .npz entry " + input_.member_.value_or("") + " is damaged (" +
                                  (z_.msg ? z_.msg : "invalid deflate data") + ")");
  }

  Input& input_;
  std::uint64_t next_;  // file offset of the compressed bytes not yet read
  std::uint64_t left_;  // compressed bytes not yet read
  z_stream z_{};
  bool ended_ = false;
  unsigned char compressed_[kBufferSize];
};

Input::Input(const std::string& path) : fd_(file::open_for_reading(path)) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    ::close(fd_);
    throw IoError::os(e);
  }
  if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
}

Input::~Input() { ::close(fd_); }

std::optional<std::uint64_t> Input::remaining() const noexcept {
  // Inflated positions are not file positions: the member's window alone bounds them.
  std::optional<std::uint64_t> end = inflater_ ? std::nullopt : size_;
  if (end_) end = end ? std::min(*end, *end_) : *end_;
  if (!end) return std::nullopt;
  return *end > pos_ ? *end - pos_ : 0;
}

void Input::window(std::uint64_t n, std::string member) {
  end_ = pos_ + n;
  member_ = std::move(member);
}

void Input::inflate_window(std::uint64_t compressed, std::uint64_t inflated, std::string member) {
  inflater_ = std::make_unique<Inflater>(*this, pos_, compressed);
  pos_ = 0;
  end_ = inflated;
  member_ = std::move(member);
  buf_begin_ = buf_end_ = 0;
}

void Input::clear_window() noexcept {
  end_.reset();
  member_.reset();
  inflater_.reset();
}

void Input::fail_short() const {
  if (member_) internal::fail_short(*member_);
  internal::fail_short();
}

std::size_t Input::read_some(void* dst, std::size_t n) { return file::read_some(fd_, dst, n); }

void Input::read_exact(void* dst, std::size_t n) {
  const auto left = remaining();
  if (left && n > *left) fail_short();
  if (n == 0) return;
  auto* out = static_cast<unsigned char*>(dst);
  // A window without a known file size still ends where it says.
  if (!left && end_ && pos_ + n > *end_) fail_short();
  if (inflater_) {
    inflater_->read(out, n);
    pos_ += n;
    return;
  }
  const std::size_t buffered = std::min(n, buf_end_ - buf_begin_);
  std::memcpy(out, buf_ + buf_begin_, buffered);
  buf_begin_ += buffered;
  std::size_t done = buffered;
  while (done < n) {
    const std::size_t want = n - done;
    if (want >= kBufferSize) {
      // Large blocks go straight to their destination: one copy.
      const std::size_t got = read_some(out + done, want);
      if (got == 0) fail_short();
      done += got;
    } else {
      buf_begin_ = 0;
      buf_end_ = read_some(buf_, kBufferSize);
      if (buf_end_ == 0) fail_short();
      const std::size_t take = std::min(want, buf_end_);
      std::memcpy(out + done, buf_, take);
      buf_begin_ = take;
      done += take;
    }
  }
  pos_ += n;
}

std::string Input::read_bytes(std::uint64_t n) {
  std::string out;
  const auto left = remaining();
  if (left && n > *left) fail_short();
  // An inflated member's window is a declared size, not bytes the file holds:
  // the text grows with the bytes that inflate, as from a pipe.
  if (left && !inflater_) {
    out.resize(static_cast<std::size_t>(n));
    read_exact(out.data(), out.size());
    return out;
  }
  while (out.size() < n) {
    base::check_cancel();
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kGrowthStep, n - out.size()));
    const std::size_t at = out.size();
    out.resize(at + step);
    read_exact(out.data() + at, step);
  }
  return out;
}

void Input::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) internal::fail_short();
  clear_window();
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw IoError::os(errno);
  pos_ = offset;
  buf_begin_ = buf_end_ = 0;
}

void Input::read_at(std::uint64_t offset, void* dst, std::size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t r = file::pread_some(fd_, out + done, n - done, offset + done);
    if (r == 0) fail_short();
    done += r;
  }
}

Output::Output(const std::string& path) {
  const base::file::Opened f = file::create_file(path);
  fd_ = f.fd;
  out_ = base::file::WriteOut(f.replaced);
  struct stat st {};
  can_patch_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

Output::~Output() { ::close(fd_); }

void Output::write_all(const unsigned char* p, std::size_t n) {
  file::write_all(fd_, std::string_view(reinterpret_cast<const char*>(p), n), out_);
}

void Output::write(const void* src, std::size_t n) {
  if (n == 0) return;  // the source of an empty block may be null
  const auto* p = static_cast<const unsigned char*>(src);
  pos_ += n;
  if (n > kBufferSize - len_) {
    flush();
    if (n >= kBufferSize) {
      write_all(p, n);
      return;
    }
  }
  std::memcpy(buf_ + len_, p, n);
  len_ += n;
}

void Output::u16(std::uint16_t v) {
  unsigned char b[2];
  base::store_le(b, v);
  write(b, 2);
}

void Output::u32(std::uint32_t v) {
  unsigned char b[4];
  base::store_le(b, v);
  write(b, 4);
}

void Output::patch_u32(std::uint64_t offset, std::uint32_t v) {
  unsigned char b[4];
  base::store_le(b, v);
  const std::uint64_t buffered_from = pos_ - len_;
  std::size_t done = 0;
  // The part still in the buffer is changed there; the rest is already in the file.
  for (; done < 4 && offset + done < buffered_from; ++done) {
    const base::file::Transfer w = base::file::pwrite_some(fd_, b + done, 1, offset + done);
    if (w.outcome == base::file::Transfer::cancelled) throw base::Cancelled();
    if (w.outcome == base::file::Transfer::failed) throw IoError::os(w.os_error);
    if (w.n != 1) throw IoError::io_other("failed to write whole buffer");
  }
  for (; done < 4; ++done) buf_[offset + done - buffered_from] = b[done];
}

void Output::flush() {
  const std::size_t n = len_;
  len_ = 0;
  write_all(buf_, n);
}

}  // namespace ondrel_io::npy::internal
