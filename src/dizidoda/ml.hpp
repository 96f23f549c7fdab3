#pragma once
// The Python face of the machine-learning library: the binding types that
// hold one library model each, the one mapping of MlError to a Python
// exception, and the pieces of the `ml` registration each area file adds.
#include <string>

#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/feature_engineering.hpp"
#include "ondrel_ml/preprocessing/encoder.hpp"
#include "ondrel_ml/preprocessing/scaler.hpp"

namespace dizidoda::ml {

// Every MlError as ValueError with its display text.
[[noreturn]] void ml_err(const ondrel_ml::MlError& e);

// Builds `ml`, fills it in the order of its __all__ and attaches it.
void register_module(py::Module& parent);

// ---- binding types (ml_preprocess.cpp) ----
struct PyMinMaxScaler {
  ondrel_ml::preprocessing::MinMaxScaler model;
};
struct PyStandardScaler {
  ondrel_ml::preprocessing::StandardScaler model;
};
struct PyLabelEncoder {
  ondrel_ml::preprocessing::LabelEncoder model;
};
struct PyPolynomialFeatures {
  ondrel_ml::PolynomialFeatures model;
};

// ---- functions, added by their area files at their place in the order ----
// accuracy, precision, recall, f1_score, confusion_matrix, mse, rmse, mae, r2_score
void add_metric_functions(py::Module& m);
// save_model, load_model
void add_persistence_functions(py::Module& m);

}  // namespace dizidoda::ml

template <>
void dizidoda::py::define_class<dizidoda::ml::PyMinMaxScaler>(ClassBuilder<dizidoda::ml::PyMinMaxScaler>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyStandardScaler>(ClassBuilder<dizidoda::ml::PyStandardScaler>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyLabelEncoder>(ClassBuilder<dizidoda::ml::PyLabelEncoder>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyPolynomialFeatures>(
    ClassBuilder<dizidoda::ml::PyPolynomialFeatures>& c);
