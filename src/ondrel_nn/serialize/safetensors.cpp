/*
 * Reads and writes named tensors as a JSON header followed by raw data. Reading starts with the
 * header length, runs the header through a one-pass parser whose methods share the cursor pos_,
 * and turns each member into a record of dtype, shape and byte range. Those records then take one
 * of two routes: straight from the file into each tensor when the ranges are in order, or through
 * a buffer of the data section otherwise. Both routes check a record's extent before its bytes are
 * decoded. Writing makes two passes over the tensors in the same order, first for the offsets and
 * then for the data.
 */
#include "ondrel_nn/serialize/safetensors.hpp"

#include <algorithm>
#include <cstring>

#include "base/cancel.hpp"
#include "base/little_endian.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "ondrel_nn/internal/file_io.hpp"
#include "voveve_zida/tensor/convert.hpp"

namespace ondrel_nn::serialize::safetensors {

NnError ser_err(std::string message) { return NnError::serialize(std::move(message)); }

namespace {

// Bytes of tensor data moved between two questions to the host (Ctrl-C): a
// data section of gigabytes in one system call, or decoded in one pass, would
// run for seconds without a pause.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Whether the parser, at byte `pos` of the header, asks the host (once per
// MiB: a header may hold a metadata text of gigabytes).
inline void check_cancel_at(std::size_t pos) {
  // The mask works because 2^20 is a power of two: the low 20 bits are zero at positions 0,
  // 1048576, 2097152 and so on.
  if ((pos & ((std::size_t{1} << 20) - 1)) == 0) base::check_cancel();
}

}  // namespace

// ---- header parser ----

void JsonParser::skip_ws() noexcept {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

// The end of the text fails like a wrong byte, because at() is false there. On failure pos_ stays
// behind the skipped whitespace, and that is the position reported.
void JsonParser::consume(char c) {
  skip_ws();
  if (at(c)) {
    ++pos_;
    return;
  }
  throw ser_err("expected '" + std::string(1, c) + "' at position " + std::to_string(pos_));
}

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest form that holds cp. U+20AC takes the three-byte branch: 0x20AC >> 12 is 2,
// giving E2, the middle six bits give 82 and the low six give AC. Surrogates must be replaced
// before the call, as nothing here rejects them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Stands in for a surrogate without its partner, which has no valid UTF-8 encoding.
constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

std::uint32_t JsonParser::hex4() {
  // pos_ is at most s_.size() here, so the unsigned subtraction cannot wrap.
  if (s_.size() - pos_ < 4) throw ser_err("invalid escape");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(s_[pos_ + static_cast<std::size_t>(i)]);
    if (d < 0) throw ser_err("invalid escape");
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  pos_ += 4;
  return v;
}

// Returns the decoded text and leaves pos_ just after the closing quote. Raw control characters
// are taken as they stand; an unknown escape or a missing closing quote throws.
std::string JsonParser::parse_string() {
  consume('"');
  std::string out;
  for (;;) {
    if (pos_ >= s_.size()) throw ser_err("unterminated string");
    check_cancel_at(pos_);
    const char c = s_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= s_.size()) throw ser_err("unterminated escape");
    const char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only with its low half right after it.
          if (s_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            const std::uint32_t lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = kReplacement;
              pos_ = back;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = kReplacement;
        }
        append_utf8(out, cp);
        break;
      }
      default: throw ser_err("invalid escape");
    }
  }
  // Checked on the whole string, since raw bytes are copied one at a time and a multi-byte
  // sequence is complete only once all its bytes have arrived.
  if (!base::utf8::is_valid(out)) return base::utf8::lossy(out);
  return out;
}

std::vector<std::uint64_t> JsonParser::parse_u64_array() {
  consume('[');
  skip_ws();
  std::vector<std::uint64_t> out;
  if (at(']')) {
    ++pos_;
    return out;
  }
  base::CancelCounter cancel(std::uint64_t{1} << 16);
  for (;;) {
    cancel.add();
    skip_ws();
    // Requires a digit at the start of every element, so a minus sign is refused, and so is a
    // comma before the closing bracket: [1,] fails here although members of an object may end with
    // a comma.
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') throw ser_err("expected number");
    std::uint64_t v = 0;
    bool overflow = false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const auto d = static_cast<std::uint64_t>(s_[pos_++] - '0');
      // An overflow is only noted, so the remaining digits are still consumed before the number is
      // refused. For 18446744073709551616 the multiplication still fits, giving
      // 18446744073709551610, and adding the last 6 overflows.
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v)) overflow = true;
    }
    if (overflow) throw ser_err("invalid number");
    out.push_back(v);
    skip_ws();
    if (at(',')) {
      ++pos_;
      continue;
    }
    consume(']');
    return out;
  }
}

