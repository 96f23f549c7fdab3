#include "ondrel_io/npy/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/fault.hpp"
#include "base/utf8.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/npy/internal/decode.hpp"
#include "ondrel_io/npy/internal/stream.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_io::npy {

namespace {

using voveve_zida::tensor::checked_count;
using voveve_zida::tensor::checked_mul;

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// ---- header text ----

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence s[i, i + len).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The header text is well-formed UTF-8 (decoded lossily), so code points are
// found by their lead bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Every leading and trailing character of the set removed.
std::string_view strip(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

// Pieces at commas outside parentheses; quotes do not protect commas.
// Parentheses that do not pair up (a header cut or mistyped) are refused.
std::vector<std::string_view> split_top_level(std::string_view s) {
  std::vector<std::string_view> pieces;
  long long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) throw IoError::invalid_header("unbalanced parentheses in .npy header");
    } else if (c == ',' && depth == 0) {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) throw IoError::invalid_header("unbalanced parentheses in .npy header");
  const std::string_view last = s.substr(start);
  if (!trim(last).empty()) pieces.push_back(last);
  return pieces;
}

// An unsigned decimal with an optional leading '+', fitting in 64 bits.
std::optional<std::uint64_t> parse_dimension(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// A tuple: anything else (a list, a bare number) is no shape numpy writes.
Shape parse_shape(std::string_view value) {
  if (value.size() < 2 || value.front() != '(' || value.back() != ')')
    throw IoError::invalid_header("invalid shape in .npy header: " + std::string(value));
  Shape shape;
  std::string_view rest = strip(value, "()");
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      const auto dim = parse_dimension(part);
      if (!dim) throw IoError::invalid_header("invalid shape dimension: " + std::string(part));
      shape.push_back(static_cast<std::size_t>(*dim));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return shape;
}

// ---- elements ----

enum class Element : std::uint8_t { F8, F4, I8, I4 };

struct Descriptor {
  Element element;
  bool big_endian;
  std::size_t width;
};

// Native-order ("=") forms are read as little-endian.
std::optional<Descriptor> descriptor(std::string_view d) {
  if (d.size() != 3) return std::nullopt;
  const char order = d[0];
  if (order != '<' && order != '=' && order != '>') return std::nullopt;
  const bool big = order == '>';
  const std::string_view code = d.substr(1);
  if (code == "f8") return Descriptor{Element::F8, big, 8};
  if (code == "f4") return Descriptor{Element::F4, big, 4};
  if (code == "i8") return Descriptor{Element::I8, big, 8};
  if (code == "i4") return Descriptor{Element::I4, big, 4};
  return std::nullopt;
}

template <class U, bool Swap>
U load(const unsigned char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Swap) {
    if constexpr (sizeof(U) == 8)
      v = __builtin_bswap64(v);
    else
      v = __builtin_bswap32(v);
  }
  return v;
}

// n elements of one kind and byte order decoded into f64; one branch-free
// loop per instantiation, so that the compiler can vectorise it, compiled for
// each vector width (the conversions are exact, so every width gives the same
// values).
template <Element E, bool Swap>
[[gnu::always_inline]] inline void decode_run(const unsigned char* src, double* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (E == Element::F8)
      dst[i] = std::bit_cast<double>(load<std::uint64_t, Swap>(src + 8 * i));
    else if constexpr (E == Element::I8)
      dst[i] = static_cast<double>(static_cast<std::int64_t>(load<std::uint64_t, Swap>(src + 8 * i)));
    else if constexpr (E == Element::F4)
      dst[i] = static_cast<double>(std::bit_cast<float>(load<std::uint32_t, Swap>(src + 4 * i)));
    else
      dst[i] = static_cast<double>(static_cast<std::int32_t>(load<std::uint32_t, Swap>(src + 4 * i)));
  }
}

