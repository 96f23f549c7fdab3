#pragma once
// The in-memory form of a loaded ONNX model: plain owned values mirroring the
// protobuf messages the reader understands. Copying a value copies everything
// it holds, nested graphs included.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondrel_nn::onnx::ir {

// The ONNX element type codes that are kept; every other code reads as Float.
enum class OnnxDataType : std::int32_t {
  Float = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Double = 11,
  Uint32 = 12,
  Uint64 = 13,
};

// The type for a code read from a file.
OnnxDataType data_type_from_code(std::uint32_t code) noexcept;

struct OnnxTensor {
  std::string name;
  std::vector<std::int64_t> dims;
  OnnxDataType data_type = OnnxDataType::Float;
  std::vector<float> float_data;
  std::vector<double> double_data;
  std::vector<std::int32_t> int32_data;
  std::vector<std::int64_t> int64_data;
  std::vector<std::uint8_t> raw_data;

  // The 64-bit patterns of `dims` as sizes (a negative size becomes huge).
  std::vector<std::size_t> dims_usize() const;
  // The values from the first storage that applies: float_data, raw_data
  // (every numeric type, little-endian), double_data, int64_data, int32_data.
  std::vector<float> to_f32_vec() const;
  // The same values widened to f64 (exactly), without an f32 list in between.
  std::vector<double> to_f64_vec() const;
};

struct OnnxValueInfo {
  std::string name;
  OnnxDataType elem_type = OnnxDataType::Float;
  std::vector<std::int64_t> dims;  // 0 for a symbolic or missing size
};

struct OnnxOpsetImport {
  std::string domain;
  std::int64_t version = 0;
};

struct OnnxGraph;

// A deep-copying owner of a graph, so that attributes can hold graphs that hold attributes.
class GraphBox {
 public:
  GraphBox();
  explicit GraphBox(OnnxGraph g);
  GraphBox(const GraphBox& other);
  GraphBox(GraphBox&&) noexcept = default;
  GraphBox& operator=(const GraphBox& other);
  GraphBox& operator=(GraphBox&&) noexcept = default;
  ~GraphBox();
  const OnnxGraph& get() const noexcept { return *g_; }
  OnnxGraph& get() noexcept { return *g_; }

 private:
  std::unique_ptr<OnnxGraph> g_;
};

// In the order of the ONNX attribute type codes 1 to 8.
using OnnxAttributeValue = std::variant<float, std::int64_t, std::string, OnnxTensor, GraphBox, std::vector<float>,
                                        std::vector<std::int64_t>, std::vector<std::string>>;

struct OnnxAttribute {
  std::string name;
  OnnxAttributeValue value{0.0f};
};

struct OnnxNode {
  std::string op_type;
  std::string name;
  std::vector<std::string> inputs;   // an empty name marks an omitted optional input
  std::vector<std::string> outputs;
  std::vector<OnnxAttribute> attributes;
  // Never read from a file: set when a session's graph rewriting merged into
  // this Conv or Gemm the Relu that was the only reader of its output.
  bool relu_after = false;

  // The first attribute of that name, whatever its kind; later ones are never read.
  const OnnxAttributeValue* get_attr(std::string_view name) const noexcept;
  std::int64_t get_int_attr(std::string_view name, std::int64_t fallback) const noexcept;
  float get_float_attr(std::string_view name, float fallback) const noexcept;
  std::vector<std::int64_t> get_ints_attr(std::string_view name) const;
};

struct OnnxGraph {
  std::string name;
  std::vector<OnnxNode> nodes;  // file order, not execution order
  std::vector<OnnxTensor> initializers;
  std::vector<OnnxValueInfo> inputs;
  std::vector<OnnxValueInfo> outputs;
};

struct OnnxModel {
  std::int64_t ir_version = 0;
  std::string producer_name;
  std::vector<OnnxOpsetImport> opset_imports;
  OnnxGraph graph;
};

}  // namespace ondrel_nn::onnx::ir

namespace ondrel_nn::onnx {
using ir::OnnxAttribute;
using ir::OnnxAttributeValue;
using ir::OnnxDataType;
using ir::OnnxGraph;
using ir::OnnxModel;
using ir::OnnxNode;
using ir::OnnxOpsetImport;
using ir::OnnxTensor;
using ir::OnnxValueInfo;
}  // namespace ondrel_nn::onnx
