/*
 * Walks a message from front to back, turning each key and its payload into one record.
 * parse_fields uses decode_varint for keys, varint payloads and lengths, and each call returns the
 * position where the next read starts. Nested messages are not opened here: a caller passes a
 * record's bytes to parse_fields again, and the get_all helpers only filter a finished list.
 */
#include "ondrel_nn/onnx/proto.hpp"

#include <string_view>

#include "base/little_endian.hpp"
#include "base/utf8.hpp"
#include "ondrel_nn/error.hpp"

namespace ondrel_nn::onnx::proto {

namespace {

// At 7 bits per byte, nine bytes carry 63 bits and a tenth is needed for the last one.
constexpr std::size_t kMaxVarintBytes = 10;

}  // namespace

// The bytes AC 02 give 0x2C + (2 << 7) = 300 and a position two further on.
std::pair<std::uint64_t, std::size_t> decode_varint(Bytes bytes, std::size_t pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= bytes.size()) throw NnError::onnx("unexpected end of buffer while decoding varint");
    const std::uint8_t b = bytes[pos++];
    if (i == kMaxVarintBytes - 1) {
      // Only bit 63 is left to fill: the tenth byte gives its lowest bit.
      if (b & 0x80) throw NnError::onnx("varint too long");
      return {value | (static_cast<std::uint64_t>(b & 1) << 63), pos};
    }
    // Widened before the shift, because the ninth byte moves up by 56 bits.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return {value, pos};
  }
  return {value, pos};  // not reached: the tenth byte always returns or throws
}

Fields parse_fields(Bytes bytes) {
  Fields out;
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    auto [key, after_key] = decode_varint(bytes, pos);
    pos = after_key;
    ProtoField f;
    // A key of 0x12 splits into field 2 and wire type 2.
    f.field_number = static_cast<std::uint32_t>(key >> 3);
    const auto wire = static_cast<unsigned>(key & 7);
    switch (wire) {
      case 0: {
        auto [v, p] = decode_varint(bytes, pos);
        f.value = {ProtoValue::Kind::Varint, v, {}};
        pos = p;
        break;
      }
      case 1:
        // decode_varint steps only over bytes it has read, so pos is at most n and the subtraction
        // cannot wrap.
        if (n - pos < 8) throw NnError::onnx("unexpected end of buffer reading fixed64");
        f.value = {ProtoValue::Kind::Fixed64, base::load_le<std::uint64_t>(bytes.data() + pos), {}};
        pos += 8;
        break;
      case 2: {
        auto [len, p] = decode_varint(bytes, pos);
        // Compared with what is left, so no end position is ever formed that could wrap.
        if (len > n - p) throw NnError::onnx("length-delimited field extends past buffer");
        // A length of 0 still produces a record, with an empty range.
        f.value = {ProtoValue::Kind::Bytes, 0, bytes.subspan(p, static_cast<std::size_t>(len))};
        pos = p + static_cast<std::size_t>(len);
        break;
      }
      case 5:
        if (n - pos < 4) throw NnError::onnx("unexpected end of buffer reading fixed32");
        f.value = {ProtoValue::Kind::Fixed32, base::load_le<std::uint32_t>(bytes.data() + pos), {}};
        pos += 4;
        break;
      // Wire types 3, 4, 6 and 7 end here: with no payload length to go by, the next key cannot be
      // found.
      default:
        throw NnError::onnx("unsupported protobuf wire type: " + std::to_string(wire));
    }
    out.push_back(f);
  }
  return out;
}

// The returned spans refer to the message buffer, so they remain usable after `fields` is
// destroyed.
std::vector<Bytes> get_all_bytes(const Fields& fields, std::uint32_t field_number) {
  std::vector<Bytes> out;
  for (const ProtoField& f : fields)
    if (f.field_number == field_number && f.value.kind == ProtoValue::Kind::Bytes) out.push_back(f.value.bytes);
  return out;
}

std::vector<std::string> get_all_strings(const Fields& fields, std::uint32_t field_number) {
  std::vector<std::string> out;
  for (Bytes b : get_all_bytes(fields, field_number))
    out.push_back(base::utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  return out;
}

// An empty range gives an empty list; a varint cut off at the end throws instead of being dropped.
std::vector<std::uint64_t> decode_packed_varints(Bytes bytes) {
  std::vector<std::uint64_t> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto [v, p] = decode_varint(bytes, pos);
    out.push_back(v);
    pos = p;
  }
  return out;
}

}  // namespace ondrel_nn::onnx::proto
