/*
 * Connects library models to Python through small structs that own one library object by value,
 * each paired with a define_class specialisation that describes its Python class. Registration in
 * ml.cpp names the structs in add_class calls and runs the add_..._functions steps between them.
 * For supervised models, tensors pass through supervised_fit or supervised_predict, which convert
 * them to f64, call the wrapped model and wrap a prediction for Python. The fitted state lives in
 * the struct's model, so fit and predict must act on the same instance. A new type needs a struct
 * and a specialisation declaration here, a definition in its area file and a row in ml.cpp.
 */
#pragma once
// The Python face of the machine-learning library: the binding types that
// hold one library model each, the one mapping of MlError to a Python
// exception, and the pieces of the `ml` registration each area file adds.
#include <cstdint>
#include <string>

#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_ml/ann/annoy.hpp"
#include "ondrel_ml/cluster/agglomerative.hpp"
#include "ondrel_ml/cluster/dbscan.hpp"
#include "ondrel_ml/cluster/kmeans.hpp"
#include "ondrel_ml/decomposition/pca.hpp"
#include "ondrel_ml/decomposition/truncated_svd.hpp"
#include "ondrel_ml/decomposition/tsne.hpp"
#include "ondrel_ml/ensemble/catboost.hpp"
#include "ondrel_ml/ensemble/ebm.hpp"
#include "ondrel_ml/ensemble/gradient_boosting.hpp"
#include "ondrel_ml/ensemble/hist_gradient_boosting.hpp"
#include "ondrel_ml/ensemble/random_forest.hpp"
#include "ondrel_ml/ensemble/stacking.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/feature_engineering.hpp"
#include "ondrel_ml/feature_selection/rfe.hpp"
#include "ondrel_ml/feature_selection/select_k_best.hpp"
#include "ondrel_ml/linear/logistic.hpp"
#include "ondrel_ml/linear/regression.hpp"
#include "ondrel_ml/naive_bayes/gaussian.hpp"
#include "ondrel_ml/neighbors/hnsw.hpp"
#include "ondrel_ml/neighbors/knn.hpp"
#include "ondrel_ml/online/online_kmeans.hpp"
#include "ondrel_ml/online/sgd.hpp"
#include "ondrel_ml/pipeline.hpp"
#include "ondrel_ml/svm/svc.hpp"
#include "ondrel_ml/svm/svr.hpp"
#include "ondrel_ml/preprocessing/categorical.hpp"
#include "ondrel_ml/preprocessing/encoder.hpp"
#include "ondrel_ml/preprocessing/scaler.hpp"
#include "ondrel_ml/tree/decision_tree.hpp"

