#include "ondrel_io/orc/stripe.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <type_traits>

#include "base/little_endian.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/orc/encoding.hpp"

namespace ondrel_io::orc {

namespace {

using ondrel_frame::DType;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringData;
using ondrel_frame::series::StringSeries;

IoError format(std::string message) { return IoError::format(std::move(message)); }

constexpr std::size_t kChunkHeader = 3;
constexpr std::uint64_t kMaxChunkLength = (std::uint64_t{1} << 23) - 1;
constexpr int kDeflateLevel = 6;
constexpr int kRawWindowBits = -15;

[[noreturn]] void inflate_failed(const std::string& why) { throw format("zlib decompression failed: " + why); }

// One raw deflate chunk appended to `out`; at most `cap` bytes may come out.
void inflate_chunk(std::span<const std::uint8_t> in, std::string& out, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, kRawWindowBits) != Z_OK) inflate_failed("cannot initialise the inflater");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  const std::size_t start = out.size();
  // One byte beyond the cap shows that a chunk inflates too far.
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  for (;;) {
    const std::uint64_t produced = out.size() - start;
    if (produced >= limit)
      inflate_failed("chunk inflates beyond the compression block size of " + std::to_string(cap) + " bytes");
    const std::size_t grow = static_cast<std::size_t>(
        std::min<std::uint64_t>({limit - produced, std::max<std::uint64_t>(4 * in.size(), 1 << 16), 1u << 30}));
    const std::size_t at = out.size();
    out.resize(at + grow);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(at + (grow - z.avail_out));
    if (rc == Z_STREAM_END) {
      if (out.size() - start > cap)
        inflate_failed("chunk inflates beyond the compression block size of " + std::to_string(cap) + " bytes");
      return;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) inflate_failed("deflate stream ends early");
    if (rc != Z_OK && rc != Z_BUF_ERROR) inflate_failed(z.msg ? z.msg : "invalid deflate data");
  }
}

// The bytes of a stream as the decoders see them: a view of the stripe when
// stored as they are, else the inflated copy.
struct StreamBytes {
  std::string owned;
  std::span<const std::uint8_t> stored;
  bool inflated = false;
  // Computed on use: a moved string may have moved its bytes.
  std::span<const std::uint8_t> view() const {
    if (!inflated) return stored;
    return {reinterpret_cast<const std::uint8_t*>(owned.data()), owned.size()};
  }
};

struct StreamPlace {
  std::uint64_t offset;
  std::uint64_t length;
  bool overflowed;
};

using StreamMap = std::map<std::pair<std::uint32_t, StreamKind>, StreamPlace>;

StreamMap stream_map(const StripeFooter& footer) {
  StreamMap map;
  std::uint64_t offset = 0;
  bool overflowed = false;
  for (const auto& s : footer.streams) {
    map[{s.column, s.kind}] = StreamPlace{offset, s.length, overflowed};
    if (__builtin_add_overflow(offset, s.length, &offset)) overflowed = true;
  }
  return map;
}

class Stripe {
 public:
  Stripe(std::span<const std::uint8_t> bytes, const StripeFooter& footer, const StripeContext& context)
      : bytes_(bytes), map_(stream_map(footer)), context_(context) {}

  // Empty when the stripe has no such stream.
  std::optional<StreamBytes> find(std::uint32_t column, StreamKind kind) const {
    const auto it = map_.find({column, kind});
    if (it == map_.end()) return std::nullopt;
    const StreamPlace& p = it->second;
    if (p.overflowed || p.offset > bytes_.size() || p.length > bytes_.size() - p.offset)
      throw format("stream (" + std::to_string(column) + ", " + std::string(name_of(kind)) +
                   ") exceeds stripe data bounds");
    const auto slice = bytes_.subspan(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length));
    StreamBytes out;
    if (context_.compression == CompressionKind::None) {
      out.stored = slice;
    } else {
      out.owned = decompress(slice, context_.compression, context_.block_size);
      out.inflated = true;
    }
    return out;
  }
  // A missing stream counts as empty.
  StreamBytes get(std::uint32_t column, StreamKind kind) const {
    auto s = find(column, kind);
    return s ? std::move(*s) : StreamBytes{};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  StreamMap map_;
  const StripeContext& context_;
};

[[noreturn]] void count_mismatch(std::uint64_t got, std::uint64_t expected) {
  throw format("column has " + std::to_string(got) + " values, expected " + std::to_string(expected));
}