// Moves past one value of any kind without keeping it. A string goes through parse_string, an
// object or array is matched by depth, and anything else runs to the next comma or closing
// bracket. An unterminated container is not reported here: the cursor stops at the end and the
// caller's next parse_string throws.
void JsonParser::skip_value() {
  skip_ws();
  if (pos_ >= s_.size()) return;
  const char c = s_[pos_];
  if (c == '"') {
    parse_string();
    return;
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    std::size_t depth = 0;
    bool in_string = false;
    // The first byte seen is the opening bracket itself, which raises depth to 1. Only brackets of
    // that kind are counted, since the other kind nests properly inside: {"a":[1,{"b":2}]} goes 1,
    // 2, 1, 0.
    for (; pos_ < s_.size(); ++pos_) {
      check_cancel_at(pos_);
      const char b = s_[pos_];
      if (in_string) {
        // Steps over the escaped byte, so that \" does not end the string and expose brackets
        // inside it to the count.
        if (b == '\\')
          ++pos_;
        else if (b == '"')
          in_string = false;
      } else if (b == '"') {
        in_string = true;
      } else if (b == c) {
        ++depth;
      } else if (b == close && --depth == 0) {
        ++pos_;
        return;
      }
    }
    // A backslash as the last byte leaves pos_ one beyond the end; this restores the bound that
    // the other methods subtract from.
    pos_ = s_.size();
    return;
  }
  while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']') ++pos_;
}

// Fields may come in any order, and a repeated field overwrites the earlier one. Nothing is
// checked against the shape or dtype yet; checked_extent does that later.
TensorRecord JsonParser::parse_tensor(std::string name) {
  consume('{');
  TensorRecord rec;
  rec.name = std::move(name);
  for (;;) {
    skip_ws();
    if (at('}')) {
      ++pos_;
      return rec;
    }
    const std::string field = parse_string();
    consume(':');
    if (field == "dtype") {
      rec.dtype = parse_string();
    } else if (field == "shape") {
      rec.shape = parse_u64_array();
    } else if (field == "data_offsets") {
      const auto offsets = parse_u64_array();
      if (offsets.size() != 2) throw ser_err("data_offsets must have exactly 2 elements");
      rec.start = offsets[0];
      rec.end = offsets[1];
    } else {
      skip_value();
    }
    skip_ws();
    if (at(',')) ++pos_;
  }
}

std::vector<TensorRecord> JsonParser::parse_header() {
  consume('{');
  std::vector<TensorRecord> records;
  for (;;) {
    base::check_cancel();
    skip_ws();
    if (at('}')) {
      // Parsing stops at the closing brace, so padding after it is never looked at.
      ++pos_;
      return records;
    }
    std::string key = parse_string();
    consume(':');
    if (key == "__metadata__")
      skip_value();
    else
      records.push_back(parse_tensor(std::move(key)));
    skip_ws();
    if (at(',')) ++pos_;
  }
}

// ---- writer ----

std::string escape_json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative,
    // compare below 0x20 and be escaped as control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// An empty shape gives [], which parse_u64_array accepts.
void append_u64_array(std::string& out, const std::vector<std::size_t>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  out += ']';
}

}  // namespace

// The header is built completely before anything is written, because its length comes first in the
// file. Shapes [2,3] and [4] take 48 and 32 bytes, so their ranges are [0,48] and [48,80].
void save_safetensors(const std::string& path, const NamedRefs& tensors) {
  internal::FileWriter w(path);
  // Failures of the system name its cause, as the other writers do.
  if (!w.ok()) throw ser_err(w.failure("cannot create file"));
  std::string header = "{";
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& [name, tp] = tensors[i];
    const Tensor& t = *tp;
    // A tensor in memory has at most SIZE_MAX / 8 elements; only the running
    // total of several can overflow, which no file could hold anyway.
    const std::uint64_t size = static_cast<std::uint64_t>(t.numel()) * sizeof(double);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, size, &end)) throw ser_err("write error");
    if (i) header += ',';
    header += '"';
    header += escape_json_string(name);
    header += "\":{\"dtype\":\"F64\",\"shape\":";
    append_u64_array(header, t.shape());
    header += ",\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
    offset = end;
  }
  header += '}';
  char len[8];
  base::store_le(len, std::uint64_t{header.size()});
  if (!w.write(len, sizeof len) || !w.write(header.data(), header.size())) throw ser_err(w.failure("write error"));
  // Must visit the tensors in the same order as the loop above, with nothing in between, or the
  // offsets already written would point at the wrong bytes.
  for (const auto& [name, t] : tensors) {
    const char* bytes = reinterpret_cast<const char*>(t->raw());
    const std::size_t total = t->numel() * sizeof(double);
    // The writer itself asks the host between the pieces of a large tensor.
    base::check_cancel();
    if (!w.write(bytes, total)) throw ser_err(w.failure("write error"));
  }
  if (!w.finish()) throw ser_err(w.failure("flush error"));
}

