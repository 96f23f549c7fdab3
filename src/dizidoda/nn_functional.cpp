// Module functions of `nn` that apply the library's activations and losses to
// Python Variables, and the causal-mask maker.
#include <cstdint>

#include "dizidoda/nn.hpp"
#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/layer/positional.hpp"
#include "ondrel_nn/loss.hpp"

namespace dizidoda::nn::functional {

namespace {

namespace f = ondrel_nn::functional;
namespace l = ondrel_nn::loss;

using ondrel_nn::Variable;

// Op is a template argument and not a parameter, so each library function gets its own
// instantiation with the plain signature (const PyVariable&), whose address add_function can take
// at compile time. Op must match the pointer type exactly; a library function with an extra
// argument needs a wrapper of its own.
template <Variable (*Op)(const Variable&)>
py::Ref unary(const PyVariable& x) {
  // Op returns a Variable by value, and wrap moves it into a new Python object, so the argument's
  // own handle stays as it was.
  return wrap(Op(x.var));
}

// The two-operand form of unary. Argument order is kept, so the first Python argument reaches Op
// as its first operand, be it predictions or logits.
template <Variable (*Op)(const Variable&, const Variable&)>
py::Ref binary(const PyVariable& a, const PyVariable& b) {
  return wrap(Op(a.var, b.var));
}

// Written out because the extra double does not fit binary's Op type. There is no C++ default for
// delta: the 1.0 is stated in the signature text at the registration.
py::Ref huber_loss(const PyVariable& pred, const PyVariable& target, double delta) {
  return wrap(l::huber_loss(pred.var, target.var, delta));
}

// gamma comes before alpha here, in the library call and in the signature text. Both are doubles,
// so swapping them in one place would still compile.
py::Ref focal_loss(const PyVariable& logits, const PyVariable& targets, double gamma, double alpha) {
  return wrap(l::focal_loss(logits.var, targets.var, gamma, alpha));
}

// Takes a length instead of a Variable, yet returns one like the other functions. By the rule in
// its docstring, seq_len 3 gives the rows 1 0 0, 1 1 0 and 1 1 1.
py::Ref causal_mask(std::uint64_t seq_len) { return wrap(ondrel_nn::layer::positional::causal_mask(seq_len)); }

}  // namespace

void add_functions(py::Module& m) {
  m.add_function<&unary<f::relu>>("relu", "(x)", "Apply the ReLU activation function element-wise: max(0, x).");
  m.add_function<&unary<f::sigmoid>>("sigmoid", "(x)",
                                     "Apply the sigmoid activation function element-wise: 1 / (1 + exp(-x)).");
  // The Python name differs from the library's here: tanh_fn is published as tanh_act, and below
  // causal_mask as py_causal_mask. Python callers depend on the string, not on the C++ name.
  m.add_function<&unary<f::tanh_fn>>("tanh_act", "(x)", "Apply the tanh activation function element-wise.");
  m.add_function<&unary<f::softmax>>("softmax", "(x)",
                                     "Apply the softmax function, normalizing the input into a probability distribution.");
  m.add_function<&unary<f::log_softmax>>("log_softmax", "(x)", "Apply log-softmax: log(softmax(x)), numerically stable.");
  m.add_function<&causal_mask>("py_causal_mask", "(seq_len)",
                               "Generate a causal (lower-triangular) attention mask.\n\n"
                               "Returns a Tensor of shape [seq_len, seq_len] where position (i, j) is 1.0\n"
                               "if j <= i (allowed) and 0.0 otherwise (masked).");
}

void add_losses(py::Module& m) {
  // These three losses share binary, since they need two Variables and no number; only the names
  // in the signature text tell pred from logits.
  m.add_function<&binary<l::mse_loss>>("mse_loss", "(pred, target)",
                                       "Compute mean squared error loss between predictions and targets.");
  m.add_function<&binary<l::cross_entropy_loss>>("cross_entropy_loss", "(logits, targets)",
                                                 "Compute cross-entropy loss from logits and target labels.");
  m.add_function<&binary<l::bce_loss>>("bce_loss", "(pred, target)",
                                       "Compute binary cross-entropy loss between predictions and binary targets.");
  // The signature names must stand in the order of the C++ parameters, with the default on the
  // trailing one.
  m.add_function<&huber_loss>("huber_loss", "(pred, target, delta=1.0)",
                              "Compute Huber loss (smooth L1), transitioning from quadratic to linear at delta.\n\n"
                              "Parameters: pred \u2014 predictions, target \u2014 targets, delta \u2014 threshold "
                              "(default 1.0).");
  m.add_function<&focal_loss>("focal_loss", "(logits, targets, gamma=2.0, alpha=0.25)",
                              "Compute focal loss for class-imbalanced classification.\n\n"
                              "Parameters: logits, targets, gamma \u2014 focusing parameter (default 2.0), "
                              "alpha \u2014 balancing factor (default 0.25).");
}

}  // namespace dizidoda::nn::functional
