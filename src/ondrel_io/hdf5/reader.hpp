#pragma once
// Reading a subset of HDF5 files: superblock version 0 (at the file's start
// or after a user block), version 1 object headers, groups held as symbol
// tables, and contiguous or compact 8-byte float datasets; a contiguous one
// whose storage was never written reads as its fill value when that value is
// defined and written at allocation. Data in external files and null
// dataspaces are refused by name.
// A group that holds its links as link messages (the storage of groups with
// external links) is refused by name rather than taken for a dataset.
// Two object-header layouts are read, told apart by bytes 12 to 15 of a
// header: the published one (four zero bytes, then messages padded to
// multiples of 8, continuation chunks followed), as other HDF5 programs write
// it, and a compact variant whose messages follow the 12-byte prefix directly.
// Every address and length read from a file is checked against the file's
// size before anything is allocated or read for it; group traversal ends in
// an error on a cycle or beyond 64 levels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_io/hdf5/stream.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_io::hdf5 {

using voveve_zida::tensor::Tensor;

inline constexpr std::uint64_t kUndefinedAddress = ~std::uint64_t{0};
// Groups nested deeper than this, or B-trees taller, are taken as damage.
inline constexpr std::size_t kMaxDepth = 64;

struct Superblock {
  std::uint64_t root_address = 0;  // the root group's object header
  std::uint8_t offset_size = 0;    // O
  std::uint8_t length_size = 0;    // L
};

// What the reader keeps of one object header.
struct ObjectHeader {
  std::optional<std::uint64_t> btree_address;  // present together with the heap
  std::optional<std::uint64_t> heap_address;   // address: the object is a group
  bool link_messages = false;  // a group whose links are link messages, not a symbol table
  std::vector<std::uint64_t> dims;
  bool null_space = false;      // a dataspace of no elements at all (not even a scalar)
  std::string space_problem;    // why the dataspace cannot be read, empty when it can
  bool external_files = false;  // the data live in other files (an External Data Files message)
  std::uint64_t data_address = 0;
  std::uint64_t data_size = 0;
  // The class of a layout message this reader understands: 0 compact (the
  // data inline, at `compact_address`), 1 contiguous, 2 and up unsupported.
  std::optional<std::uint8_t> layout_class;
  std::uint64_t compact_address = 0;
  std::uint64_t compact_size = 0;
  std::uint64_t compact_room = 0;  // the bytes of the layout message from the data on
  // The fill value, which storage never written reads as (late allocation):
  // its bytes, empty for the default fill (zeros); nothing when it is
  // undefined or no message gives it, as then there is nothing to read.
  // `fill_message` is the type of the message that set it: 5, or 4 (the
  // older form, read only without a 5), 0 without either.
  std::optional<std::string> fill_value;
  std::uint16_t fill_message = 0;
  // When the fill value is written: 0 at allocation, 1 never, 2 if set (the
  // default; a value given by the older message alone is written this way).
  std::uint8_t fill_time = 2;
  std::uint8_t datatype_class = 0;
  std::uint32_t datatype_bits = 0;  // the 24-bit class bit field
  std::uint32_t element_size = 0;

  bool is_group() const noexcept { return btree_address.has_value(); }
};

// One child of a group.
struct SymbolTableEntry {
  std::string name;
  std::uint64_t address = 0;
  bool soft_link = false;  // a link by path: `address` names no object
};

// All throw IoError: variant IoError for failed or short reads ("failed to
// fill whole buffer"), Format for everything the file gets wrong.
Superblock read_superblock(Hdf5Input& in);
ObjectHeader parse_object_header(Hdf5Input& in, std::uint64_t address, const Superblock& sb);
// The group's children in B-tree order, entries with empty names dropped.
std::vector<SymbolTableEntry> read_group_entries(Hdf5Input& in, std::uint64_t btree_address,
                                                 std::uint64_t heap_address, const Superblock& sb);

// The dataset at a "/"-separated path (leading, repeated and trailing "/"
// ignored) as an f64 tensor; a dataset without dimensions is 0-d.
Tensor<double> read_hdf5_dataset(Hdf5Input& in, std::string_view path);

// The paths of every object that is not a group, depth first in entry order,
// without a leading "/" ("g/x" for x in the group g). Soft links are not
// objects and are left out.
std::vector<std::string> list_hdf5_datasets(Hdf5Input& in);

}  // namespace ondrel_io::hdf5