template <class T>
std::vector<T> fixed_width(std::span<const std::uint8_t> b, std::uint64_t k, const char* truncated) {
  std::uint64_t need;
  if (__builtin_mul_overflow(k, std::uint64_t{sizeof(T)}, &need) || need > b.size()) throw format(truncated);
  std::vector<T> out(static_cast<std::size_t>(k));
  if (k > 0) std::memcpy(out.data(), b.data(), static_cast<std::size_t>(need));
  return out;
}

bool is_v2(ColumnEncodingKind k) { return k == ColumnEncodingKind::DirectV2 || k == ColumnEncodingKind::DictionaryV2; }

ColumnData decode_column(const Stripe& stripe, std::uint32_t t, TypeKind kind, const ColumnEncoding& encoding,
                         std::uint64_t n) {
  const bool integer_streams = kind == TypeKind::Short || kind == TypeKind::Int || kind == TypeKind::Long ||
                               kind == TypeKind::String || kind == TypeKind::Varchar || kind == TypeKind::Char;
  const bool known = integer_streams || kind == TypeKind::Boolean || kind == TypeKind::Byte ||
                     kind == TypeKind::Float || kind == TypeKind::Double;
  if (!known) throw format("unsupported ORC type kind: " + std::string(name_of(kind)));
  // Version 2 integer runs are a different encoding; reading them as
  // version 1 would give wrong values.
  if (integer_streams && is_v2(encoding.kind))
    throw format("unsupported ORC column encoding: " + std::string(name_of(encoding.kind)));

  ColumnData col;
  col.rows = n;
  std::uint64_t k = n;  // values expected: the rows that are present
  if (auto present = stripe.find(t, StreamKind::Present)) {
    std::vector<std::uint8_t> bits = decode_booleans(present->view(), n);
    if (bits.size() != n) count_mismatch(bits.size(), n);
    k = static_cast<std::uint64_t>(std::count(bits.begin(), bits.end(), std::uint8_t{1}));
    if (k != n) {
      for (auto& b : bits) b ^= 1;
      col.nulls = std::move(bits);
    }
  }
  const auto check = [&](std::size_t got) {
    if (got != k) count_mismatch(got + (n - k), n);
  };
  switch (kind) {
    case TypeKind::Boolean: {
      auto v = decode_booleans(stripe.get(t, StreamKind::Data).view(), k);
      check(v.size());
      col.values = std::move(v);
      break;
    }
    case TypeKind::Byte: {
      const auto raw = decode_byte_rle(stripe.get(t, StreamKind::Data).view(), k);
      check(raw.size());
      std::vector<std::int32_t> v(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) v[i] = static_cast<std::int8_t>(raw[i]);
      col.values = std::move(v);
      break;
    }
    case TypeKind::Short:
    case TypeKind::Int: {
      const auto wide = decode_int_rle_v1(stripe.get(t, StreamKind::Data).view(), k, true);
      check(wide.size());
      std::vector<std::int32_t> v(wide.size());
      for (std::size_t i = 0; i < wide.size(); ++i) v[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide[i]));
      col.values = std::move(v);
      break;
    }
    case TypeKind::Long: {
      auto v = decode_int_rle_v1(stripe.get(t, StreamKind::Data).view(), k, true);
      check(v.size());
      col.values = std::move(v);
      break;
    }
    case TypeKind::Float:
      col.values = fixed_width<float>(stripe.get(t, StreamKind::Data).view(), k, "float data truncated");
      break;
    case TypeKind::Double:
      col.values = fixed_width<double>(stripe.get(t, StreamKind::Data).view(), k, "double data truncated");
      break;
    default: {
      if (encoding.kind == ColumnEncodingKind::Dictionary) {
        const StreamBytes dict_data = stripe.get(t, StreamKind::DictionaryData);
        const StreamBytes lengths = stripe.get(t, StreamKind::Length);
        const StreamBytes data = stripe.get(t, StreamKind::Data);
        const auto dict_lengths = decode_int_rle_v1(lengths.view(), encoding.dictionary_size, false);
        const StringData dict = decode_string_dictionary(dict_data.view(), dict_lengths);
        const auto indexes = decode_int_rle_v1(data.view(), k, false);
        check(indexes.size());
        StringData v;
        for (std::int64_t i : indexes) {
          const auto index = static_cast<std::uint64_t>(i);
          if (index >= dict.size())
            throw format("dictionary index " + std::to_string(index) + " out of range (dict size " +
                         std::to_string(dict.size()) + ")");
          v.push_back(dict[static_cast<std::size_t>(index)]);
        }
        col.values = std::move(v);
      } else {
        const StreamBytes data = stripe.get(t, StreamKind::Data);
        const StreamBytes lengths = stripe.get(t, StreamKind::Length);
        const auto l = decode_int_rle_v1(lengths.view(), k, false);
        check(l.size());
        col.values = decode_string_dictionary(data.view(), l);
      }
      break;
    }
  }
  return col;
}

