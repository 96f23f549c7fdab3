#include "ondrel_io/hdf5/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/cancel.hpp"
#include "base/little_endian.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "ondrel_io/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_io::hdf5 {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};

enum MessageType : std::uint16_t {
  kDataspace = 1,
  kLinkInfo = 2,
  kDatatype = 3,
  kFillValueOld = 4,
  kFillValue = 5,
  kLink = 6,
  kExternalFiles = 7,
  kDataLayout = 8,
  kContinuation = 16,
  kSymbolTable = 17,
};

// A symbol table entry of this cache type is a soft link: its scratch pad
// holds the target path and its header address is undefined.
constexpr std::uint32_t kCacheSoftLink = 2;

IoError format(std::string message) { return IoError::format(std::move(message)); }

// Groups of the newer storage, held as link messages or in a dense link heap,
// are not read; saying so keeps them from passing for empty groups or datasets.
void refuse_link_messages(const ObjectHeader& h, std::string_view group) {
  if (!h.link_messages) return;
  throw format("group '" + std::string(group.empty() ? "/" : group) +
               "' stores its links as link messages, a group storage this reader does not support");
}

// Reads little-endian fields from a position that advances.
class Cursor {
 public:
  Cursor(Hdf5Input& in, std::uint64_t pos) : in_(in), pos_(pos) {}

  std::uint64_t position() const noexcept { return pos_; }
  void seek(std::uint64_t pos) noexcept { pos_ = pos; }
  void skip(std::uint64_t n) noexcept {
    // Past the end of every file: the next read reports the short file.
    if (__builtin_add_overflow(pos_, n, &pos_)) pos_ = kUndefinedAddress;
  }
  void bytes(void* dst, std::size_t n) {
    in_.read_at(pos_, dst, n);
    skip(n);
  }
  std::uint8_t u8() { return le<std::uint8_t>(); }
  std::uint16_t u16() { return le<std::uint16_t>(); }
  std::uint32_t u32() { return le<std::uint32_t>(); }
  std::uint64_t u64() { return le<std::uint64_t>(); }
  // An O-byte or L-byte field.
  std::uint64_t sized(std::uint8_t size) {
    if (size == 4) return u32();
    if (size == 8) return u64();
    throw format("unsupported offset size: " + std::to_string(size));
  }
  void expect(const char (&sig)[5], const char* message) {
    char got[4];
    bytes(got, 4);
    if (std::memcmp(got, sig, 4) != 0) throw format(message);
  }

 private:
  template <class T>
  T le() {
    unsigned char b[sizeof(T)];
    bytes(b, sizeof(T));
    return base::load_le<T>(b);
  }

  Hdf5Input& in_;
  std::uint64_t pos_;
};

// Version 1 has five reserved bytes after the flags; version 2 one byte of
// space type (0 scalar, 1 simple, 2 null). Every dimension is 8 bytes. What
// cannot be read is kept and refused when the dataset is read, so that a
// listing still names it.
void parse_dataspace(Cursor& c, ObjectHeader& h, std::uint64_t body_end) {
  const std::uint8_t version = c.u8();
  const std::uint8_t rank = c.u8();
  c.u8();  // flags: maximum sizes, when announced, are not used
  h.null_space = false;
  h.dims.clear();
  h.space_problem.clear();
  if (version == 1) {
    c.skip(5);
  } else if (version == 2) {
    const std::uint8_t type = c.u8();
    if (type > 2) {
      h.space_problem = "unsupported dataspace type: " + std::to_string(type);
      return;
    }
    h.null_space = type == 2;
  } else {
    h.space_problem = "unsupported dataspace message version: " + std::to_string(version);
    return;
  }
  if (c.position() > body_end || std::uint64_t{rank} * 8 > body_end - c.position()) {
    h.space_problem = "dataspace dimensions run past their message";
    return;
  }
  h.dims.assign(rank, 0);
  for (auto& d : h.dims) d = c.u64();
}

void parse_datatype(Cursor& c, ObjectHeader& h) {
  const std::uint32_t word = c.u32();
  h.datatype_class = static_cast<std::uint8_t>(word & 0x0F);
  h.datatype_bits = word >> 8;
  h.element_size = c.u32();
}

