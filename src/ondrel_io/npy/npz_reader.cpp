// The NPZ half of the reader: a minimal ZIP reader, each stored member that
// holds an array decoded as an NPY file bounded by the member's own size.
// Whether a member holds an array is told by its first bytes, as numpy tells
// it, never by its name; a deflated member is inflated only that far, and
// refused by name when it holds one.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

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
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEncrypted = 1;  // general purpose flag bit 0
// Deflate codes at most 258 bytes in two bits, so no stream inflates to more
// than 1032 times its length: a member that claims more cannot hold it.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct ZipEntry {
  std::string name;
  std::string raw_name;  // the name's bytes as stored
  std::uint64_t data_offset;
  std::uint32_t size;        // the member's bytes, inflated
  std::uint32_t compressed;  // the bytes it takes in the file
  bool deflated;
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
  if (left && n > *left) in.fail_short();
  in.seek(in.position() + n);
}

IoError compressed_entry(const std::string& name) {
  return IoError::invalid_header("compressed .npz entries not supported (entry: " + name + ")");
}

ZipEntry read_central_record(Input& in) {
  unsigned char rec[kCentralFixed];
  in.read_exact(rec, 4);
  if (std::memcmp(rec, kCentralSignature, 4) != 0)
    throw IoError::invalid_header("invalid ZIP central directory entry");
  in.read_exact(rec + 4, kCentralFixed - 4);
  const std::uint16_t flags = le16(rec + 8);
  const std::uint16_t method = le16(rec + 10);
  const std::uint32_t compressed = le32(rec + 20);
  const std::uint32_t size = le32(rec + 24);
  const std::uint16_t name_len = le16(rec + 28);
  const std::uint64_t extra_and_comment = std::uint64_t{le16(rec + 30)} + le16(rec + 32);
  const std::uint32_t local = le32(rec + 42);
  std::string raw_name = in.read_bytes(name_len);
  std::string name = base::utf8::lossy(raw_name);
  skip(in, extra_and_comment);
  // A member whose bytes cannot be seen might hold an array whatever its
  // name: it is refused rather than passed over.
  if (flags & kEncrypted) throw IoError::invalid_header("encrypted .npz entries not supported (entry: " + name + ")");
  if (method != kStored && method != kDeflated) throw compressed_entry(name);
  const std::uint64_t resume = in.position();
  // The local header belongs to the member: a file that ends before it names it.
  if (const auto size = in.size(); size && (local > *size || kLocalFixed > *size - local)) fail_short(name);
  in.seek(local);
  unsigned char loc[kLocalFixed];
  in.read_exact(loc, 4);
  if (std::memcmp(loc, kLocalSignature, 4) != 0) throw IoError::invalid_header("invalid ZIP local file header");
  in.read_exact(loc + 4, kLocalFixed - 4);
  const std::uint64_t data_offset = std::uint64_t{local} + kLocalFixed + le16(loc + 26) + le16(loc + 28);
  in.seek(resume);
  return ZipEntry{std::move(name), std::move(raw_name), data_offset, size, method == kStored ? size : compressed,
                  method == kDeflated};
}

// Positions the input at the member's first byte, its reads bounded by the
// member (and inflated when it is deflated).
void open_member(Input& in, const ZipEntry& e) {
  in.seek(e.data_offset);
  if (e.deflated)
    in.inflate_window(e.compressed, e.size, e.name);
  else
    in.window(e.size, e.name);
}