// ---- writing ----

template <class T>
void append_le(std::string& out, const T* v, std::size_t n) {
  out.append(reinterpret_cast<const char*>(v), n * sizeof(T));
}

std::string_view kind_word(TypeKind k) {
  switch (k) {
    case TypeKind::Boolean: return "boolean";
    case TypeKind::Int: return "int";
    case TypeKind::Long: return "long";
    case TypeKind::Float: return "float";
    case TypeKind::Double: return "double";
    default: return "string";
  }
}

[[noreturn]] void cannot_encode(const AnySeries& c, TypeKind kind) {
  throw format("cannot encode column '" + std::string(c.name()) + "' (dtype " +
               std::string(ondrel_frame::dtype::debug_name(c.dtype())) + ") as " + std::string(kind_word(kind)));
}

// The present rows of [start, start + rows): a Present stream when some are
// null, and the positions whose values are written.
struct Rows {
  std::optional<std::vector<std::uint8_t>> present;
  std::vector<std::size_t> kept;  // filled only when some rows are null
};

Rows present_rows(const std::optional<Mask>& nulls, std::size_t start, std::size_t rows) {
  Rows r;
  if (!nulls) return r;
  const auto* m = nulls->data() + start;
  if (std::none_of(m, m + rows, [](std::uint8_t b) { return b != 0; })) return r;
  r.present.emplace(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    (*r.present)[i] = m[i] == 0;
    if (m[i] == 0) r.kept.push_back(start + i);
  }
  return r;
}

template <class T, class Emit>
bool with_values(const AnySeries& c, std::size_t start, std::size_t rows, Rows& r, Emit&& emit) {
  const auto* s = c.as<Series<T>>();
  if (!s) return false;
  r = present_rows(s->null_mask, start, rows);
  if (!r.present) {
    emit(s->data.data() + start, rows);
    return true;
  }
  std::vector<T> values;
  values.reserve(r.kept.size());
  for (std::size_t i : r.kept) values.push_back(s->data[i]);
  emit(values.data(), values.size());
  return true;
}

template <class... Ts, class Emit>
bool any_of_types(const AnySeries& c, std::size_t start, std::size_t rows, Rows& r, Emit&& emit) {
  return (with_values<Ts>(c, start, rows, r, emit) || ...);
}

}  // namespace

std::string decompress(std::span<const std::uint8_t> bytes, CompressionKind compression, std::uint64_t block_size) {
  if (compression == CompressionKind::None) return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  if (compression != CompressionKind::Zlib)
    throw format("unsupported compression: " + std::string(name_of(compression)));
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kChunkHeader) throw format("zlib: truncated block header");
    const auto h = static_cast<std::uint32_t>(base::load_le_n(bytes.data() + pos, kChunkHeader));
    pos += kChunkHeader;
    const std::size_t len = h >> 1;
    if (len > bytes.size() - pos) throw format("zlib: block exceeds available data");
    const auto chunk = bytes.subspan(pos, len);
    if (h & 1)
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    else
      inflate_chunk(chunk, out, block_size);
    pos += len;
  }
  return out;
}

std::string compress(std::span<const std::uint8_t> bytes, CompressionKind compression, std::uint64_t block_size) {
  if (compression == CompressionKind::None) return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  if (compression != CompressionKind::Zlib)
    throw format("unsupported compression for writing: " + std::string(name_of(compression)));
  const auto put_header = [](std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
  };
  std::string out;
  if (bytes.empty()) {
    put_header(out, 1);
    return out;
  }
  // A chunk's length must fit the header's 23 bits.
  const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(block_size, 1, kMaxChunkLength));
  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw format("zlib compression failed: cannot initialise the deflater");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::string packed;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    const auto piece = bytes.subspan(pos, std::min(chunk, bytes.size() - pos));
    deflateReset(&z);
    packed.resize(deflateBound(&z, static_cast<uLong>(piece.size())));
    z.next_in = const_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const int rc = deflate(&z, Z_FINISH);
    if (rc != Z_STREAM_END)
      throw format(std::string("zlib compression finish failed: ") + (z.msg ? z.msg : "output buffer too small"));
    const std::size_t n = packed.size() - z.avail_out;
    if (n < piece.size()) {
      put_header(out, std::uint64_t{n} * 2);
      out.append(packed.data(), n);
    } else {
      put_header(out, std::uint64_t{piece.size()} * 2 + 1);
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
  }
  return out;
}

