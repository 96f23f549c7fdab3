/*
 * Picks records out of the wire decoder's flat lists by field number and wire kind and copies
 * their contents into the model structures. Control runs downwards from load_onnx through
 * parse_graph to nodes and their attributes, and an attribute may lead back into parse_tensor or
 * parse_graph, which is why a depth travels with the calls. A record whose wire kind is not the
 * expected one counts as absent. The result owns its data, so the input buffer is needed only
 * until load_onnx returns. Errors thrown by the decoder pass through uncaught.
 */
#include "ondrel_nn/onnx/parser.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "ondrel_nn/error.hpp"

namespace ondrel_nn::onnx::parser {

namespace {

using proto::Bytes;
using proto::Fields;
using proto::ProtoField;
using Kind = proto::ProtoValue::Kind;

// The earliest match wins, and a record with the right number but another kind is passed over. The
// pointer aims into `fields`, so that list must outlive its use.
const ProtoField* first(const Fields& fields, std::uint32_t number, Kind kind) {
  for (const ProtoField& f : fields)
    if (f.field_number == number && f.value.kind == kind) return &f;
  return nullptr;
}

std::string text(Bytes b) { return base::utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

std::string first_text(const Fields& fields, std::uint32_t number) {
  const ProtoField* f = first(fields, number, Kind::Bytes);
  return f ? text(f->value.bytes) : std::string();
}

// The 64 payload bits are taken as two's complement, so a varint with all bits set reads as -1.
std::int64_t first_int(const Fields& fields, std::uint32_t number) {
  const ProtoField* f = first(fields, number, Kind::Varint);
  return f ? static_cast<std::int64_t>(f->value.number) : 0;
}

// A Fixed32 payload fills only the low half of `bits`, so the narrowing loses nothing.
float f32_of(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }

// Copies packed elements byte for byte, which relies on a little-endian host; memcpy also copes
// with an unaligned source. Bytes left over after the last whole element are dropped: 10 bytes add
// two floats.
template <class S>
void append_le(std::vector<S>& out, Bytes b) {
  const std::size_t count = b.size() / sizeof(S);
  if (count == 0) return;  // an empty range may have no address to copy from
  const std::size_t at = out.size();
  out.resize(at + count);
  std::memcpy(out.data() + at, b.data(), count * sizeof(S));
}

// Every record of `number`: a varint adds itself, a Bytes record its packed varints.
template <class S>
std::vector<S> varint_list(const Fields& fields, std::uint32_t number) {
  std::vector<S> out;
  for (const ProtoField& f : fields) {
    if (f.field_number != number) continue;
    if (f.value.kind == Kind::Varint) {
      // For a 32-bit S the cast keeps the low half. A negative int32 is written sign-extended to
      // 64 bits, so -1 arrives as 64 set bits and comes out as -1 again.
      out.push_back(static_cast<S>(f.value.number));
    } else if (f.value.kind == Kind::Bytes) {
      for (std::uint64_t v : proto::decode_packed_varints(f.value.bytes)) out.push_back(static_cast<S>(v));
    }
  }
  return out;
}

// Single Fixed32 records and packed ranges may be mixed under one number; the values keep record
// order.
std::vector<float> float_list(const Fields& fields, std::uint32_t number) {
  std::vector<float> out;
  for (const ProtoField& f : fields) {
    if (f.field_number != number) continue;
    if (f.value.kind == Kind::Fixed32) out.push_back(f32_of(f.value.number));
    else if (f.value.kind == Kind::Bytes) append_le(out, f.value.bytes);
  }
  return out;
}

std::vector<double> double_list(const Fields& fields, std::uint32_t number) {
  std::vector<double> out;
  for (const ProtoField& f : fields) {
    if (f.field_number != number) continue;
    if (f.value.kind == Kind::Fixed64) out.push_back(std::bit_cast<double>(f.value.number));
    else if (f.value.kind == Kind::Bytes) append_le(out, f.value.bytes);
  }
  return out;
}

// The type code in field 20 decides which value field is read. If that field has no record, the
// value is the empty or zero one of the chosen kind, so the variant still matches the code.
OnnxAttribute parse_attribute(const Fields& fields, std::size_t depth) {
  OnnxAttribute a;
  a.name = first_text(fields, 1);
  const ProtoField* type = first(fields, 20, Kind::Varint);
  const auto code = type ? static_cast<std::uint32_t>(type->value.number) : 0u;
  switch (code) {
    case 1: {
      // The last float record wins, as protobuf merges repeated scalars.
      float v = 0.0f;
      for (const ProtoField& f : fields)
        if (f.field_number == 2 && f.value.kind == Kind::Fixed32) v = f32_of(f.value.number);
      a.value = v;
      break;
    }
    case 2: a.value = first_int(fields, 3); break;
    case 3: a.value = first_text(fields, 4); break;
    case 4: {
      const ProtoField* t = first(fields, 5, Kind::Bytes);
      a.value = t ? parse_tensor(proto::parse_fields(t->value.bytes)) : OnnxTensor{};
      break;
    }
    case 5: {
      const ProtoField* g = first(fields, 6, Kind::Bytes);
      // The only place where the depth grows: sibling graphs share a level, and only graphs nested
      // in one another add up.
      a.value = g ? ir::GraphBox(parse_graph(proto::parse_fields(g->value.bytes), depth + 1)) : ir::GraphBox();
      break;
    }
    case 6: a.value = float_list(fields, 7); break;
    case 7: a.value = varint_list<std::int64_t>(fields, 8); break;
    case 8: a.value = proto::get_all_strings(fields, 9); break;
    // Reached when field 20 is missing (code 0) or holds a code outside 1 to 8. The kind is then
    // inferred from the records present, a tensor before an integer, with 0.0f when neither is
    // there.
    default:
      if (const ProtoField* t = first(fields, 5, Kind::Bytes)) {
        a.value = parse_tensor(proto::parse_fields(t->value.bytes));
      } else if (const ProtoField* i = first(fields, 3, Kind::Varint)) {
        a.value = static_cast<std::int64_t>(i->value.number);
      } else {
        a.value = 0.0f;
      }
  }
  return a;
}

OnnxNode parse_node(const Fields& fields, std::size_t depth) {
  OnnxNode n;
  // Empty names are kept as entries, so later inputs do not move to another position.
  n.inputs = proto::get_all_strings(fields, 1);
  n.outputs = proto::get_all_strings(fields, 2);
  n.name = first_text(fields, 3);
  n.op_type = first_text(fields, 4);
  for (Bytes b : proto::get_all_bytes(fields, 5)) n.attributes.push_back(parse_attribute(proto::parse_fields(b), depth));
  return n;
}

}  // namespace

// Lengths are not compared with dims or the element type here, so code that reads the tensor
// cannot assume they agree.
OnnxTensor parse_tensor(const Fields& fields) {
  OnnxTensor t;
  t.name = first_text(fields, 8);
  const ProtoField* type = first(fields, 2, Kind::Varint);
  t.data_type = ir::data_type_from_code(type ? static_cast<std::uint32_t>(type->value.number) : 0u);
  t.dims = varint_list<std::int64_t>(fields, 1);
  t.float_data = float_list(fields, 4);
  t.int32_data = varint_list<std::int32_t>(fields, 5);
  t.int64_data = varint_list<std::int64_t>(fields, 7);
  t.double_data = double_list(fields, 10);
  if (const ProtoField* raw = first(fields, 9, Kind::Bytes))
    t.raw_data.assign(raw->value.bytes.begin(), raw->value.bytes.end());
  return t;
}

// Descends from the type to its tensor part and then to the shape, returning what is gathered so
// far at the first missing level. Empty dims can therefore mean no shape or a shape without
// dimensions.
OnnxValueInfo parse_value_info(const Fields& fields) {
  OnnxValueInfo v;
  v.name = first_text(fields, 1);
  const ProtoField* type = first(fields, 2, Kind::Bytes);
  if (!type) return v;
  // Held in a named variable because `tensor` points into it; a temporary list would be gone after
  // the next statement.
  const Fields type_fields = proto::parse_fields(type->value.bytes);
  const ProtoField* tensor = first(type_fields, 1, Kind::Bytes);
  if (!tensor) return v;
  const Fields tensor_fields = proto::parse_fields(tensor->value.bytes);
  const ProtoField* elem = first(tensor_fields, 1, Kind::Varint);
  v.elem_type = ir::data_type_from_code(elem ? static_cast<std::uint32_t>(elem->value.number) : 0u);
  const ProtoField* shape = first(tensor_fields, 2, Kind::Bytes);
  if (!shape) return v;
  // The temporary record list dies before the loop body runs, but the spans point into the model's
  // buffer and stay valid.
  for (Bytes dim : proto::get_all_bytes(proto::parse_fields(shape->value.bytes), 1)) {
    const Fields dim_fields = proto::parse_fields(dim);
    const ProtoField* value = first(dim_fields, 1, Kind::Varint);
    // A dimension without a number still adds an entry, which preserves the rank: a symbolic batch
    // size before 3 and 224 gives {0, 3, 224}.
    v.dims.push_back(value ? static_cast<std::int64_t>(value->value.number) : 0);
  }
  return v;
}

OnnxGraph parse_graph(const Fields& fields, std::size_t depth) {
  // Tested before any node is read, so the recursion ends on entry: depth 64 is accepted, 65
  // throws.
  if (depth > kMaxGraphNesting)
    throw NnError::onnx("graph nesting exceeds " + std::to_string(kMaxGraphNesting) + " levels");
  OnnxGraph g;
  g.name = first_text(fields, 2);
  for (Bytes b : proto::get_all_bytes(fields, 1)) g.nodes.push_back(parse_node(proto::parse_fields(b), depth));
  for (Bytes b : proto::get_all_bytes(fields, 5)) g.initializers.push_back(parse_tensor(proto::parse_fields(b)));
  for (Bytes b : proto::get_all_bytes(fields, 11)) g.inputs.push_back(parse_value_info(proto::parse_fields(b)));
  for (Bytes b : proto::get_all_bytes(fields, 12)) g.outputs.push_back(parse_value_info(proto::parse_fields(b)));
  return g;
}

// An empty buffer holds no records and yields a default model with an empty graph, not an error.
OnnxModel load_onnx(proto::Bytes bytes) {
  const Fields fields = proto::parse_fields(bytes);
  OnnxModel m;
  m.ir_version = first_int(fields, 1);
  m.producer_name = first_text(fields, 2);
  for (Bytes b : proto::get_all_bytes(fields, 8)) {
    const Fields op = proto::parse_fields(b);
    m.opset_imports.push_back({first_text(op, 1), first_int(op, 2)});
  }
  if (const ProtoField* g = first(fields, 7, Kind::Bytes)) m.graph = parse_graph(proto::parse_fields(g->value.bytes));
  return m;
}

}  // namespace ondrel_nn::onnx::parser
