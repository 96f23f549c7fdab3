#pragma once
// A model prepared once for inference (graph optimised, initializers turned
// into f64 tensors, nodes ordered) and run any number of times on named inputs.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ondrel_nn/onnx/executor/env.hpp"
#include "ondrel_nn/onnx/ir.hpp"

namespace ondrel_nn::onnx::executor {

// Node indices in an order where every node follows the producers of its
// inputs: ready nodes are taken last in, first out, starting from the ready
// ones in ascending order. "graph contains a cycle; cannot topologically sort".
std::vector<std::size_t> topo_sort(const OnnxGraph& graph);

struct NamedInput {
  std::string_view name;
  const Tensor<double>& tensor;  // borrowed for the run
};

class OnnxInferenceSession {
 public:
  static OnnxInferenceSession from_model(OnnxModel model);

  // One tensor per declared output, in declared order. Never changes the session.
  std::vector<Tensor<double>> run(const std::vector<NamedInput>& inputs) const;

  const OnnxGraph& graph() const noexcept { return graph_; }
  const std::vector<std::size_t>& node_order() const noexcept { return node_order_; }
  const std::unordered_map<std::string, Tensor<double>, NameHash, std::equal_to<>>& initializers() const noexcept {
    return initializers_;
  }

 private:
  OnnxGraph graph_;
  std::vector<std::size_t> node_order_;
  std::unordered_map<std::string, Tensor<double>, NameHash, std::equal_to<>> initializers_;
};

}  // namespace ondrel_nn::onnx::executor