// ---- reader ----

std::size_t element_size_for_dtype(std::string_view dtype) {
  if (dtype == "F32" || dtype == "I32") return 4;
  if (dtype == "F64" || dtype == "I64") return 8;
  throw ser_err("unsupported dtype: " + std::string(dtype));
}

namespace {

// F32 and I32 values convert exactly. An I64 beyond 2^53 in magnitude may be rounded:
// 9007199254740993 becomes 9007199254740992.
template <class S>
void widen(const char* src, double* dst, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<double>(base::load_le<S>(src + i * sizeof(S)));
}

// The checks of one record, in order; returns its element count and byte length.
std::pair<std::size_t, std::uint64_t> checked_extent(const TensorRecord& rec) {
  const auto count = voveve_zida::tensor::checked_count(rec.shape);
  const std::size_t size = element_size_for_dtype(rec.dtype);
  // Comes before the subtraction below, which would wrap around if start were larger.
  if (rec.start > rec.end) throw ser_err("tensor data out of bounds");
  std::uint64_t bytes = 0;
  // The range must match the shape exactly: F32 with shape [2,3] needs 6 * 4 = 24 bytes, no more
  // and no less.
  if (!count || __builtin_mul_overflow(*count, size, &bytes) || rec.end - rec.start != bytes)
    throw ser_err("tensor data length mismatch");
  return {*count, bytes};
}

// The elements of src as f64 (count of them, bytes long).
void decode_into(const std::string& dtype, const char* src, double* dst, std::size_t count, std::uint64_t bytes) {
  // With no elements the pointers may be null, which memcpy does not allow even for a length of
  // zero.
  if (bytes == 0) return;
  if (dtype == "F64")
    std::memcpy(dst, src, bytes);
  else if (dtype == "F32")
    widen<float>(src, dst, count);
  else if (dtype == "I32")
    widen<std::int32_t>(src, dst, count);
  else
    widen<std::int64_t>(src, dst, count);
}

// count elements of T from the file into out, in pieces with the host asked
// between them. A count the file cannot back is false; with the file's size
// known, one beyond the memory is refused before anything is reserved, and
// without it the vector grows with the bytes that actually arrive.
template <class T>
bool read_in_pieces(internal::FileReader& r, std::vector<T>& out, std::uint64_t count) {
  // The division guards the multiplication after it: count may be any 64-bit value read from the
  // file.
  if (count > UINT64_MAX / sizeof(T) || !r.may_hold(count * sizeof(T))) return false;
  constexpr std::size_t kStep = kPiece / sizeof(T);
  out.clear();
  if (r.size_known()) {
    base::require_elements(count, sizeof(T));
    out.reserve(static_cast<std::size_t>(count));
  }
  while (out.size() < count) {
    if (!out.empty()) base::check_cancel();
    const std::size_t at = out.size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, count - at));
    out.resize(at + n);
    if (!r.read(out.data() + at, n * sizeof(T))) return false;
  }
  return true;
}

// The count elements of src (bytes long, `size` bytes each) as f64, decoded in
// pieces with the host asked between them.
std::vector<double> decoded(const std::string& dtype, const char* src, std::size_t count, std::size_t size) {
  base::require_elements(count, sizeof(double));
  std::vector<double> values;
  // Reserved in full, so the resize for each run never moves the values already decoded.
  values.reserve(count);
  base::in_runs(count, kPiece / sizeof(double), [&](std::size_t i0, std::size_t i1) {
    values.resize(i1);
    decode_into(dtype, src + i0 * size, values.data() + i0, i1 - i0, (i1 - i0) * size);
  });
  return values;
}

// Turns a tensor library error into a serialization error, the kind that callers of the loader
// expect.
Tensor make_tensor(const TensorRecord& rec, std::vector<double> values) {
  try {
    return Tensor::from_vec(std::move(values), std::vector<std::size_t>(rec.shape.begin(), rec.shape.end()));
  } catch (const voveve_zida::error::CoreError& e) {
    throw ser_err("tensor creation: " + std::string(e.what()));
  }
}

