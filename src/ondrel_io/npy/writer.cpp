#include "ondrel_io/npy/writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/cancel.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/npy/internal/stream.hpp"

namespace ondrel_io::npy {

namespace {

using internal::Output;

constexpr std::uint64_t kMaxU16 = 0xFFFF;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFF;
// The data start at a multiple of this, past the 10 bytes before the header text.
constexpr std::size_t kHeaderAlign = 64;
constexpr std::size_t kPrelude = 10;

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kZipVersion = 20;
constexpr std::uint16_t kUtf8NameFlag = 1u << 11;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kLocalCrcOffset = 14;
// Data blocks summed and written together stay in the L2 cache between the two.
constexpr std::size_t kCrcBlock = std::size_t{1} << 18;

std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  s += shape.size() == 1 ? ",)" : ")";
  return s;
}

// Calls emit(bytes, n) with the elements as little-endian f64 bytes: the
// storage itself on a little-endian machine, swapped chunks otherwise.
template <class Emit>
void for_each_le_block(std::span<const double> data, Emit&& emit) {
  if constexpr (std::endian::native == std::endian::little) {
    emit(reinterpret_cast<const unsigned char*>(data.data()), data.size_bytes());
  } else {
    constexpr std::size_t kChunk = 1024;
    std::uint64_t chunk[kChunk];
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
      const std::size_t n = std::min(kChunk, data.size() - i);
      for (std::size_t k = 0; k < n; ++k) chunk[k] = __builtin_bswap64(std::bit_cast<std::uint64_t>(data[i + k]));
      emit(reinterpret_cast<const unsigned char*>(chunk), n * 8);
    }
  }
}

// zlib answers 0 for a null block whatever the running value, and an empty
// tensor's storage may be null.
std::uint32_t crc32_of(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  if (n == 0) return crc;
  return static_cast<std::uint32_t>(::crc32_z(crc, p, n));
}

// A member planned before the file is created, so that every limit is
// checked while the caller's existing file is still intact.
struct ZipLocalEntry {
  std::string name;  // "{name}.npy"
  std::string header;
  const Tensor<double>* tensor;
  std::uint32_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t offset = 0;
};

[[noreturn]] void refuse(const std::string& what) { throw IoError::invalid_header(what); }

