#include "ondrel_io/orc/reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_io::orc {

namespace {

using ondrel_frame::DataFrame;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringData;
using ondrel_frame::series::StringSeries;

IoError format(std::string message) { return IoError::format(std::move(message)); }

constexpr std::size_t kMinFile = 4;
constexpr const char* kEncrypted = "encrypted ORC files are not supported";
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// Bytes read between two questions to the host (Ctrl-C): a few milliseconds.
constexpr std::size_t kCancelBytes = std::size_t{4} << 20;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The rows of one column over every stripe: values with zeros or empty
// strings at the null rows, and the mask when any row is null.
template <class V>
struct Gathered {
  V values;
  Mask nulls;
  bool any_null = false;
  bool reserved = false;  // sized for every stripe: append, never replace
};

// The mask is started at the first null row; earlier rows are not null.
template <class V>
void note_nulls(Gathered<V>& g, std::size_t rows_before, const ColumnData& c) {
  if (!c.nulls) {
    if (g.any_null) g.nulls.insert(g.nulls.end(), c.rows, 0);
    return;
  }
  if (!g.any_null) g.nulls.assign(rows_before, 0);
  g.any_null = true;
  g.nulls.insert(g.nulls.end(), c.nulls->begin(), c.nulls->end());
}

template <class T>
void gather_rows(Gathered<std::vector<T>>& g, std::vector<T>& v, const ColumnData& c) {
  const std::size_t before = g.values.size();
  note_nulls(g, before, c);
  if (!c.nulls) {
    if (!g.reserved && g.values.empty())
      g.values = std::move(v);
    else
      g.values.insert(g.values.end(), v.begin(), v.end());
    return;
  }
  std::size_t k = 0;
  for (std::uint8_t null : *c.nulls) {
    g.values.push_back(null ? T{} : v[k]);
    k += !null;
  }
}

// Strings are gathered as one byte string and its offsets, stripe by stripe
// in bulk where no row is null.
struct StringParts {
  std::string bytes;
  std::vector<std::size_t> offsets{0};
};

void gather_rows(Gathered<StringParts>& g, StringData& v, const ColumnData& c) {
  note_nulls(g, g.values.offsets.size() - 1, c);
  auto& out = g.values;
  const std::size_t base = out.bytes.size();
  out.bytes += v.bytes();
  if (!c.nulls) {
    const auto& o = v.offsets();
    for (std::size_t i = 1; i < o.size(); ++i) out.offsets.push_back(base + o[i]);
    return;
  }
  std::size_t k = 0;
  const auto& o = v.offsets();
  for (std::uint8_t null : *c.nulls) {
    if (!null) ++k;
    out.offsets.push_back(base + o[k]);
  }
}

template <class T>
void reserve_rows(std::vector<T>& v, std::size_t rows, std::size_t) {
  v = voveve_zida::tensor::buffer::reserved<T>(rows);
}
void reserve_rows(StringParts& v, std::size_t rows, std::size_t bytes) {
  v.bytes.reserve(bytes);
  v.offsets.reserve(rows + 1);
}

template <class T>
std::size_t byte_count(const std::vector<T>&) { return 0; }
std::size_t byte_count(const StringData& v) { return v.bytes().size(); }

template <class V>
struct Stored {
  using type = V;
};
template <>
struct Stored<StringParts> {
  using type = StringData;
};

// Each stripe's values are moved or copied out, and released. The result is
// sized once: growing it stripe by stripe would copy it over and over.
template <class V>
Gathered<V> gather(std::vector<std::vector<ColumnData>>& stripes, std::size_t u) {
  using S = typename Stored<V>::type;
  Gathered<V> g;
  std::size_t rows = 0, bytes = 0, parts = 0;
  for (const auto& stripe : stripes) {
    if (u >= stripe.size()) continue;
    if (const auto* v = std::get_if<S>(&stripe[u].values)) {
      rows += static_cast<std::size_t>(stripe[u].rows);
      bytes += byte_count(*v);
      ++parts;
    }
  }
  if (parts > 1) {
    reserve_rows(g.values, rows, bytes);
    g.reserved = true;
  }
  for (auto& stripe : stripes) {
    base::check_cancel();
    if (u >= stripe.size()) continue;
    if (auto* v = std::get_if<S>(&stripe[u].values)) {
      gather_rows(g, *v, stripe[u]);
      *v = S{};
    }
  }
  return g;
}

template <class T>
ondrel_frame::dataframe::SeriesBox numeric(const std::string& name, std::vector<std::vector<ColumnData>>& s,
                                           std::size_t u) {
  auto g = gather<std::vector<T>>(s, u);
  if (g.any_null)
    return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(g.values), std::move(g.nulls)));
  return std::make_unique<Series<T>>(name, std::move(g.values));
}

// The table's columns are the root's fields. A root of another kind holds
// the rows themselves (a file of one timestamp column, say): read as a
// struct, its rows would vanish into a table without columns.
void require_struct_root(const std::vector<OrcType>& types) {
  if (!types.empty() && types[0].kind != TypeKind::Struct)
    throw format("unsupported ORC root type: " + std::string(name_of(types[0].kind)) +
                 " (only a struct root is read as a table)");
}

}  // namespace

