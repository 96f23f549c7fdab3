// The NPZ half of the reader: a minimal ZIP reader for stored members, each
// member decoded as an NPY file bounded by the member's own size.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/utf8.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/npy/internal/decode.hpp"
#include "ondrel_io/npy/internal/stream.hpp"
#include "ondrel_io/npy/reader.hpp"

namespace ondrel_io::npy {

namespace {

using internal::fail_short;
using internal::Input;
using internal::le16;
using internal::le32;

constexpr std::size_t kEndRecordSize = 22;
// The end record plus the longest comment it may carry.
constexpr std::uint64_t kMaxTail = kEndRecordSize + 0xFFFF;
constexpr unsigned char kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr unsigned char kCentralSignature[4] = {0x50, 0x4B, 0x01, 0x02};
constexpr unsigned char kLocalSignature[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kLocalFixed = 30;
constexpr unsigned char kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

struct ZipEntry {
  std::string name;
  std::uint64_t data_offset;
  std::uint32_t size;
};

struct Directory {
  std::uint16_t count;
  std::uint32_t offset;
};

// The end record nearest the end of the file.
Directory find_end_record(Input& in) {
  const std::uint64_t size = in.size().value_or(0);
  const std::size_t tail_len = static_cast<std::size_t>(std::min(size, kMaxTail));
  std::vector<unsigned char> tail(tail_len);
  in.read_at(size - tail_len, tail.data(), tail_len);
  for (std::size_t i = tail_len >= 4 ? tail_len - 4 + 1 : 0; i-- > 0;) {
    if (std::memcmp(tail.data() + i, kEndSignature, 4) != 0) continue;
    if (tail_len - i < kEndRecordSize) throw IoError::invalid_header("truncated ZIP EOCD");
    return Directory{le16(tail.data() + i + 10), le32(tail.data() + i + 16)};
  }
  throw IoError::invalid_header("not a valid .npz file (no ZIP EOCD found)");
}

void skip(Input& in, std::uint64_t n) {
  const auto left = in.remaining();
  if (left && n > *left) fail_short();
  in.seek(in.position() + n);
}

std::optional<ZipEntry> read_central_record(Input& in) {
  unsigned char rec[kCentralFixed];
  in.read_exact(rec, 4);
  if (std::memcmp(rec, kCentralSignature, 4) != 0)
    throw IoError::invalid_header("invalid ZIP central directory entry");
  in.read_exact(rec + 4, kCentralFixed - 4);
  const std::uint16_t method = le16(rec + 10);
  const std::uint32_t size = le32(rec + 24);
  const std::uint16_t name_len = le16(rec + 28);
  const std::uint64_t extra_and_comment = std::uint64_t{le16(rec + 30)} + le16(rec + 32);
  const std::uint32_t local = le32(rec + 42);
  std::string name = base::utf8::lossy(in.read_bytes(name_len));
  skip(in, extra_and_comment);
  // A compressed member that is no array (a readme beside them) is passed over.
  if (method != 0 && !name.ends_with(".npy")) return std::nullopt;
  if (method != 0) throw IoError::invalid_header("compressed .npz entries not supported (entry: " + name + ")");
  const std::uint64_t resume = in.position();
  in.seek(local);
  unsigned char loc[kLocalFixed];
  in.read_exact(loc, 4);
  if (std::memcmp(loc, kLocalSignature, 4) != 0) throw IoError::invalid_header("invalid ZIP local file header");
  in.read_exact(loc + 4, kLocalFixed - 4);
  const std::uint64_t data_offset = std::uint64_t{local} + kLocalFixed + le16(loc + 26) + le16(loc + 28);
  in.seek(resume);
  return ZipEntry{std::move(name), data_offset, size};
}

// "a.npy" is stored under "a"; a name of exactly ".npy" under "".
std::string key_of(std::string name) {
  constexpr std::string_view kSuffix = ".npy";
  if (name.size() > 3 && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return name;
}

}  // namespace

std::map<std::string, Tensor<double>> read_npz_path(const std::string& path) {
  Input in(path);
  const Directory dir = find_end_record(in);
  in.seek(dir.offset);
  std::vector<ZipEntry> entries;
  // Every record is checked before any array is decoded, so a compressed
  // .npy member anywhere fails the whole read.
  for (std::uint32_t i = 0; i < dir.count; ++i)
    if (auto e = read_central_record(in)) entries.push_back(std::move(*e));

  std::map<std::string, Tensor<double>> out;
  // Stored members cannot hold more bytes between them than the file does;
  // members declared over each other's bytes past that point are refused like
  // any size the file cannot hold, which bounds the memory an archive costs.
  const std::uint64_t file_size = in.size().value_or(0);
  std::uint64_t declared = 0;
  for (const ZipEntry& e : entries) {
    declared += e.size;
    if (e.data_offset > file_size || e.size > file_size - e.data_offset || declared > file_size) fail_short();
    // Members without the magic bytes are other files of the archive.
    unsigned char magic[sizeof kNpyMagic] = {};
    if (e.size >= sizeof magic) in.read_at(e.data_offset, magic, sizeof magic);
    if (std::memcmp(magic, kNpyMagic, sizeof magic) != 0) {
      if (e.name.ends_with(".npy"))
        throw IoError::invalid_header("entry " + e.name + " is not a .npy file (bad magic bytes)");
      continue;
    }
    in.seek(e.data_offset);
    in.window(e.size);
    Tensor<double> t = internal::decode_npy(in);
    in.clear_window();
    out.insert_or_assign(key_of(e.name), std::move(t));
  }
  return out;
}

}  // namespace ondrel_io::npy
