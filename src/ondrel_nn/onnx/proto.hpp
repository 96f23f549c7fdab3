#pragma once
// The protobuf wire format, without any schema: one message split into a flat
// list of field records. Length-delimited records borrow the buffer they were
// split from, so the buffer must outlive the records. Every length read from
// the bytes is checked against the bytes left before it is used.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ondrel_nn::onnx::proto {

using Bytes = std::span<const std::uint8_t>;

// One record's value; `number` holds the Varint, Fixed64 and Fixed32 payloads
// in their raw form, `bytes` the range of a length-delimited record.
struct ProtoValue {
  enum class Kind : std::uint8_t { Varint, Fixed64, Fixed32, Bytes };
  Kind kind = Kind::Varint;
  std::uint64_t number = 0;
  Bytes bytes;
};

struct ProtoField {
  std::uint32_t field_number = 0;  // the key >> 3, low 32 bits
  ProtoValue value;
};

using Fields = std::vector<ProtoField>;

// The value of the varint at `pos` and the position after it. Throws
// NnError::OnnxError at the end of the buffer or past ten bytes.
std::pair<std::uint64_t, std::size_t> decode_varint(Bytes bytes, std::size_t pos);

// The records of one message in byte order; throws on the first malformed one.
Fields parse_fields(Bytes bytes);

// Every Bytes record of that number, in record order.
std::vector<Bytes> get_all_bytes(const Fields& fields, std::uint32_t field_number);
// The same ranges as texts, ill-formed UTF-8 replaced by U+FFFD.
std::vector<std::string> get_all_strings(const Fields& fields, std::uint32_t field_number);

// Varints written back to back over the whole range.
std::vector<std::uint64_t> decode_packed_varints(Bytes bytes);

}  // namespace ondrel_nn::onnx::proto