namespace dizidoda::ml {

// fit(x, y) and predict(x) of a supervised binding type: f64 tensors handed to
// its model's Predictor interface (x is converted first, then y).
template <class P>
void supervised_fit(P& self, const tensor::PyTensor& x, const tensor::PyTensor& y) {
  // Named references fix the order. As nested call arguments the two conversions could run in
  // either order, and with both tensors refused the error might concern y instead of x.
  const auto& xs = tensor::as_f64(x);
  const auto& ys = tensor::as_f64(y);
  // Whatever the model's fit returns is dropped and the function is void, so Python code cannot
  // chain predict onto the result of fit. The self parameter is non-const because fitting changes
  // the model in place.
  self.model.fit(xs, ys);
}
// Takes self as const, so this compiles only for a model whose predict is a const member. The
// result is a new Python tensor object.
template <class P>
py::Ref supervised_predict(const P& self, const tensor::PyTensor& x) {
  return tensor::wrap(self.model.predict(tensor::as_f64(x)));
}
// Registers the shared pair for a type P that has a member named model with matching fit and
// predict. A type with other argument lists needs its own functions. The doc strings default to
// empty, so an area file can give text for fit alone by passing one extra argument.
template <class P>
void add_fit_predict(py::ClassBuilder<P>& c, const char* fit_doc = "", const char* predict_doc = "") {
  // The template keyword is required because the type of c depends on P; without it the compiler
  // would read the following angle bracket as a less-than sign.
  c.template method<&supervised_fit<P>>("fit", "($self, x, y)", fit_doc);
  c.template method<&supervised_predict<P>>("predict", "($self, x)", predict_doc);
}

// Builds `ml`, fills it in the order of its __all__ and attaches it.
void register_module(py::Module& parent);

// ---- binding types (ml_linear.cpp) ----
struct PyLinearRegression {
  // The member name matters: supervised_fit and supervised_predict reach the library object as
  // self.model, so renaming it breaks the types bound through them.
  ondrel_ml::linear::LinearRegression model;
};
struct PyRidge {
  ondrel_ml::linear::Ridge model;
};
struct PyLogisticRegression {
  ondrel_ml::linear::LogisticRegression model;
};
// Comes from the library's naive_bayes namespace but is grouped with the linear types, since the
// groups follow the binding source files and not the library's namespaces.
struct PyGaussianNB {
  ondrel_ml::naive_bayes::GaussianNB model;
};
// The nearest-neighbour models are also grouped with the linear bindings. PyHnswIndex shares their
// library namespace but belongs to the ml_ann.cpp group.
struct PyKNNRegressor {
  ondrel_ml::neighbors::KNNRegressor model;
};
struct PyKNNClassifier {
  ondrel_ml::neighbors::KNNClassifier model;
};
// Wraps the model from the library's online namespace, as does PySGDClassifier; the third type
// from that namespace, PyOnlineKMeans, is grouped with the clustering types.
struct PySGDRegressor {
  ondrel_ml::online::SGDRegressor model;
};
struct PySGDClassifier {
  ondrel_ml::online::SGDClassifier model;
};

// ---- binding types (ml_svm.cpp) ----
struct PySVC {
  // Classifier and regressor are separate structs around separate library classes, so each can
  // have its own define_class and its own Python name.
  ondrel_ml::svm::SVC model;
};
struct PySVR {
  ondrel_ml::svm::SVR model;
};

// ---- binding types (ml_tree.cpp) ----
struct PyDecisionTreeRegressor {
  ondrel_ml::tree::DecisionTreeRegressor model;
};
struct PyDecisionTreeClassifier {
  ondrel_ml::tree::DecisionTreeClassifier model;
};
// The forest types come from the ensemble namespace and share a binding file with the single
// trees, while the boosting types of the same namespace have a group of their own.
struct PyRandomForestRegressor {
  ondrel_ml::ensemble::RandomForestRegressor model;
};
struct PyRandomForestClassifier {
  ondrel_ml::ensemble::RandomForestClassifier model;
};

// ---- binding types (ml_pipeline.cpp) ----
struct PyPipeline {
  // Pipeline sits directly in ondrel_ml, without a nested namespace, unlike the stacking models
  // that share its binding file.
  ondrel_ml::Pipeline model;
};
struct PyStackingRegressor {
  ondrel_ml::ensemble::StackingRegressor model;
};
struct PyStackingClassifier {
  ondrel_ml::ensemble::StackingClassifier model;
};

// ---- binding types (ml_boost.cpp) ----
struct PyGradientBoostingClassifier {
  // Four families follow in this group, each as a classifier and regressor pair: gradient
  // boosting, its histogram form, CatBoost and EBM. The pairs are unrelated types in C++, so a
  // change to one does not carry over to its partner.
  ondrel_ml::ensemble::GradientBoostingClassifier model;
};
struct PyGradientBoostingRegressor {
  ondrel_ml::ensemble::GradientBoostingRegressor model;
};
struct PyHistGradientBoostingClassifier {
  ondrel_ml::ensemble::HistGradientBoostingClassifier model;
};
struct PyHistGradientBoostingRegressor {
  ondrel_ml::ensemble::HistGradientBoostingRegressor model;
};
struct PyCatBoostClassifier {
  ondrel_ml::ensemble::CatBoostClassifier model;
};
struct PyCatBoostRegressor {
  ondrel_ml::ensemble::CatBoostRegressor model;
};
struct PyEbmClassifier {
  ondrel_ml::ensemble::EbmClassifier model;
};
struct PyEbmRegressor {
  ondrel_ml::ensemble::EbmRegressor model;
};

// ---- binding types (ml_decomp.cpp) ----
struct PyPCA {
  // Held by value like the other models, so the library object is destroyed together with the
  // struct that contains it.
  ondrel_ml::decomposition::PCA model;
};
struct PyTruncatedSVD {
  ondrel_ml::decomposition::TruncatedSVD model;
};
struct PyTSNE {
  ondrel_ml::decomposition::TSNE model;
};

// ---- binding types (ml_features.cpp) ----
struct PySelectKBest {
  // The two selection types are registered apart from the scalers and encoders, after PyPipeline
  // in ml.cpp.
  ondrel_ml::feature_selection::SelectKBest model;
};
struct PyRFE {
  ondrel_ml::feature_selection::RFE model;
};

// ---- binding types (ml_preprocess.cpp) ----
struct PyMinMaxScaler {
  // The position here does not set the Python order: ml.cpp registers PyStandardScaler ahead of
  // this type.
  ondrel_ml::preprocessing::MinMaxScaler model;
};
struct PyStandardScaler {
  ondrel_ml::preprocessing::StandardScaler model;
};
struct PyLabelEncoder {
  ondrel_ml::preprocessing::LabelEncoder model;
};
struct PyOneHotEncoder {
  ondrel_ml::preprocessing::OneHotEncoder model;
};
struct PyOrdinalEncoder {
  ondrel_ml::preprocessing::OrdinalEncoder model;
};
struct PyBinaryEncoder {
  ondrel_ml::preprocessing::BinaryEncoder model;
};
struct PyTargetEncoder {
  ondrel_ml::preprocessing::TargetEncoder model;
};
// Taken from ondrel_ml itself through feature_engineering.hpp, although it is grouped with types
// from the preprocessing namespace. In ml.cpp the metric and model selection functions come
// between it and the encoders.
struct PyPolynomialFeatures {
  ondrel_ml::PolynomialFeatures model;
};

// ---- binding types (ml_cluster.cpp) ----
struct PyKMeans {
  // The batch and online variants are distinct library classes; PyOnlineKMeans below is not a mode
  // of this one.
  ondrel_ml::cluster::KMeans model;
};
struct PyDBSCAN {
  ondrel_ml::cluster::DBSCAN model;
};
struct PyAgglomerativeClustering {
  ondrel_ml::cluster::AgglomerativeClustering model;
};
struct PyOnlineKMeans {
  ondrel_ml::online::OnlineKMeans model;
};

// ---- binding types (ml_ann.cpp) ----
struct PyHnswIndex {
  // The member is called index, not model, so supervised_fit and supervised_predict do not compile
  // for this type and add_fit_predict cannot be used with it.
  ondrel_ml::neighbors::HnswIndex index;
};
// Same member name as PyHnswIndex, but the library type comes from the ann namespace and shares no
// base here with the other index.
struct PyAnnoyIndex {
  ondrel_ml::ann::AnnoyIndex index;
};

// ---- functions, added by their area files at their place in the order ----
// accuracy, precision, recall, f1_score, confusion_matrix, mse, rmse, mae, r2_score
void add_metric_functions(py::Module& m);
// lime_explain, partial_dependence, permutation_importance, kernel_shap, tree_shap
void add_explanation_functions(py::Module& m);
// save_model, load_model
void add_persistence_functions(py::Module& m);
// train_test_split, cross_val_score, kfold, grid_search_cv, random_search_cv
void add_model_selection_functions(py::Module& m);
// pipeline_optimize
void add_pipeline_search_function(py::Module& m);

}  // namespace dizidoda::ml