std::vector<ZipLocalEntry> plan_members(std::vector<NamedTensor>& tensors) {
  std::stable_sort(tensors.begin(), tensors.end(),
                   [](const NamedTensor& a, const NamedTensor& b) { return a.name < b.name; });
  if (tensors.size() > kMaxU16)
    refuse("an .npz archive holds at most 65535 entries, got " + std::to_string(tensors.size()));
  std::vector<ZipLocalEntry> members;
  members.reserve(tensors.size());
  std::uint64_t archive = kEndRecordSize;
  for (const NamedTensor& t : tensors) {
    ZipLocalEntry m;
    m.name = t.name + ".npy";
    if (m.name.size() > kMaxU16)
      refuse("an .npz entry name is at most 65535 bytes, got " + std::to_string(m.name.size()));
    m.header = build_npy_header(t.tensor->shape());
    m.tensor = t.tensor;
    const std::uint64_t size = m.header.size() + std::uint64_t{t.tensor->numel()} * sizeof(double);
    if (size > kMaxU32)
      refuse("an .npz entry is at most 4294967295 bytes (4 GiB), got " + std::to_string(size) + " for " + m.name);
    m.size = static_cast<std::uint32_t>(size);
    if (std::any_of(m.name.begin(), m.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      m.flags = kUtf8NameFlag;
    archive += kLocalHeaderSize + kCentralHeaderSize + 2 * std::uint64_t{m.name.size()} + size;
    if (archive > kMaxU32)
      refuse("an .npz archive is at most 4294967295 bytes (4 GiB), got more than " + std::to_string(archive));
    members.push_back(std::move(m));
  }
  return members;
}

// The fields shared by the local and the central header, from "version
// needed" to the sizes.
void common_fields(Output& out, const ZipLocalEntry& m) {
  out.u16(kZipVersion);
  out.u16(m.flags);
  out.u16(0);  // stored
  out.u16(0);  // time
  out.u16(0);  // date
  out.u32(m.crc);
  out.u32(m.size);
  out.u32(m.size);
  out.u16(static_cast<std::uint16_t>(m.name.size()));
  out.u16(0);  // extra field
}

}  // namespace

std::string build_npy_header(const Shape& shape) {
  std::string text = "{'descr': '<f8', 'fortran_order': False, 'shape': ";
  text += shape_text(shape);
  text += ", }";
  // Spaces up to one byte short of the boundary, then the line feed.
  const std::size_t used = (kPrelude + text.size() + 1) % kHeaderAlign;
  if (used != 0) text.append(kHeaderAlign - used, ' ');
  text += '\n';
  if (text.size() > kMaxU16)
    refuse("an .npy version 1.0 header is at most 65535 bytes, got " + std::to_string(text.size()));
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(text.size() & 0xFF);
  out += static_cast<char>(text.size() >> 8);
  return out + text;
}

void write_npy_path(const std::string& path, const Tensor<double>& tensor) {
  const std::string header = build_npy_header(tensor.shape());
  Output out(path);
  out.write(header);
  for_each_le_block(tensor.as_slice(), [&](const unsigned char* p, std::size_t n) { out.write(p, n); });
  out.flush();
}

void write_npz_path(const std::string& path, std::vector<NamedTensor> tensors) {
  std::vector<ZipLocalEntry> members = plan_members(tensors);
  Output out(path);
  for (ZipLocalEntry& m : members) {
    m.offset = static_cast<std::uint32_t>(out.position());
    std::uint32_t crc = crc32_of(0, reinterpret_cast<const unsigned char*>(m.header.data()), m.header.size());
    if (out.can_patch()) {
      // One pass over the data: each block is summed while it is in the
      // cache and written, and the sum lands in the local header afterwards.
      out.u32(kLocalSignature);
      common_fields(out, m);
      out.write(m.name);
      out.write(m.header);
      for_each_le_block(m.tensor->as_slice(), [&](const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += kCrcBlock) {
          base::check_cancel();
          const std::size_t k = std::min(kCrcBlock, n - i);
          crc = crc32_of(crc, p + i, k);
          out.write(p + i, k);
        }
      });
      m.crc = crc;
      out.patch_u32(m.offset + kLocalCrcOffset, crc);
    } else {
      for_each_le_block(m.tensor->as_slice(), [&](const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += kCrcBlock) {
          base::check_cancel();
          crc = crc32_of(crc, p + i, std::min(kCrcBlock, n - i));
        }
      });
      m.crc = crc;
      out.u32(kLocalSignature);
      common_fields(out, m);
      out.write(m.name);
      out.write(m.header);
      for_each_le_block(m.tensor->as_slice(), [&](const unsigned char* p, std::size_t n) { out.write(p, n); });
    }
  }
  const std::uint64_t directory = out.position();
  for (const ZipLocalEntry& m : members) {
    out.u32(kCentralSignature);
    out.u16(kZipVersion);  // made by
    common_fields(out, m);
    out.u16(0);  // comment
    out.u16(0);  // disk
    out.u16(0);  // internal attributes
    out.u32(0);  // external attributes
    out.u32(m.offset);
    out.write(m.name);
  }
  const std::uint64_t directory_size = out.position() - directory;
  out.u32(kEndSignature);
  out.u16(0);
  out.u16(0);
  out.u16(static_cast<std::uint16_t>(members.size()));
  out.u16(static_cast<std::uint16_t>(members.size()));
  out.u32(static_cast<std::uint32_t>(directory_size));
  out.u32(static_cast<std::uint32_t>(directory));
  out.u16(0);  // comment
  out.flush();
}

void write_npz_path(const std::string& path, const std::map<std::string, Tensor<double>>& tensors) {
  std::vector<NamedTensor> named;
  named.reserve(tensors.size());
  for (const auto& [name, t] : tensors) named.push_back({name, &t});
  write_npz_path(path, std::move(named));
}

}  // namespace ondrel_io::npy