template <Element E, bool Swap>
void decode(const unsigned char* src, double* dst, std::size_t n) {
  decode_run<E, Swap>(src, dst, n);
}
template <Element E, bool Swap>
__attribute__((target("avx2"))) void decode_avx2(const unsigned char* src, double* dst, std::size_t n) {
  decode_run<E, Swap>(src, dst, n);
}
template <Element E, bool Swap>
__attribute__((target("avx512f,avx512dq"))) void decode_avx512(const unsigned char* src, double* dst,
                                                                std::size_t n) {
  decode_run<E, Swap>(src, dst, n);
}

using Decoder = void (*)(const unsigned char*, double*, std::size_t);

template <Element E, bool Swap>
Decoder widest() {
  // The 64-bit integer conversions on vectors are AVX-512 DQ's.
  static const Decoder pick = [] {
    __builtin_cpu_init();
    if (base::cpu::has_avx512f() && __builtin_cpu_supports("avx512dq") != 0) return &decode_avx512<E, Swap>;
    if (base::cpu::has_avx2()) return &decode_avx2<E, Swap>;
    return &decode<E, Swap>;
  }();
  return pick;
}

template <bool Swap>
Decoder decoder_for(Element e) {
  switch (e) {
    case Element::F8: return widest<Element::F8, Swap>();
    case Element::F4: return widest<Element::F4, Swap>();
    case Element::I8: return widest<Element::I8, Swap>();
    case Element::I4: return widest<Element::I4, Swap>();
  }
  return nullptr;
}

// Raw bytes are staged in a block that stays in the L2 cache and decoded from
// there straight into the result, which is written once (no zero-fill first).
constexpr std::size_t kStageBytes = std::size_t{1} << 18;
constexpr std::size_t kChunk = 1024;

std::vector<double> read_elements(internal::Input& in, const Descriptor& d, std::size_t count) {
  const auto nbytes = checked_mul(count, d.width);
  if (!nbytes) in.fail_short();
  std::vector<double> out;
  const auto left = in.remaining();
  if (left) {
    if (*nbytes > *left) in.fail_short();
    out = voveve_zida::tensor::buffer::reserved<double>(count);
  }
  // Without a known size (a pipe) the result grows with the data that
  // actually arrive, so a header's claim costs no memory before them.
  const bool swap = d.big_endian != (std::endian::native == std::endian::big);
  const Decoder decode_block = swap ? decoder_for<true>(d.element) : decoder_for<false>(d.element);
  const bool verbatim = d.element == Element::F8 && !swap;
  std::vector<double> stage(std::min(count, kStageBytes / d.width));
  auto* raw = reinterpret_cast<unsigned char*>(stage.data());
  alignas(64) double chunk[kChunk];
  for (std::size_t done = 0; done < count;) {
    base::check_cancel();
    const std::size_t n = std::min(count - done, stage.size());
    in.read_exact(raw, n * d.width);
    if (verbatim) {
      out.insert(out.end(), stage.data(), stage.data() + n);
    } else {
      for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        decode_block(raw + i * d.width, chunk, m);
        out.insert(out.end(), chunk, chunk + m);
      }
    }
    done += n;
  }
  return out;
}

}  // namespace

NpyHeader parse_npy_header(std::string_view text) {
  NpyHeader h;
  const std::string_view dict = trim(text);
  // A header cut short (or a length field that stops inside it) loses its
  // closing brace: what is left cannot be trusted to describe the data.
  if (dict.empty() || dict.front() != '{') throw IoError::invalid_header("no dictionary in .npy header");
  if (dict.back() != '}') throw IoError::invalid_header("unterminated dictionary in .npy header");
  bool has_shape = false;
  for (std::string_view piece : split_top_level(strip(dict, "{}"))) {
    piece = trim(piece);
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = strip(strip(trim(piece.substr(0, colon)), "'"), "\"");
    const std::string_view value = trim(piece.substr(colon + 1));
    if (key == "descr")
      h.descr = std::string(strip(strip(value, "'"), "\""));
    else if (key == "fortran_order") {
      // Only the two booleans: a 1 or a 'True' may mean either order.
      if (value != "True" && value != "False")
        throw IoError::invalid_header("fortran_order in .npy header is not True or False: " + std::string(value));
      h.fortran_order = value == "True";
    } else if (key == "shape") {
      h.shape = parse_shape(value);
      has_shape = true;
    }
  }
  if (h.descr.empty()) throw IoError::invalid_header("missing 'descr' in .npy header");
  // Without a shape the element count is unknown; () is the 0-d array's.
  if (!has_shape) throw IoError::invalid_header("missing 'shape' in .npy header");
  return h;
}