// Compact data lie in the layout message itself, which must hold them all
// (checked when the dataset is read, so that a listing still names it).
void set_compact(Cursor& c, ObjectHeader& h, std::uint64_t size, std::uint64_t body_end) {
  h.layout_class = 0;
  h.compact_address = c.position();
  h.compact_size = size;
  h.compact_room = c.position() <= body_end ? body_end - c.position() : 0;
}

void parse_data_layout(Cursor& c, ObjectHeader& h, const Superblock& sb, std::uint64_t body_end) {
  const std::uint8_t version = c.u8();
  if (version <= 2) {
    const std::uint8_t rank = c.u8();
    const std::uint8_t layout_class = c.u8();
    c.skip(5);
    if (layout_class == 0) {
      c.skip(4 * std::uint64_t{rank});  // the dimension sizes
      const std::uint32_t size = c.u32();
      set_compact(c, h, size, body_end);
      return;
    }
    if (layout_class != 1) return;
    h.layout_class = 1;
    h.data_address = c.sized(sb.offset_size);
    std::uint64_t size = 1;
    for (int i = 1; i < rank; ++i)
      if (__builtin_mul_overflow(size, std::uint64_t{c.u32()}, &size)) size = ~std::uint64_t{0};
    h.data_size = size;
  } else if (version == 3) {
    const std::uint8_t layout_class = c.u8();
    if (layout_class == 0) {
      const std::uint16_t size = c.u16();
      set_compact(c, h, size, body_end);
      return;
    }
    // Chunked and virtual layouts are refused when the dataset is read, so
    // that a listing still names them.
    h.layout_class = layout_class;
    if (layout_class != 1) return;
    h.data_address = c.sized(sb.offset_size);
    h.data_size = c.sized(sb.length_size);
  }
}

// The fill value message: versions 1 and 2 hold the allocation time, the
// fill time and whether a value is defined, then, when it is, its size and
// bytes; version 3 packs the first three in flags (bit 4: undefined, bit 5:
// a size and bytes follow). A size of 0 is the default fill, zeros. The older
// message holds only a size and bytes.
void parse_fill_value(Cursor& c, ObjectHeader& h, std::uint16_t type, std::uint64_t body_end) {
  bool defined = true, sized = true;
  std::uint8_t fill_time = 2;
  if (type == kFillValue) {
    const std::uint8_t version = c.u8();
    if (version == 1 || version == 2) {
      c.u8();  // allocation time
      fill_time = c.u8();
      defined = sized = c.u8() != 0;
    } else if (version == 3) {
      const std::uint8_t flags = c.u8();
      fill_time = (flags >> 2) & 3;
      defined = (flags & 0x10) == 0;
      sized = (flags & 0x20) != 0;
    } else {
      throw format("unsupported fill value message version: " + std::to_string(version));
    }
  }
  std::optional<std::string> value;
  if (defined) value.emplace();
  if (defined && sized) {
    const std::uint32_t size = c.u32();
    if (c.position() > body_end || size > body_end - c.position())
      throw format("fill value runs past its message");
    value->resize(size);
    c.bytes(value->data(), value->size());
  }
  if (type == kFillValueOld && h.fill_message == kFillValue) return;
  h.fill_value = std::move(value);
  h.fill_message = type;
  h.fill_time = fill_time;
}

struct Continuation {
  std::uint64_t address;
  std::uint64_t length;
};

// Interprets one message body, which ends at `body_end`, at the cursor; a
// continuation is returned.
std::optional<Continuation> interpret(Cursor& c, std::uint16_t type, std::uint64_t body_end, ObjectHeader& h,
                                      const Superblock& sb, bool follow_continuations) {
  switch (type) {
    case kDataspace: parse_dataspace(c, h, body_end); break;
    case kExternalFiles: h.external_files = true; break;
    case kDatatype: parse_datatype(c, h); break;
    case kDataLayout: parse_data_layout(c, h, sb, body_end); break;
    case kFillValueOld:
    case kFillValue: parse_fill_value(c, h, type, body_end); break;
    case kSymbolTable:
      h.btree_address = c.sized(sb.offset_size);
      h.heap_address = c.sized(sb.offset_size);
      break;
    case kLinkInfo:
    case kLink: h.link_messages = true; break;
    case kContinuation:
      if (follow_continuations) {
        const std::uint64_t address = c.sized(sb.offset_size);
        return Continuation{address, c.sized(sb.length_size)};
      }
      break;
    default: break;
  }
  return std::nullopt;
}

