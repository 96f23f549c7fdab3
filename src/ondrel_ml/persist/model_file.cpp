#include "ondrel_ml/persist/model_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/little_endian.hpp"
#include "base/utf8.hpp"

namespace ondrel_ml::persist {

namespace {

constexpr unsigned char kMagic[4] = {'O', 'N', 'D', 'R'};
constexpr std::uint64_t kCanonicalNan = 0x7FF8000000000000ull;

MlError io_error() { return MlError::invalid_parameter("io", "I/O error"); }

// The open's failure; Ctrl-C while it waited (a FIFO) throws base::Cancelled.
MlError opened_error(const base::file::Opened& f) {
  if (f.cancelled) throw base::Cancelled();
  return f.nul_in_path ? io_error() : io_err(f.os_error);
}

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace

MlError io_err(int os_error) {
  if (os_error == ENOENT) return MlError::invalid_parameter("io", "file not found");
  return io_error();
}

MlError invalid_file() { return MlError::invalid_parameter("file", "not a valid ONDR model file"); }

// ---- writer ----

BinWriter BinWriter::create(const std::string& path, std::string_view model_type) {
  if (model_type.size() > std::numeric_limits<std::uint32_t>::max()) throw io_error();
  const base::file::Opened f = base::file::create_for_writing(path);
  if (!f.ok()) throw opened_error(f);
  struct stat opened {};
  const bool regular = ::fstat(f.fd, &opened) == 0 && S_ISREG(opened.st_mode);
  // The bytes of a file the open truncated are handed to the disk as they go:
  // ext4 and XFS otherwise write the whole rewritten file out in its close,
  // one step that nothing interrupts (base::file::WriteOut).
  BinWriter w(f.fd, regular, f.replaced);
  w.put(kMagic, 4);
  w.put_u32(kFormatVersion);
  w.put_u32(static_cast<std::uint32_t>(model_type.size()));
  w.put(reinterpret_cast<const unsigned char*>(model_type.data()), model_type.size());
  return w;
}

BinWriter::BinWriter(BinWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      regular_(o.regular_),
      out_(o.out_),
      cancel_(o.cancel_),
      used_(std::exchange(o.used_, 0)) {
  std::memcpy(buf_.data(), o.buf_.data(), used_);
}

BinWriter::~BinWriter() { abandon(); }

void BinWriter::abandon() noexcept {
  if (fd_ < 0) return;
  // The previous content is gone already (the open truncated it); an empty
  // file is refused where a cut one might load.
  if (regular_) (void)::ftruncate(fd_, 0);
  close_fd(std::exchange(fd_, -1));
}

void BinWriter::flush() {
  const std::size_t n = used_;
  const base::file::WriteResult r = base::file::write_pieces(fd_, buf_.data(), n, out_);
  used_ = 0;
  switch (r.outcome) {
    case base::file::WriteResult::all: break;
    case base::file::WriteResult::cancelled: throw base::Cancelled();
    case base::file::WriteResult::took_nothing: throw io_error();
    case base::file::WriteResult::failed: throw io_err(r.os_error);
  }
  cancel_.add(n);
}

void BinWriter::finish() {
  flush();
  // The last chance to stop: a save that returns has written the whole model.
  base::check_cancel();
  // A failed close can mean bytes the system never wrote (a network file
  // system reports them there).
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) throw io_err(errno);
}

void BinWriter::put(const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    if (used_ == buf_.size()) flush();
    const std::size_t k = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, bytes, k);
    used_ += k;
    bytes += k;
    n -= k;
  }
}

void BinWriter::put_u32(std::uint32_t v) {
  unsigned char b[4];
  base::store_le(b, v);
  put(b, 4);
}

void BinWriter::put_u64(std::uint64_t v) {
  unsigned char b[8];
  base::store_le(b, v);
  put(b, 8);
}

void BinWriter::write_bool(bool v) {
  const unsigned char b = v ? 1 : 0;
  put(&b, 1);
}

void BinWriter::write_usize(std::uint64_t v) { put_u64(v); }

void BinWriter::write_f64(double v) {
  put_u64(std::isnan(v) ? kCanonicalNan : std::bit_cast<std::uint64_t>(v));
}

void BinWriter::write_option_usize(const std::optional<std::uint64_t>& v) {
  write_bool(v.has_value());
  if (v) write_usize(*v);
}