std::vector<double> fortran_to_c_order(std::span<const double> data, const Shape& shape) {
  const auto n = checked_count(shape);
  if (!n || *n != data.size()) base::fault("fortran_to_c_order: data length differs from the shape's element count");
  std::vector<double> out(data.size());
  const std::size_t d = shape.size();
  if (data.empty() || d == 0) {
    std::copy(data.begin(), data.end(), out.begin());
    return out;
  }
  // Column-major strides; the output is walked in row-major order with an
  // odometer over the index, so no division is needed per element.
  std::vector<std::size_t> col(d), index(d, 0);
  col[0] = 1;
  for (std::size_t a = 1; a < d; ++a) col[a] = col[a - 1] * shape[a - 1];
  const std::size_t inner = shape[d - 1], inner_stride = col[d - 1];
  std::size_t f = 0;
  for (std::size_t c = 0; c < out.size(); c += inner) {
    for (std::size_t j = 0; j < inner; ++j) out[c + j] = data[f + j * inner_stride];
    for (std::size_t a = d - 1; a-- > 0;) {
      if (++index[a] < shape[a]) {
        f += col[a];
        break;
      }
      f -= (shape[a] - 1) * col[a];
      index[a] = 0;
    }
  }
  return out;
}

namespace internal {

Tensor<double> decode_npy(Input& in) {
  unsigned char magic[6];
  in.read_exact(magic, sizeof magic);
  if (std::memcmp(magic, kMagic, sizeof magic) != 0)
    throw IoError::invalid_header("not a valid .npy file (bad magic bytes)");
  unsigned char version[2];
  in.read_exact(version, 2);
  // 1.0, 2.0 and 3.0 are the versions there are; any other may lay out its
  // header differently.
  if ((version[0] < 1 || version[0] > 3) || version[1] != 0)
    throw IoError::invalid_header("unsupported .npy version " + std::to_string(version[0]) + "." +
                                  std::to_string(version[1]));
  std::uint64_t header_len;
  if (version[0] == 1) {
    unsigned char b[2];
    in.read_exact(b, 2);
    header_len = le16(b);
  } else {
    unsigned char b[4];
    in.read_exact(b, 4);
    header_len = le32(b);
  }
  const NpyHeader h = parse_npy_header(base::utf8::lossy(in.read_bytes(header_len)));
  const auto d = descriptor(h.descr);
  if (!d) throw IoError::invalid_header("unsupported dtype: " + h.descr);
  // A count beyond 64 bits is more than any input holds.
  const auto count = checked_count(h.shape);
  if (!count) in.fail_short();
  std::vector<double> values = read_elements(in, *d, *count);
  if (h.fortran_order && h.shape.size() >= 2) values = fortran_to_c_order(values, h.shape);
  // An empty shape is a 0-d array, which the tensor holds as it is.
  return base::error::rewrap<IoError, voveve_zida::CoreError>(
      [&] { return Tensor<double>::from_vec(std::move(values), h.shape); });
}

}  // namespace internal

Tensor<double> read_npy_path(const std::string& path) {
  internal::Input in(path);
  return internal::decode_npy(in);
}

}  // namespace ondrel_io::npy