// The keys of an archive's members. A key is a name less a final ".npy", as
// numpy lists it, except where a member bears that key as its whole name:
// numpy's archive opens the member of exactly the asked name first, so the key
// is that member's, and the ".npy" member keeps its whole name rather than
// being lost. The rule runs down a chain: "a.npy.npy" beside "a.npy" is read
// under "a.npy", as savez wrote it, unless "a" stands there too and "a.npy"
// keeps its whole name. A name given twice means its last member, as in any
// ZIP reader: an archive appended to with a new copy of a member reads as the
// new copy. Holds views of the entries' names.
class Keys {
 public:
  explicit Keys(const std::vector<ZipEntry>& entries) : superseded_(entries.size(), false) {
    std::unordered_set<std::string_view> names;
    names.reserve(entries.size());
    bool repeated = false;
    for (const ZipEntry& e : entries) repeated |= !names.insert(e.name).second;
    if (repeated) {
      std::unordered_map<std::string_view, std::size_t> last;
      for (std::size_t i = 0; i < entries.size(); ++i) last.insert_or_assign(entries[i].raw_name, i);
      for (std::size_t i = 0; i < entries.size(); ++i) superseded_[i] = last.at(entries[i].raw_name) != i;
    }
    // Only names whose shorter form stands in the archive may keep their
    // ".npy"; each is settled from the one a ".npy" shorter, so the shorter
    // ones go first.
    std::vector<std::string_view> chained;
    for (const std::string_view n : names)
      if (drops_suffix(n) && names.contains(shorter(n))) chained.push_back(n);
    std::ranges::sort(chained, {}, [](std::string_view n) { return n.size(); });
    for (const std::string_view n : chained)
      if (!drops_suffix(shorter(n)) || whole_.contains(shorter(n))) whole_.insert(n);
  }

  bool superseded(std::size_t entry) const { return superseded_[entry]; }

  std::string of(std::string_view name) const {
    return std::string(drops_suffix(name) && !whole_.contains(name) ? shorter(name) : name);
  }

 private:
  // "a.npy" is read under "a"; a name of exactly ".npy" under "".
  static bool drops_suffix(std::string_view name) { return name.size() > 3 && name.ends_with(kSuffix); }
  static std::string_view shorter(std::string_view name) { return name.substr(0, name.size() - kSuffix.size()); }

  static constexpr std::string_view kSuffix = ".npy";
  std::vector<bool> superseded_;
  std::unordered_set<std::string_view> whole_;  // names read whole
};

}  // namespace

std::map<std::string, Tensor<double>> read_npz_path(const std::string& path) {
  Input in(path);
  const Directory dir = find_end_record(in);
  in.seek(dir.offset);
  std::vector<ZipEntry> entries;
  // Every record is checked before any array is decoded, so a member that
  // cannot be read anywhere fails the whole read.
  for (std::uint32_t i = 0; i < dir.count; ++i) entries.push_back(read_central_record(in));

  // Members cannot take more bytes between them than the file holds, nor a
  // deflated one inflate beyond what its bytes can code; members declared
  // over each other's bytes past that point are refused like any size the
  // file cannot hold, which bounds the memory an archive costs. Every member
  // is judged before any array is decoded.
  const std::uint64_t file_size = in.size().value_or(0);
  std::uint64_t declared = 0;
  std::vector<std::size_t> arrays;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    declared += e.compressed;
    if (e.data_offset > file_size || e.compressed > file_size - e.data_offset || declared > file_size)
      fail_short(e.name);
    if (e.size > kMaxDeflateRatio * e.compressed) fail_short(e.name);
    // Members without the magic bytes are other files of the archive.
    unsigned char magic[sizeof kNpyMagic] = {};
    if (e.size >= sizeof magic) {
      open_member(in, e);
      in.read_exact(magic, sizeof magic);
      in.clear_window();
    }
    if (std::memcmp(magic, kNpyMagic, sizeof magic) != 0) {
      if (e.name.ends_with(".npy"))
        throw IoError::invalid_header("entry " + e.name + " is not a .npy file (bad magic bytes)");
      continue;
    }
    // Arrays are read from stored members only; a deflated member is inflated
    // just far enough to tell whether it holds one, so that an array is
    // refused by name rather than passed over.
    if (e.deflated) throw compressed_entry(e.name);
    arrays.push_back(i);
  }
  const Keys keys(entries);
  std::map<std::string, Tensor<double>> out;
  for (const std::size_t i : arrays) {
    if (keys.superseded(i)) continue;
    const ZipEntry& e = entries[i];
    open_member(in, e);
    Tensor<double> t = internal::decode_npy(in);
    in.clear_window();
    // Distinct names meet on one key only when their bytes are not UTF-8 and
    // read alike; neither is taken over the other.
    if (!out.emplace(keys.of(e.name), std::move(t)).second)
      throw IoError::invalid_header("two .npz entries are read under one key (entry: " + e.name + ")");
  }
  return out;
}

}  // namespace ondrel_io::npy
