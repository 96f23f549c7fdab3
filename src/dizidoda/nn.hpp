#pragma once
// The `nn` submodule: what its binding files share. Every library error of the
// network library reaches Python as RuntimeError with its structural rendering
// (errors.cpp); every computation takes and returns Python Variable objects,
// each a new handle to a shared graph node.
#include <vector>

#include "dizidoda/py.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace dizidoda::nn {

// The Python class Variable: one handle to an autograd node.
struct PyVariable {
  ondrel_nn::Variable var;
};

// RuntimeError "layer consumed by Sequential".
[[noreturn]] void consumed_err();

// A new Python Variable holding a new handle to the node.
py::Ref wrap(ondrel_nn::Variable v);

// Handles to the nodes of a list of Variables, in list order; TypeError
// "expected list of Variable" for any other item. Callers check that the
// argument is a list.
std::vector<ondrel_nn::Variable> extract_vars(PyObject* list);

void register_module(py::Module& parent);

}  // namespace dizidoda::nn

template <>
void dizidoda::py::define_class<dizidoda::nn::PyVariable>(ClassBuilder<dizidoda::nn::PyVariable>& c);