// The child names live in the heap's data segment.
std::string read_heap_name(const std::string& segment, std::uint64_t offset) {
  if (offset >= segment.size())
    throw format("link name offset " + std::to_string(offset) + " is past the local heap's data segment (" +
                 std::to_string(segment.size()) + " bytes)");
  const std::string_view rest = std::string_view(segment).substr(static_cast<std::size_t>(offset));
  return base::utf8::lossy(rest.substr(0, rest.find('\0')));
}

// The work one call may do reading groups, in units of about 8 bytes of the
// file: a heap segment costs its size / 8, a tree node or an entry one unit.
// A valid file, whose groups share nothing, needs less than a quarter of its
// size; a damaged one that makes groups share heaps or trees ends in an error
// instead of reading the same bytes over and over.
class WorkBudget {
 public:
  explicit WorkBudget(std::optional<std::uint64_t> file_size)
      : left_(file_size ? *file_size / 4 + kSlack : kUnknownSize) {}
  void spend(std::uint64_t units) {
    if (units > left_) throw format("group structure takes more reading than the file's size allows");
    left_ -= units;
  }

 private:
  static constexpr std::uint64_t kSlack = 1024;
  static constexpr std::uint64_t kUnknownSize = std::uint64_t{1} << 28;
  std::uint64_t left_;
};

// One group's B-tree walk: every node and symbol table node is visited once.
struct GroupWalk {
  Hdf5Input& in;
  const Superblock& sb;
  const std::string& segment;
  std::vector<SymbolTableEntry>& entries;
  std::set<std::uint64_t> visited;

  void visit(std::uint64_t address) {
    if (!visited.insert(address).second)
      throw format("group B-tree revisits the node at address " + std::to_string(address));
  }

  void snod(std::uint64_t address) {
    visit(address);
    Cursor c(in, address);
    c.expect("SNOD", "invalid SNOD signature");
    c.skip(2);
    const std::uint16_t count = c.u16();
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t name_offset = c.sized(sb.offset_size);
      const std::uint64_t header = c.sized(sb.offset_size);
      const std::uint32_t cache_type = c.u32();
      c.skip(20);  // reserved, scratch pad
      std::string name = read_heap_name(segment, name_offset);
      if (!name.empty()) entries.push_back({std::move(name), header, cache_type == kCacheSoftLink});
    }
  }

  void node(std::uint64_t address, std::size_t depth) {
    if (depth > kMaxDepth) throw format("group B-tree is deeper than " + std::to_string(kMaxDepth) + " levels");
    visit(address);
    Cursor c(in, address);
    c.expect("TREE", "invalid B-tree signature");
    const std::uint8_t type = c.u8();
    if (type != 0) throw format("unsupported B-tree node type: " + std::to_string(type));
    const std::uint8_t level = c.u8();
    const std::uint16_t used = c.u16();
    c.sized(sb.offset_size);
    c.sized(sb.offset_size);
    if (level > 0) {
      std::vector<std::uint64_t> children(used);
      for (auto& child : children) {
        c.sized(sb.offset_size);
        child = c.sized(sb.offset_size);
      }
      c.sized(sb.offset_size);
      for (std::uint64_t child : children) node(child, depth + 1);
      return;
    }
    for (std::uint16_t i = 0; i < used; ++i) {
      c.sized(sb.offset_size);
      snod(c.sized(sb.offset_size));
    }
    c.sized(sb.offset_size);
  }
};

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// Depth-first listing. `ancestors` holds the groups on the current path, so
// that a link back to one of them is reported instead of followed for ever;
// the budget bounds the work when groups are shared through many paths.
std::vector<SymbolTableEntry> read_group(Hdf5Input& in, std::uint64_t btree_address, std::uint64_t heap_address,
                                         const Superblock& sb, WorkBudget* budget);
