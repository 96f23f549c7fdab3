/*
 * Turns column values into the run-length coded bytes of ORC streams and back. Booleans are packed
 * eight to a byte and then pass through the byte run coder, while integers have a coder of their
 * own that uses the same header scheme and stores its numbers as varints. In both coders a header
 * below 0x80 starts a run and a higher one a group of literals. The encoders append to the
 * caller's string and keep no state between calls. The string splitter works on lengths that are
 * already decoded.
 */
#include "ondrel_io/orc/encoding.hpp"

#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/orc/proto.hpp"

namespace ondrel_io::orc {

namespace {

// A run header stores count - 3 in 0..127, which gives runs of 3 to 130; a literal header stores
// 256 - count in 128..255, which gives 1 to 128 literals. The limits keep the two ranges apart, so
// they cannot be changed on their own.
constexpr std::size_t kMinRun = 3;
constexpr std::size_t kMaxRun = 130;
constexpr std::size_t kMaxLiteral = 128;

// Reserve no more than the bytes can produce: a run header of two bytes
// yields at most 130 values.
std::size_t bounded(std::uint64_t n, std::size_t input_bytes) {
  // 65 is 130 values divided by the two bytes of the shortest run, so a huge n from a damaged file
  // cannot force a huge allocation.
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{input_bytes} * 65));
}

// Maps small magnitudes of either sign to small numbers, so their varints stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. The left shift is done unsigned, and v >> 63 is all ones for a negative
// value.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// The low bit holds the sign: 3 gives 1 ^ all ones = -2, and 4 gives 2 ^ 0 = 2.
std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1))); }

// A varint at p (before end); the forms of up to nine bytes that end well
// before the input's end are decoded here, the rest (and every error) by
// decode_varint.
inline std::uint64_t read_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  // With ten bytes left, the loop can read p[0] to p[8] without checking the end each time.
  if (end - p >= 10) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      const std::uint8_t b = p[i];
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        p += i + 1;
        return v;
      }
    }
  }
  // If nine bytes passed without an end, p has not moved yet, so decode_varint starts again at the
  // first byte.
  const Varint v = decode_varint({p, static_cast<std::size_t>(end - p)});
  p += v.length;
  return v.value;
}

}  // namespace

std::vector<std::uint8_t> decode_byte_rle(std::span<const std::uint8_t> bytes, std::uint64_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(bounded(n, bytes.size()));
  std::size_t pos = 0;
  // Input that ends between runs ends the loop quietly with fewer than n values; input that ends
  // inside a run throws.
  while (out.size() < n && pos < bytes.size()) {
    const std::uint8_t h = bytes[pos];
    const std::uint64_t wanted = n - out.size();
    if (h < 0x80) {
      if (pos + 1 >= bytes.size()) throw IoError::format("byte RLE: unexpected end of run data");
      // The last run is cut to what is still wanted, so the result never exceeds n. Header 2 means
      // 5 copies of the next byte.
      out.insert(out.end(), static_cast<std::size_t>(std::min<std::uint64_t>(h + kMinRun, wanted)), bytes[pos + 1]);
      pos += 2;
    } else {
      const std::size_t len = 256 - h;
      // Header 0xFD means 256 - 253 = 3 literals. All of them must be present even if fewer are
      // wanted. pos is below the size here, so the subtraction cannot wrap.
      if (len > bytes.size() - pos - 1) throw IoError::format("byte RLE: unexpected end of literal data");
      const auto* first = bytes.data() + pos + 1;
      out.insert(out.end(), first, first + static_cast<std::size_t>(std::min<std::uint64_t>(len, wanted)));
      pos += 1 + len;
    }
  }
  return out;
}

// Greedy: takes the longest run at p, otherwise gathers literals up to the next run. The bytes 5 5
// 5 7 8 become 00 05 (three fives) and FE 07 08 (two literals).
void encode_byte_rle(std::string& out, std::span<const std::uint8_t> v) {
  const std::size_t size = v.size();
  const auto run_at = [&](std::size_t q) { return q + 2 < size && v[q] == v[q + 1] && v[q] == v[q + 2]; };
  std::size_t p = 0;
  while (p < size) {
    if (size - p >= 2) {
      std::size_t count = 1;
      while (count < kMaxRun && p + count < size && v[p + count] == v[p]) ++count;
      if (count >= kMinRun) {
        out.push_back(static_cast<char>(count - kMinRun));
        out.push_back(static_cast<char>(v[p]));
        p += count;
        continue;
      }
    }
    // The byte at p starts no run of three, so it is a literal in any case. A pair of equal bytes
    // does not end the group; three do.
    std::size_t len = 1;
    while (p + len < size && len < kMaxLiteral && !run_at(p + len)) ++len;
    out.push_back(static_cast<char>(256 - len));
    out.append(reinterpret_cast<const char*>(v.data() + p), len);
    p += len;
  }
}

std::vector<std::uint8_t> decode_booleans(std::span<const std::uint8_t> bytes, std::uint64_t n) {
  // Rounds up without computing n + 7, which would wrap for n near the 64-bit limit.
  const std::vector<std::uint8_t> packed = decode_byte_rle(bytes, n / 8 + (n % 8 != 0));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, packed.size() * std::uint64_t{8})));
  // The first value sits in the highest bit. For n = 10 the second byte gives its bits 7 and 6,
  // and its padding is dropped.
  for (std::uint8_t b : packed)
    for (int bit = 7; bit >= 0 && out.size() < n; --bit) out.push_back((b >> bit) & 1);
  return out;
}

