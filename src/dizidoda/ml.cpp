// The `ml` submodule: its registration.
#include "dizidoda/ml.hpp"

namespace dizidoda::ml {

// Builds the submodule from two kinds of step: add_class for a binding type declared in ml.hpp,
// and add_..._functions for a group of free functions. Their sequence is significant, so a new
// class goes at its place in the list and not next to related types in the header.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("ml");
  // The rows of ml.__all__, in order; each area adds its rows at their place.
  m.add_class<PyLinearRegression>();
  m.add_class<PyRidge>();
  m.add_class<PyLogisticRegression>();
  m.add_class<PyDecisionTreeClassifier>();
  m.add_class<PyDecisionTreeRegressor>();
  m.add_class<PyRandomForestClassifier>();
  m.add_class<PyRandomForestRegressor>();
  m.add_class<PyGradientBoostingClassifier>();
  m.add_class<PyGradientBoostingRegressor>();
  m.add_class<PyHistGradientBoostingClassifier>();
  m.add_class<PyHistGradientBoostingRegressor>();
  m.add_class<PyCatBoostClassifier>();
  m.add_class<PyCatBoostRegressor>();
  m.add_class<PyEbmClassifier>();
  m.add_class<PyEbmRegressor>();
  m.add_class<PyStackingClassifier>();
  m.add_class<PyStackingRegressor>();
  m.add_class<PySVC>();
  m.add_class<PySVR>();
  m.add_class<PyKNNClassifier>();
  m.add_class<PyKNNRegressor>();
  m.add_class<PyHnswIndex>();
  m.add_class<PyGaussianNB>();
  m.add_class<PyKMeans>();
  m.add_class<PyDBSCAN>();
  m.add_class<PyAgglomerativeClustering>();
  m.add_class<PyPCA>();
  m.add_class<PyTruncatedSVD>();
  m.add_class<PyTSNE>();
  m.add_class<PyStandardScaler>();
  m.add_class<PyMinMaxScaler>();
  m.add_class<PyOneHotEncoder>();
  m.add_class<PyLabelEncoder>();
  m.add_class<PyOrdinalEncoder>();
  m.add_class<PyBinaryEncoder>();
  m.add_class<PyTargetEncoder>();
  // The two function groups sit between PyTargetEncoder and PyPolynomialFeatures, so moving them
  // to the end with the other functions would alter the order.
  add_metric_functions(m);
  add_model_selection_functions(m);
  m.add_class<PyPolynomialFeatures>();
  m.add_class<PyPipeline>();
  m.add_class<PySelectKBest>();
  m.add_class<PyRFE>();
  add_explanation_functions(m);
  m.add_class<PySGDRegressor>();
  m.add_class<PySGDClassifier>();
  m.add_class<PyOnlineKMeans>();
  add_persistence_functions(m);
  // Kept apart from PyHnswIndex, the other index type, because its row comes after the persistence
  // functions.
  m.add_class<PyAnnoyIndex>();
  add_pipeline_search_function(m);
  // Must stay last: m is moved into the parent and can take no further rows.
  parent.attach(std::move(m));
}

}  // namespace dizidoda::ml
