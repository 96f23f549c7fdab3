#pragma once
// The layer-class pattern that every layer class of `nn` follows. A binding
// type holds its library layer in a member `layer`: a std::optional<L> slot
// for the classes that Sequential can consume, or an L owned for good by the
// pooling, activation and graph classes. The layer L provides
//   Variable forward(const Variable&) const      (throws NnError)
//   std::vector<Variable> parameters() const     (its own nodes)
//   void train(); void eval();
// A class is defined by define<Make>(c, name, signature, doc, family), one row
// of the table in nn_layers.cpp.
#include <optional>
#include <type_traits>
#include <vector>

#include "dizidoda/nn.hpp"

namespace dizidoda::nn::layer_class {

// Which family's docstrings a class takes. Activation classes hold nothing and
// are not bound to a thread; the others are, under their C++ type's name.
enum class Docs { Layer, Pooling, Activation };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The held layer, or null once a Sequential has taken it.
template <class P>
auto* layer_of(P& self) {
  if constexpr (IsOptional<std::remove_cvref_t<decltype(self.layer)>>::value) {
    return self.layer ? &*self.layer : nullptr;
  } else {
    return &self.layer;
  }
}

template <class P>
py::Ref forward(const P& self, const PyVariable& x) {
  const auto* layer = layer_of(self);
  if (!layer) consumed_err();
  return wrap(layer->forward(x.var));
}

// An emptied slot has no parameters (and no error).
template <class P>
py::Ref parameters(const P& self) {
  const auto* layer = layer_of(self);
  std::vector<ondrel_nn::Variable> params;
  if (layer) params = layer->parameters();
  return py::list_of(params.size(), [&](std::size_t i) { return wrap(params[i]); });
}

template <class P>
void train(P& self) {
  if (auto* layer = layer_of(self)) layer->train();
}
template <class P>
void eval(P& self) {
  if (auto* layer = layer_of(self)) layer->eval();
}
// Pooling and activation layers have no mode: a shared borrow and nothing else.
template <class P>
void no_mode(const P&) {}

template <class P>
void add_layer_methods(py::ClassBuilder<P>& c, Docs docs) {
  switch (docs) {
    case Docs::Layer:
      c.template method<&forward<P>>("forward", "($self, x)",
                                     "Run a forward pass through this layer.\n\n"
                                     "Parameters: x \u2014 input Variable. Returns the output Variable.");
      c.template method<&parameters<P>>("parameters", "Return all trainable parameters of this layer.");
      c.template method<&train<P>>("train", "Set the layer to training mode.");
      c.template method<&eval<P>>("eval", "Set the layer to evaluation mode.");
      break;
    case Docs::Pooling:
      c.template method<&forward<P>>("forward", "($self, x)", "Run a forward pass through this layer.");
      c.template method<&parameters<P>>("parameters", "Return trainable parameters (empty for pooling).");
      c.template method<&no_mode<P>>("train", "Set the layer to training mode (no-op).");
      c.template method<&no_mode<P>>("eval", "Set the layer to evaluation mode (no-op).");
      break;
    case Docs::Activation:
      c.template method<&forward<P>>("forward", "($self, x)", "Apply the activation function to the input Variable.");
      c.template method<&parameters<P>>("parameters", "Return trainable parameters (empty for activation layers).");
      c.template method<&no_mode<P>>("train", "Set the layer to training mode (no-op for activations).");
      c.template method<&no_mode<P>>("eval", "Set the layer to evaluation mode (no-op for activations).");
      break;
  }
}

// Defines a layer class: its Python name, the constructor Make with its text
// signature, the class docstring and the family's four methods.
template <auto Make, class P>
void define(py::ClassBuilder<P>& c, const char* name, const char* signature, const char* doc, Docs family) {
  c.name(name);
  if (family != Docs::Activation) c.thread_bound();
  c.doc(signature, doc);
  c.template constructor<Make>();
  add_layer_methods(c, family);
}

}  // namespace dizidoda::nn::layer_class
