/*
 * Opens a compound file held in memory and hands out its named streams as byte vectors. The
 * constructor works in a fixed order, since each step needs the one before: header fields, the
 * list of FAT sectors, the FAT, the directory, then the mini FAT and mini stream. After that,
 * `stream` looks a name up in the directory and follows its chain through one of the two tables,
 * by size. The file's bytes are viewed and not copied, so the caller's buffer must outlive the
 * object. Anything inconsistent ends in an exception.
 */
#include "ondrel_io/excel/xls/compound.hpp"

#include <algorithm>

#include "base/little_endian.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/bytes.hpp"

namespace ondrel_io::excel::xls {

namespace {

constexpr const char* kFormat = "xls";
constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr std::size_t kHeaderDifat = 109;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint8_t kStream = 2;
constexpr std::uint8_t kRoot = 5;

[[noreturn]] void fail(const std::string& message) { throw IoError::format(std::string(kFormat) + ": " + message); }

// Does no bounds check: the caller must make sure that four bytes exist at `at`.
std::uint32_t le32(std::span<const std::uint8_t> s, std::size_t at) {
  return base::load_le<std::uint32_t>(s.data() + at);
}

std::vector<std::uint32_t> words(std::span<const std::uint8_t> s) {
  std::vector<std::uint32_t> out(s.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = le32(s, 4 * i);
  return out;
}

}  // namespace

CompoundFile::CompoundFile(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
  if (bytes.size() < 512 || !std::equal(kSignature, kSignature + 8, bytes.begin())) fail("not a compound file");
  internal::ByteReader h(bytes.subspan(0, 512), kFormat);
  h.skip(0x1E);
  const std::uint16_t sector_shift = h.u16();
  const std::uint16_t mini_shift = h.u16();
  // The shifts are powers of two: 9 gives 512-byte sectors, 12 gives 4096, and the mini shift of 6
  // gives 64.
  if ((sector_shift != 9 && sector_shift != 12) || mini_shift != 6) fail("bad sector sizes");
  sector_size_ = std::size_t{1} << sector_shift;
  mini_sector_size_ = std::size_t{1} << mini_shift;
  h.skip(6);
  (void)h.u32();  // directory sectors (0 in version 3)
  const std::uint32_t fat_sectors = h.u32();
  const std::uint32_t dir_start = h.u32();
  (void)h.u32();  // transaction signature
  mini_cutoff_ = h.u32();
  const std::uint32_t mini_fat_start = h.u32();
  const std::uint32_t mini_fat_sectors = h.u32();
  std::uint32_t difat_next = h.u32();
  const std::uint32_t difat_sectors = h.u32();
  // The header occupies the first sector's room (512 bytes, or a whole 4096-byte sector).
  if (bytes.size() < sector_size_) fail("truncated header");
  // A partial sector at the end is not counted: 2000 bytes with 512-byte sectors give 1488 / 512 =
  // 2.
  sector_count_ = (bytes.size() - sector_size_) / sector_size_;

  // The FAT's own sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_ids;
  for (std::size_t i = 0; i < kHeaderDifat && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(h.u32());
  // The last word of a DIFAT sector links to the next one, so a 512-byte sector lists 128 - 1 =
  // 127 FAT sectors.
  const std::size_t per_difat = sector_size_ / 4 - 1;
  for (std::uint32_t n = 0; fat_ids.size() < fat_sectors; ++n) {
    // Bounding `n` by the sector count ends the loop even when the links form a circle.
    if (n >= difat_sectors || n >= sector_count_ || difat_next > kMaxRegular) fail("FAT sector list cut short");
    const auto s = sector(difat_next);
    for (std::size_t i = 0; i < per_difat && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(le32(s, 4 * i));
    difat_next = le32(s, 4 * per_difat);
  }
  // Keeps the table reserved below in proportion to the file's real size, whatever count the
  // header gives.
  if (fat_ids.size() > sector_count_) fail("more FAT sectors than the file holds");
  fat_.reserve(fat_ids.size() * (sector_size_ / 4));
  // The order of the ids matters: the sectors are joined so that `fat_[id]` is the link that
  // follows sector `id`.
  for (std::uint32_t id : fat_ids) {
    const auto w = words(sector(id));
    fat_.insert(fat_.end(), w.begin(), w.end());
  }

  // The directory: 128-byte entries, the root first.
  const std::vector<std::uint8_t> dir = read_chain(dir_start, std::nullopt);
  for (std::size_t at = 0; at + kEntrySize <= dir.size(); at += kEntrySize) {
    const std::span<const std::uint8_t> e(dir.data() + at, kEntrySize);
    const std::size_t name_bytes = std::size_t{base::load_le<std::uint16_t>(e.data() + 0x40)};
    Entry entry;
    // The length is in bytes and is capped at the 64-byte name field; a zero unit ends the name
    // early.
    for (std::size_t i = 0; i + 1 < std::min<std::size_t>(name_bytes, 64); i += 2) {
      const unsigned u = base::load_le<std::uint16_t>(e.data() + i);
      if (u == 0) break;
      // Units from 0x80 up all become 0x7f, so different non-ASCII names may look alike here, but
      // none can match a plain ASCII name.
      entry.name.push_back(u < 0x80 ? static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u) : '\x7f');
    }
    entry.type = e[0x42];
    entry.start = le32(e, 0x74);
    // With 512-byte sectors the upper half of the size is ignored, as it may hold leftover data.
    entry.size = std::uint64_t{le32(e, 0x78)} | (sector_size_ == 512 ? 0 : std::uint64_t{le32(e, 0x7C)} << 32);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty() || entries_[0].type != kRoot) fail("no root directory entry");

  if (mini_fat_sectors != 0 && mini_fat_start <= kMaxRegular) {
    mini_fat_ = words(read_chain(mini_fat_start, std::nullopt));
  }
  // The root entry's start and size describe the mini stream, which itself lies in regular sectors
  // and so is read through the main FAT.
  if (entries_[0].size != 0) mini_stream_ = read_chain(entries_[0].start, entries_[0].size);
}

std::span<const std::uint8_t> CompoundFile::sector(std::uint32_t id) const {
  if (id >= sector_count_) fail("sector " + std::to_string(id) + " past the end of the file");
  // The header takes the room of one sector, hence the + 1: with 512-byte sectors, sector 0 starts
  // at byte 512.
  return bytes_.subspan((std::size_t{id} + 1) * sector_size_, sector_size_);
}

std::vector<std::uint32_t> CompoundFile::chain(const std::vector<std::uint32_t>& fat, std::uint32_t start,
                                               std::size_t count) const {
  std::vector<std::uint32_t> out;
  std::uint32_t id = start;
  // A start equal to the end marker gives an empty chain. Each id is checked against both the
  // table and `count` before it is used as an index.
  while (id != kEndOfChain) {
    if (id >= fat.size() || id >= count) fail("sector chain leaves the file");
    // A chain longer than the sectors there are must have come back on itself.
    if (out.size() >= count) fail("cyclic sector chain");
    out.push_back(id);
    id = fat[id];
    if (id == kFree || (id > kMaxRegular && id != kEndOfChain)) fail("sector chain broken");
  }
  return out;
}

std::vector<std::uint8_t> CompoundFile::read_chain(std::uint32_t start, std::optional<std::uint64_t> size) const {
  std::vector<std::uint8_t> out;
  // The whole chain is followed and checked before a byte is copied. Surplus sectors are then left
  // out, and the last one is cut: a size of 1000 takes 512 bytes and then 488.
  for (std::uint32_t id : chain(fat_, start, sector_count_)) {
    if (size && out.size() >= *size) break;
    const auto s = sector(id);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), size ? *size - out.size() : s.size()));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (size && out.size() < *size) fail("stream shorter than its size");
  return out;
}

std::vector<std::uint8_t> CompoundFile::read_mini_chain(std::uint32_t start, std::uint64_t size) const {
  std::vector<std::uint8_t> out;
  // Only whole mini sectors count, so an id that passes `chain` always has its full 64 bytes
  // inside `mini_stream_`.
  const std::size_t count = mini_stream_.size() / mini_sector_size_;
  for (std::uint32_t id : chain(mini_fat_, start, count)) {
    if (out.size() >= size) break;
    const std::size_t at = std::size_t{id} * mini_sector_size_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(mini_sector_size_, size - out.size()));
    out.insert(out.end(), mini_stream_.begin() + static_cast<std::ptrdiff_t>(at),
               mini_stream_.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  if (out.size() < size) fail("stream shorter than its size");
  return out;
}

std::optional<std::vector<std::uint8_t>> CompoundFile::stream(std::string_view name) const {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const Entry& e : entries_) {
    if (e.type != kStream || e.name != folded) continue;
    // The size alone picks the table: with a cutoff of 4096, a stream of 4095 bytes is read from
    // the mini stream and one of 4096 from regular sectors. The start id means something different
    // in each.
    if (e.size < mini_cutoff_) return read_mini_chain(e.start, e.size);
    return read_chain(e.start, e.size);
  }
  return std::nullopt;
}

}  // namespace ondrel_io::excel::xls
