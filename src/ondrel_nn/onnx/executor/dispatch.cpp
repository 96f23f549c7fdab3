#include <string>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/elementwise.hpp"
#include "ondrel_nn/onnx/executor/env.hpp"

namespace ondrel_nn::onnx::executor {

template <class T>
const Tensor<T>& get_input(const OnnxNode& node, const Env<T>& env, std::size_t k) {
  if (k >= node.inputs.size()) throw NnError::onnx(node.op_type + ": missing input at index " + std::to_string(k));
  const Tensor<T>* t = env.find(node.inputs[k]);
  if (!t) throw NnError::onnx(node.op_type + ": input tensor '" + node.inputs[k] + "' not found");
  return *t;
}

template <class T>
void set_output(const OnnxNode& node, Env<T>& env, std::size_t k, Tensor<T> t) {
  if (k >= node.outputs.size()) throw NnError::onnx(node.op_type + ": missing output at index " + std::to_string(k));
  env.store(node.outputs[k], std::move(t));
}

template <class T>
void dispatch(const OnnxNode& node, Env<T>& env) {
  const std::string& op = node.op_type;
  if (op == "Add") return exec_arith(Arith::Add, node, env);
  if (op == "Sub") return exec_arith(Arith::Sub, node, env);
  if (op == "Mul") return exec_arith(Arith::Mul, node, env);
  if (op == "Div") return exec_arith(Arith::Div, node, env);
  if (op == "Where") return exec_where(node, env);
  throw NnError::onnx("unsupported ONNX operator: " + op);
}

template const Tensor<double>& get_input<double>(const OnnxNode&, const Env<double>&, std::size_t);
template const Tensor<float>& get_input<float>(const OnnxNode&, const Env<float>&, std::size_t);
template void set_output<double>(const OnnxNode&, Env<double>&, std::size_t, Tensor<double>);
template void set_output<float>(const OnnxNode&, Env<float>&, std::size_t, Tensor<float>);
template void dispatch<double>(const OnnxNode&, Env<double>&);
template void dispatch<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
