/*
 * Routes a graph node to the function that executes its operator, and implements the helpers an
 * operator uses around its work: reading an input by position, sizing a result before allocating
 * it, and storing the result under its output name. Tensors pass from node to node through the
 * environment, keyed by name, so a node can run once its inputs have been borrowed or stored
 * there.
 */
#include <string>

#include "base/memory.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/elementwise.hpp"
#include "ondrel_nn/onnx/executor/env.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "ondrel_nn/onnx/executor/shape_ops.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::onnx::executor {

template <class T>
const Tensor<T>& get_input(const OnnxNode& node, const Env<T>& env, std::size_t k) {
  if (k >= node.inputs.size()) throw NnError::onnx(node.op_type + ": missing input at index " + std::to_string(k));
  // The result refers to the environment's own entry, not to a copy. It stays usable until that
  // name is stored again or taken.
  const Tensor<T>* t = env.find(node.inputs[k]);
  if (!t) throw NnError::onnx(node.op_type + ": input tensor '" + node.inputs[k] + "' not found");
  return *t;
}

template <class T>
void set_output(const OnnxNode& node, Env<T>& env, std::size_t k, Tensor<T> t) {
  if (k >= node.outputs.size()) throw NnError::onnx(node.op_type + ": missing output at index " + std::to_string(k));
  // Storing under a name already in use replaces the entry and frees a tensor it owned. Operators
  // therefore store last, when they no longer read references obtained from get_input.
  env.store(node.outputs[k], std::move(t));
}

// More bytes than a 48-bit address space holds: no allocation of this size can
// succeed, so the result is refused before one is tried.
constexpr std::size_t kMaxResultBytes = std::size_t{1} << 48;

template <class T>
std::size_t checked_total(const OnnxNode& node, const Env<T>& env, const std::vector<std::size_t>& shape) {
  // An empty shape keeps this 1, the element count of a scalar.
  std::size_t total = 1;
  bool overflow = false;
  // The flag stops further multiplication once a product has wrapped. A zero dimension thus counts
  // only if it comes before the overflow: {0, 2^40, 2^40} gives 0, while {2^40, 2^40, 0} is
  // refused.
  for (std::size_t d : shape) overflow = overflow || __builtin_mul_overflow(total, d, &total);
  // The byte limit is divided instead of multiplying the total, which could itself overflow. For
  // double the bound is 2^48 / 8 = 2^45 elements, for float 2^46.
  if (overflow || total > env.max_elements || total > kMaxResultBytes / sizeof(T))
    throw NnError::onnx(node.op_type + ": result of shape " + voveve_zida::error::list_form(shape) + " is too large");
  // Every node's result is sized here: one that fits the format but not the
  // memory at hand is refused before it is allocated.
  if (base::bytes_for(total, sizeof(T)) > base::kAlwaysServed)
    base::require_memory(base::bytes_for(total, sizeof(T)),
                         node.op_type + ": a result of shape " + voveve_zida::error::list_form(shape));
  return total;
}

template <class T>
void dispatch(const OnnxNode& node, Env<T>& env) {
  // Names are compared exactly, including case. An unknown one falls through to the throw with the
  // environment untouched.
  const std::string& op = node.op_type;
  if (op == "Add") return exec_arith(Arith::Add, node, env);
  if (op == "Sub") return exec_arith(Arith::Sub, node, env);
  if (op == "Mul") return exec_arith(Arith::Mul, node, env);
  if (op == "Div") return exec_arith(Arith::Div, node, env);
  if (op == "Where") return exec_where(node, env);
  if (op == "Relu") return exec_unary(Unary::Relu, node, env);
  if (op == "Tanh") return exec_unary(Unary::Tanh, node, env);
  if (op == "Sigmoid") return exec_unary(Unary::Sigmoid, node, env);
  if (op == "Clip") return exec_clip(node, env);
  if (op == "Cast") return exec_cast(node, env);
  if (op == "Gemm") return exec_gemm(node, env);
  if (op == "MatMul") return exec_matmul(node, env);
  if (op == "Conv") return exec_conv(node, env);
  if (op == "BatchNormalization") return exec_batchnorm(node, env);
  if (op == "Softmax") return exec_softmax(node, env);
  if (op == "MaxPool") return exec_pool(Pool::Max, node, env);
  if (op == "AveragePool") return exec_pool(Pool::Average, node, env);
  if (op == "Reshape") return exec_reshape(node, env);
  if (op == "Flatten") return exec_flatten(node, env);
  if (op == "Squeeze") return exec_squeeze(node, env);
  if (op == "Unsqueeze") return exec_unsqueeze(node, env);
  if (op == "Transpose") return exec_transpose(node, env);
  if (op == "Dropout") return exec_dropout(node, env);
  if (op == "Concat") return exec_concat(node, env);
  if (op == "Gather") return exec_gather(node, env);
  if (op == "Split") return exec_split(node, env);
  if (op == "Resize") return exec_resize(node, env);
  if (op == "ReduceSum") return exec_reduce(Reduce::Sum, node, env);
  if (op == "ReduceMean") return exec_reduce(Reduce::Mean, node, env);
  throw NnError::onnx("unsupported ONNX operator: " + op);
}

// The template bodies are visible only in this source file, so callers elsewhere link against
// these instantiations. Another element type would need its own lines here.
template const Tensor<double>& get_input<double>(const OnnxNode&, const Env<double>&, std::size_t);
template const Tensor<float>& get_input<float>(const OnnxNode&, const Env<float>&, std::size_t);
template void set_output<double>(const OnnxNode&, Env<double>&, std::size_t, Tensor<double>);
template void set_output<float>(const OnnxNode&, Env<float>&, std::size_t, Tensor<float>);
template std::size_t checked_total<double>(const OnnxNode&, const Env<double>&, const std::vector<std::size_t>&);
template std::size_t checked_total<float>(const OnnxNode&, const Env<float>&, const std::vector<std::size_t>&);
template void dispatch<double>(const OnnxNode&, Env<double>&);
template void dispatch<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
