/*
 * Gives the executor typed access to a loaded model: tensor elements as float or double, and node
 * attributes by name. Both element conversions go through values_as, which picks one of the
 * tensor's data stores and passes the numbers through as_f32 or, for raw booleans, makes them 0 or
 * 1. Attribute getters build on get_attr and return a fallback or an empty list instead of
 * failing.
 */
#include "ondrel_nn/onnx/ir.hpp"

#include <cstring>
#include <type_traits>

#include "base/little_endian.hpp"
#include "base/narrow.hpp"

namespace ondrel_nn::onnx::ir {

// Code 10 and anything outside 1 to 13 become Float, so the cast only sees accepted codes.
OnnxDataType data_type_from_code(std::uint32_t code) noexcept {
  if ((code >= 1 && code <= 9) || (code >= 11 && code <= 13)) return static_cast<OnnxDataType>(code);
  return OnnxDataType::Float;
}

GraphBox::GraphBox() : g_(std::make_unique<OnnxGraph>()) {}
GraphBox::GraphBox(OnnxGraph g) : g_(std::make_unique<OnnxGraph>(std::move(g))) {}
// Copies the whole graph, so two boxes do not share one. The source must hold a graph, since it is
// dereferenced.
GraphBox::GraphBox(const GraphBox& other) : g_(std::make_unique<OnnxGraph>(*other.g_)) {}
GraphBox& GraphBox::operator=(const GraphBox& other) {
  // The new graph is built before the old one is released, so a copy that throws leaves this box
  // as it was.
  if (this != &other) g_ = std::make_unique<OnnxGraph>(*other.g_);
  return *this;
}
// Defined here because unique_ptr needs the complete OnnxGraph type to delete it.
GraphBox::~GraphBox() = default;

std::vector<std::size_t> OnnxTensor::dims_usize() const {
  std::vector<std::size_t> out;
  out.reserve(dims.size());
  // A negative dimension is not refused here: it becomes a huge size, which the caller has to
  // catch when it compares the shape product with the data length.
  for (std::int64_t d : dims) out.push_back(static_cast<std::size_t>(static_cast<std::uint64_t>(d)));
  return out;
}

namespace {

// Every complete little-endian group of sizeof(S) bytes as S, then as f32 (and
// from there to Out); a shorter tail is ignored.
// A stored number as f32; a double beyond the f32 range becomes an infinity.
template <class S>
float as_f32(S v) {
  // Integers are rounded to f32 as well, so 16777217 becomes 16777216.
  if constexpr (std::is_same_v<S, double>) return base::narrow_to_f32(v);
  else return static_cast<float>(v);
}

template <class Out, class S>
std::vector<Out> raw_as(const std::vector<std::uint8_t>& raw) {
  const std::size_t count = raw.size() / sizeof(S);
  std::vector<Out> out(count);
  const std::uint8_t* p = raw.data();
  for (std::size_t i = 0; i < count; ++i, p += sizeof(S)) {
    // The step through f32 applies even when Out is double, so a stored double keeps only f32
    // precision.
    out[i] = static_cast<Out>(as_f32(base::load_le<S>(p)));
  }
  return out;
}

template <class Out>
std::vector<Out> raw_bools(const std::vector<std::uint8_t>& raw) {
  std::vector<Out> out(raw.size());
  // One byte is one element, and any nonzero byte counts as true.
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] != 0 ? Out(1) : Out(0);
  return out;
}

// The raw bytes of an element type, or nullopt for a type they do not hold numbers of.
template <class Out>
std::optional<std::vector<Out>> decode_raw(OnnxDataType t, const std::vector<std::uint8_t>& raw) {
  switch (t) {
    case OnnxDataType::Double: return raw_as<Out, double>(raw);
    case OnnxDataType::Float: return raw_as<Out, float>(raw);
    case OnnxDataType::Int64: return raw_as<Out, std::int64_t>(raw);
    case OnnxDataType::Int32: return raw_as<Out, std::int32_t>(raw);
    case OnnxDataType::Int16: return raw_as<Out, std::int16_t>(raw);
    case OnnxDataType::Int8: return raw_as<Out, std::int8_t>(raw);
    case OnnxDataType::Uint64: return raw_as<Out, std::uint64_t>(raw);
    case OnnxDataType::Uint32: return raw_as<Out, std::uint32_t>(raw);
    case OnnxDataType::Uint16: return raw_as<Out, std::uint16_t>(raw);
    case OnnxDataType::Uint8: return raw_as<Out, std::uint8_t>(raw);
    case OnnxDataType::Bool: return raw_bools<Out>(raw);
    // No value makes values_as go on to the typed lists.
    case OnnxDataType::String: return std::nullopt;
  }
  return std::nullopt;
}

template <class Out, class S>
std::vector<Out> converted(const std::vector<S>& v) {
  std::vector<Out> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<Out>(as_f32(v[i]));
  return out;
}

// The first non-empty store wins, in this order, and the others are ignored. The data type matters
// only for raw bytes. Raw data too short for one element still decodes, to an empty list, and ends
// the search.
template <class Out>
std::vector<Out> values_as(const OnnxTensor& t) {
  if (!t.float_data.empty()) return converted<Out>(t.float_data);
  if (!t.raw_data.empty())
    if (auto v = decode_raw<Out>(t.data_type, t.raw_data)) return std::move(*v);
  if (!t.double_data.empty()) return converted<Out>(t.double_data);
  if (!t.int64_data.empty()) return converted<Out>(t.int64_data);
  if (!t.int32_data.empty()) return converted<Out>(t.int32_data);
  return {};
}

}  // namespace

std::vector<float> OnnxTensor::to_f32_vec() const { return values_as<float>(*this); }

// Because of the shared f32 step, these are the to_f32_vec values widened, so both element types
// start from the same numbers.
std::vector<double> OnnxTensor::to_f64_vec() const { return values_as<double>(*this); }

// The first attribute of a name hides later ones. The pointer refers into the node's own list and
// is valid only while that list is unchanged.
const OnnxAttributeValue* OnnxNode::get_attr(std::string_view n) const noexcept {
  for (const OnnxAttribute& a : attributes)
    if (a.name == n) return &a.value;
  return nullptr;
}

// An attribute of another type gives the fallback too; a float is not converted.
std::int64_t OnnxNode::get_int_attr(std::string_view n, std::int64_t fallback) const noexcept {
  const OnnxAttributeValue* v = get_attr(n);
  const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr;
  return i ? *i : fallback;
}

float OnnxNode::get_float_attr(std::string_view n, float fallback) const noexcept {
  const OnnxAttributeValue* v = get_attr(n);
  const auto* f = v ? std::get_if<float>(v) : nullptr;
  return f ? *f : fallback;
}

// Callers cannot tell a missing attribute from an empty list, or from one of another type.
std::vector<std::int64_t> OnnxNode::get_ints_attr(std::string_view n) const {
  const OnnxAttributeValue* v = get_attr(n);
  const auto* l = v ? std::get_if<std::vector<std::int64_t>>(v) : nullptr;
  return l ? *l : std::vector<std::int64_t>{};
}

}  // namespace ondrel_nn::onnx::ir
