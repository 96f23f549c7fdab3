// The ONNX decoder, model types, node ordering and graph rewriting: the parts
// that Python reaches only through whole model files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/optimize.hpp"
#include "ondrel_nn/onnx/executor/session.hpp"
#include "ondrel_nn/onnx/ir.hpp"
#include "ondrel_nn/onnx/parser.hpp"
#include "ondrel_nn/onnx/proto.hpp"

namespace ox = ondrel_nn::onnx;
namespace proto = ondrel_nn::onnx::proto;
using ondrel_nn::NnError;

namespace {

using Buf = std::vector<std::uint8_t>;

// For an NnError of another kind as() yields null, and the marker string makes the caller's
// comparison fail readably instead of dereferencing null.
std::string onnx_message(const NnError& e) {
  const auto* o = e.as<NnError::OnnxError>();
  return o ? o->message : std::string("<not an OnnxError>");
}

// Turns the outcome of f into a string, so one EXPECT_EQ checks both that f threw and the exact
// text. Exceptions of other types escape to gtest.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const NnError& e) {
    return onnx_message(e);
  }
  return "<no error>";
}

ox::OnnxNode node(std::string op, std::vector<std::string> in, std::vector<std::string> out) {
  ox::OnnxNode n;
  n.op_type = std::move(op);
  n.inputs = std::move(in);
  n.outputs = std::move(out);
  return n;
}

// The length of v is not checked against dims, which the "W too short" case below relies on.
// data_type stays at its default.
ox::OnnxTensor floats(std::string name, std::vector<std::int64_t> dims, std::vector<float> v) {
  ox::OnnxTensor t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.float_data = std::move(v);
  return t;
}

}  // namespace

TEST(OnnxWire, RecordsAndErrors) {
  EXPECT_TRUE(proto::parse_fields({}).empty());
  // Key 0x08 is field 1 with wire type 0. The value takes seven bits per byte, lowest first: 0x96
  // gives 22, 0x01 adds 1 << 7, together 150.
  const Buf varint = {0x08, 0x96, 0x01};
  const auto f = proto::parse_fields(varint);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field_number, 1u);
  EXPECT_EQ(f[0].value.kind, proto::ProtoValue::Kind::Varint);
  EXPECT_EQ(f[0].value.number, 150u);

  // A key is field << 3 | wire type, so 0x0B, 0x0C, 0x0E and 0x0F are field 1 with types 3, 4, 6
  // and 7. Key 0x09 is followed by seven of eight bytes, 0x0D by three of four.
  const struct {
    Buf bytes;
    const char* message;
  } bad[] = {
      {{0x80}, "unexpected end of buffer while decoding varint"},
      {{0x0B}, "unsupported protobuf wire type: 3"},
      {{0x0C}, "unsupported protobuf wire type: 4"},
      {{0x0E}, "unsupported protobuf wire type: 6"},
      {{0x0F}, "unsupported protobuf wire type: 7"},
      {{0x09, 1, 2, 3, 4, 5, 6, 7}, "unexpected end of buffer reading fixed64"},
      {{0x0D, 1, 2, 3}, "unexpected end of buffer reading fixed32"},
      {{0x0A, 0x05, 1, 2, 3, 4}, "length-delimited field extends past buffer"},
      // A length near 2^64: the end position would wrap.
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0}, "length-delimited field extends past buffer"},
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, "varint too long"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of([&] { proto::parse_fields(c.bytes); }), c.message);

  // Field 2 (key 0x12) has length zero at the very end of the buffer, so the bounds check must
  // accept an end position equal to the buffer size.
  const Buf exact = {0x0A, 0x04, 1, 2, 3, 4, 0x12, 0x00};
  const auto g = proto::parse_fields(exact);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].value.bytes.size(), 4u);
  EXPECT_EQ(g[0].value.bytes.data(), exact.data() + 2);  // borrowed, not copied
  EXPECT_TRUE(g[1].value.bytes.empty());
}

