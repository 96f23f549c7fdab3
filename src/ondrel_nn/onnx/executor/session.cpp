#include "ondrel_nn/onnx/executor/session.hpp"

#include <string>
#include <unordered_set>

#include "base/cancel.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "ondrel_nn/onnx/executor/optimize.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t saturated_product(const std::vector<std::size_t>& dims) {
  std::size_t p = 1;
  for (std::size_t d : dims)
    if (__builtin_mul_overflow(p, d, &p)) return static_cast<std::size_t>(-1);
  return p;
}

// A Gemm that reads a constant B transposed (transB) would transpose it on
// every run: it reads a transposed copy made here instead, under a name no
// other value has, with transB cleared; the product is the same. A B that a
// caller may feed (a declared input) stays as it is.
void pretranspose_gemm_weights(OnnxGraph& graph,
                               std::unordered_map<std::string, Tensor<double>, NameHash, std::equal_to<>>& inits) {
  std::unordered_set<std::string> names, fed;
  for (const OnnxValueInfo& v : graph.inputs) fed.insert(v.name);
  names = fed;
  for (const OnnxValueInfo& v : graph.outputs) names.insert(v.name);
  for (const auto& [name, t] : inits) names.insert(name);
  for (const OnnxNode& n : graph.nodes) {
    for (const std::string& in : n.inputs) names.insert(in);
    for (const std::string& out : n.outputs) names.insert(out);
  }
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> readers;
  for (const OnnxNode& n : graph.nodes)
    for (const std::string& in : n.inputs) ++readers[in];
  for (const OnnxValueInfo& v : graph.outputs) ++readers[v.name];  // an output keeps its value
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> copy_of;
  for (OnnxNode& n : graph.nodes) {
    if (n.op_type != "Gemm" || n.inputs.size() < 2 || n.get_int_attr("transB", 0) == 0) continue;
    const std::string b = n.inputs[1];
    auto it = inits.find(b);
    if (it == inits.end() || fed.count(b) || it->second.ndim() != 2) continue;
    auto known = copy_of.find(b);
    if (known == copy_of.end()) {
      std::string name = b + "^T";
      while (names.count(name)) name += '\'';
      Tensor<double> t = it->second.transpose();
      names.insert(name);
      known = copy_of.emplace(b, name).first;
      inits.insert_or_assign(std::move(name), std::move(t));
    }
    n.inputs[1] = known->second;
    for (OnnxAttribute& a : n.attributes)
      if (a.name == "transB") {
        a.value = std::int64_t{0};
        break;  // only the first of a name is read
      }
    if (--readers[b] == 0) inits.erase(b);
  }
}

}  // namespace

std::vector<std::size_t> topo_sort(const OnnxGraph& graph) {
  const std::size_t n = graph.nodes.size();
  std::unordered_map<std::string_view, std::size_t> producer;
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string& out : graph.nodes[i].outputs) producer.insert_or_assign(out, i);
  std::vector<std::size_t> in_degree(n, 0);
  std::vector<std::vector<std::size_t>> dependents(n);
  // counted_by[j] == i once producer j has been counted for node i.
  std::vector<std::size_t> counted_by(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& in : graph.nodes[i].inputs) {
      if (in.empty()) continue;
      auto it = producer.find(in);
      if (it == producer.end()) continue;
      const std::size_t j = it->second;
      if (j == i || counted_by[j] == i) continue;
      counted_by[j] = i;
      ++in_degree[i];
      dependents[j].push_back(i);
    }
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (in_degree[i] == 0) ready.push_back(i);
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = ready.back();
    ready.pop_back();
    order.push_back(i);
    for (std::size_t d : dependents[i])
      if (--in_degree[d] == 0) ready.push_back(d);
  }
  if (order.size() < n) throw NnError::onnx("graph contains a cycle; cannot topologically sort");
  return order;
}

OnnxInferenceSession OnnxInferenceSession::from_model(OnnxModel model) {
  OnnxInferenceSession s;
  s.graph_ = std::move(model.graph);
  optimize_graph(s.graph_);
  for (const OnnxTensor& t : s.graph_.initializers) {
    std::vector<double> values = t.to_f64_vec();
    std::vector<std::size_t> shape = t.dims_usize();
    // Saturated, so a product that wraps can never match a short value list.
    const std::size_t product = saturated_product(shape);
    if (values.size() != product)
      throw NnError::onnx("initializer '" + t.name + "': data length " + std::to_string(values.size()) +
                          " != shape product " + std::to_string(product));
    try {
      s.initializers_.insert_or_assign(t.name, Tensor<double>::from_vec(std::move(values), std::move(shape)));
    } catch (const voveve_zida::error::CoreError& e) {
      throw NnError::onnx("initializer '" + t.name + "': " + e.what());
    }
  }
  pretranspose_gemm_weights(s.graph_, s.initializers_);
  s.node_order_ = topo_sort(s.graph_);
  return s;
}

std::vector<Tensor<double>> OnnxInferenceSession::run(const std::vector<NamedInput>& inputs) const {
  buffer::keep_freed_memory();
  Env<double> env;
  for (const auto& [name, tensor] : initializers_) env.borrow(name, tensor);
  for (const NamedInput& in : inputs) env.borrow(std::string(in.name), in.tensor);
  for (std::size_t i : node_order_) {
    base::check_cancel();
    dispatch(graph_.nodes[i], env);
  }
  const auto& outs = graph_.outputs;
  // A name declared once is moved out of the environment; a repeated one is copied until its last use.
  std::unordered_map<std::string_view, std::size_t> remaining;
  for (const OnnxValueInfo& o : outs) ++remaining[o.name];
  for (const OnnxValueInfo& o : outs)
    if (!env.find(o.name)) throw NnError::onnx("output tensor '" + o.name + "' not found in execution environment");
  std::vector<Tensor<double>> result;
  result.reserve(outs.size());
  for (const OnnxValueInfo& o : outs) {
    if (--remaining[o.name] == 0) result.push_back(env.take(o.name));
    else result.push_back(*env.find(o.name));
  }
  return result;
}

}  // namespace ondrel_nn::onnx::executor