void BinWriter::write_option_float(const std::optional<double>& v) {
  write_bool(v.has_value());
  if (v) write_f64(*v);
}

void BinWriter::write_option_vec_float(const std::optional<std::vector<double>>& v) {
  write_bool(v.has_value());
  if (!v) return;
  write_usize(v->size());
  for (double x : *v) write_f64(x);
}

// ---- reader ----

BinReader BinReader::open(const std::string& path, std::string_view model_type) {
  const base::file::Opened f = base::file::open_for_reading(path);
  if (!f.ok()) throw opened_error(f);
  struct stat st {};
  std::uint64_t size = std::numeric_limits<std::uint64_t>::max();  // unknown for pipes and devices
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  BinReader r(f.fd, size);

  unsigned char magic[4];
  r.take(magic, 4);
  if (std::memcmp(magic, kMagic, 4) != 0) throw invalid_file();
  if (r.take_u32() > kFormatVersion) throw MlError::invalid_parameter("version", "file version is newer than supported");
  const std::uint32_t tag_len = r.take_u32();
  r.require_left(tag_len);
  std::string tag(tag_len, '\0');
  r.take(reinterpret_cast<unsigned char*>(tag.data()), tag_len);
  if (!base::utf8::is_valid(tag)) throw MlError::invalid_parameter("tag", "invalid UTF-8 model tag");
  if (tag != model_type) throw MlError::invalid_parameter("model_type", "model type mismatch");
  return r;
}

BinReader::BinReader(BinReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), left_(o.left_), pos_(o.pos_), end_(o.end_) {
  std::memcpy(buf_.data(), o.buf_.data(), end_);
}

BinReader::~BinReader() { close_fd(fd_); }

void BinReader::require_left(std::uint64_t n) const {
  if (n > left_) throw io_error();
}

void BinReader::take(unsigned char* out, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      const base::file::Transfer got = base::file::read_some(fd_, buf_.data(), buf_.size());
      if (got.outcome == base::file::Transfer::cancelled) throw base::Cancelled();
      if (got.outcome == base::file::Transfer::failed) throw io_err(got.os_error);
      if (got.n == 0) throw io_error();  // the file ends inside an item
      pos_ = 0;
      end_ = got.n;
    }
    const std::size_t k = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    out += k;
    n -= k;
    left_ = left_ >= k ? left_ - k : 0;
  }
}

std::uint32_t BinReader::take_u32() {
  unsigned char b[4];
  take(b, 4);
  return base::load_le<std::uint32_t>(b);
}

std::uint64_t BinReader::take_u64() {
  unsigned char b[8];
  take(b, 8);
  return base::load_le<std::uint64_t>(b);
}

bool BinReader::read_bool() {
  unsigned char b;
  take(&b, 1);
  return b != 0;
}

std::uint64_t BinReader::read_usize() { return take_u64(); }

double BinReader::read_f64() { return std::bit_cast<double>(take_u64()); }

std::optional<std::uint64_t> BinReader::read_option_usize() {
  if (!read_bool()) return std::nullopt;
  return read_usize();
}

std::optional<double> BinReader::read_option_float() {
  if (!read_bool()) return std::nullopt;
  return read_f64();
}

std::optional<std::vector<double>> BinReader::read_option_vec_float() {
  if (!read_bool()) return std::nullopt;
  const std::uint64_t n = read_usize();
  if (n > left_ / 8) throw io_error();
  std::vector<double> v;
  // For a file of unknown size the reservation grows with what is read.
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, left_ == UINT64_MAX ? 1024 : n)));
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(read_f64());
  return v;
}

std::optional<std::vector<double>> BinReader::read_trailing_vec_float(std::uint64_t n) {
  // left_ is the exact count of unread bytes for a regular file, and the
  // largest count for any other, which no vector's size matches.
  if (left_ < 9 || (left_ - 9) % 8 != 0 || (left_ - 9) / 8 != n) return std::nullopt;
  unsigned char head[9];
  take(head, 9);
  if (head[0] == 0 || base::load_le<std::uint64_t>(head + 1) != n) return std::nullopt;
  std::vector<double> v;
  v.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(read_f64());
  return v;
}

}  // namespace ondrel_ml::persist
