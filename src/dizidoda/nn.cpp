// The `nn` submodule: its registration, error mapping and the conversions that
// every class and function of the submodule shares.
#include "dizidoda/nn.hpp"

#include <utility>

namespace dizidoda::nn {

namespace functional {
void add_functions(py::Module& m);
void add_losses(py::Module& m);
}  // namespace functional
void add_tensor_function(py::Module& m);
void add_onnx(py::Module& m);
namespace layers {
void add_linear(py::Module& m);
void add_conv1d(py::Module& m);
void add_conv2d(py::Module& m);
void add_embedding(py::Module& m);
void add_conv3d(py::Module& m);
void add_layernorm(py::Module& m);
void add_lstm(py::Module& m);
void add_gru(py::Module& m);
void add_simple_rnn(py::Module& m);
void add_batchnorm1d(py::Module& m);
void add_multi_head_attention(py::Module& m);
void add_transformers(py::Module& m);
void add_batchnorm2d(py::Module& m);
void add_dropout(py::Module& m);
void add_pools(py::Module& m);
void add_stateless(py::Module& m);
void add_sequential(py::Module& m);
void add_positional(py::Module& m);
void add_graph(py::Module& m);
}  // namespace layers
namespace train {
void add_training(py::Module& m);
void add_safetensors(py::Module& m);
}  // namespace train

void consumed_err() { py::runtime_error("layer consumed by Sequential"); }

py::Ref wrap(ondrel_nn::Variable v) { return py::wrap(PyVariable{std::move(v)}); }

std::vector<ondrel_nn::Variable> extract_vars(PyObject* list) {
  std::vector<ondrel_nn::Variable> out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is re-read each step: nothing here runs Python code, but the list is the caller's.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto* inst = py::instance_of<PyVariable>(PyList_GET_ITEM(list, i));
    if (!inst) py::type_error("expected list of Variable");
    py::Shared<PyVariable> v(inst);
    out.push_back(v->var);
  }
  return out;
}

// Classes and functions in their fixed order; later areas of the submodule add theirs in place.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("nn");
  m.add_class<PyVariable>();
  add_tensor_function(m);
  layers::add_linear(m);
  layers::add_conv1d(m);
  layers::add_conv2d(m);
  layers::add_batchnorm1d(m);
  layers::add_batchnorm2d(m);
  layers::add_dropout(m);
  layers::add_embedding(m);
  layers::add_layernorm(m);
  layers::add_lstm(m);
  layers::add_gru(m);
  layers::add_multi_head_attention(m);
  layers::add_conv3d(m);
  layers::add_simple_rnn(m);
  layers::add_transformers(m);
  layers::add_positional(m);
  layers::add_pools(m);
  layers::add_stateless(m);
  layers::add_sequential(m);
  functional::add_functions(m);
  functional::add_losses(m);
  train::add_training(m);
  add_onnx(m);
  train::add_safetensors(m);
  layers::add_graph(m);
  parent.attach(std::move(m));
}

}  // namespace dizidoda::nn