DataFrame build_dataframe(const std::vector<OrcType>& types, std::vector<std::vector<ColumnData>> stripes) {
  require_struct_root(types);
  if (types.empty() || types[0].subtypes.empty()) return DataFrame();
  const OrcType& root = types[0];
  std::vector<ondrel_frame::dataframe::SeriesBox> columns;
  for (std::size_t u = 0; u < root.subtypes.size(); ++u) {
    const std::string name = u < root.field_names.size() ? root.field_names[u] : "col_" + std::to_string(u);
    const std::uint32_t t = root.subtypes[u];
    if (t >= types.size()) throw format("missing type for column " + std::to_string(t));
    switch (types[t].kind) {
      case TypeKind::Boolean: columns.push_back(numeric<std::uint8_t>(name, stripes, u)); break;
      case TypeKind::Byte:
      case TypeKind::Short:
      case TypeKind::Int: columns.push_back(numeric<std::int32_t>(name, stripes, u)); break;
      case TypeKind::Long: columns.push_back(numeric<std::int64_t>(name, stripes, u)); break;
      case TypeKind::Float: columns.push_back(numeric<float>(name, stripes, u)); break;
      case TypeKind::Double: columns.push_back(numeric<double>(name, stripes, u)); break;
      case TypeKind::String:
      case TypeKind::Varchar:
      case TypeKind::Char: {
        auto g = gather<StringParts>(stripes, u);
        auto data = StringData::from_parts(std::move(g.values.bytes), std::move(g.values.offsets));
        if (g.any_null)
          columns.push_back(
              std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), std::move(g.nulls))));
        else
          columns.push_back(std::make_unique<StringSeries>(name, std::move(data)));
        break;
      }
      default:
        throw format("unsupported ORC type for column '" + name + "': " + std::string(name_of(types[t].kind)));
    }
  }
  return base::error::rewrap<IoError, ondrel_frame::FrameError>([&] { return DataFrame(std::move(columns)); });
}

DataFrame read_orc_bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  if (size < kMinFile) throw format("ORC file too small");
  if (bytes[0] != 'O' || bytes[1] != 'R' || bytes[2] != 'C') throw format("invalid ORC magic bytes (expected 'ORC')");
  const std::size_t ps_len = bytes[size - 1];
  if (ps_len == 0 || size < ps_len + 5) throw format("ORC file too small for PostScript");
  const std::size_t ps_start = size - 1 - ps_len;
  const PostScript ps = PostScript::parse(bytes.subspan(ps_start, ps_len));
  if (!ps.magic.empty() && ps.magic != "ORC")
    throw format("PostScript magic mismatch: expected 'ORC', got '" + ps.magic + "'");
  // A file with encrypted columns is refused whole: neither their encrypted
  // streams nor the masked stand-ins beside them are decoded here. The
  // PostScript tells before the footer is decompressed when the file holds
  // statistics of encrypted columns; the footer's key list tells in any case.
  if (ps.stripe_statistics_length != 0) throw format(kEncrypted);
  if (ps.footer_length > ps_start) throw format("footer exceeds file bounds");
  const auto footer_bytes = bytes.subspan(ps_start - static_cast<std::size_t>(ps.footer_length),
                                          static_cast<std::size_t>(ps.footer_length));
  const StripeContext context{ps.compression, ps.compression_block_size};
  const Footer footer = Footer::parse(as_bytes(decompress(footer_bytes, ps.compression, ps.compression_block_size)));
  if (footer.encrypted) throw format(kEncrypted);
  if (footer.types.empty()) return DataFrame();
  require_struct_root(footer.types);

  std::vector<std::vector<ColumnData>> stripes;
  // Stripes follow one another: overlapping ones would let a small file have
  // the same bytes decoded over and over.
  std::uint64_t previous_end = 0;
  for (const auto& s : footer.stripes) {
    std::uint64_t footer_start, footer_end;
    if (__builtin_add_overflow(s.offset, s.index_length, &footer_start) ||
        __builtin_add_overflow(footer_start, s.data_length, &footer_start) ||
        __builtin_add_overflow(footer_start, s.footer_length, &footer_end) || footer_end > size)
      throw format("stripe extends beyond file bounds");
    if (s.offset < previous_end) throw format("stripe overlaps the previous stripe");
    previous_end = footer_end;
    base::check_cancel();
    const auto sf_bytes = bytes.subspan(static_cast<std::size_t>(footer_start), static_cast<std::size_t>(s.footer_length));
    const StripeFooter sf = StripeFooter::parse(as_bytes(decompress(sf_bytes, ps.compression, ps.compression_block_size)));
    const auto data = bytes.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(footer_start - s.offset));
    stripes.push_back(read_stripe_columns(data, sf, footer.types, s.number_of_rows, context));
  }
  return build_dataframe(footer.types, std::move(stripes));
}

DataFrame read_orc_path(const std::string& path) {
  std::string bytes;
  std::size_t expected = 0;
  try {
    {
      const int fd = file::open_for_reading(path);
      struct Close {
        int fd;
        ~Close() { ::close(fd); }
      } close{fd};
      // A regular file is read into one buffer of its size; anything else
      // grows with the data that actually arrive.
      struct stat st {};
      expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
      // Read in pieces, with the host asked between them, into a buffer sized once.
      if (expected != 0) {
        base::require_memory(expected + 1, "an ORC file of " + std::to_string(expected) + " bytes");
        bytes.reserve(expected + 1);
      }
      for (;;) {
        base::check_cancel();
        const std::size_t at = bytes.size();
        const std::size_t want = std::min(at <= expected ? expected - at + 1 : kReadChunk, kCancelBytes);
        bytes.resize(at + want);
        const std::size_t r = file::read_some(fd, bytes.data() + at, want);
        bytes.resize(at + r);
        if (r == 0) break;
      }
    }
    return read_orc_bytes(as_bytes(bytes));
  } catch (const std::bad_alloc&) {
    // What the budget's checks let through and the system then refused.
    throw base::MemoryLimit("the table of an ORC file of " + std::to_string(std::max(expected, bytes.size())) +
                            " bytes does not fit in memory (an allocation failed)");
  }
}

}  // namespace ondrel_io::orc