void encode_booleans(std::string& out, std::span<const std::uint8_t> values) {
  // Unused low bits of the last byte stay 0: the values 1 0 1 pack to 0xA0.
  std::vector<std::uint8_t> packed((values.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < values.size(); ++k)
    if (values[k]) packed[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
  encode_byte_rle(out, packed);
}

std::vector<std::int64_t> decode_int_rle_v1(std::span<const std::uint8_t> bytes, std::uint64_t n, bool is_signed) {
  std::vector<std::int64_t> out;
  out.reserve(bounded(n, bytes.size()));
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  const auto value = [&](std::uint64_t u) { return is_signed ? unzigzag(u) : static_cast<std::int64_t>(u); };
  while (out.size() < n && p < end) {
    const std::uint8_t h = *p++;
    const std::uint64_t wanted = n - out.size();
    if (h < 0x80) {
      if (p >= end) throw IoError::format("int RLE v1: unexpected end of run data");
      // The step is one signed byte and comes before the first value; 0xFF is a step of -1.
      // Widening through int8_t extends the sign, so that the unsigned addition below also counts
      // down.
      const auto delta = static_cast<std::uint64_t>(static_cast<std::int8_t>(*p++));
      auto v = static_cast<std::uint64_t>(value(read_varint(p, end)));
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(h + kMinRun, wanted));
      // Adding as unsigned wraps at the ends of the 64-bit range, where signed addition would be
      // undefined. The encoder takes its differences the same way, so such runs come back
      // unchanged.
      for (std::size_t i = 0; i < count; ++i, v += delta) out.push_back(static_cast<std::int64_t>(v));
    } else {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(256 - h, wanted));
      // Each literal is a varint of its own length, so a group cut short by the end of the bytes
      // shows up as an error from read_varint.
      for (std::size_t i = 0; i < count; ++i) out.push_back(value(read_varint(p, end)));
    }
  }
  return out;
}

// Stores arithmetic progressions as count, step and first value, the rest as literals. Signed 10
// 11 12 13 becomes 01 01 14: count 4, step 1 and zigzag(10) = 20. The decoder must be given the
// same is_signed, as the bytes do not record it.
void encode_int_rle_v1(std::string& out, std::span<const std::int64_t> v, bool is_signed) {
  const std::size_t size = v.size();
  const auto diff = [&](std::size_t q) { return static_cast<std::uint64_t>(v[q + 1]) - static_cast<std::uint64_t>(v[q]); };
  // Three values with equal successive differences start a run.
  const auto run_at = [&](std::size_t q) { return q + 2 < size && diff(q) == diff(q + 1); };
  const auto put = [&](std::int64_t x) { encode_varint(out, is_signed ? zigzag(x) : static_cast<std::uint64_t>(x)); };
  std::size_t p = 0;
  while (p < size) {
    if (size - p >= kMinRun) {
      const std::uint64_t d = diff(p);
      // The first two values define the step d, so counting starts at 2.
      std::size_t count = 2;
      while (count < kMaxRun && p + count < size &&
             static_cast<std::uint64_t>(v[p + count]) - static_cast<std::uint64_t>(v[p + count - 1]) == d)
        ++count;
      const auto sd = static_cast<std::int64_t>(d);
      // The step must fit the signed byte; 0 1000 2000 has equal steps but is written as literals.
      if (count >= kMinRun && sd >= -128 && sd <= 127) {
        out.push_back(static_cast<char>(count - kMinRun));
        out.push_back(static_cast<char>(static_cast<std::int8_t>(sd)));
        put(v[p]);
        p += count;
        continue;
      }
    }
    std::size_t len = 1;
    while (p + len < size && len < kMaxLiteral && !run_at(p + len)) ++len;
    out.push_back(static_cast<char>(256 - len));
    for (std::size_t i = 0; i < len; ++i) put(v[p + i]);
    p += len;
  }
}

ondrel_frame::series::StringData decode_string_dictionary(std::span<const std::uint8_t> blob,
                                                         std::span<const std::int64_t> lengths) {
  const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
  std::uint64_t total = 0;
  for (std::int64_t l : lengths) {
    // A negative length turns into a huge unsigned one and fails here too. After this loop every
    // length and their sum lie within the blob, which the casts and substr calls below rely on.
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(l), &total) || total > blob.size())
      throw IoError::format("string dictionary: unexpected end of data");
  }
  // Valid UTF-8 cut only at the starts of characters needs no repair.
  bool clean = base::utf8::is_valid(text.substr(0, static_cast<std::size_t>(total)));
  std::size_t at = 0;
  for (std::size_t i = 0; clean && i < lengths.size(); ++i) {
    at += static_cast<std::size_t>(lengths[i]);
    // A byte of the form 10xxxxxx continues a character, so a cut before it splits that character.
    // The bytes C3 A9 with lengths 1 and 1 are valid as a whole but not as two strings. A cut at
    // total has no byte after it to test.
    if (at < total && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) clean = false;
  }
  std::vector<std::size_t> offsets;
  offsets.reserve(lengths.size() + 1);
  // String i lies between offsets[i] and offsets[i + 1], hence the leading 0 and one entry more
  // than there are lengths.
  offsets.push_back(0);
  if (clean) {
    for (std::int64_t l : lengths) offsets.push_back(offsets.back() + static_cast<std::size_t>(l));
    return ondrel_frame::series::StringData::from_parts(std::string(text.substr(0, static_cast<std::size_t>(total))),
                                                        std::move(offsets));
  }
  std::string bytes;
  at = 0;
  for (std::int64_t l : lengths) {
    bytes += base::utf8::lossy(text.substr(at, static_cast<std::size_t>(l)));
    // A repaired string can differ in length from its source, so the offsets follow the rebuilt
    // bytes while `at` follows the blob.
    offsets.push_back(bytes.size());
    at += static_cast<std::size_t>(l);
  }
  return ondrel_frame::series::StringData::from_parts(std::move(bytes), std::move(offsets));
}

}  // namespace ondrel_io::orc