ObjectHeader parse_header(Hdf5Input& in, std::uint64_t address, const Superblock& sb, WorkBudget* budget);

struct Listing {
  Hdf5Input& in;
  const Superblock& sb;
  std::vector<std::string>& paths;
  std::set<std::uint64_t> ancestors;
  WorkBudget budget;

  void collect(std::uint64_t address, const std::string& prefix, std::size_t depth) {
    if (depth > kMaxDepth) throw format("groups are nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const ObjectHeader h = parse_header(in, address, sb, &budget);
    refuse_link_messages(h, prefix);
    if (!h.is_group()) {
      if (!prefix.empty()) paths.push_back(prefix);
      return;
    }
    if (!ancestors.insert(address).second)
      throw format("group '" + prefix + "' links back to a group that contains it");
    for (const auto& e : read_group(in, *h.btree_address, *h.heap_address, sb, &budget)) {
      budget.spend(1);
      if (e.soft_link) continue;
      collect(e.address, prefix.empty() ? e.name : prefix + "/" + e.name, depth + 1);
    }
    ancestors.erase(address);
  }
};

}  // namespace

Superblock read_superblock(Hdf5Input& in) {
  // A user block of 512, 1024, 2048, ... bytes may precede the superblock,
  // whose position is then the base of every address in the file.
  in.set_base(0);
  unsigned char sig[8];
  for (std::uint64_t at = 0;; at = at == 0 ? 512 : 2 * at) {
    const auto size = in.size();
    if (at > 0 && (!size || at > *size || *size - at < sizeof sig))
      throw format("not a valid HDF5 file (bad signature)");
    in.read_at(at, sig, sizeof sig);
    if (std::memcmp(sig, kSignature, sizeof sig) == 0) {
      in.set_base(at);
      break;
    }
  }
  Cursor c(in, sizeof sig);
  const std::uint8_t version = c.u8();
  if (version != 0)
    throw format("unsupported superblock version: " + std::to_string(version) + " (only v0 supported)");
  c.skip(4);  // free-space, root entry and shared-header versions, reserved
  Superblock sb;
  sb.offset_size = c.u8();
  sb.length_size = c.u8();
  c.skip(9);  // reserved, the two K values, the consistency flags
  for (int i = 0; i < 4; ++i) c.sized(sb.offset_size);  // base, free space, end of file, driver
  c.sized(sb.offset_size);                               // root entry: link name offset
  sb.root_address = c.sized(sb.offset_size);
  return sb;
}

namespace {

ObjectHeader parse_header(Hdf5Input& in, std::uint64_t address, const Superblock& sb, WorkBudget* budget) {
  Cursor c(in, address);
  const std::uint8_t version = c.u8();
  if (version != 1) {
    // Version 2 headers have no version byte first but a signature.
    char sig[3];
    if (version == 'O') {
      c.bytes(sig, 3);
      if (std::memcmp(sig, "HDR", 3) == 0)
        throw format("unsupported object header version: 2 (an \"OHDR\" header)");
    }
    throw format("unsupported object header version: " + std::to_string(version));
  }
  c.skip(1);
  const std::uint16_t count = c.u16();
  c.u32();  // reference count
  const std::uint32_t header_size = c.u32();
  ObjectHeader h;
  if (count == 0) return h;
  // Each message costs at least its 8-byte prefix.
  if (budget) budget->spend(count);
  unsigned char gap[4];
  c.bytes(gap, 4);
  const bool published = gap[0] == 0 && gap[1] == 0 && gap[2] == 0 && gap[3] == 0;
  if (!published) {
    // Compact layout: the messages one after another from offset 12.
    c.seek(address);
    c.skip(12);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint16_t type = c.u16();
      const std::uint16_t size = c.u16();
      c.skip(4);
      const std::uint64_t body = c.position();
      interpret(c, type, body + size, h, sb, false);
      c.seek(body);
      c.skip(size);
    }
    return h;
  }
  // Published layout: the first chunk follows the 16-byte prefix; each
  // continuation message adds a chunk. Messages are counted over all chunks.
  std::vector<Continuation> chunks{{c.position(), header_size}};
  std::set<std::uint64_t> seen{c.position()};
  std::uint32_t read = 0;
  for (std::size_t k = 0; k < chunks.size() && read < count; ++k) {
    base::check_cancel();
    const std::uint64_t begin = chunks[k].address;
    std::uint64_t end;
    if (__builtin_add_overflow(begin, chunks[k].length, &end)) fail_short();
    c.seek(begin);
    while (read < count && c.position() <= end && end - c.position() >= 8) {
      const std::uint16_t type = c.u16();
      const std::uint16_t size = c.u16();
      c.skip(4);
      const std::uint64_t body = c.position();
      if (size > end - body || body > end) throw format("object header message runs past its chunk");
      ++read;
      if (auto next = interpret(c, type, body + size, h, sb, true)) {
        if (!seen.insert(next->address).second)
          throw format("object header continuation revisits the chunk at address " + std::to_string(next->address));
        chunks.push_back(*next);
      }
      c.seek(body);
      c.skip(size);
    }
  }
  return h;
}

}  // namespace

