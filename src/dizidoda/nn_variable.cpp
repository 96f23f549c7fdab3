// The Python class Variable and the function `tensor`, which makes one.
#include <string>
#include <utility>

#include "dizidoda/nn.hpp"
#include "dizidoda/tensor.hpp"
#include "voveve_zida/error/error.hpp"

namespace dizidoda::nn {

namespace {

using ondrel_nn::Variable;

constexpr const char* kDataSignature = "(data, requires_grad=False)";

// A Tensor of any dtype is converted to f64; anything else is read as nested lists.
PyVariable make(PyObject* data, bool requires_grad) {
  voveve_zida::Tensor<double> value = [&] {
    if (auto* t = py::instance_of<tensor::PyTensor>(data)) return tensor::to_f64(py::Shared<tensor::PyTensor>(t)->data);
    return tensor::f64_from_nested(data);
  }();
  return PyVariable{Variable(std::move(value), requires_grad)};
}

py::Ref tensor_fn(PyObject* data, bool requires_grad) { return py::wrap(make(data, requires_grad)); }

py::Ref data(const PyVariable& v) { return tensor::wrap(v.var.data()); }

py::Ref grad(const PyVariable& v) {
  auto g = v.var.grad();
  return g ? tensor::wrap(std::move(*g)) : py::none();
}

std::vector<std::size_t> shape(const PyVariable& v) { return v.var.shape(); }
bool requires_grad(const PyVariable& v) { return v.var.requires_grad(); }
void backward(const PyVariable& v) { v.var.backward(); }
// The node's own access flag guards the change; the Python object is only read.
void zero_grad(const PyVariable& v) { v.var.zero_grad(); }
py::Ref detach(const PyVariable& v) { return wrap(Variable(v.var.data(), false)); }

std::string repr(const PyVariable& v) {
  return "Variable(shape=" + voveve_zida::error::list_form(v.var.shape()) +
         ", requires_grad=" + (v.var.requires_grad() ? "true" : "false") + ")";
}

}  // namespace

void add_tensor_function(py::Module& m) {
  m.add_function<&tensor_fn>("tensor", kDataSignature, "Create a Variable from data.");
}

}  // namespace dizidoda::nn

namespace dnn = dizidoda::nn;

template <>
void dizidoda::py::define_class<dnn::PyVariable>(ClassBuilder<dnn::PyVariable>& c) {
  c.name("Variable");
  // Nodes are shared by plain reference counts: one thread only.
  c.thread_bound("dizidoda::nn::PyVariable");
  c.doc(dnn::kDataSignature, "Autograd-enabled tensor variable for neural network computation.");
  c.constructor<&dnn::make>();
  c.method<&dnn::data>("data", "Underlying tensor data.");
  c.method<&dnn::grad>("grad", "Gradient tensor (None if not computed yet).");
  c.method<&dnn::shape>("shape", "Shape of the variable.");
  c.method<&dnn::requires_grad>("requires_grad", "Whether this variable tracks gradients.");
  c.method<&dnn::backward>("backward", "Run backward pass (reverse-mode autodiff).");
  c.method<&dnn::zero_grad>("zero_grad", "Reset gradient to zero.");
  c.method<&dnn::detach>("detach", "Detach from computation graph.");
  c.repr<&dnn::repr>();
}
