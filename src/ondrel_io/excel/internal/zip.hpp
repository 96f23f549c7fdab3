#pragma once
// The members of a zip archive held in memory, streamed in chunks so that
// nothing is sized by the lengths the archive claims.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct zip;

namespace ondrel_io::excel::internal {

class ZipArchive {
 public:
  // The archive in `bytes`, which must outlive it. Throws IoError::Format
  // (carrying `format` in its message) when the bytes are not a zip archive.
  ZipArchive(std::string_view bytes, const char* format);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Member names are matched without regard to letter case, as the office
  // formats' own readers do.
  bool has(const std::string& name) const;
  // Hands the member's bytes to `sink` chunk by chunk. Throws IoError::Format
  // for a missing member and for one that does not decompress (or fails its
  // checksum).
  void stream(const std::string& name, const std::function<void(const char*, std::size_t)>& sink) const;
  // The whole member, for the small parts; throws IoError::Format when it
  // holds more than `max_bytes`.
  std::string read(const std::string& name, std::size_t max_bytes) const;

 private:
  zip* archive_ = nullptr;
  const char* format_;
};

}  // namespace ondrel_io::excel::internal