ObjectHeader parse_object_header(Hdf5Input& in, std::uint64_t address, const Superblock& sb) {
  return parse_header(in, address, sb, nullptr);
}

namespace {

std::vector<SymbolTableEntry> read_group(Hdf5Input& in, std::uint64_t btree_address, std::uint64_t heap_address,
                                         const Superblock& sb, WorkBudget* budget) {
  Cursor c(in, heap_address);
  c.expect("HEAP", "invalid local heap signature");
  c.skip(4);  // version, reserved
  const std::uint64_t segment_size = c.sized(sb.length_size);
  c.sized(sb.length_size);  // head of the free list
  const std::uint64_t segment_address = c.sized(sb.offset_size);
  if (budget) budget->spend(segment_size / 8 + 1);
  const std::string segment = in.read_bytes(segment_address, segment_size);
  std::vector<SymbolTableEntry> entries;
  GroupWalk walk{in, sb, segment, entries, {}};
  walk.node(btree_address, 0);
  if (budget) budget->spend(walk.visited.size() + entries.size());
  return entries;
}

}  // namespace

std::vector<SymbolTableEntry> read_group_entries(Hdf5Input& in, std::uint64_t btree_address,
                                                 std::uint64_t heap_address, const Superblock& sb) {
  return read_group(in, btree_address, heap_address, sb, nullptr);
}

namespace {

// A contiguous dataset whose storage was never allocated (written late, and
// not yet written): every element is the fill value, provided one is defined
// and it is written at allocation; with the fill time "never" the data are
// undefined. Nothing in the file bounds the count, so the memory is asked for
// first.
std::vector<double> fill_values(const ObjectHeader& h, std::uint64_t count, bool big_endian) {
  if (!h.fill_value) throw format("dataset's data were never written and it has no fill value");
  if (h.fill_time == 1)
    throw format("dataset's data were never written and its fill time is \"never\": they are undefined");
  if (h.fill_time != 0 && h.fill_time != 2) throw format("unsupported fill time: " + std::to_string(h.fill_time));
  const std::string& fill = *h.fill_value;
  double value = 0.0;
  if (!fill.empty()) {
    if (fill.size() != 8)
      throw format("fill value of " + std::to_string(fill.size()) + " bytes for elements of 8 bytes");
    std::uint64_t bits = base::load_le<std::uint64_t>(reinterpret_cast<const unsigned char*>(fill.data()));
    if (big_endian) bits = __builtin_bswap64(bits);
    value = std::bit_cast<double>(bits);
  }
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(static_cast<std::size_t>(count));
  constexpr std::size_t kStep = std::size_t{1} << 20;
  for (std::uint64_t done = 0; done < count;) {
    base::check_cancel();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kStep));
    out.insert(out.end(), n, value);
    done += n;
  }
  return out;
}

// The same refusal with the dataset's path after its text, so that a caller
// reading many datasets can tell which one failed; the kind is kept.
IoError naming_dataset(const IoError& e, std::string_view suffix) {
  return std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (requires { kind.message; }) {
          Kind named = kind;
          named.message += suffix;
          return IoError(std::move(named));
        } else {
          return IoError::format(e.display() + std::string(suffix));
        }
      },
      e.payload());
}