TEST(OnnxWire, TenByteVarintsAndFieldNumbers) {
  // Nine bytes of 0xFF carry 63 one bits, and the tenth byte supplies bit 63: 9 * 7 + 1 = 64.
  Buf v(9, 0xFF);
  v.push_back(0x01);
  EXPECT_EQ(proto::decode_varint(v, 0).first, std::numeric_limits<std::uint64_t>::max());
  v.back() = 0x03;  // bit 1 of the tenth byte has no place in 64 bits
  EXPECT_EQ(proto::decode_varint(v, 0).first, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(proto::decode_varint(v, 0).second, 10u);
  // Key (2^32 + 5) << 3 | 0: the field number keeps its low 32 bits.
  Buf key;
  // This is 2^35 + 40, with wire type 0 in the low three bits. The loop and the push after it
  // write 0xA8, four bytes 0x80 and 0x01.
  std::uint64_t k = ((std::uint64_t{1} << 32) + 5) << 3;
  while (k >= 0x80) {
    key.push_back(static_cast<std::uint8_t>(k | 0x80));
    k >>= 7;
  }
  key.push_back(static_cast<std::uint8_t>(k));
  key.push_back(0x07);
  const auto f = proto::parse_fields(key);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field_number, 5u);
  const Buf packed = {0x01, 0x96, 0x01};
  EXPECT_EQ(proto::decode_packed_varints(packed), (std::vector<std::uint64_t>{1, 150}));
  const Buf cut = {0x01, 0x96};
  EXPECT_EQ(error_of([&] { proto::decode_packed_varints(cut); }), "unexpected end of buffer while decoding varint");
}

TEST(OnnxIr, AttributeLookupStopsAtTheFirstName) {
  ox::OnnxNode n;
  n.attributes.push_back({"axis", 1.5f});
  n.attributes.push_back({"axis", std::int64_t{2}});
  n.attributes.push_back({"k", std::int64_t{3}});
  // The first "axis" holds a float, so the integer lookup gives its default 0 and does not go on
  // to the second "axis" with 2.
  EXPECT_EQ(n.get_int_attr("axis", 0), 0);
  ASSERT_NE(n.get_attr("axis"), nullptr);
  EXPECT_EQ(std::get<float>(*n.get_attr("axis")), 1.5f);
  // "k" exists but holds an integer: a getter for another type gives an empty list or the caller's
  // default, not a converted 3.
  EXPECT_TRUE(n.get_ints_attr("k").empty());
  EXPECT_EQ(n.get_float_attr("k", 7.0f), 7.0f);
  EXPECT_EQ(n.get_attr("missing"), nullptr);
}

TEST(OnnxIr, ValuesComeFromTheFirstStorageThatApplies) {
  ox::OnnxTensor t = floats("t", {1}, {1.0f});
  // Eight raw bytes would read as two floats, so a result of one element shows that float_data was
  // used.
  t.raw_data.assign(8, 0x40);
  EXPECT_EQ(t.to_f32_vec(), (std::vector<float>{1.0f}));

  ox::OnnxTensor d;
  d.data_type = ox::OnnxDataType::Double;
  const double v = 2.5;
  d.raw_data.resize(12);
  std::memcpy(d.raw_data.data(), &v, 8);
  EXPECT_EQ(d.to_f32_vec(), (std::vector<float>{2.5f}));
  // Doubles beyond the f32 range, raw or listed, read as infinities.
  const double far[2] = {1e39, -1e300};
  d.raw_data.resize(16);
  std::memcpy(d.raw_data.data(), far, 16);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(d.to_f32_vec(), (std::vector<float>{inf, -inf}));
  d.raw_data.clear();
  // 3.4028235e38 is slightly above the largest float but rounds to it, so a plain comparison with
  // the maximum would wrongly turn it into infinity.
  d.double_data = {-1e39, 3.4028235e38};
  EXPECT_EQ(d.to_f32_vec(), (std::vector<float>{-inf, std::numeric_limits<float>::max()}));

  ox::OnnxTensor i;
  i.data_type = ox::OnnxDataType::Int64;
  // 2^24 + 1 has no exact float. It lies midway between 16777216 and 16777218, and the tie goes to
  // 16777216.
  const std::int64_t iv[2] = {-3, (std::int64_t{1} << 24) + 1};
  i.raw_data.resize(16);
  std::memcpy(i.raw_data.data(), iv, 16);
  EXPECT_EQ(i.to_f32_vec(), (std::vector<float>{-3.0f, 16777216.0f}));
  i.raw_data.clear();
  i.int64_data = {4};
  EXPECT_EQ(i.to_f32_vec(), (std::vector<float>{4.0f}));

  ox::OnnxTensor b;
  b.data_type = ox::OnnxDataType::Bool;
  b.raw_data = {0, 1, 2};
  EXPECT_EQ(b.to_f32_vec(), (std::vector<float>{0.0f, 1.0f, 1.0f}));

  ox::OnnxTensor neg;
  neg.dims = {-1, 3};
  EXPECT_EQ(neg.dims_usize(), (std::vector<std::size_t>{std::numeric_limits<std::size_t>::max(), 3}));
}