// These declarations tell the compiler that a specialisation exists. C++ requires that before a
// use that would instantiate the generic template, so ml.cpp has to see them through this header
// while the bodies are defined elsewhere. Dropping one could make add_class pick up the generic
// define_class instead. They stand at global scope with qualified names, after the namespace
// closes, because the template belongs to dizidoda::py.
template <>
void dizidoda::py::define_class<dizidoda::ml::PyPCA>(ClassBuilder<dizidoda::ml::PyPCA>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyTruncatedSVD>(ClassBuilder<dizidoda::ml::PyTruncatedSVD>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyPipeline>(ClassBuilder<dizidoda::ml::PyPipeline>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyStackingRegressor>(ClassBuilder<dizidoda::ml::PyStackingRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyStackingClassifier>(
    ClassBuilder<dizidoda::ml::PyStackingClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyTSNE>(ClassBuilder<dizidoda::ml::PyTSNE>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PySelectKBest>(ClassBuilder<dizidoda::ml::PySelectKBest>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyRFE>(ClassBuilder<dizidoda::ml::PyRFE>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyOneHotEncoder>(ClassBuilder<dizidoda::ml::PyOneHotEncoder>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyOrdinalEncoder>(ClassBuilder<dizidoda::ml::PyOrdinalEncoder>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyBinaryEncoder>(ClassBuilder<dizidoda::ml::PyBinaryEncoder>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyTargetEncoder>(ClassBuilder<dizidoda::ml::PyTargetEncoder>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyMinMaxScaler>(ClassBuilder<dizidoda::ml::PyMinMaxScaler>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyStandardScaler>(ClassBuilder<dizidoda::ml::PyStandardScaler>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyLabelEncoder>(ClassBuilder<dizidoda::ml::PyLabelEncoder>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyPolynomialFeatures>(
    ClassBuilder<dizidoda::ml::PyPolynomialFeatures>& c);
// The order of these declarations has no effect on the Python module; the add_class calls in
// ml.cpp decide it.
template <>
void dizidoda::py::define_class<dizidoda::ml::PyLinearRegression>(ClassBuilder<dizidoda::ml::PyLinearRegression>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyRidge>(ClassBuilder<dizidoda::ml::PyRidge>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyLogisticRegression>(ClassBuilder<dizidoda::ml::PyLogisticRegression>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyGaussianNB>(ClassBuilder<dizidoda::ml::PyGaussianNB>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyKNNRegressor>(ClassBuilder<dizidoda::ml::PyKNNRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyKNNClassifier>(ClassBuilder<dizidoda::ml::PyKNNClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PySGDRegressor>(ClassBuilder<dizidoda::ml::PySGDRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PySGDClassifier>(ClassBuilder<dizidoda::ml::PySGDClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PySVC>(ClassBuilder<dizidoda::ml::PySVC>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PySVR>(ClassBuilder<dizidoda::ml::PySVR>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyDecisionTreeRegressor>(ClassBuilder<dizidoda::ml::PyDecisionTreeRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyDecisionTreeClassifier>(ClassBuilder<dizidoda::ml::PyDecisionTreeClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyRandomForestRegressor>(ClassBuilder<dizidoda::ml::PyRandomForestRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyRandomForestClassifier>(ClassBuilder<dizidoda::ml::PyRandomForestClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyKMeans>(ClassBuilder<dizidoda::ml::PyKMeans>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyDBSCAN>(ClassBuilder<dizidoda::ml::PyDBSCAN>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyAgglomerativeClustering>(ClassBuilder<dizidoda::ml::PyAgglomerativeClustering>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyOnlineKMeans>(ClassBuilder<dizidoda::ml::PyOnlineKMeans>& c);
// The index types use the same class mechanism as the models, since define_class depends on the
// struct type and not on the name of its member.
template <>
void dizidoda::py::define_class<dizidoda::ml::PyHnswIndex>(ClassBuilder<dizidoda::ml::PyHnswIndex>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyAnnoyIndex>(ClassBuilder<dizidoda::ml::PyAnnoyIndex>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyGradientBoostingClassifier>(ClassBuilder<dizidoda::ml::PyGradientBoostingClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyGradientBoostingRegressor>(ClassBuilder<dizidoda::ml::PyGradientBoostingRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyHistGradientBoostingClassifier>(ClassBuilder<dizidoda::ml::PyHistGradientBoostingClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyHistGradientBoostingRegressor>(ClassBuilder<dizidoda::ml::PyHistGradientBoostingRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyCatBoostClassifier>(ClassBuilder<dizidoda::ml::PyCatBoostClassifier>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyCatBoostRegressor>(ClassBuilder<dizidoda::ml::PyCatBoostRegressor>& c);
template <>
void dizidoda::py::define_class<dizidoda::ml::PyEbmClassifier>(ClassBuilder<dizidoda::ml::PyEbmClassifier>& c);
// A declaration without a definition compiles but fails at link time once the specialisation is
// used, so a struct removed from its area file must also lose its line here and its row in ml.cpp.
template <>
void dizidoda::py::define_class<dizidoda::ml::PyEbmRegressor>(ClassBuilder<dizidoda::ml::PyEbmRegressor>& c);