std::vector<ColumnData> read_stripe_columns(std::span<const std::uint8_t> bytes, const StripeFooter& footer,
                                            const std::vector<OrcType>& types, std::uint64_t rows,
                                            const StripeContext& context) {
  std::vector<ColumnData> out;
  if (types.empty()) return out;
  const Stripe stripe(bytes, footer, context);
  const auto& children = types[0].subtypes;
  for (std::size_t u = 0; u < children.size(); ++u) {
    const std::uint32_t t = children[u];
    if (t >= types.size()) throw format("missing type for column " + std::to_string(t));
    if (t >= footer.columns.size()) throw format("missing column encoding for column " + std::to_string(t));
    try {
      out.push_back(decode_column(stripe, t, types[t].kind, footer.columns[t], rows));
    } catch (const IoError& e) {
      throw format("error decoding column " + std::to_string(u) + " (type_id=" + std::to_string(t) + "): " + e.display());
    }
  }
  return out;
}

TypeKind kind_for(DType dtype) {
  switch (dtype) {
    case DType::F64: return TypeKind::Double;
    case DType::F32: return TypeKind::Float;
    case DType::I64:
    case DType::U64:
    case DType::U32: return TypeKind::Long;
    case DType::I32:
    case DType::I16:
    case DType::I8:
    case DType::U16:
    case DType::U8: return TypeKind::Int;
    case DType::Bool: return TypeKind::Boolean;
    case DType::Str:
    case DType::Categorical:
    case DType::DateTime: return TypeKind::String;
  }
  return TypeKind::String;
}

EncodedColumn encode_column(const AnySeries& c, TypeKind kind, std::size_t start, std::size_t rows,
                            const StripeContext& context) {
  EncodedColumn out;
  std::string data, lengths;
  Rows r;
  bool accepted = false;
  switch (kind) {
    case TypeKind::Boolean:
      accepted = with_values<std::uint8_t>(c, start, rows, r, [&](const std::uint8_t* v, std::size_t n) {
        encode_booleans(data, {v, n});
      });
      break;
    case TypeKind::Int:
    case TypeKind::Long: {
      const auto emit = [&](const auto* v, std::size_t n) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*v)>, std::int64_t>) {
          encode_int_rle_v1(data, {v, n}, true);
        } else {
          std::vector<std::int64_t> wide(v, v + n);
          encode_int_rle_v1(data, wide, true);
        }
      };
      accepted = kind == TypeKind::Int ? any_of_types<std::uint8_t, std::int32_t, std::int64_t>(c, start, rows, r, emit)
                                       : any_of_types<std::int64_t, std::int32_t>(c, start, rows, r, emit);
      break;
    }
    case TypeKind::Float:
      accepted = with_values<float>(c, start, rows, r, [&](const float* v, std::size_t n) { append_le(data, v, n); });
      break;
    case TypeKind::Double:
      accepted = with_values<double>(c, start, rows, r, [&](const double* v, std::size_t n) { append_le(data, v, n); });
      break;
    case TypeKind::String:
      if (const auto* s = c.as<StringSeries>()) {
        accepted = true;
        r = present_rows(s->null_mask, start, rows);
        std::vector<std::int64_t> l;
        l.reserve(r.present ? r.kept.size() : rows);
        const auto add = [&](std::size_t i) {
          const std::string_view v = s->data[i];
          data.append(v);
          l.push_back(static_cast<std::int64_t>(v.size()));
        };
        if (r.present)
          for (std::size_t i : r.kept) add(i);
        else
          for (std::size_t i = start; i < start + rows; ++i) add(i);
        encode_int_rle_v1(lengths, l, false);
      }
      break;
    default: throw format("cannot encode ORC type: " + std::string(name_of(kind)));
  }
  if (!accepted) cannot_encode(c, kind);
  const auto stored = [&](const std::string& b) {
    return compress({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, context.compression,
                    context.block_size);
  };
  if (r.present) {
    std::string present;
    encode_booleans(present, *r.present);
    out.streams.emplace_back(StreamKind::Present, stored(present));
  }
  out.streams.emplace_back(StreamKind::Data, stored(data));
  if (kind == TypeKind::String) out.streams.emplace_back(StreamKind::Length, stored(lengths));
  return out;
}

}  // namespace ondrel_io::orc