TEST(OnnxSession, TopologicalOrder) {
  // order holds indices into nodes, and the exact sequence is checked, not just its validity. In
  // the first case the nodes are independent, yet {1, 0} puts the later one first, so changing how
  // ready nodes are picked breaks this test.
  const struct {
    std::vector<ox::OnnxNode> nodes;
    std::vector<std::size_t> order;
  } cases[] = {
      {{node("Add", {"a", "b"}, {"x"}), node("Add", {"a", "b"}, {"y"})}, {1, 0}},
      {{node("Add", {"a", "b"}, {"x"}), node("Add", {"x", "b"}, {"y"}), node("Add", {"y", "b"}, {"z"})}, {0, 1, 2}},
      {{node("Add", {"y", "b"}, {"z"}), node("Add", {"x", "b"}, {"y"}), node("Add", {"a", "b"}, {"x"})}, {2, 1, 0}},
      // Reading one producer twice counts once; a node reading its own output does not wait for itself.
      {{node("Add", {"x", "x"}, {"y"}), node("Add", {"a", "a"}, {"x"})}, {1, 0}},
      {{node("Add", {"s", "a"}, {"s"})}, {0}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ox::OnnxGraph g;
    g.nodes = c.nodes;
    EXPECT_EQ(ox::executor::topo_sort(g), c.order);
  }
  ox::OnnxGraph cycle;
  cycle.nodes = {node("Add", {"q", "a"}, {"p"}), node("Add", {"p", "a"}, {"q"})};
  EXPECT_EQ(error_of([&] { ox::executor::topo_sort(cycle); }), "graph contains a cycle; cannot topologically sort");
}

namespace {

// Conv(X0, W[, B]) -> X; BatchNormalization(X, s, b, m, v) -> Y.
ox::OnnxGraph conv_bn(bool conv_bias) {
  ox::OnnxGraph g;
  g.nodes.push_back(node("Conv", conv_bias ? std::vector<std::string>{"X0", "W", "CB"} : std::vector<std::string>{"X0", "W"},
                         {"X"}));
  ox::OnnxNode bn = node("BatchNormalization", {"X", "s", "b", "m", "v"}, {"Y"});
  // With epsilon 0 and variance 1 the factor is 2 / sqrt(1 + 0) = 2, so the expected weights are
  // exact.
  bn.attributes.push_back({"epsilon", 0.0f});
  g.nodes.push_back(bn);
  // The cases that must not fuse replace initializers by position: 0 is W, 1 is s, 4 is v. Keep
  // this order.
  g.initializers = {floats("W", {2, 1, 1, 1}, {1, 1}), floats("s", {2}, {2, 2}), floats("b", {2}, {1, 1}),
                    floats("m", {2}, {0, 0}), floats("v", {2}, {1, 1})};
  if (conv_bias) g.initializers.push_back(floats("CB", {2}, {3, 3}));
  g.outputs.push_back({"Y", ox::OnnxDataType::Float, {}});
  return g;
}

// The pointer goes into g.initializers and holds until that vector changes. It is null when no
// name matches, and the tests dereference it without checking.
const ox::OnnxTensor* find(const ox::OnnxGraph& g, const std::string& name) {
  for (const auto& t : g.initializers)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

TEST(OnnxOptimize, FusionMergesTheScaleIntoTheConv) {
  ox::OnnxGraph g = conv_bn(false);
  ox::executor::fuse_conv_batchnorm(g);
  ASSERT_EQ(g.nodes.size(), 1u);
  // The Conv had no bias, so one is added, named after its old output X. Its value is the offset b
  // less the scaled mean: 1 - 0 * 2 = 1.
  EXPECT_EQ(g.nodes[0].inputs, (std::vector<std::string>{"X0", "W", "X_fused_bias"}));
  EXPECT_EQ(g.nodes[0].outputs, (std::vector<std::string>{"Y"}));
  EXPECT_EQ(find(g, "W")->to_f32_vec(), (std::vector<float>{2, 2}));
  EXPECT_EQ(find(g, "X_fused_bias")->to_f32_vec(), (std::vector<float>{1, 1}));

  ox::OnnxGraph d = conv_bn(true);
  d.nodes[1].attributes.clear();
  ox::executor::fuse_conv_batchnorm(d);
  // The results are compared exactly, so the order of float operations matters: reciprocal root
  // first, then the scale. An algebraically equal form could differ in the last bit.
  const float f = (1.0f / std::sqrt(1.0f + 1e-5f)) * 2.0f;
  EXPECT_EQ(find(d, "W")->to_f32_vec(), (std::vector<float>{f, f}));
  EXPECT_EQ(find(d, "CB")->to_f32_vec(), (std::vector<float>{f * 3.0f + 1.0f, f * 3.0f + 1.0f}));
}

TEST(OnnxOptimize, FusionOnlyWhenSafe) {
  // Each change breaks one condition in a graph that would otherwise fuse. With X read by another
  // node, for instance, renaming the Conv's output to Y would leave that reader without input;
  // with W shared, scaling W would alter the other node's result.
  const struct {
    const char* what;
    void (*change)(ox::OnnxGraph&);
  } cases[] = {
      {"X read twice", [](ox::OnnxGraph& g) { g.nodes.push_back(node("Add", {"X", "X0"}, {"Z"})); }},
      {"X a declared output", [](ox::OnnxGraph& g) { g.outputs.push_back({"X", ox::OnnxDataType::Float, {}}); }},
      {"mean not a constant", [](ox::OnnxGraph& g) { g.nodes[1].inputs[3] = "produced"; }},
      {"W shared", [](ox::OnnxGraph& g) { g.nodes.push_back(node("Add", {"W", "W"}, {"Z"})); }},
      {"W a declared output", [](ox::OnnxGraph& g) { g.outputs.push_back({"W", ox::OnnxDataType::Float, {}}); }},
      {"channels differ", [](ox::OnnxGraph& g) { g.initializers[1] = floats("s", {3}, {2, 2, 2}); }},
      {"short var", [](ox::OnnxGraph& g) { g.initializers[4] = floats("v", {1}, {1}); }},
      {"no BN output", [](ox::OnnxGraph& g) { g.nodes[1].outputs.clear(); }},
      {"bias produced by a node", [](ox::OnnxGraph& g) { g.nodes[0].inputs.push_back("made"); }},
      {"W too short", [](ox::OnnxGraph& g) { g.initializers[0] = floats("W", {2, 1, 1, 1}, {1}); }},
      {"four inputs", [](ox::OnnxGraph& g) { g.nodes[1].inputs.pop_back(); }},
  };
  for (const auto& c : cases) {
    ox::OnnxGraph g = conv_bn(false);
    c.change(g);
    const std::size_t nodes = g.nodes.size();
    ox::executor::fuse_conv_batchnorm(g);
    EXPECT_EQ(g.nodes.size(), nodes) << c.what;
    // Fusion would have doubled the weights, so a first weight still equal to 1 shows that the
    // refusal came before W was touched. An empty float_data gives 0 and fails too.
    EXPECT_EQ(find(g, "W")->float_data.size() >= 1 ? find(g, "W")->float_data[0] : 0.0f, 1.0f) << c.what;
  }
}

namespace {

// n constant Adds listed consumers first: each needs the one after it in the list.
ox::OnnxGraph reversed_chain(std::size_t n) {
  ox::OnnxGraph g;
  g.initializers.push_back(floats("c0", {1}, {1.0f}));
  // For n = 2 this lists c1 + c0 -> c2, then c0 + c0 -> c1. The comparison comes before the
  // decrement, so i runs from n - 1 to 0 without wrapping in the body.
  for (std::size_t i = n; i-- > 0;)
    g.nodes.push_back(node("Add", {"c" + std::to_string(i), "c0"}, {"c" + std::to_string(i + 1)}));
  g.outputs.push_back({"c" + std::to_string(n), ox::OnnxDataType::Float, {}});
  return g;
}

}  // namespace

TEST(OnnxOptimize, FoldingFollowsDependenciesInOnePass) {
  // Listed consumers first, the chain folds completely only in dependency order;
  // one pass examines each node once where a pass per node would examine n^2/2.
  for (std::size_t n : {1u, 2u, 5000u}) {
    ox::OnnxGraph g = reversed_chain(n);
    const ox::executor::FoldCounts counts = ox::executor::fold_constants(g);
    EXPECT_EQ(counts.examined, n);
    EXPECT_EQ(counts.folded, n);
    EXPECT_TRUE(g.nodes.empty());
    // Each link adds c0 = 1, so the last value is n + 1, 5001 for the longest chain, which a float
    // holds exactly.
    EXPECT_EQ(find(g, "c" + std::to_string(n))->to_f32_vec(), (std::vector<float>{static_cast<float>(n + 1)}));
  }
}

TEST(OnnxOptimize, FoldingLeavesWhatCannotRun) {
  ox::OnnxGraph g;
  // Broadcasting row against col gives 8193 * 8193 = 67,125,249 elements, about 268 MB as floats.
  // Lengths 2 and 3 of a and b do not broadcast.
  g.initializers = {floats("a", {2}, {1, 2}), floats("b", {3}, {1, 2, 3}), floats("row", {8193}, std::vector<float>(8193)),
                    floats("col", {8193, 1}, std::vector<float>(8193))};
  g.nodes = {node("Add", {"a", "b"}, {"bad"}), node("Identity", {"a"}, {"id"}), node("Add", {}, {"none"}),
             // A result of 8193^2 elements from 64 kB of constants is left to the run.
             node("Add", {"row", "col"}, {"square"}), node("Add", {"a", "a"}, {"twice"})};
  ox::executor::fold_constants(g);
  ASSERT_EQ(g.nodes.size(), 4u);
  EXPECT_EQ(g.nodes[0].outputs[0], "bad");
  EXPECT_EQ(g.nodes[1].op_type, "Identity");
  EXPECT_EQ(g.nodes[3].outputs[0], "square");
  EXPECT_EQ(find(g, "twice")->to_f32_vec(), (std::vector<float>{2, 4}));
}

TEST(OnnxParser, GraphNestingIsBounded) {
  // graph { node { attribute { type 5, g { ... } } } } nested `levels` times.
  auto nested = [](std::size_t levels) {
    Buf graph;  // the innermost graph is empty
    // Writes one length-delimited field: key, length as a varint, payload. One key byte is enough
    // for field numbers up to 15, but the lengths pass 127 as the nesting grows.
    auto wrap = [](std::uint8_t key, const Buf& inner) {
      Buf out = {key};
      std::size_t len = inner.size();
      while (len >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(len | 0x80));
        len >>= 7;
      }
      out.push_back(static_cast<std::uint8_t>(len));
      out.insert(out.end(), inner.begin(), inner.end());
      return out;
    };
    // The innermost graph counts as a level, so the loop wraps levels - 1 times.
    for (std::size_t i = 1; i < levels; ++i) {
      Buf attr = {0xA0, 0x01, 0x05};  // field 20 = 5 (GRAPH)
      Buf g = wrap(0x32, graph);      // field 6
      attr.insert(attr.end(), g.begin(), g.end());
      graph = wrap(0x0A, wrap(0x2A, attr));  // graph.node(1) { attribute(5) }
    }
    return wrap(0x3A, graph);  // model.graph(7)
  };
  EXPECT_NO_THROW(ox::parser::load_onnx(nested(64)));
  EXPECT_EQ(error_of([&] { ox::parser::load_onnx(nested(65)); }), "graph nesting exceeds 64 levels");
}

TEST(OnnxParser, ValueInfoDimensions) {
  // ValueInfo { name "x", type { tensor { elem_type 7, shape { dim { dim_param "N" }, dim { dim_value 3 } } } } }
  const Buf dims = {0x0A, 0x03, 0x12, 0x01, 'N', 0x0A, 0x02, 0x08, 0x03};
  // Built from the inside out, because a length must be known before its content is written. One
  // byte per length is enough below 128 bytes; the finished message has 20.
  Buf shape = {0x12, static_cast<std::uint8_t>(dims.size())};
  shape.insert(shape.end(), dims.begin(), dims.end());
  Buf tensor = {0x08, 0x07};
  tensor.insert(tensor.end(), shape.begin(), shape.end());
  Buf type = {0x0A, static_cast<std::uint8_t>(tensor.size())};
  type.insert(type.end(), tensor.begin(), tensor.end());
  Buf info = {0x0A, 0x01, 'x', 0x12, static_cast<std::uint8_t>(type.size())};
  info.insert(info.end(), type.begin(), type.end());
  const ox::OnnxValueInfo v = ox::parser::parse_value_info(proto::parse_fields(info));
  EXPECT_EQ(v.name, "x");
  EXPECT_EQ(v.elem_type, ox::OnnxDataType::Int64);
  // The symbolic dimension "N" is stored as 0, not left out, so positions are kept.
  EXPECT_EQ(v.dims, (std::vector<std::int64_t>{0, 3}));
}