// Ranges in file order without overlaps: each tensor is read straight into
// its own values (gaps are read past), with no copy of the data section.
bool in_file_order(const std::vector<TensorRecord>& records, std::vector<std::size_t>& order) {
  order.resize(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability matters for equal starts: an empty range [8,8] listed before [8,16] passes, while
  // the reverse order fails the test below and takes the buffered route.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a].start < records[b].start; });
  std::uint64_t at = 0;
  for (const std::size_t i : order) {
    if (records[i].start < at) return false;
    // end may still be smaller than start here; the loader runs checked_extent on every record
    // before it uses this order.
    at = records[i].end;
  }
  return true;
}

// Expects the reader at the first byte of the data section and an order accepted by in_file_order.
// Values are read in file order but stored by record index, so the result keeps the header's
// order.
Named load_direct(internal::FileReader& r, const std::vector<TensorRecord>& records,
                  const std::vector<std::size_t>& order) {
  std::vector<std::vector<double>> values(records.size());
  std::vector<char> scratch;
  std::uint64_t at = 0;
  base::CancelCounter cancel(kPiece);
  for (const std::size_t i : order) {
    const auto& rec = records[i];
    const auto [count, bytes] = checked_extent(rec);
    // The reader only moves forward here, so a gap is read and dropped: with at = 48 and start =
    // 64, 16 bytes go to scratch.
    while (at < rec.start) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rec.start - at, internal::kFileBuffer));
      scratch.resize(n);
      if (!r.read(scratch.data(), n)) throw ser_err("cannot read tensor data");
      at += n;
      cancel.add(n);
    }
    if (rec.dtype == "F64") {
      if (!read_in_pieces(r, values[i], count)) throw ser_err("cannot read tensor data");
    } else {
      // Narrower elements pass through a piece of scratch at a time.
      if (!r.may_hold(bytes)) throw ser_err("cannot read tensor data");
      const std::size_t size = element_size_for_dtype(rec.dtype);
      // Checked apart from the file size because the values grow in memory: F32 and I32 data takes
      // twice its file size as f64.
      base::require_elements(count, sizeof(double));
      values[i].reserve(count);
      // For F32 a step is 262144 elements, so 300000 elements arrive as 262144 and then 37856.
      const std::size_t step = kPiece / size;
      for (std::size_t done = 0; done < count; done += step) {
        if (done != 0) base::check_cancel();
        const std::size_t n = std::min(step, count - done);
        scratch.resize(n * size);
        if (!r.read(scratch.data(), scratch.size())) throw ser_err("cannot read tensor data");
        values[i].resize(done + n);
        decode_into(rec.dtype, scratch.data(), values[i].data() + done, n, n * size);
      }
    }
    // Equals the reader's real position, since checked_extent made the bytes just read equal to
    // end - start.
    at = rec.end;
  }
  Named out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    out.emplace_back(records[i].name, make_tensor(records[i], std::move(values[i])));
  return out;
}

}  // namespace

Named load_safetensors(const std::string& path) {
  internal::FileReader r(path);
  if (!r.ok()) throw ser_err("cannot open file");
  char len_bytes[8];
  if (!r.read(len_bytes, sizeof len_bytes)) throw ser_err("cannot read header size");
  const auto len = base::load_le<std::uint64_t>(len_bytes);
  std::vector<char> header;
  if (!read_in_pieces(r, header, len)) throw ser_err("cannot read header");
  const auto records = JsonParser(std::string_view(header.data(), header.size())).parse_header();
  std::uint64_t data_len = 0;
  // The section is taken to reach the highest end of any record; bytes after that are not read.
  for (const auto& rec : records) data_len = std::max(data_len, rec.end);
  if (!r.may_hold(data_len)) throw ser_err("cannot read tensor data");
  std::vector<std::size_t> order;
  if (r.size_known() && in_file_order(records, order)) {
    // Every record's checks run before any data is read, in header order,
    // as the general path below has them.
    for (const auto& rec : records) checked_extent(rec);
    return load_direct(r, records, order);
  }
  // Reached when ranges overlap or the file's size is unknown. Holding the section in memory lets
  // several records decode the same bytes.
  std::vector<char> data;
  if (!read_in_pieces(r, data, data_len)) throw ser_err("cannot read tensor data");
  Named out;
  out.reserve(records.size());
  for (const auto& rec : records) {
    const auto [count, bytes] = checked_extent(rec);
    // Recovers the element size from the checked extent: 24 bytes over 6 elements is 4. The max
    // avoids dividing by zero for an empty tensor, where the size becomes 0 and nothing is
    // decoded.
    const std::size_t size = static_cast<std::size_t>(bytes / std::max<std::size_t>(count, 1));
    out.emplace_back(rec.name, make_tensor(rec, decoded(rec.dtype, data.data() + rec.start, count, size)));
  }
  return out;
}

}  // namespace ondrel_nn::serialize::safetensors