Tensor<double> read_dataset(Hdf5Input& in, const std::vector<std::string_view>& components) {
  const Superblock sb = read_superblock(in);
  if (components.empty()) throw format("empty dataset path");
  std::uint64_t address = sb.root_address;
  WorkBudget budget(in.size());
  std::string walked;  // the groups passed so far, for messages
  for (std::string_view component : components) {
    const ObjectHeader h = parse_header(in, address, sb, &budget);
    refuse_link_messages(h, walked);
    if (!h.is_group()) throw format("path component '" + std::string(component) + "' is not a group");
    const auto entries = read_group(in, *h.btree_address, *h.heap_address, sb, &budget);
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == component; });
    if (it == entries.end()) throw format("dataset or group '" + std::string(component) + "' not found");
    if (!walked.empty()) walked += '/';
    walked += component;
    if (it->soft_link) throw format("'" + walked + "' is a soft link, which this reader does not follow");
    address = it->address;
  }
  const ObjectHeader h = parse_object_header(in, address, sb);
  refuse_link_messages(h, walked);
  if (!h.space_problem.empty()) throw format(h.space_problem);
  if (h.null_space) throw format("dataset has a null dataspace: it holds no data, not even a scalar");
  if (h.external_files) throw format("external data files not supported: the dataset's data live in other files");
  if (h.datatype_class != 1)
    throw format("datatype class mismatch: file has class " + std::to_string(h.datatype_class) + ", expected 1");
  if (h.element_size != 8)
    throw format("datatype size mismatch: file has " + std::to_string(h.element_size) + " bytes, expected 8");
  std::uint64_t count = 1;
  for (std::uint64_t d : h.dims)
    if (__builtin_mul_overflow(count, d, &count))
      throw format("dataset dimensions multiply beyond 64 bits");
  std::vector<double> values;
  // Bit 0 of a float's bit field is its byte order.
  const bool big_endian = (h.datatype_bits & 1) != 0;
  // A dataset without elements needs no storage: other writers leave its
  // address undefined.
  if (count > 0) {
    if (h.layout_class && *h.layout_class >= 2)
      throw format("unsupported data layout class: " + std::to_string(*h.layout_class));
    if (h.layout_class == 0) {
      if (h.compact_size > h.compact_room) throw format("compact dataset's data run past its layout message");
      if (h.compact_size / 8 < count)
        throw format("compact dataset holds " + std::to_string(h.compact_size) + " bytes, fewer than its " +
                     std::to_string(count) + " elements take");
      values = in.read_f64(h.compact_address, static_cast<std::size_t>(count), big_endian);
    } else if (h.layout_class == 1 && h.data_address == kUndefinedAddress) {
      values = fill_values(h, count, big_endian);
    } else {
      if (h.data_address == 0 || h.data_address == kUndefinedAddress)
        throw format("dataset has no contiguous data address");
      values = in.read_f64(h.data_address, static_cast<std::size_t>(count), big_endian);
    }
  }
  voveve_zida::tensor::Shape shape(h.dims.begin(), h.dims.end());
  try {
    return Tensor<double>::from_vec(std::move(values), std::move(shape));
  } catch (const voveve_zida::CoreError& e) {
    throw format(std::string("failed to create tensor: ") + e.what());
  }
}

}  // namespace

Tensor<double> read_hdf5_dataset(Hdf5Input& in, std::string_view path) {
  const auto components = path_components(path);
  // The path as the listing gives it; an empty one has nothing to name.
  std::string named;
  for (std::string_view c : components) {
    if (!named.empty()) named += '/';
    named += c;
  }
  const std::string suffix = named.empty() ? "" : " (dataset '" + named + "')";
  try {
    return read_dataset(in, components);
  } catch (const IoError& e) {
    throw naming_dataset(e, suffix);
  } catch (const base::MemoryLimit& e) {
    throw base::MemoryLimit(e.what() + suffix);
  }
}

std::vector<std::string> list_hdf5_datasets(Hdf5Input& in) {
  const Superblock sb = read_superblock(in);
  std::vector<std::string> paths;
  Listing listing{in, sb, paths, {}, WorkBudget(in.size())};
  listing.collect(sb.root_address, "", 0);
  return paths;
}

}  // namespace ondrel_io::hdf5
