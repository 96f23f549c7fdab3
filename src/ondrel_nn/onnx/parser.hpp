#pragma once
// The ONNX schema over the wire decoder: the bytes of a model file become an
// OnnxModel. Fields the system does not use are ignored, missing ones take
// their defaults; the first malformed message ends the whole load.
#include <cstddef>

#include "ondrel_nn/onnx/ir.hpp"
#include "ondrel_nn/onnx/proto.hpp"

namespace ondrel_nn::onnx::parser {

// Graphs inside graph attributes are read only this deep; a deeper one is refused
// rather than recursed into.
inline constexpr std::size_t kMaxGraphNesting = 64;

OnnxModel load_onnx(proto::Bytes bytes);

// `depth` counts the graph itself: 1 for the model's graph.
OnnxGraph parse_graph(const proto::Fields& fields, std::size_t depth = 1);
OnnxTensor parse_tensor(const proto::Fields& fields);
OnnxValueInfo parse_value_info(const proto::Fields& fields);

}  // namespace ondrel_nn::onnx::parser
