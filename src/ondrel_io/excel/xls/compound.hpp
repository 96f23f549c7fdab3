#pragma once
// The compound file that holds a legacy workbook: a little FAT file system of
// sectors in one file, whose directory names streams such as "Workbook".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_io::excel::xls {

class CompoundFile {
 public:
  // Checks the header and reads the sector tables and the directory. Throws
  // IoError::Format for anything that does not hold together.
  explicit CompoundFile(std::span<const std::uint8_t> bytes);

  // The bytes of the stream named `name` (compared without regard to ASCII
  // letter case), or nothing when the directory has none.
  std::optional<std::vector<std::uint8_t>> stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // ASCII letters folded to lower case; others kept
    std::uint8_t type;
    std::uint32_t start;
    std::uint64_t size;
  };

  std::span<const std::uint8_t> sector(std::uint32_t id) const;
  // The sectors of a chain through `fat`, in order; `count` is how many
  // sectors the chain may reach.
  std::vector<std::uint32_t> chain(const std::vector<std::uint32_t>& fat, std::uint32_t start, std::size_t count) const;
  // The chain's bytes cut to `size`, or all of them when it is absent.
  std::vector<std::uint8_t> read_chain(std::uint32_t start, std::optional<std::uint64_t> size) const;
  std::vector<std::uint8_t> read_mini_chain(std::uint32_t start, std::uint64_t size) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t sector_size_ = 512;
  std::size_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  std::size_t sector_count_ = 0;  // whole sectors present after the header
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<std::uint8_t> mini_stream_;
  std::vector<Entry> entries_;
};

}  // namespace ondrel_io::excel::xls
