#pragma once
// Named tensors in safetensors files: an 8-byte little-endian header length
// L, a JSON header of L bytes mapping each name to its dtype, shape and byte
// range, then the data section the ranges count from. Written as F64; read
// from F32, F64, I32 or I64, every element converted to f64. Every failure is
// NnError::SerializeError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::serialize::safetensors {

using variable::Tensor;
using Named = std::vector<std::pair<std::string, Tensor>>;
// Borrowed names and tensors to write.
using NamedRefs = std::vector<std::pair<std::string_view, const Tensor*>>;

// One tensor member of a header.
struct TensorRecord {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A lenient reader of the JSON that headers use: commas between members are
// optional, a trailing comma is accepted, unknown fields and "__metadata__"
// are skipped. Strings decode every JSON escape (\uXXXX with surrogate
// pairs); bytes that are not UTF-8 become U+FFFD.
class JsonParser {
 public:
  explicit JsonParser(std::string_view header) : s_(header) {}

  std::vector<TensorRecord> parse_header();
  std::string parse_string();
  std::vector<std::uint64_t> parse_u64_array();
  void skip_value();
  // Skips whitespace, then requires the byte c.
  void consume(char c);

 private:
  void skip_ws() noexcept;
  bool at(char c) const noexcept { return pos_ < s_.size() && s_[pos_] == c; }
  std::uint32_t hex4();
  TensorRecord parse_tensor(std::string name);

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The text escaped for use inside a JSON string: \" \\ \t \n \r and \u00XX
// for every other control character.
std::string escape_json_string(std::string_view text);

// 4 or 8; "unsupported dtype: {}" for any dtype but F32, F64, I32, I64.
std::size_t element_size_for_dtype(std::string_view dtype);

NnError ser_err(std::string message);

void save_safetensors(const std::string& path, const NamedRefs& tensors);
Named load_safetensors(const std::string& path);

}  // namespace ondrel_nn::serialize::safetensors
