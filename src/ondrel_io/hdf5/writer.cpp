#include "ondrel_io/hdf5/writer.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/little_endian.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/hdf5/reader.hpp"

namespace ondrel_io::hdf5 {

namespace {

constexpr std::uint64_t kSuperblockSize = 96;
// Prefix (12 bytes, padded to 16), one symbol table message (8 + 16).
constexpr std::uint64_t kRootHeaderSize = 40;
constexpr std::uint64_t kHeaderPrefix = 16;
constexpr std::uint16_t kInternalK = 16;
constexpr std::uint16_t kDefaultLeafK = 4;
constexpr std::uint64_t kEntrySize = 40;
constexpr std::uint64_t kHeapHeaderSize = 32;
// A group B-tree node holds 2K children and 2K + 1 keys.
constexpr std::uint64_t kBtreeNodeSize = 24 + (2 * kInternalK + 1) * 8 + 2 * kInternalK * 8;
constexpr std::size_t kMaxAxes = 255;

std::uint64_t dataset_header_size(std::size_t axes) {
  // Prefix; dataspace (8 + 8 + 16d); datatype (8 + 24); layout (8 + 24).
  return kHeaderPrefix + 16 + 16 * axes + 32 + 32;
}

void put_u8(std::string& b, std::uint8_t v) { b.push_back(static_cast<char>(v)); }
template <class T>
void put_le(std::string& b, T v) {
  char bytes[sizeof(T)];
  base::store_le(bytes, v);
  b.append(bytes, sizeof(T));
}
void put_u16(std::string& b, std::uint16_t v) { put_le(b, v); }
void put_u32(std::string& b, std::uint32_t v) { put_le(b, v); }
void put_u64(std::string& b, std::uint64_t v) { put_le(b, v); }
void put_zeros(std::string& b, std::size_t n) { b.append(n, '\0'); }

void message_header(std::string& b, std::uint16_t type, std::uint16_t body_size) {
  put_u16(b, type);
  put_u16(b, body_size);
  put_u32(b, 0);  // flags, reserved
}

void object_prefix(std::string& b, std::uint16_t messages, std::uint32_t message_bytes) {
  put_u8(b, 1);  // version
  put_u8(b, 0);
  put_u16(b, messages);
  put_u32(b, 1);  // reference count
  put_u32(b, message_bytes);
  put_u32(b, 0);  // alignment of the first message to 8
}

// An IEEE little-endian f64: mantissa normalised with an implied leading bit,
// sign at bit 63.
void datatype_body(std::string& b) {
  put_u8(b, 0x11);  // class 1 (float), version 1
  put_u8(b, 0x20);
  put_u8(b, 0x3F);
  put_u8(b, 0x00);
  put_u32(b, 8);
  put_u16(b, 0);   // bit offset
  put_u16(b, 64);  // precision
  put_u8(b, 52);   // exponent location
  put_u8(b, 11);   // exponent size
  put_u8(b, 0);    // mantissa location
  put_u8(b, 52);   // mantissa size
  put_u32(b, 1023);
  put_zeros(b, 4);
}

struct Layout {
  const std::string* name;
  const Tensor<double>* tensor;
  std::uint64_t header_address;
  std::uint64_t data_address;
  std::uint64_t data_size;
  std::uint64_t name_offset;
};

std::string dataset_header(const Layout& d) {
  const auto& shape = d.tensor->shape();
  const std::size_t axes = shape.size();
  std::string b;
  object_prefix(b, 3, static_cast<std::uint32_t>(dataset_header_size(axes) - kHeaderPrefix));
  message_header(b, 1, static_cast<std::uint16_t>(8 + 16 * axes));
  put_u8(b, 1);  // dataspace version
  put_u8(b, static_cast<std::uint8_t>(axes));
  put_u8(b, 0);  // no maximum sizes announced
  put_zeros(b, 5);
  for (std::size_t s : shape) put_u64(b, s);
  for (std::size_t s : shape) put_u64(b, s);
  message_header(b, 3, 24);
  datatype_body(b);
  message_header(b, 8, 24);
  put_u8(b, 3);  // layout version
  put_u8(b, 1);  // contiguous
  // Storage of no bytes has no address: other readers refuse an address
  // whose extent is empty.
  put_u64(b, d.data_size == 0 ? kUndefinedAddress : d.data_address);
  put_u64(b, d.data_size);
  put_zeros(b, 6);
  return b;
}

}  // namespace

void check_dataset(const std::string& name, const Tensor<double>& tensor) {
  if (name.find('/') != std::string::npos)
    throw IoError::format("nested dataset paths (with '/') are not supported for writing");
  if (name.empty()) throw IoError::format("empty dataset name cannot be written");
  if (name.find('\0') != std::string::npos) throw IoError::format("dataset name with a NUL byte cannot be written");
  if (tensor.ndim() > kMaxAxes)
    throw IoError::format("tensor of " + std::to_string(tensor.ndim()) + " axes cannot be written (at most " +
                          std::to_string(kMaxAxes) + ")");
}

void write_hdf5_dataset(Hdf5Output& out, const std::string& name, const Tensor<double>& tensor) {
  write_hdf5_datasets(out, {{name, &tensor}});
}

void write_hdf5_datasets(Hdf5Output& out, const std::map<std::string, const Tensor<double>*>& tensors) {
  for (const auto& [name, t] : tensors) check_dataset(name, *t);
  const std::size_t n = tensors.size();
  // One symbol table node holds 2K entries; K grows past its usual 4 so that
  // one node holds them all.
  const std::size_t leaf_k_wanted = std::max<std::size_t>(kDefaultLeafK, (n + 1) / 2);
  if (leaf_k_wanted > 0x7FFF) throw IoError::format("too many datasets for one group: " + std::to_string(n));
  const auto leaf_k = static_cast<std::uint16_t>(leaf_k_wanted);

  // The heap's data segment: the empty name at 0, then each name and a NUL,
  // padded to a multiple of 8. std::map iterates in byte order of the names.
  std::vector<Layout> layouts;
  layouts.reserve(n);
  std::string segment(1, '\0');
  for (const auto& [name, t] : tensors) {
    layouts.push_back({&name, t, 0, 0, 8 * static_cast<std::uint64_t>(t->data().size()), segment.size()});
    segment += name;
    segment.push_back('\0');
  }
  segment.resize((segment.size() + 7) / 8 * 8, '\0');

  std::uint64_t pos = kSuperblockSize + kRootHeaderSize;
  for (auto& d : layouts) {
    d.header_address = pos;
    pos += dataset_header_size(d.tensor->ndim());
  }
  for (auto& d : layouts) {
    d.data_address = pos;
    pos += d.data_size;
  }
  const std::uint64_t snod_address = pos;
  pos += 8 + 2 * std::uint64_t{leaf_k} * kEntrySize;
  const std::uint64_t btree_address = pos;
  pos += kBtreeNodeSize;
  const std::uint64_t heap_address = pos;
  pos += kHeapHeaderSize;
  const std::uint64_t segment_address = pos;
  pos += segment.size();
  const std::uint64_t end_of_file = pos;

  std::string b;
  b.append("\x89HDF\r\n\x1a\n", 8);
  put_zeros(b, 5);  // superblock, free-space, root entry, reserved, shared header versions
  put_u8(b, 8);     // size of offsets
  put_u8(b, 8);     // size of lengths
  put_u8(b, 0);
  put_u16(b, leaf_k);
  put_u16(b, kInternalK);
  put_u32(b, 0);  // consistency flags
  put_u64(b, 0);  // base address
  put_u64(b, kUndefinedAddress);
  put_u64(b, end_of_file);
  put_u64(b, kUndefinedAddress);
  put_u64(b, 0);                // root entry: link name offset
  put_u64(b, kSuperblockSize);  // root entry: object header
  put_u32(b, 1);                // cache type: symbol table addresses in the scratch pad
  put_u32(b, 0);
  put_u64(b, btree_address);
  put_u64(b, heap_address);

  object_prefix(b, 1, static_cast<std::uint32_t>(kRootHeaderSize - kHeaderPrefix));
  message_header(b, 17, 16);
  put_u64(b, btree_address);
  put_u64(b, heap_address);
  for (const auto& d : layouts) b += dataset_header(d);
  out.write(b);

  for (const auto& d : layouts) out.write(d.tensor->raw(), static_cast<std::size_t>(d.data_size));

  b.clear();
  b.append("SNOD");
  put_u8(b, 1);
  put_u8(b, 0);
  put_u16(b, static_cast<std::uint16_t>(n));
  for (const auto& d : layouts) {
    put_u64(b, d.name_offset);
    put_u64(b, d.header_address);
    put_zeros(b, 24);  // cache type 0, reserved, scratch pad
  }
  put_zeros(b, (2 * std::size_t{leaf_k} - n) * kEntrySize);

  // Lookups by name compare against the keys around a child: key 0 is the
  // empty name, key 1 the greatest name of the node.
  b.append("TREE");
  put_u8(b, 0);  // group node
  put_u8(b, 0);  // leaf
  put_u16(b, 1);
  put_u64(b, kUndefinedAddress);
  put_u64(b, kUndefinedAddress);
  put_u64(b, 0);
  put_u64(b, snod_address);
  put_u64(b, layouts.empty() ? 0 : layouts.back().name_offset);
  put_zeros(b, static_cast<std::size_t>(kBtreeNodeSize - 48));

  b.append("HEAP");
  put_u8(b, 0);
  put_zeros(b, 3);
  put_u64(b, segment.size());
  put_u64(b, 1);  // head of the free list: none
  put_u64(b, segment_address);
  b += segment;
  out.write(b);
  out.flush();
}

}  // namespace ondrel_io::hdf5
