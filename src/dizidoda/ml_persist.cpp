// `save_model` and `load_model`: the model file of a model type named exactly
// (case included) by the caller. Each persistable model type adds one row.
#include <string>
#include <string_view>

#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

namespace {

struct PersistRow {
  std::string_view name;
  void (*save)(PyObject* model, const std::string& path);
  py::Ref (*load)(const std::string& path);
};

// The model is looked at only once its type name has matched; an object of
// another class is refused without naming the argument.
template <class P>
void save_as(PyObject* model, const std::string& path) {
  py::Shared<P> held = py::borrow_instance<P>(model);
  held->model.save(path);
}

template <class P>
py::Ref load_as(const std::string& path) {
  return py::wrap(P{decltype(P::model)::load(path)});
}

template <class P>
constexpr PersistRow row(std::string_view name) {
  return {name, &save_as<P>, &load_as<P>};
}

constexpr PersistRow kPersistable[] = {
    row<PyLinearRegression>("LinearRegression"),
    row<PyRidge>("Ridge"),
    row<PyDecisionTreeClassifier>("DecisionTreeClassifier"),
    row<PyDecisionTreeRegressor>("DecisionTreeRegressor"),
    row<PyKMeans>("KMeans"),
    row<PyMinMaxScaler>("MinMaxScaler"),
    row<PyStandardScaler>("StandardScaler"),
    row<PyPCA>("PCA"),
};

const PersistRow* find_row(std::string_view name) {
  for (const PersistRow& r : kPersistable)
    if (r.name == name) return &r;
  return nullptr;
}

void save_model(std::string model_type, std::string path, PyObject* model) {
  const PersistRow* r = find_row(model_type);
  if (!r) py::value_error("unsupported model type for persistence: " + model_type);
  r->save(model, path);
}

py::Ref load_model(std::string model_type, std::string path) {
  const PersistRow* r = find_row(model_type);
  if (!r) py::value_error("unsupported model type for loading: " + model_type);
  return r->load(path);
}

}  // namespace

void add_persistence_functions(py::Module& m) {
  m.add_function<&save_model>("save_model", "(model_type, path, model)",
                              "Save a LinearRegression model to a binary file.");
  m.add_function<&load_model>("load_model", "(model_type, path)",
                              "Load a model from a binary file. Returns the appropriate model object.\n\n"
                              "`model_type` must be one of: 'LinearRegression', 'Ridge',\n"
                              "'DecisionTreeClassifier', 'DecisionTreeRegressor', 'KMeans',\n"
                              "'StandardScaler', 'MinMaxScaler', 'PCA'.");
}

}  // namespace dizidoda::ml
